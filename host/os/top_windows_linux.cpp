#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <string>
#include <vector>

#include "host/os/top_windows.h"
#include "host/os/x11_linux.h"

namespace khv::os {
namespace {

// Reads a property of at most maxBytes; `complete` is false when it is longer than that.
struct Property {
  bool present = false;
  bool complete = false;
  Atom type = None;
  std::string bytes;
};

Property readProperty(Display* display, Window window, Atom name, Atom type, long maxBytes) {
  Property property;
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long units = (maxBytes + 3) / 4;
  if (XGetWindowProperty(display, window, name, 0, units, False, type, &actualType, &format, &count,
                         &after, &data) != Success)
    return property;
  if (actualType != None) {
    property.present = true;
    property.type = actualType;
    property.complete = after == 0;
    std::size_t itemSize = format == 8 ? 1 : format == 16 ? sizeof(short) : sizeof(long);
    if (data) property.bytes.assign(reinterpret_cast<const char*>(data), count * itemSize);
  }
  if (data) XFree(data);
  return property;
}

std::string latin1ToUtf8(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// _NET_WM_NAME when the window has one, else WM_NAME.
bool titleEquals(const x11::Session& session, Window window, std::string_view title) {
  long maxBytes = static_cast<long>(title.size()) * 2 + 4;  // Latin-1 can only grow to twice
  Property name = readProperty(session.display(), window, session.atoms().netWmName, AnyPropertyType, maxBytes);
  if (!name.present) {
    name = readProperty(session.display(), window, XA_WM_NAME, AnyPropertyType, maxBytes);
    if (name.present && name.type == XA_STRING) name.bytes = latin1ToUtf8(name.bytes);
  }
  return name.present && name.complete && name.bytes == title;
}

// With a window manager the top-level windows are the clients it manages (its frames are
// the root's children); without one they are the root's children.
std::vector<Window> topLevelWindows(const x11::Session& session, Window root) {
  std::vector<Window> windows;
  Property clients = readProperty(session.display(), root, session.atoms().netClientList, XA_WINDOW,
                                  1 << 20);
  if (clients.present && clients.type == XA_WINDOW) {
    auto* ids = reinterpret_cast<const long*>(clients.bytes.data());
    for (std::size_t i = 0; i < clients.bytes.size() / sizeof(long); ++i)
      windows.push_back(static_cast<Window>(ids[i]));
    return windows;
  }
  Window rootReturn = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(session.display(), root, &rootReturn, &parent, &children, &count) && children) {
    windows.assign(children, children + count);
    XFree(children);
  }
  return windows;
}

class X11TopWindows final : public TopWindows {
 public:
  WindowId findByTitle(std::string_view title) override {
    x11::Session session;
    Display* display = session.display();
    if (!display) return kNoWindow;
    for (int screen = 0; screen < ScreenCount(display); ++screen) {
      for (Window window : topLevelWindows(session, RootWindow(display, screen)))
        if (titleEquals(session, window, title)) return static_cast<WindowId>(window);
    }
    return kNoWindow;
  }

  bool setForeground(WindowId id) override {
    x11::Session session;
    Display* display = session.display();
    if (!display) return false;
    auto window = static_cast<Window>(id);
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes)) return false;
    Window root = attributes.root;
    if (readProperty(display, root, session.atoms().netSupportingWmCheck, XA_WINDOW, 4).present) {
      // A window manager decides about focus; ask it the way pagers do so it complies.
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = window;
      event.xclient.message_type = session.atoms().netActiveWindow;
      event.xclient.format = 32;
      event.xclient.data.l[0] = 2;
      event.xclient.data.l[1] = CurrentTime;
      XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    } else {
      XRaiseWindow(display, window);
      XSetInputFocus(display, window, RevertToParent, CurrentTime);
    }
    return session.syncOk();
  }

  std::optional<Rect> clientRect(WindowId id) override {
    x11::Session session;
    if (!session.display()) return std::nullopt;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(session.display(), static_cast<Window>(id), &attributes)) return std::nullopt;
    // An iconified (unmapped) window has no visible client area, as a minimised one on Windows.
    if (attributes.map_state != IsViewable) return Rect{};
    return Rect{0, 0, attributes.width, attributes.height};
  }

  std::optional<Point> clientToScreen(WindowId id, Point client) override {
    x11::Session session;
    Display* display = session.display();
    if (!display) return std::nullopt;
    auto window = static_cast<Window>(id);
    Window root = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(display, window, &root, &x, &y, &width, &height, &border, &depth)) return std::nullopt;
    Window child = 0;
    int screenX = 0, screenY = 0;
    if (!XTranslateCoordinates(display, window, root, client.x, client.y, &screenX, &screenY, &child))
      return std::nullopt;
    return Point{screenX, screenY};
  }
};

}  // namespace

template <>
TopWindows& systemService<TopWindows>() {
  static X11TopWindows windows;
  return windows;
}

}  // namespace khv::os
