#pragma once
// The process set-up around the window that differs by platform: console and COM on
// Windows, the dark title bar, and how the command line reaches the UI as UTF-8.
#include <QStringList>

class QWindow;

namespace khv {

// Windows: attaches to the parent's console (or opens one under a debugger) and enters
// COM's single-threaded apartment. Linux, as root: makes HOME, the XDG folders and the
// search paths root's own before anything reads them (host/os/root_folders_linux.h).
void prepareProcess();
// Leaves COM.
void finishProcess();

// The arguments after the program name. Each is decoded as UTF-8 (Windows: from the wide
// command line); an argument that is not valid UTF-8 arrives as the empty string.
QStringList hostArguments(int argc, char** argv);

// Registers the packet monitor with the bridge's seam: in this process, or on Linux without
// root through the packet helper (the window itself never gets packet rights).
void installPacketMonitor();

// Ends the event loop on SIGINT and SIGTERM (Unix), so a stopped program still shuts down
// in order; nothing on Windows.
void quitOnTerminationSignals();

// Windows: a dark title bar when "AppsUseLightTheme" is 0, re-read on colourisation
// changes; nothing elsewhere.
void applyTitleBarTheme(QWindow& window);

// Windows: the fonts in `dataDir`/fonts for the whole program, and the first of them as the
// UI font where the system's own (Segoe UI) is missing, as under wine; nothing elsewhere,
// where the system's sans face is the UI font.
void installUiFonts(const QString& dataDir);

}  // namespace khv
