#include <windows.h>

#include "host/os/top_windows.h"
#include "host/windows/wide_text.h"

namespace khv::os {
namespace {

HWND handle(WindowId window) { return reinterpret_cast<HWND>(window); }

class Win32TopWindows final : public TopWindows {
 public:
  WindowId findByTitle(std::string_view title) override {
    const std::wstring wide = win::toWide(title);
    if (wide.empty()) return kNoWindow;
    return reinterpret_cast<WindowId>(FindWindowW(nullptr, wide.c_str()));
  }

  bool setForeground(WindowId window) override {
    return window != kNoWindow && SetForegroundWindow(handle(window)) != FALSE;
  }

  std::optional<Rect> clientRect(WindowId window) override {
    RECT r{};
    if (window == kNoWindow || !GetClientRect(handle(window), &r)) return std::nullopt;
    return Rect{r.left, r.top, r.right, r.bottom};
  }

  std::optional<Point> clientToScreen(WindowId window, Point client) override {
    POINT p{client.x, client.y};
    if (window == kNoWindow || !ClientToScreen(handle(window), &p)) return std::nullopt;
    return Point{p.x, p.y};
  }
};

}  // namespace

template <>
TopWindows& systemService<TopWindows>() {
  static Win32TopWindows windows;
  return windows;
}

}  // namespace khv::os
