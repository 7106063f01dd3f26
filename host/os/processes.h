#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "host/os/service.h"

namespace khv::os {

// Which process a name belonged to, so that a later check can tell it from a newcomer that
// got the same id: the id, when it started (system units) and, on Linux, its kernel name.
struct ProcessIdentity {
  std::uint64_t id = 0;  // 0: the system gave no identity
  std::uint64_t start = 0;
  std::array<char, 16> name{};
};

class Processes {
 public:
  virtual ~Processes() = default;
  // Calls visit with the executable file name (no folder, UTF-8) of each running process
  // until visit returns false; on Linux also with each other name the process goes by (its
  // kernel name, argv[0]'s last component), so a process may be visited more than once.
  // False when the process list cannot be read at all.
  virtual bool forEachExecutableName(const std::function<bool(std::string_view)>& visit) = 0;
  // Walks as above up to the first process with a name `matches` accepts, and tells who it
  // is (id 0 when the system cannot say); nothing when no process matches.
  virtual std::optional<ProcessIdentity> findProcess(const std::function<bool(std::string_view)>& matches) {
    std::optional<ProcessIdentity> found;
    forEachExecutableName([&](std::string_view name) {
      if (matches(name)) found.emplace();
      return !found;
    });
    return found;
  }
  // Whether the process findProcess told of still runs as it was then (same id, same start,
  // on Linux the same kernel name); false when that cannot be told cheaply.
  virtual bool stillRunning(const ProcessIdentity&) { return false; }
};

template <>
Processes& systemService<Processes>();

}  // namespace khv::os
