#include <windows.h>
#include <tlhelp32.h>

#include <string>

#include "host/os/processes.h"
#include "host/windows/wide_text.h"

namespace khv::os {
namespace {

class SnapshotProcesses final : public Processes {
 public:
  bool forEachExecutableName(const std::function<bool(std::string_view)>& visit) override {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    // szExeFile is the file name only, already without its folder.
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
      const std::string name = win::toUtf8(entry.szExeFile);
      if (name.empty()) continue;
      if (!visit(name)) break;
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
