// Shared by the packet-path tests: a private temporary folder and MonitorState helpers.
#pragma once

#include <atomic>
#include <filesystem>
#include <random>
#include <string>

#include "host/bridge/monitor_state.h"
#include "host/bridge/monitor_state_testing.h"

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

inline std::string lastError() {
  auto& s = monitorState();
  std::lock_guard g(s.state_lock);
  return s.last_error;
}

}  // namespace khv::testing
