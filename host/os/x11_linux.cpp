#include "host/os/x11_linux.h"

#include <X11/extensions/XTest.h>

namespace khv::os::x11 {
namespace {

std::mutex g_lock;
Display* g_display = nullptr;
Atoms g_atoms;
bool g_hasXTest = false;
bool g_failed = false;
XErrorHandler g_previousHandler = nullptr;

// Errors on our own connection are expected (windows close while we look at them) and must
// not end the process, which is what Xlib's default handler does; other connections keep
// whatever handler they had.
int onError(Display* display, XErrorEvent* event) {
  if (display == g_display) {
    g_failed = true;
    return 0;
  }
  return g_previousHandler ? g_previousHandler(display, event) : 0;
}

void openDisplay() {
  if (g_display) return;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  g_display = display;
  XErrorHandler previous = XSetErrorHandler(onError);
  if (previous != onError) g_previousHandler = previous;
  char names[][32] = {"_NET_WM_NAME", "UTF8_STRING", "_NET_CLIENT_LIST", "_NET_ACTIVE_WINDOW",
                      "_NET_SUPPORTING_WM_CHECK"};
  char* list[] = {names[0], names[1], names[2], names[3], names[4]};
  Atom atoms[5] = {};
  XInternAtoms(display, list, 5, False, atoms);
  g_atoms = {atoms[0], atoms[1], atoms[2], atoms[3], atoms[4]};
  int event = 0, error = 0, major = 0, minor = 0;
  g_hasXTest = XTestQueryExtension(display, &event, &error, &major, &minor);
}

}  // namespace

Session::Session() : lock_(g_lock) {
  openDisplay();  // retried on every use, so a display that appears later is found
  display_ = g_display;
  g_failed = false;
}

const Atoms& Session::atoms() const { return g_atoms; }

bool Session::hasXTest() const { return g_hasXTest; }

bool Session::syncOk() {
  if (!display_) return false;
  XSync(display_, False);
  bool ok = !g_failed;
  g_failed = false;
  return ok;
}

}  // namespace khv::os::x11
