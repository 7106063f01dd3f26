#include <windows.h>
#include <shlobj.h>

#include "host/os/environment.h"
#include "host/os/privileges.h"
#include "host/windows/wide_text.h"

namespace khv::os {
namespace {

class Win32Environment final : public Environment {
 public:
  std::optional<std::string> variable(const char* name) override {
    const std::wstring wide = win::toWide(name);
    std::wstring value(MAX_PATH, L'\0');
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wide.c_str(), value.data(), MAX_PATH);
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // A value longer than the usual path buffer is read whole instead of being cut.
    if (n >= MAX_PATH) {
      value.assign(n, L'\0');
      n = GetEnvironmentVariableW(wide.c_str(), value.data(), n);
      if (n == 0 || n >= value.size()) return std::nullopt;
    }
    value.resize(n);
    return win::toUtf8(value);
  }

  std::filesystem::path tempDir() override {
    wchar_t buffer[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
    if (n == 0 || n > MAX_PATH) return std::filesystem::path(L"C:\\Windows\\Temp");
    return std::filesystem::path(std::wstring(buffer, n));
  }

  std::optional<std::filesystem::path> serviceControlTool() override {
    wchar_t buffer[MAX_PATH];
    const UINT n = GetSystemDirectoryW(buffer, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return std::nullopt;
    return std::filesystem::path(std::wstring(buffer, n)) / L"sc.exe";
  }

  // Elevated, the packet library and driver come from the machine's program-data folder
  // (made for Administrators alone), never from a folder of the user's that any of the
  // user's unelevated programs can change; the system names it, not a variable.
  std::optional<std::filesystem::path> fixedRuntimeBase() override {
    if (!current<Privileges>().isElevated()) return std::nullopt;
    wchar_t* folder = nullptr;
    std::optional<std::filesystem::path> out;
    if (SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder) == S_OK && folder && *folder)
      out = std::filesystem::path(folder);
    CoTaskMemFree(folder);
    return out;
  }
};

}  // namespace

template <>
Environment& systemService<Environment>() {
  static Win32Environment environment;
  return environment;
}

}  // namespace khv::os
