// The Win32 seam against the system (run under wine): the process walk, child processes by
// full path with captured output, environment and folders, libraries by path, the
// administrator test and the service tool.
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "host/game/game_probe.h"
#include "host/os/child_process.h"
#include "host/os/dynamic_library.h"
#include "host/os/environment.h"
#include "host/os/fake_packet_os.h"
#include "host/os/privileges.h"
#include "host/os/processes.h"
#include "host/runtime/driver_service.h"
#include "host/runtime/packet_driver.h"
#include "host/runtime/runtime_files.h"
#include "host/runtime/test_support.h"
#include "host/windows/wide_text.h"

namespace khv {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::TempDir;

// The build hands over Unix paths; under wine they are the same files on drive Z:.
fs::path built(const char* unixPath) { return fs::path(L"Z:" + win::toWide(unixPath)); }

// A copy of the helper program under another name, started and ended by the test.
class Started {
 public:
  Started(const fs::path& exe, const std::wstring& args) {
    std::wstring line = L"\"" + exe.wstring() + L"\" " + args;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;  // none: it must not hold the test's output open
    ok_ = CreateProcessW(exe.wstring().c_str(), line.data(), nullptr, nullptr, FALSE,
                         DETACHED_PROCESS, nullptr, nullptr, &startup, &process_) != FALSE;
  }
  ~Started() { end(); }
  void end() {
    if (!ok_) return;
    TerminateProcess(process_.hProcess, 0);
    WaitForSingleObject(process_.hProcess, 5000);
    CloseHandle(process_.hProcess);
    CloseHandle(process_.hThread);
    ok_ = false;
  }
  bool ok() const { return ok_; }
  DWORD id() const { return process_.dwProcessId; }

 private:
  PROCESS_INFORMATION process_{};
  bool ok_ = false;
};

// A copy of the helper program named `name` in `dir`, sleeping.
Started sleeperNamed(const TempDir& dir, const char* name) {
  const fs::path exe = dir.path() / name;
  fs::copy_file(built(KHV_TEST_HELPER), exe);
  return Started(exe, L"sleep 30000");
}

// Polls `done` for up to 10 s; its last answer.
template <class F>
bool within10s(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(20));
  return done();
}

TEST(WindowsProcesses, TheWalkFindsAChildStartedAsSotgameExe) {
  TempDir dir;
  Started child = sleeperNamed(dir, "sotgame.exe");
  ASSERT_TRUE(child.ok()) << GetLastError();
  EXPECT_TRUE(within10s(isGameRunning));

  // Names come without their folder; the walk also sees this test itself.
  bool self = false;
  ASSERT_TRUE(os::current<os::Processes>().forEachExecutableName([&](std::string_view name) {
    EXPECT_EQ(name.find_first_of("\\/"), std::string_view::npos) << name;
    self = self || name == "windows_os_test.exe";
    return true;
  }));
  EXPECT_TRUE(self);
}

// Once found, the game is known by its id and creation time: still running while it runs, not
// once it ended, and not under the same id with another creation time.
TEST(WindowsProcesses, AKnownProcessIsCheckedByIdAndCreationTime) {
  TempDir dir;
  Started child = sleeperNamed(dir, "khv-known.exe");
  ASSERT_TRUE(child.ok()) << GetLastError();
  auto& processes = os::current<os::Processes>();
  std::optional<os::ProcessIdentity> found;
  ASSERT_TRUE(within10s([&] {
    return (found = processes.findProcess([](std::string_view name) { return name == "khv-known.exe"; })).has_value();
  }));
  EXPECT_EQ(found->id, child.id());
  EXPECT_NE(found->start, 0u);
  EXPECT_STREQ(found->name.data(), "khv-known.exe");
  EXPECT_TRUE(processes.stillRunning(*found));

  os::ProcessIdentity reused = *found;
  ++reused.start;
  EXPECT_FALSE(processes.stillRunning(reused));
  child.end();
  EXPECT_FALSE(processes.stillRunning(*found));
}

TEST(WindowsChildProcesses, RunsByFullPathAndCapturesBothStreams) {
  auto& children = os::current<os::ChildProcesses>();
  const fs::path helper = built(KHV_TEST_HELPER);
  const auto output = children.runCaptured(
      helper, {"args", "qc", "WinDivert", "two words", "quote\"inside", "trail\\", ""},
      milliseconds(5000));
  ASSERT_TRUE(output.has_value());
  const auto lines = splitLines(*output);
  ASSERT_EQ(lines.size(), 10u) << *output;
  // The program is named by its full path as the first word; every argument comes back
  // as it was given.
  EXPECT_TRUE(lines[0].ends_with(" args qc WinDivert \"two words\" \"quote\\\"inside\" trail\\ \"\""))
      << lines[0];
  EXPECT_EQ(lines[1], "[" + win::toUtf8(helper.wstring()) + "]");
  EXPECT_EQ(lines[2], "[args]");
  EXPECT_EQ(lines[3], "[qc]");
  EXPECT_EQ(lines[4], "[WinDivert]");
  EXPECT_EQ(lines[5], "[two words]");
  EXPECT_EQ(lines[6], "[quote\"inside]");
  EXPECT_EQ(lines[7], "[trail\\]");
  EXPECT_EQ(lines[8], "[]");
  EXPECT_EQ(lines[9], "stderr too");

  EXPECT_TRUE(children.run(helper, {"exit", "3"}, milliseconds(5000)));
}

TEST(WindowsChildProcesses, NothingIsSearchedFor) {
  auto& children = os::current<os::ChildProcesses>();
  // A bare name would be looked up in the current folder and PATH: refused.
  EXPECT_FALSE(children.runCaptured("cmd.exe", {"/c", "echo"}, milliseconds(1000)).has_value());
  EXPECT_FALSE(children.run("sc.exe", {"query"}, milliseconds(1000)));
  TempDir dir;
  EXPECT_FALSE(children.runCaptured(dir.path() / "missing.exe", {}, milliseconds(1000)).has_value());
  EXPECT_FALSE(children.run(dir.path() / "missing.exe", {}, milliseconds(1000)));
}

TEST(WindowsEnvironment, VariablesFoldersAndTheServiceTool) {
  auto& env = os::current<os::Environment>();
  SetEnvironmentVariableW(L"KHV_TEST_VAR", L"Wert \u00fc");
  EXPECT_EQ(env.variable("KHV_TEST_VAR"), "Wert \xc3\xbc");
  SetEnvironmentVariableW(L"KHV_TEST_VAR", L"");
  EXPECT_EQ(env.variable("KHV_TEST_VAR"), "");
  // Longer than the 260-unit buffer: read whole, not cut.
  const std::wstring longValue(400, L'x');
  SetEnvironmentVariableW(L"KHV_TEST_VAR", longValue.c_str());
  EXPECT_EQ(env.variable("KHV_TEST_VAR"), std::string(400, 'x'));
  SetEnvironmentVariableW(L"KHV_TEST_VAR", nullptr);
  EXPECT_FALSE(env.variable("KHV_TEST_VAR").has_value());

  wchar_t temp[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  EXPECT_EQ(env.tempDir(), fs::path(std::wstring(temp, n)));

  wchar_t system[MAX_PATH];
  const UINT m = GetSystemDirectoryW(system, MAX_PATH);
  const auto tool = env.serviceControlTool();
  ASSERT_TRUE(tool.has_value());
  EXPECT_EQ(*tool, fs::path(std::wstring(system, m)) / L"sc.exe");
  EXPECT_TRUE(tool->is_absolute());
  EXPECT_TRUE(fs::exists(*tool));
}

TEST(WindowsDriverService, TheRealToolFindsNoPacketDriverService) {
  // wine has no "WinDivert" service: the real pipe and child process run, nothing is found.
  TempDir base;
  SetEnvironmentVariableW(L"LOCALAPPDATA", base.path().wstring().c_str());
  runtime::forgetRuntimeDir();
  EXPECT_FALSE(queryDriverServicePath().has_value());
  checkDriverService();
  runtime::forgetRuntimeDir();
}

TEST(WindowsDriverService, CommandLinesNameTheToolInTheSystemFolder) {
  TempDir base;
  SetEnvironmentVariableW(L"LOCALAPPDATA", base.path().wstring().c_str());
  runtime::forgetRuntimeDir();
  os::CallLog log;
  os::FakeChildProcesses children(log);
  os::ScopedService<os::ChildProcesses> scoped(children);
  const fs::path tool = *os::systemService<os::Environment>().serviceControlTool();
  const std::string sc = win::toUtf8(tool.wstring());

  // Ours: the runtime folder's driver, with "\??\" and in other letter case.
  std::string own = win::toUtf8((runtimeDir() / "WinDivert64.sys").wstring());
  for (char& c : own)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  const std::string query = sc + " qc WinDivert";
  children.outputs[query] = "[SC] QueryServiceConfig SUCCESS\r\n\r\n        BINARY_PATH_NAME   : \\??\\" + own + "\r\n";
  checkDriverService();
  EXPECT_EQ(log.calls(), (std::vector<std::string>{"captured " + query + " wait 5000"}));

  log.clear();
  children.outputs[query] = "        BINARY_PATH_NAME   : \"C:\\Other Tool\\WinDivert64.sys\"  \r\n";
  checkDriverService();
  EXPECT_EQ(log.calls(), (std::vector<std::string>{"captured " + query + " wait 5000",
                                                   "run " + sc + " stop WinDivert wait 3000",
                                                   "run " + sc + " delete WinDivert wait 3000"}));
  runtime::forgetRuntimeDir();
}

TEST(WindowsLibraries, LoadedByFullPathOnly) {
  TempDir dir;
  const fs::path copy = dir.path() / "WinDivert64.dll";
  fs::copy_file(built(KHV_SIM_LIBRARY), copy);
  auto& libraries = os::current<os::DynamicLibraries>();

  os::Module module = libraries.load(copy);
  ASSERT_NE(module, nullptr);
  for (const char* name : {divert::kOpenExport, divert::kRecvExport, divert::kSendExport,
                           divert::kShutdownExport, divert::kCloseExport})
    EXPECT_NE(libraries.resolve(module, name), nullptr) << name;
  EXPECT_EQ(libraries.resolve(module, "WinDivertNoSuchExport"), nullptr);
  // The last-error slot of the thread carries the library's failure code.
  auto fail = os::resolveAs<void (*)(const char*, std::uint32_t, int, int)>(module, "KhvSimFailOpen");
  auto open = os::resolveAs<divert::OpenFn>(module, divert::kOpenExport);
  fail("x", 87, 1, 1);
  EXPECT_TRUE(divert::isInvalidHandle(open("x", 0, 0, 0)));
  EXPECT_EQ(divert::lastError(), 87u);
  libraries.release(module);

  EXPECT_EQ(libraries.load("WinDivert64.dll"), nullptr);
  EXPECT_EQ(libraries.load(dir.path() / "missing.dll"), nullptr);
  EXPECT_EQ(libraries.resolve(nullptr, divert::kOpenExport), nullptr);
}

TEST(WindowsPrivileges, AdministratorsMembershipAsTheShellSeesIt) {
  EXPECT_EQ(isProcessAdmin(), IsUserAnAdmin() != FALSE);
}

}  // namespace
}  // namespace khv
