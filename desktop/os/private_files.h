#pragma once
// The user's own folder for what no other user may see or plant (the instance link, the
// session handoff), and the files in it. One implementation per platform.
#include <QByteArray>
#include <QString>

#include <optional>

namespace khv::os {

// Linux: $XDG_RUNTIME_DIR/Keelhaven when that folder is the user's own, else
// <cache>/Keelhaven/private; Windows: %LOCALAPPDATA%\Keelhaven. Empty when there is none.
QString privateFolderPath();

// Creates `folder` when missing and tells whether it is ours alone: a real folder (no link
// or junction), owned by us, that nobody else may enter.
bool ensurePrivateFolder(const QString& folder);

// A plain file of ours that nobody else may read, opened without following a link, of at
// most `maxBytes`; none for anything else.
std::optional<QByteArray> readPrivateFile(const QString& path, qint64 maxBytes);

// Writes `content` as `path`, readable by us alone from its first byte; what was at `path`
// (a link too) is replaced, never written through. False on any failure.
bool writePrivateFile(const QString& path, const QByteArray& content);

}  // namespace khv::os
