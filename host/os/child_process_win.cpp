/*
 * Starts helper programs with CreateProcessW, naming the absolute path as the application and
 * opening no console window. Each argument is quoted so that the child's standard command-line
 * parsing reads it back unchanged. runCaptured points standard output and error at an anonymous
 * pipe and reads it to its end. finish then waits up to `wait` and closes the handles; a child
 * still running at that point keeps running.
 */
#include <windows.h>

#include "host/os/child_process.h"
#include "host/windows/wide_text.h"

namespace khv::os {
namespace {

// One word of a command line, quoted so that the child's argument parser reads it back
// unchanged (backslashes are literal except before a quote).
void appendQuoted(std::wstring& line, const std::wstring& word) {
  // Words with no whitespace or quote pass through unchanged. An empty word goes on to be quoted
  // as "" so that the child still sees it as an argument.
  if (!word.empty() && word.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += word;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : word) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // n backslashes before a quote become 2n+1. The first 2n read back as n literal backslashes
    // and the last one escapes the quote, so a\"b is written as "a\\\"b".
    if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

std::wstring commandLine(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::wstring line;
  // The program also goes in as the first word, because the child takes its argv[0] from the
  // command line.
  appendQuoted(line, program.wstring());
  for (const std::string& arg : args) {
    line += L' ';
    appendQuoted(line, win::toWide(arg));
  }
  return line;
}

// The program is named by its full path as the application name, so nothing is searched
// for (no current folder, no PATH).
bool start(const std::filesystem::path& program, const std::vector<std::string>& args,
           HANDLE output, PROCESS_INFORMATION& process) {
  if (!program.is_absolute()) return false;
  std::wstring line = commandLine(program, args);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (output) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = output;
    startup.hStdError = output;
  }
  const std::wstring application = program.wstring();
  // The command-line buffer is passed writable, because CreateProcessW may modify it. Handles are
  // inherited only for captured runs, so that the pipe's write end reaches the child.
  return CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, output ? TRUE : FALSE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup,
                        &process) != FALSE;
}

void finish(PROCESS_INFORMATION& process, std::chrono::milliseconds wait) {
  // The wait's result is ignored: the handles are closed whether or not the child has exited, and
  // closing them does not end it.
  WaitForSingleObject(process.hProcess, static_cast<DWORD>(wait.count()));
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
}

class Win32ChildProcesses final : public ChildProcesses {
 public:
  std::optional<std::string> runCaptured(const std::filesystem::path& program,
                                         const std::vector<std::string>& args,
                                         std::chrono::milliseconds wait) override {
    SECURITY_ATTRIBUTES inheritable{};
    inheritable.nLength = sizeof inheritable;
    inheritable.bInheritHandle = TRUE;
    HANDLE read = nullptr, write = nullptr;
    if (!CreatePipe(&read, &write, &inheritable, 0)) return std::nullopt;
    // Only the write end is meant to reach the child.
    if (!SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0)) {
      CloseHandle(read);
      CloseHandle(write);
      return std::nullopt;
    }
    PROCESS_INFORMATION process{};
    const bool started = start(program, args, write, process);
    CloseHandle(write);  // our copy, started or not: the pipe ends when the child's closes
    if (!started) {
      CloseHandle(read);
      return std::nullopt;
    }
    std::string output;
    char chunk[4095];
    DWORD n = 0;
    // The loop ends when ReadFile fails, as it does once every handle to the write end is closed,
    // or when it returns zero bytes.
    while (ReadFile(read, chunk, sizeof chunk, &n, nullptr) && n > 0)
      output.append(chunk, n);
    CloseHandle(read);
    // As on Linux, the wait begins only after output has ended.
    finish(process, wait);
    return output;
  }

  bool run(const std::filesystem::path& program, const std::vector<std::string>& args,
           std::chrono::milliseconds wait) override {
    PROCESS_INFORMATION process{};
    if (!start(program, args, nullptr, process)) return false;
    finish(process, wait);
    return true;
  }
};

}  // namespace

template <>
ChildProcesses& systemService<ChildProcesses>() {
  static Win32ChildProcesses processes;
  return processes;
}

}  // namespace khv::os
