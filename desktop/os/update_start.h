#pragma once
// How the program takes a newer version. Windows: the updater downloads the installer into
// the user's own folder, checks it and starts it. Linux: the package manager installed the
// program and replaces it; the updater only tells of the new version.
#include "host/runtime/sha256.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace khv::os {

// The offer of `version`: the status line while it stands, the question's title and
// answers, and whether accepting it downloads and starts the installer.
struct UpdateOffer {
  QString status;
  QString title;
  QString reject;
  QString accept;
  bool installs = false;
};
UpdateOffer updateOffer(const QString& version);

// The folder the installer is downloaded into, made when missing; or the failure's text.
struct UpdatesFolder {
  QString path;
  QString failure;
};
UpdatesFolder updatesFolder();

// Writes `bytes` as `path`, checks them against `digest` through the file it holds open and
// starts it with `arguments`. Empty on success, else the failure's text.
QString startInstaller(const QString& path, const QByteArray& bytes, const runtime::Digest& digest,
                       const QStringList& arguments);

}  // namespace khv::os
