#pragma once
// Linux: starting the packet helper with packet rights (pkexec), and this program again
// without them. A test replaces it to script the prompt's outcome.
#include <filesystem>

#include "host/os/service.h"

namespace khv::os {

class Elevation {
 public:
  virtual ~Elevation() = default;
  // Starts `program`, no arguments, with administrator rights; false when it could not start.
  virtual bool startElevated(const std::filesystem::path& program) = 0;
  // Whether what startElevated started has ended: declined, failed, or the program exited.
  virtual bool elevatedEnded() = 0;
  // No more interest in it: ends it when `stop`, and reaps it whenever it ends.
  virtual void letGo(bool stop) = 0;
  // Starts this executable again with this process's arguments and rights; it outlives us.
  virtual bool startCopy() = 0;
};

template <>
Elevation& systemService<Elevation>();

}  // namespace khv::os
