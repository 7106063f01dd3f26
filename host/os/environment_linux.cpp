#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "host/os/environment.h"

namespace khv::os {
namespace {

class LinuxEnvironment final : public Environment {
 public:
  std::optional<std::string> variable(const char* name) override {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  }
  std::filesystem::path tempDir() override {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path("/tmp") : dir;
  }
  std::optional<std::filesystem::path> serviceControlTool() override { return std::nullopt; }
  std::optional<std::filesystem::path> fixedRuntimeBase() override {
    // HOME and XDG_CACHE_HOME survive sudo -E: as root they would name a user's folder.
    if (::geteuid() == 0) return std::filesystem::path(kRootRuntimeBase);
    return std::nullopt;
  }
};

}  // namespace

template <>
Environment& systemService<Environment>() {
  static LinuxEnvironment environment;
  return environment;
}

}  // namespace khv::os
