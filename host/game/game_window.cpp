// Finding the game's window: apart from the process check, which the packet side needs
// without any window system.
#include "host/game/game_probe.h"

namespace khv {

os::WindowId findGameWindow() {
  auto& windows = os::current<os::TopWindows>();
  for (std::string_view title : kGameWindowTitles)
    if (os::WindowId window = windows.findByTitle(title)) return window;
  return os::kNoWindow;
}

}  // namespace khv
