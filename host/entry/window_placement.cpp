/*
 * Decides and keeps the main window's rectangle. loadWindowRect reads four numbers from the JSON
 * file at the path windowStateFile builds, and gives nothing for a missing, damaged or
 * out-of-range file. That result can be the `saved` argument of fitWindowRect, which moves and
 * shrinks it, or the default, into the available area. saveWindowRect writes the same four keys
 * back by replacing the whole file.
 */
#include "host/entry/window_placement.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#ifndef _WIN32
#include "host/os/replace_file_linux.h"
#endif

#include <algorithm>

namespace khv {

QRect fitWindowRect(const std::optional<QRect>& saved, const QRect& available, const QSize& minimum) {
  // The saved place counts only while it still lies on this screen.
  const bool useSaved = saved && saved->isValid() && (!available.isValid() || available.intersects(*saved));
  QRect r = useSaved ? *saved : kDefaultWindowRect;
  // With no valid available area there is nothing to clamp against, so the saved or default
  // rectangle is returned as it is.
  if (!available.isValid()) return r;
  r.setWidth(std::max(minimum.width(), std::min(r.width(), available.width())));
  r.setHeight(std::max(minimum.height(), std::min(r.height(), available.height())));
  // The default offset is from the screen's corner; a saved place is absolute.
  if (!useSaved) r.moveTopLeft(available.topLeft() + kDefaultWindowRect.topLeft());
  // The largest left edge that keeps the window inside. When the minimum is wider than the screen
  // it goes negative: on an 800-wide screen, 799 + 1 - 1024 = -224. The max below then pins the
  // left edge to available.left().
  const int maxX = available.right() + 1 - r.width();
  const int maxY = available.bottom() + 1 - r.height();
  r.moveLeft(std::max(available.left(), std::min(r.left(), maxX)));
  r.moveTop(std::max(available.top(), std::min(r.top(), maxY)));
  return r;
}

QString windowStateFile() {
  QString base;
  for (const char* name : {"APPDATA", "LOCALAPPDATA"
#ifndef _WIN32
                           ,
                           "XDG_CONFIG_HOME"
#endif
       }) {
    base = qEnvironmentVariable(name);
    if (!base.isEmpty()) break;
  }
#ifndef _WIN32
  if (base.isEmpty() && !qEnvironmentVariableIsEmpty("HOME")) base = qEnvironmentVariable("HOME") + QStringLiteral("/.config");
#endif
  // This is the last resort, so some path is returned even when no variable is set.
  if (base.isEmpty()) base = QDir::currentPath();
  return QDir::fromNativeSeparators(base) + QStringLiteral("/Keelhaven/window.json");
}

std::optional<QRect> loadWindowRect(const QString& path) {
  QFile file(path);
  // A missing or unreadable file, or one over 4096 bytes, gives no saved place. Text that is not a
  // JSON object parses to an empty object and then fails the key check below.
  if (!file.open(QIODevice::ReadOnly) || file.size() > 4096) return std::nullopt;
  const QJsonObject o = QJsonDocument::fromJson(file.readAll()).object();
  for (const char* key : {"x", "y", "width", "height"})
    if (!o.value(QLatin1String(key)).isDouble()) return std::nullopt;
  const QRect r(o.value(QStringLiteral("x")).toInt(), o.value(QStringLiteral("y")).toInt(),
                o.value(QStringLiteral("width")).toInt(), o.value(QStringLiteral("height")).toInt());
  if (r.width() < 100 || r.height() < 100 || r.width() > 100000 || r.height() > 100000) return std::nullopt;
  return r;
}

bool saveWindowRect(const QString& path, const QRect& rect) {
  if (!QDir().mkpath(QFileInfo(path).absolutePath())) return false;
  const QJsonObject o{{QStringLiteral("x"), rect.x()},
                      {QStringLiteral("y"), rect.y()},
                      {QStringLiteral("width"), rect.width()},
                      {QStringLiteral("height"), rect.height()}};
  const QByteArray bytes = QJsonDocument(o).toJson(QJsonDocument::Compact);
#ifdef _WIN32
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  file.write(bytes);
  return file.commit();
#else
  // QSaveFile would write through a link under the name to wherever it points.
  return os::replaceFile(QFile::encodeName(path).toStdString(), bytes.toStdString(), 0600) == os::Replaced::Done;
#endif
}

}  // namespace khv
