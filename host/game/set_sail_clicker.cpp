#include "host/game/set_sail_clicker.h"

#include <chrono>
#include <cstdint>

#include "host/game/game_probe.h"
#include "host/os/input.h"
#include "host/os/sleeper.h"
#include "host/os/top_windows.h"

namespace khv {
namespace {

using std::chrono::milliseconds;

constexpr double kPictureAspect = 1.7777777777777777;
constexpr double kButtonX = 0.3645833333333333;  // 700 of 1920
constexpr double kButtonY = 0.6944444444444444;  // 750 of 1080

// Width and height as the system's signed 32-bit numbers (wrapping like the Win32 RECT
// arithmetic) so the fitted point always fits in 32 bits.
std::int32_t extent(std::int32_t from, std::int32_t to) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(to) - static_cast<std::uint32_t>(from));
}

// The button's point in client co-ordinates: a fixed place of the largest centred 16:9 picture.
os::Point buttonPoint(double w, double h) {
  double pictureW = 0, pictureH = 0, left = 0, top = 0;
  if (w / h < kPictureAspect) {
    pictureW = w;
    pictureH = w * 9 * 0.0625;
    top = (h - pictureH) * 0.5;
  } else {
    pictureW = h * 16 / 9;
    pictureH = h;
    left = (w - pictureW) * 0.5;
  }
  return {static_cast<std::int32_t>(pictureW * kButtonX + left),
          static_cast<std::int32_t>(pictureH * kButtonY + top)};
}

}  // namespace

bool clickSetSailButton() {
  os::WindowId window = findGameWindow();
  if (window == os::kNoWindow) return false;

  auto& windows = os::current<os::TopWindows>();
  auto& input = os::current<os::Input>();
  auto& sleeper = os::current<os::Sleeper>();

  // An Alt press around the focus change lets a background process take the foreground.
  input.altDown();
  windows.setForeground(window);
  input.altUp();
  sleeper.sleepFor(milliseconds(80));

  auto rect = windows.clientRect(window);
  if (!rect) return false;
  double w = extent(rect->left, rect->right);
  double h = extent(rect->top, rect->bottom);
  if (w <= 0 || h <= 0) return false;

  auto screen = windows.clientToScreen(window, buttonPoint(w, h));
  if (!screen) return false;

  input.moveCursor(*screen);
  sleeper.sleepFor(milliseconds(60));
  input.leftDown();
  sleeper.sleepFor(milliseconds(35));
  input.leftUp();
  return true;
}

}  // namespace khv
