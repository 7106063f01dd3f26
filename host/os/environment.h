#pragma once
// Environment variables and the system's folders.
#include <filesystem>
#include <optional>
#include <string>

#include "host/os/service.h"

namespace khv::os {

// Where a root process keeps its runtime files on Linux: root's own, fixed folder.
inline constexpr const char* kRootRuntimeBase = "/var/cache/keelhaven";

class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's value (UTF-8); nothing when it is not set.
  virtual std::optional<std::string> variable(const char* name) = 0;
  // The system's temporary folder.
  virtual std::filesystem::path tempDir() = 0;
  // Full path of the service control tool in the system folder; nothing where the system has
  // no such tool (Linux has no packet-driver service).
  virtual std::optional<std::filesystem::path> serviceControlTool() = 0;
  // The base of the runtime folder when no variable may choose it: a root process never
  // loads code from a folder another user can change. Nothing: the variables decide.
  virtual std::optional<std::filesystem::path> fixedRuntimeBase() { return std::nullopt; }
};

template <>
Environment& systemService<Environment>();

}  // namespace khv::os
