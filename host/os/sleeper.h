#pragma once
#include <chrono>

#include "host/os/service.h"

namespace khv::os {

// Fixed pauses go through here so tests can record them instead of waiting.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleepFor(std::chrono::milliseconds duration) = 0;
};

template <>
Sleeper& systemService<Sleeper>();

}  // namespace khv::os
