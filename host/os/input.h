#pragma once
#include "host/os/service.h"
#include "host/os/top_windows.h"

namespace khv::os {

// Synthetic keyboard and mouse input, as if from the user's own devices.
class Input {
 public:
  virtual ~Input() = default;
  virtual void altDown() = 0;
  virtual void altUp() = 0;
  virtual void moveCursor(Point screen) = 0;
  // The left button at the cursor's position.
  virtual void leftDown() = 0;
  virtual void leftUp() = 0;
};

template <>
Input& systemService<Input>();

}  // namespace khv::os
