#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "host/os/privileges.h"

extern char** environ;

namespace khv::os {
namespace {

// Elevation runs a program as root, so the helpers are taken from fixed system paths,
// never through the search path.
const char* firstExisting(std::initializer_list<const char*> paths) {
  for (const char* path : paths)
    if (::access(path, X_OK) == 0) return path;
  return nullptr;
}

std::string selfExecutable() {
  std::array<char, 4096> buffer{};
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return {};
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

class LinuxPrivileges final : public Privileges {
 public:
  bool isElevated() override { return ::geteuid() == 0; }

  bool relaunchElevated() override {
    const char* pkexec = firstExisting({"/usr/bin/pkexec", "/bin/pkexec"});
    const char* env = firstExisting({"/usr/bin/env", "/bin/env"});
    std::string self = selfExecutable();
    // env would take a path containing '=' for a variable assignment.
    if (!pkexec || !env || self.empty() || self.find('=') != std::string::npos) return false;

    // pkexec clears the environment; the new instance needs the display to show its window.
    std::vector<std::string> args{pkexec, env};
    for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY"})
      if (const char* value = std::getenv(name)) args.push_back(std::string(name) + "=" + value);
    args.push_back(self);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    if (::posix_spawn(&pid, pkexec, nullptr, nullptr, argv.data(), environ) != 0) return false;
    // The caller usually exits next; until then, reap pkexec so a declined prompt leaves no zombie.
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return true;
  }
};

}  // namespace

template <>
Privileges& systemService<Privileges>() {
  static LinuxPrivileges privileges;
  return privileges;
}

}  // namespace khv::os
