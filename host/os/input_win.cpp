#include <windows.h>

#include "host/os/input.h"

namespace khv::os {
namespace {

// keybd_event and mouse_event, as the game has always been clicked: one event each, at
// the cursor's position, no movement.
class Win32Input final : public Input {
 public:
  void altDown() override { keybd_event(VK_MENU, 0, 0, 0); }
  void altUp() override { keybd_event(VK_MENU, 0, KEYEVENTF_KEYUP, 0); }
  void moveCursor(Point screen) override { SetCursorPos(screen.x, screen.y); }
  void leftDown() override { mouse_event(MOUSEEVENTF_LEFTDOWN, 0, 0, 0, 0); }
  void leftUp() override { mouse_event(MOUSEEVENTF_LEFTUP, 0, 0, 0, 0); }
};

}  // namespace

template <>
Input& systemService<Input>() {
  static Win32Input input;
  return input;
}

}  // namespace khv::os
