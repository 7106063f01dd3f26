#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#include "host/os/processes.h"
#include "host/os/processes_linux.h"

namespace khv::os {
namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

std::string_view lastComponent(std::string_view path, std::string_view separators) {
  auto cut = path.find_last_of(separators);
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// Reads a small /proc file of the process into buffer; empty when it cannot be read.
std::string_view readProcFile(int procFd, const char* pid, const char* file, char* buffer,
                              std::size_t size) {
  char path[300];  // a /proc entry name is at most 255 bytes
  std::snprintf(path, sizeof path, "%s/%s", pid, file);
  int fd = ::openat(procFd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  ssize_t n = ::read(fd, buffer, size);
  ::close(fd);
  return n > 0 ? std::string_view(buffer, static_cast<std::size_t>(n)) : std::string_view();
}

std::string_view readExeLink(int procFd, const char* pid, char* buffer, std::size_t size) {
  char path[300];
  std::snprintf(path, sizeof path, "%s/exe", pid);
  ssize_t n = ::readlinkat(procFd, path, buffer, size);
  if (n <= 0 || static_cast<std::size_t>(n) >= size) return {};
  return std::string_view(buffer, static_cast<std::size_t>(n));
}

bool isPid(const char* name) {
  if (*name == '\0') return false;
  for (; *name; ++name)
    if (*name < '0' || *name > '9') return false;
  return true;
}

class ProcProcesses final : public Processes {
 public:
  ProcProcesses() = default;
  explicit ProcProcesses(uid_t owner) : owner_(owner) {}

  // Every name of a process is offered in turn; the exe link comes first, and the other
  // files are read only when the visitor goes on. Another user's process has no readable
  // exe link, but its comm and cmdline are public.
  bool forEachExecutableName(const std::function<bool(std::string_view)>& visit) override {
    DIR* proc = ::opendir("/proc");
    if (!proc) return false;
    int procFd = ::dirfd(proc);
    char exeBuffer[4096], commBuffer[64], cmdlineBuffer[4096];
    while (dirent* entry = ::readdir(proc)) {
      if (!isPid(entry->d_name)) continue;
      const char* pid = entry->d_name;
      // /proc/PID belongs to the process's effective user.
      struct stat st {};
      if (owner_ && (::fstatat(procFd, pid, &st, 0) != 0 || st.st_uid != *owner_)) continue;
      const auto exe = linuxProcessNames(readExeLink(procFd, pid, exeBuffer, sizeof exeBuffer), {}, {}).exe;
      if (!exe.empty() && !visit(exe)) break;
      const auto comm = linuxProcessNames({}, readProcFile(procFd, pid, "comm", commBuffer, sizeof commBuffer), {}).comm;
      if (!comm.empty() && comm != exe && !visit(comm)) break;
      const auto argv0 =
          linuxProcessNames({}, {}, readProcFile(procFd, pid, "cmdline", cmdlineBuffer, sizeof cmdlineBuffer)).argv0;
      if (!argv0.empty() && argv0 != exe && argv0 != comm && !visit(argv0)) break;
    }
    ::closedir(proc);
    return true;
  }

 private:
  std::optional<uid_t> owner_;
};

}  // namespace

LinuxProcessNames linuxProcessNames(std::string_view exeLink, std::string_view comm,
                                    std::string_view cmdline) {
  LinuxProcessNames names;
  if (exeLink.ends_with(kDeletedSuffix)) exeLink.remove_suffix(kDeletedSuffix.size());
  names.exe = lastComponent(exeLink, "/");
  if (comm.ends_with('\n')) comm.remove_suffix(1);
  names.comm = comm;
  // argv[0] ends at the first NUL; a Windows path under Wine uses backslashes.
  names.argv0 = lastComponent(cmdline.substr(0, cmdline.find('\0')), "/\\");
  return names;
}

std::unique_ptr<Processes> processesOfUser(uid_t uid) { return std::make_unique<ProcProcesses>(uid); }

template <>
Processes& systemService<Processes>() {
  static ProcProcesses processes;
  return processes;
}

}  // namespace khv::os
