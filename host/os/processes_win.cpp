#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "host/os/processes.h"
#include "host/windows/wide_text.h"

namespace khv::os {
namespace {

// When the process started, as the system counts (100 ns units); 0 when it cannot be asked or
// has ended. The creation time tells a reused process id apart.
std::uint64_t startOfRunning(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return 0;
  FILETIME created{}, exited{}, kernel{}, user{};
  DWORD code = 0;
  const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  const bool timed = GetProcessTimes(process, &created, &exited, &kernel, &user);
  CloseHandle(process);
  if (!running || !timed) return 0;
  return static_cast<std::uint64_t>(created.dwHighDateTime) << 32 | created.dwLowDateTime;
}

class SnapshotProcesses final : public Processes {
 public:
  bool forEachExecutableName(const std::function<bool(std::string_view)>& visit) override {
    return walk([&](const PROCESSENTRY32W&, const std::string& name) { return visit(name); });
  }

  std::optional<ProcessIdentity> findProcess(const std::function<bool(std::string_view)>& matches) override {
    std::optional<ProcessIdentity> found;
    walk([&](const PROCESSENTRY32W& entry, const std::string& name) {
      if (!matches(name)) return true;
      found.emplace();
      found->start = startOfRunning(entry.th32ProcessID);
      if (found->start != 0) found->id = entry.th32ProcessID;  // else no identity: walk again next time
      std::memcpy(found->name.data(), name.data(), std::min(name.size(), found->name.size() - 1));
      return false;
    });
    return found;
  }

  // A process cannot change its program on Windows: the same id and creation time is the same
  // process, and one handle asks both.
  bool stillRunning(const ProcessIdentity& known) override {
    return known.id != 0 && known.id <= MAXDWORD && startOfRunning(static_cast<DWORD>(known.id)) == known.start;
  }

 private:
  template <class Visit>
  bool walk(Visit&& visit) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    // szExeFile is the file name only, already without its folder.
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
      const std::string name = win::toUtf8(entry.szExeFile);
      if (name.empty()) continue;
      if (!visit(entry, name)) break;
    }
    CloseHandle(snapshot);
    return true;
  }
};

}  // namespace

template <>
Processes& systemService<Processes>() {
  static SnapshotProcesses processes;
  return processes;
}

}  // namespace khv::os
