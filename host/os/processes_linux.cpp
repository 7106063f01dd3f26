#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/os/comm_reader_linux.h"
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
  // keptCommFiles 0, or a set owner: each walk opens and reads every comm itself.
  ProcProcesses(std::optional<uid_t> owner, unsigned keptCommFiles)
      : owner_(owner), reader_(owner ? nullptr : CommReader::open(keptCommFiles)) {}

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
    {
      std::lock_guard lock(batchLock_);
      if (reader_) {
        if (reader_->read(comms_)) return walkListed(visit);
        reader_.reset();  // the ring failed: from now on each walk reads in turn
      }
    }
    return walkEach(visit);
  }

  // This process's names after its comm: the exe link, then argv[0], as far as each can tell
  // more. exeOf reads the exe link's file name. False when visit says stop.
  struct NameBuffers {
    char exe[4096], cmdline[4096];
  };
  template <class Visit, class ExeOf>
  bool visitNames(Visit& visit, int procFd, const char* pid, std::string_view comm, ExeOf&& exeOf,
                  NameBuffers& buffers) {
    if (!comm.empty() && !visit(procFd, pid, comm)) return false;
    if (!exeCanTellMore(comm)) return true;
    const std::string_view exe = exeOf();
    if (!exe.empty() && exe != comm && !visit(procFd, pid, exe)) return false;
    if (!argv0CanTellMore(exe, comm)) return true;
    const auto argv0 =
        linuxProcessNames({}, {}, readProcFile(procFd, pid, "cmdline", buffers.cmdline, sizeof buffers.cmdline)).argv0;
    return argv0.empty() || argv0 == exe || argv0 == comm || visit(procFd, pid, argv0);
  }
  static std::string_view readExeName(int procFd, const char* pid, NameBuffers& buffers) {
    return linuxProcessNames(readExeLink(procFd, pid, buffers.exe, sizeof buffers.exe), {}, {}).exe;
  }

  // The walk over the pids listed, with each comm already read in one batch. The exe link is
  // read again only when the process is not the one of the last walk or its comm changed: a
  // process changes its exe only by running another program, which renames it too. That
  // spares the kernel's threads, whose long names would have the link (which they lack)
  // looked up at every walk.
  template <class Visit>
  bool walkListed(Visit& visit) {
    char commBuffer[64];
    NameBuffers buffers;
    std::size_t memo = 0;
    nextExeMemo_.clear();
    const int procFd = reader_->procFd();
    for (const CommReader::Result& listed : comms_) {
      char pid[16];
      *std::to_chars(pid, pid + sizeof pid - 1, listed.pid).ptr = '\0';
      std::string_view comm;
      switch (listed.read) {
        case CommReader::Read::kName: comm = listed.comm; break;
        case CommReader::Read::kNotTried: comm = readProcFile(procFd, pid, "comm", commBuffer, sizeof commBuffer); break;
        case CommReader::Read::kGone: break;
      }
      comm = linuxProcessNames({}, comm, {}).comm;
      while (memo < exeMemo_.size() && exeMemo_[memo].pid < listed.pid) ++memo;
      const ExeMemo* known = listed.kept && memo < exeMemo_.size() && exeMemo_[memo].pid == listed.pid &&
                                     exeMemo_[memo].comm == comm
                                 ? &exeMemo_[memo]
                                 : nullptr;
      auto exeOf = [&]() -> std::string_view {
        const std::string_view exe = known ? std::string_view(known->exe) : readExeName(procFd, pid, buffers);
        if (listed.read == CommReader::Read::kName)
          nextExeMemo_.push_back({listed.pid, std::string(comm), std::string(exe)});
        return exe;
      };
      if (!visitNames(visit, procFd, pid, comm, exeOf, buffers)) break;
    }
    exeMemo_.swap(nextExeMemo_);
    return true;
  }

  template <class Visit>
  bool walkEach(Visit&& visit) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return false;
    int procFd = ::dirfd(proc);
    char commBuffer[64];
    NameBuffers buffers;
    while (dirent* entry = ::readdir(proc)) {
      if (!isPid(entry->d_name)) continue;
      const char* pid = entry->d_name;
      // /proc/PID belongs to the process's effective user.
      struct stat st {};
      if (owner_ && (::fstatat(procFd, pid, &st, 0) != 0 || st.st_uid != *owner_)) continue;
      const auto comm = linuxProcessNames({}, readProcFile(procFd, pid, "comm", commBuffer, sizeof commBuffer), {}).comm;
      if (!visitNames(visit, procFd, pid, comm, [&] { return readExeName(procFd, pid, buffers); }, buffers)) break;
    }
    ::closedir(proc);
    return true;
  }

  std::optional<uid_t> owner_;
  std::mutex batchLock_;  // over the reader and what it read
  std::unique_ptr<CommReader> reader_;
  std::vector<CommReader::Result> comms_;
  struct ExeMemo {
    std::uint32_t pid;
    std::string comm, exe;
  };
  std::vector<ExeMemo> exeMemo_, nextExeMemo_;  // ascending by pid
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

std::unique_ptr<Processes> processesOfUser(uid_t uid) { return std::make_unique<ProcProcesses>(uid, 0); }

std::unique_ptr<Processes> processesKeepingOpen(unsigned commFiles) {
  return std::make_unique<ProcProcesses>(std::nullopt, commFiles);
}

template <>
Processes& systemService<Processes>() {
  // Each walk reads in turn on the walking thread. The ring's batch costs less processor
  // time, but the kernel hands reads of /proc to its worker threads, and a walk then wakes
  // them and the walker ten to twenty times where the plain walk wakes nobody; a walk every
  // few seconds makes the time saved a few hundredths of a per cent of a core.
  static ProcProcesses processes(std::nullopt, 0);
  return processes;
}

}  // namespace khv::os
