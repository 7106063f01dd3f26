#pragma once
// Fakes of the services the packet path uses: a steady clock the test moves, child
// processes, environment, embedded files, a library loader that can hide exports, and a
// game process and administrator test that threads may read while the test flips them.
// FakePacketOs installs all of them for its lifetime.
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host/os/child_process.h"
#include "host/os/dynamic_library.h"
#include "host/os/embedded_resources.h"
#include "host/os/environment.h"
#include "host/os/fake_os.h"
#include "host/os/privileges.h"
#include "host/os/processes.h"
#include "host/os/steady_clock.h"

namespace khv::os {

// Stands still until the test moves it. sleepUntilNs blocks until the clock reaches the
// deadline; in running mode sleeps move the clock to their deadline themselves, which lets
// every waiting thread go on (use it before stopping threads that may be asleep).
class FakeSteadyClock final : public SteadyClock {
 public:
  std::int64_t nowNs() override;
  void sleepUntilNs(std::int64_t deadline) override;
  // As sleepUntilNs, and ends early once `woken` holds on a wake; a sleep with no deadline
  // counts as a sleeper but has no deadline to advance to.
  bool sleepUntilNsOr(std::int64_t deadline, const std::function<bool()>& woken) override;
  void wakeSleepers() override;

  void set(std::int64_t now);
  void advance(std::int64_t by);
  void setRunning(bool running);
  // Waits (real time, up to timeout_ms) until at least `count` threads sleep on the clock.
  bool waitForSleepers(int count, int timeout_ms = 5000);
  // Sleeps begun so far, and a wait until that number reaches `count`.
  std::uint64_t sleepsStarted();
  bool waitForSleepsStarted(std::uint64_t count, int timeout_ms = 5000);
  // Waits (real time) until some thread sleeps until exactly `deadline`.
  bool waitForDeadline(std::int64_t deadline, int timeout_ms = 5000);
  // Moves the clock to the earliest deadline a thread sleeps until and waits until a sleep
  // begins after it (the woken thread did its work). Returns the new time.
  std::int64_t advanceToNextWake(int timeout_ms = 5000);

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::int64_t now_ = 1'000'000'000'000;  // far from 0, which means "none" in the host
  bool running_ = false;
  int sleepers_ = 0;
  std::uint64_t started_ = 0;
  std::multiset<std::int64_t> deadlines_;
};

class FakeChildProcesses final : public ChildProcesses {
 public:
  explicit FakeChildProcesses(CallLog& log) : log_(log) {}
  std::optional<std::string> runCaptured(const std::filesystem::path& program,
                                         const std::vector<std::string>& args,
                                         std::chrono::milliseconds wait) override;
  bool run(const std::filesystem::path& program, const std::vector<std::string>& args,
           std::chrono::milliseconds wait) override;

  std::map<std::string, std::string> outputs;  // command line -> captured output
  std::set<std::string> unstartable;           // command lines that fail to start

 private:
  CallLog& log_;
};

class FakeEnvironment final : public Environment {
 public:
  std::optional<std::string> variable(const char* name) override;
  std::filesystem::path tempDir() override { return temp; }
  std::optional<std::filesystem::path> serviceControlTool() override { return tool; }
  std::optional<std::filesystem::path> fixedRuntimeBase() override { return fixed_base; }

  std::map<std::string, std::string> variables;
  std::filesystem::path temp = "/nonexistent-temp";
  std::optional<std::filesystem::path> tool;
  std::optional<std::filesystem::path> fixed_base;
};

class FakeEmbeddedResources final : public EmbeddedResources {
 public:
  ResourceLookup find(int id) override;

  struct File {
    std::vector<std::uint8_t> bytes;
    ResourceLookup::Status status = ResourceLookup::Status::Found;
    std::uint32_t code = 0;
  };
  std::map<int, File> files;  // ids not present are not found (code 1813)
  // Files installed rather than carried: the file's `bytes` are what the build had, `digest`
  // their SHA-256, `places` where to look (the strings must outlive the lookups).
  struct Installed {
    std::vector<InstalledPlace> places;
    std::vector<std::uint8_t> digest;
  };
  std::map<int, Installed> installed;
};

// The system loader, with exports that a test hides and a count of live references.
class FakeDynamicLibraries final : public DynamicLibraries {
 public:
  Module load(const std::filesystem::path& path) override;
  void* resolve(Module module, const char* name) override;
  void release(Module module) override;

  std::set<std::string> hidden;  // export names that do not resolve
  std::map<std::string, void*> replaced;  // export names that resolve to the test's function
  std::atomic<int> loads{0};
  std::atomic<int> releases{0};

 private:
  std::mutex lock_;
};

class ThreadSafeGameProcesses final : public Processes {
 public:
  bool forEachExecutableName(const std::function<bool(std::string_view)>& visit) override;
  std::atomic<bool> gameRunning{true};
};

class ThreadSafePrivileges final : public Privileges {
 public:
  bool isElevated() override { return elevated.load(); }
  bool relaunchElevated() override { return false; }
  std::atomic<bool> elevated{true};
};

struct FakePacketOs {
  CallLog log;
  FakeSteadyClock clock;
  FakeChildProcesses children{log};
  FakeEnvironment environment;
  FakeEmbeddedResources resources;
  FakeDynamicLibraries libraries;
  ThreadSafeGameProcesses processes;
  ThreadSafePrivileges privileges;

 private:
  ScopedService<SteadyClock> clockGuard_{clock};
  ScopedService<ChildProcesses> childrenGuard_{children};
  ScopedService<Environment> environmentGuard_{environment};
  ScopedService<EmbeddedResources> resourcesGuard_{resources};
  ScopedService<DynamicLibraries> librariesGuard_{libraries};
  ScopedService<Processes> processesGuard_{processes};
  ScopedService<Privileges> privilegesGuard_{privileges};
};

}  // namespace khv::os
