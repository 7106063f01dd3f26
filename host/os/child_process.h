#pragma once
// Short-lived helper programs, started by full path (never through the search path), with no
// window and standard input empty.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/os/service.h"

namespace khv::os {

class ChildProcesses {
 public:
  virtual ~ChildProcesses() = default;
  // Runs the program with the arguments, reads its standard output and error (one pipe) to
  // the end, then waits up to `wait` for it to exit. Nothing when it could not be started.
  virtual std::optional<std::string> runCaptured(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args,
                                                 std::chrono::milliseconds wait) = 0;
  // Runs the program without capturing anything and waits up to `wait` for it to exit.
  // False when it could not be started.
  virtual bool run(const std::filesystem::path& program, const std::vector<std::string>& args,
                   std::chrono::milliseconds wait) = 0;
};

template <>
ChildProcesses& systemService<ChildProcesses>();

}  // namespace khv::os
