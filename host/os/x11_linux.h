#pragma once
// The one X11 connection that the window and input services share. Xlib is not thread-safe,
// so every use holds the connection's lock for its whole exchange with the server.
#include <X11/Xlib.h>

#include <mutex>

namespace khv::os::x11 {

struct Atoms {
  Atom netWmName = None;
  Atom utf8String = None;
  Atom netClientList = None;
  Atom netActiveWindow = None;
  Atom netSupportingWmCheck = None;
};

class Session {
 public:
  Session();
  // Null when no display can be reached: lookups then find nothing and input goes nowhere.
  Display* display() const { return display_; }
  const Atoms& atoms() const;
  bool hasXTest() const;
  // Waits for the server to handle every request so far; false when one of them failed
  // (a window that vanished, a focus request on an unmapped window).
  bool syncOk();

 private:
  std::unique_lock<std::mutex> lock_;
  Display* display_ = nullptr;
};

}  // namespace khv::os::x11
