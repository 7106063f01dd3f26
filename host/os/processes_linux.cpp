#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#include "host/os/processes.h"
#include "host/os/processes_linux.h"

namespace khv::os {
namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";
constexpr std::size_t kCommLength = 15;  // the kernel keeps 15 bytes of a process's name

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

// A Wine or Proton loader ("wine", "wine64", "wine-preloader", "wine64-preloader", and the
// kernel's 15-byte cut of them): the one kind of process whose argv[0] names a program the
// exe and comm do not.
bool isWineLoader(std::string_view name) { return name.starts_with("wine"); }

// From /proc/PID/stat: the kernel name between the first '(' and the last ')', and the start
// time, the 22nd field.
bool parseStat(std::string_view stat, ProcessIdentity& identity) {
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
  const auto comm = stat.substr(open + 1, close - open - 1);
  identity.name = {};
  comm.copy(identity.name.data(), std::min(comm.size(), identity.name.size() - 1));
  std::size_t at = close + 1;
  for (int field = 2; field < 22; ++field) {  // field 2 ends at the ')'
    at = stat.find(' ', at);
    if (at == std::string_view::npos) return false;
    ++at;
  }
  std::uint64_t start = 0;
  bool digits = false;
  for (; at < stat.size() && stat[at] >= '0' && stat[at] <= '9'; ++at, digits = true)
    start = start * 10 + static_cast<std::uint64_t>(stat[at] - '0');
  identity.start = start;
  return digits;
}

class ProcProcesses final : public Processes {
 public:
  ProcProcesses() = default;
  explicit ProcProcesses(uid_t owner) : owner_(owner) {}

  bool forEachExecutableName(const std::function<bool(std::string_view)>& visit) override {
    return walk([&](int, const char*, std::string_view name) { return visit(name); });
  }

  std::optional<ProcessIdentity> findProcess(const std::function<bool(std::string_view)>& matches) override {
    std::optional<ProcessIdentity> found;
    walk([&](int procFd, const char* pid, std::string_view name) {
      if (!matches(name)) return true;
      found.emplace();
      char statBuffer[1024];
      if (!parseStat(readProcFile(procFd, pid, "stat", statBuffer, sizeof statBuffer), *found)) return false;
      found->id = std::strtoull(pid, nullptr, 10);
      return false;
    });
    return found;
  }

  // One read of /proc/PID/stat: the start time tells a reused pid apart, the kernel name a
  // process that has since run another program.
  bool stillRunning(const ProcessIdentity& known) override {
    if (known.id == 0) return false;
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%llu/stat", static_cast<unsigned long long>(known.id));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    char buffer[1024];
    const bool owned = !owner_ || (::fstat(fd, &st) == 0 && st.st_uid == *owner_);
    const ssize_t n = owned ? ::read(fd, buffer, sizeof buffer) : -1;
    ::close(fd);
    ProcessIdentity now;
    return n > 0 && parseStat(std::string_view(buffer, static_cast<std::size_t>(n)), now) &&
           now.start == known.start && now.name == known.name;
  }

 private:
  // Each process's names in turn, the cheapest first: comm (one small read) always; the exe
  // link only where comm cannot tell (unreadable, cut at 15 bytes, a Wine loader); argv[0]
  // only behind a Wine loader or when neither could be read. Another user's process has no
  // readable exe link, but its comm and cmdline are public.
  template <class Visit>
  bool walk(Visit&& visit) {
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
      const auto comm = linuxProcessNames({}, readProcFile(procFd, pid, "comm", commBuffer, sizeof commBuffer), {}).comm;
      if (!comm.empty() && !visit(procFd, pid, comm)) break;
      if (!exeCanTellMore(comm)) continue;
      const auto exe = linuxProcessNames(readExeLink(procFd, pid, exeBuffer, sizeof exeBuffer), {}, {}).exe;
      if (!exe.empty() && exe != comm && !visit(procFd, pid, exe)) break;
      if (!argv0CanTellMore(exe, comm)) continue;
      const auto argv0 =
          linuxProcessNames({}, {}, readProcFile(procFd, pid, "cmdline", cmdlineBuffer, sizeof cmdlineBuffer)).argv0;
      if (!argv0.empty() && argv0 != exe && argv0 != comm && !visit(procFd, pid, argv0)) break;
    }
    ::closedir(proc);
    return true;
  }

  std::optional<uid_t> owner_;
};

}  // namespace

bool exeCanTellMore(std::string_view comm) {
  return comm.empty() || comm.size() >= kCommLength || isWineLoader(comm);
}

bool argv0CanTellMore(std::string_view exe, std::string_view comm) {
  return isWineLoader(exe) || isWineLoader(comm) || (exe.empty() && comm.empty());
}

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
