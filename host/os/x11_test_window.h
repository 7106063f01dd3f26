#pragma once
// Test helper: real X11 windows made with plain Xlib on the test's own connection, so what
// the host does to them is seen from outside, as the game would see it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace khv::os::testing {

class X11Client {
 public:
  X11Client() : display_(XOpenDisplay(nullptr)) {}
  ~X11Client() {
    if (display_) XCloseDisplay(display_);
  }
  X11Client(const X11Client&) = delete;
  X11Client& operator=(const X11Client&) = delete;

  Display* display() const { return display_; }

  Window create(int x, int y, unsigned width, unsigned height) {
    XSetWindowAttributes attributes{};
    attributes.event_mask = ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask |
                            StructureNotifyMask | FocusChangeMask;
    Window window = XCreateWindow(display_, DefaultRootWindow(display_), x, y, width, height, 0,
                                  CopyFromParent, InputOutput, CopyFromParent, CWEventMask, &attributes);
    XSync(display_, False);
    return window;
  }

  // Sets _NET_WM_NAME (UTF-8) and, when given, WM_NAME (Latin-1 STRING) separately.
  void setNetWmName(Window window, const std::string& title) {
    XChangeProperty(display_, window, XInternAtom(display_, "_NET_WM_NAME", False),
                    XInternAtom(display_, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    XSync(display_, False);
  }
  void setWmName(Window window, const std::string& latin1) {
    XChangeProperty(display_, window, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(latin1.data()), static_cast<int>(latin1.size()));
    XSync(display_, False);
  }

  void mapAndWait(Window window) {
    XMapRaised(display_, window);
    XSync(display_, False);
    waitFor(window, MapNotify);
  }

  // The next event of `type` for `window`, skipping others; nullopt after the timeout.
  std::optional<XEvent> waitFor(Window window, int type,
                                std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      while (XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == type && event.xany.window == window) return event;
        events_.push_back(event);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(left.count()));
    }
  }

  // Every event received so far (including those skipped by waitFor), oldest first.
  std::vector<XEvent> drain() {
    XSync(display_, False);
    while (XPending(display_)) {
      XEvent event;
      XNextEvent(display_, &event);
      events_.push_back(event);
    }
    return std::exchange(events_, {});
  }

 private:
  Display* display_;
  std::vector<XEvent> events_;
};

}  // namespace khv::os::testing
