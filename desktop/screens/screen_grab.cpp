/*
 * Grabs the primary screen into an image file and prints to standard error whether it worked; no
 * screen or an empty grab counts as a failure.
 */
#include "screens/screen_grab.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdio>

namespace khv {

bool grabScreen(const QString& file) {
  QScreen* screen = QGuiApplication::primaryScreen();
  const QPixmap shot = screen ? screen->grabWindow(0) : QPixmap();
  const bool ok = !shot.isNull() && shot.save(file);
  std::fprintf(stderr, "%s %s\n", ok ? "wrote" : "FAILED", qPrintable(file));
  return ok;
}

}  // namespace khv
