#pragma once
// Where the main window opens: the saved place and size when they still fit a screen, else
// the default, always shrunk to the screen it opens on (a scale of 2 halves the logical
// screen). The place is saved beside the settings when the program ends.
#include <QRect>
#include <QString>

#include <optional>

namespace khv {

// The default place, in logical pixels.
inline constexpr QRect kDefaultWindowRect{10, 10, 1280, 720};

// The rectangle to open at: `saved` (or the default) moved and shrunk into `available`,
// never below `minimum` (a minimum larger than the screen wins; the window manager copes).
QRect fitWindowRect(const std::optional<QRect>& saved, const QRect& available, const QSize& minimum);

// "window.json" in the settings folder: APPDATA, else LOCALAPPDATA, else XDG_CONFIG_HOME,
// else ~/.config, then /Keelhaven (Windows: APPDATA, else LOCALAPPDATA).
QString windowStateFile();

std::optional<QRect> loadWindowRect(const QString& path);
bool saveWindowRect(const QString& path, const QRect& rect);

}  // namespace khv
