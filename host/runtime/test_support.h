// Shared by the packet-path tests: a private temporary folder and MonitorState helpers.
#pragma once

#include <atomic>
#include <filesystem>
#include <random>
#include <string>

#include "host/bridge/monitor_state.h"
#include "host/bridge/monitor_state_testing.h"
#include "host/os/environment.h"

namespace khv::testing {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("khv-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The system's environment, with root's fixed runtime base moved into a test's own folder:
// root-run tests of two build trees never share the system's one.
class OwnRuntimeBase final : public os::Environment {
 public:
  explicit OwnRuntimeBase(std::filesystem::path base) : base_(std::move(base)), guard_(*this) {}
  std::optional<std::string> variable(const char* name) override { return system().variable(name); }
  std::filesystem::path tempDir() override { return system().tempDir(); }
  std::optional<std::filesystem::path> serviceControlTool() override { return system().serviceControlTool(); }
  std::optional<std::filesystem::path> fixedRuntimeBase() override {
    if (!system().fixedRuntimeBase()) return std::nullopt;
    return base_;
  }

 private:
  static os::Environment& system() { return os::systemService<os::Environment>(); }
  std::filesystem::path base_;
  os::ScopedService<os::Environment> guard_;
};

inline std::string lastError() {
  auto& s = monitorState();
  std::lock_guard g(s.state_lock);
  return s.last_error;
}

}  // namespace khv::testing
