#pragma once

#include "host/runtime/sha256.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace khv {

// The largest manifest the updater reads, and how much of its notes the dialog shows.
inline constexpr qsizetype kMaxManifestBytes = 64 * 1024;
inline constexpr qsizetype kMaxNotesShown = 4000;

// What the published update manifest says. Built only by fromJson.
struct UpdateManifest {
  QString version;
  QString url;
  QString sha256;  // lower case
  std::optional<QString> notes;  // at most kMaxNotesShown characters, then "…"

  // The manifest's JSON object. None with the reason in `error` when the text is not one.
  static std::optional<UpdateManifest> fromJson(const QByteArray& body, QString* error = nullptr);
  bool isValid() const { return !version.isEmpty() && !url.isEmpty() && !sha256.isEmpty(); }
};

// A public key the updater accepts signatures of.
struct TrustedKey {
  QString id;
  runtime::P256PublicKey point;
};

// The keys built into this program (release_keys.h).
QList<TrustedKey> releaseKeys();

// The exact manifest bytes of a signed manifest (release_keys.h has its form) once their
// signature by one of `keys` checks out. None with the status text in `error` otherwise:
// an unsigned manifest, an unknown key and a bad signature are each told apart.
std::optional<QByteArray> openSignedManifest(const QByteArray& body, const QList<TrustedKey>& keys, QString* error);

// Pieces split at ".", "+" and "-"; a piece that is not a decimal integer counts 0.
QList<qint64> parseVersion(const QString& version);
// 1 when `version` is greater than `current` at the first differing piece, -1 when smaller,
// 0 when equal; a missing piece counts 0.
int compareVersions(const QString& version, const QString& current);

// "KeelhavenSetup-<version>.exe" with every character of the version outside ASCII letters,
// digits and ".-+_" replaced by "_", so the name never leaves its folder.
QString installerFileName(const QString& version);

// The four switches the installer is started with, in order.
QStringList installerArguments();

}  // namespace khv
