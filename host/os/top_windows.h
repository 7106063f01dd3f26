#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "host/os/service.h"

namespace khv::os {

// A top-level window of the desktop (an X11 window id, a Win32 HWND); 0 is none.
using WindowId = std::uintptr_t;
inline constexpr WindowId kNoWindow = 0;

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

class TopWindows {
 public:
  virtual ~TopWindows() = default;
  // A top-level window whose title (UTF-8) is exactly `title`, any class; kNoWindow when none.
  virtual WindowId findByTitle(std::string_view title) = 0;
  // Asks for the window to become the foreground window.
  virtual bool setForeground(WindowId window) = 0;
  // The client area in client co-ordinates (left and top 0); empty for a minimised window.
  virtual std::optional<Rect> clientRect(WindowId window) = 0;
  virtual std::optional<Point> clientToScreen(WindowId window, Point client) = 0;
};

template <>
TopWindows& systemService<TopWindows>();

}  // namespace khv::os
