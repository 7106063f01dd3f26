#include <windows.h>
#include <shellapi.h>

#include "host/os/privileges.h"

namespace khv::os {
namespace {

class Win32Privileges final : public Privileges {
 public:
  // Under UAC a non-elevated administrator's token holds the group for denial only, so
  // this is true only in an elevated process.
  bool isElevated() override {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS,
                                  0, 0, 0, 0, 0, 0, &administrators))
      return false;
    BOOL member = FALSE;
    if (!CheckTokenMembership(nullptr, administrators, &member)) member = FALSE;
    FreeSid(administrators);
    return member == TRUE;
  }

  bool relaunchElevated() override {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A path cut short at the buffer's end would name another file.
    if (n == 0 || n >= MAX_PATH) return false;
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.lpVerb = L"runas";
    info.lpFile = path;
    info.nShow = SW_SHOWNORMAL;
    return ShellExecuteExW(&info) != FALSE;
  }
};

}  // namespace

template <>
Privileges& systemService<Privileges>() {
  static Win32Privileges privileges;
  return privileges;
}

}  // namespace khv::os
