#pragma once
// Fakes of every system service for tests. Each fake answers from the fields a test sets and
// appends one line per call to a shared CallLog, so the order of calls across services (key,
// focus, pause, cursor, button) is asserted as one list. FakeOs installs them all for its
// lifetime.
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/os/input.h"
#include "host/os/privileges.h"
#include "host/os/processes.h"
#include "host/os/steady_clock.h"
#include "host/os/top_windows.h"

namespace khv::os {

class CallLog {
 public:
  void add(std::string call);
  std::vector<std::string> calls() const;
  void clear();

 private:
  mutable std::mutex lock_;
  std::vector<std::string> calls_;
};

class FakeProcesses final : public Processes {
 public:
  explicit FakeProcesses(CallLog& log) : log_(log) {}
  bool forEachExecutableName(const std::function<bool(std::string_view)>& visit) override;

  bool listable = true;             // false: the process list cannot be read
  std::vector<std::string> names;   // executable names, in walk order
  int visited = 0;                  // names handed to the visitor so far

 private:
  CallLog& log_;
};

class FakeTopWindows final : public TopWindows {
 public:
  explicit FakeTopWindows(CallLog& log) : log_(log) {}
  WindowId findByTitle(std::string_view title) override;
  bool setForeground(WindowId window) override;
  std::optional<Rect> clientRect(WindowId window) override;
  std::optional<Point> clientToScreen(WindowId window, Point client) override;

  std::map<std::string, WindowId, std::less<>> titles;   // exact title -> window
  std::map<WindowId, std::optional<Rect>> rects;         // missing or nullopt: not readable
  std::optional<Point> screenOrigin = Point{0, 0};       // client (0,0) on screen; nullopt: fails
  bool foregroundResult = true;

 private:
  CallLog& log_;
};

class FakeInput final : public Input {
 public:
  explicit FakeInput(CallLog& log) : log_(log) {}
  void altDown() override;
  void altUp() override;
  void moveCursor(Point screen) override;
  void leftDown() override;
  void leftUp() override;

 private:
  CallLog& log_;
};

class FakePrivileges final : public Privileges {
 public:
  explicit FakePrivileges(CallLog& log) : log_(log) {}
  bool isElevated() override;
  bool relaunchElevated() override;

  bool elevated = false;
  bool relaunchResult = false;

 private:
  CallLog& log_;
};

// Time stands still but for the pauses, which move `now` on.
class FakeClock final : public SteadyClock {
 public:
  explicit FakeClock(CallLog& log) : log_(log) {}
  std::int64_t nowNs() override { return now.load(); }
  // A pause: logs "sleep <ms>" and moves the clock to the deadline.
  void sleepUntilNs(std::int64_t deadline) override;
  // Logs "sleepUntil <ms>" and moves the clock to the deadline when it lies ahead.
  bool waitPreciselyUntilNs(std::int64_t deadline, const std::function<bool()>& stop) override;

  std::atomic<std::int64_t> now{0};

 private:
  CallLog& log_;
};

struct FakeOs {
  CallLog log;
  FakeProcesses processes{log};
  FakeTopWindows windows{log};
  FakeInput input{log};
  FakePrivileges privileges{log};
  FakeClock clock{log};

 private:
  ScopedService<Processes> processesGuard_{processes};
  ScopedService<TopWindows> windowsGuard_{windows};
  ScopedService<Input> inputGuard_{input};
  ScopedService<Privileges> privilegesGuard_{privileges};
  ScopedService<SteadyClock> clockGuard_{clock};
};

}  // namespace khv::os
