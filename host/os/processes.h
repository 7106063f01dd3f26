#pragma once
#include <functional>
#include <string_view>

#include "host/os/service.h"

namespace khv::os {

class Processes {
 public:
  virtual ~Processes() = default;
  // Calls visit with the executable file name (no folder, UTF-8) of each running process
  // until visit returns false. False when the process list cannot be read at all.
  virtual bool forEachExecutableName(const std::function<bool(std::string_view)>& visit) = 0;
};

template <>
Processes& systemService<Processes>();

}  // namespace khv::os
