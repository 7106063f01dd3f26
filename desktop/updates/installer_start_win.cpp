#include <windows.h>

#include <algorithm>

#include "updates/installer_start.h"

namespace khv::updates {
namespace {

std::string withCode(const char* text) { return std::string(text) + " (code=" + std::to_string(GetLastError()) + ")"; }

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (ok()) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// The quoting CommandLineToArgvW undoes: backslashes before a quote are doubled. An argument
// that needs none goes bare: the installer's own parser takes "/SILENT" in quotes for no switch
// and hangs after its start.
std::wstring quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(2 * slashes, L'\\');
  return out + L"\"";
}

}  // namespace

std::string startCheckedInstaller(const std::wstring& path, const std::string& bytes, const runtime::Digest& expected,
                                  const std::vector<std::wstring>& arguments) {
  {
    // Nobody else may open the file while it is written.
    Handle out(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out.ok()) return withCode("Cannot write the installer");
    std::size_t done = 0;
    while (done < bytes.size()) {
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
      DWORD wrote = 0;
      if (!WriteFile(out.get(), bytes.data() + done, want, &wrote, nullptr) || wrote == 0)
        return withCode("Cannot write the installer");
      done += wrote;
    }
    if (!FlushFileBuffers(out.get())) return withCode("Cannot write the installer");
  }
  // From here until the start, readers only: no writer, no rename, no delete.
  Handle held(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                          nullptr));
  if (!held.ok()) return withCode("Cannot open the installer");
  runtime::Sha256 digest;
  std::string chunk(1 << 16, '\0');
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(held.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr))
      return withCode("Cannot read the installer back");
    if (got == 0) break;
    digest.update(chunk.data(), got);
  }
  if (digest.finish() != expected) return "The installer changed on disk before it started";

  std::wstring command = L"\"" + path + L"\"";
  for (const std::wstring& a : arguments) command += L" " + quoted(a);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
    return withCode("Cannot start the installer");
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return {};
}

}  // namespace khv::updates
