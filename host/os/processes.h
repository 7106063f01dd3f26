#pragma once
#include <functional>
#include <string_view>

#include "host/os/service.h"

namespace khv::os {

class Processes {
 public:
  virtual ~Processes() = default;
  // Calls visit with the executable file name (no folder, UTF-8) of each running process
  // until visit returns false; on Linux also with each other name the process goes by (its
  // kernel name, argv[0]'s last component), so a process may be visited more than once.
  // False when the process list cannot be read at all.
  virtual bool forEachExecutableName(const std::function<bool(std::string_view)>& visit) = 0;
};

template <>
Processes& systemService<Processes>();

}  // namespace khv::os
