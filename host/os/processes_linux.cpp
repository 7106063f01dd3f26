#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "host/os/processes.h"

namespace khv::os {
namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

// The executable's file name from the /proc/<pid>/exe link; the kernel's short name (comm)
// when the link cannot be read (another user's process, a kernel thread).
std::string_view executableName(int procFd, const char* pid, char* buffer, std::size_t size) {
  char path[300];  // a /proc entry name is at most 255 bytes
  std::snprintf(path, sizeof path, "%s/exe", pid);
  ssize_t n = ::readlinkat(procFd, path, buffer, size);
  if (n > 0 && static_cast<std::size_t>(n) < size) {
    std::string_view link(buffer, static_cast<std::size_t>(n));
    if (link.ends_with(kDeletedSuffix)) link.remove_suffix(kDeletedSuffix.size());
    auto slash = link.rfind('/');
    return slash == std::string_view::npos ? link : link.substr(slash + 1);
  }
  std::snprintf(path, sizeof path, "%s/comm", pid);
  int fd = ::openat(procFd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  n = ::read(fd, buffer, size);
  ::close(fd);
  if (n <= 0) return {};
  std::string_view comm(buffer, static_cast<std::size_t>(n));
  if (comm.ends_with('\n')) comm.remove_suffix(1);
  return comm;
}

bool isPid(const char* name) {
  if (*name == '\0') return false;
  for (; *name; ++name)
    if (*name < '0' || *name > '9') return false;
  return true;
}

class ProcProcesses final : public Processes {
 public:
  bool forEachExecutableName(const std::function<bool(std::string_view)>& visit) override {
    DIR* proc = ::opendir("/proc");
    if (!proc) return false;
    int procFd = ::dirfd(proc);
    char buffer[4096];
    while (dirent* entry = ::readdir(proc)) {
      if (!isPid(entry->d_name)) continue;
      std::string_view name = executableName(procFd, entry->d_name, buffer, sizeof buffer);
      if (name.empty()) continue;  // ended while we looked
      if (!visit(name)) break;
    }
    ::closedir(proc);
    return true;
  }
};

}  // namespace

template <>
Processes& systemService<Processes>() {
  static ProcProcesses processes;
  return processes;
}

}  // namespace khv::os
