/*
 * Routes the packet monitor's start, stop, setting-change and relaunch requests through
 * replaceable function pointers. Until setMonitorControl installs real hooks, start fails with an
 * "unavailable" error, stop and setting changes do nothing, and relaunch asks for elevation; a
 * null member passed later falls back to the same default. Slow work runs in posting order on one
 * detached worker thread, and drainMonitorJobs blocks until every job posted before it has
 * finished. startMonitorLater counts pending starts, so monitorStarting reports true from the
 * request until its start job has run.
 */
#include "host/bridge/monitor_control.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "host/bridge/monitor_state.h"
#include "host/os/privileges.h"

namespace khv {
namespace {

bool unavailableStart() {
  setLastError("Packet monitor is not available in this build");
  return false;
}

void unavailableStop() {}
void noSettingHook(MonitorSetting) {}
bool elevatedRelaunch() { return relaunchElevated(); }

// Atomic so hooks can be replaced while another thread calls them; each run call loads the pointer
// once and calls that copy.
std::atomic<bool (*)()> g_start{&unavailableStart};
std::atomic<void (*)()> g_stop{&unavailableStop};
std::atomic<void (*)(MonitorSetting)> g_setting{&noSettingHook};
std::atomic<bool (*)()> g_relaunch{&elevatedRelaunch};
std::atomic<int> g_starting{0};

// One thread, started at the first job. It is never joined: a job may be waiting on the
// password prompt for minutes, and closing the window must not wait for it.
class MonitorWorker {
 public:
  void post(std::function<void()> job) {
    {
      std::lock_guard guard(lock_);
      jobs_.push_back(std::move(job));
      ++posted_;
      // Started under the lock, so concurrent first posts still create only one thread.
      if (!started_) {
        std::thread([this] { run(); }).detach();
        started_ = true;
      }
    }
    wake_.notify_all();
  }

  void drain() {
    std::unique_lock guard(lock_);
    // Waits only for jobs posted so far: with posted_ at 5, drain returns once finished_ reaches
    // 5, even if a sixth job arrives meanwhile.
    const std::uint64_t until = posted_;
    done_.wait(guard, [&] { return finished_ >= until; });
  }

 private:
  void run() {
    std::unique_lock guard(lock_);
    for (;;) {
      wake_.wait(guard, [&] { return !jobs_.empty(); });
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      // The lock is released while the job runs, so a job that posts another job, or a caller of
      // post or drain, does not deadlock on it.
      guard.unlock();
      job();
      guard.lock();
      ++finished_;
      done_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<std::function<void()>> jobs_;
  std::uint64_t posted_ = 0;
  std::uint64_t finished_ = 0;
  bool started_ = false;
};

MonitorWorker& worker() {
  static MonitorWorker* instance = new MonitorWorker;  // outlives every static, see above
  return *instance;
}

}  // namespace

void storeMonitorSetting(MonitorSetting setting, std::string value) {
  MonitorState& state = monitorState();
  {
    // PreferredCity writes preferred_city and every other setting writes routing_policy; the
    // monitor threads are woken only after the lock is released.
    std::lock_guard guard(state.state_lock);
    (setting == MonitorSetting::PreferredCity ? state.preferred_city : state.routing_policy) = std::move(value);
  }
  wakeMonitorThreads();
}

void setMonitorControl(MonitorControl control) {
  g_start.store(control.start ? control.start : &unavailableStart);
  g_stop.store(control.stop ? control.stop : &unavailableStop);
  g_setting.store(control.setting_changed ? control.setting_changed : &noSettingHook);
  g_relaunch.store(control.relaunch ? control.relaunch : &elevatedRelaunch);
}

bool runMonitorStart() { return g_start.load()(); }

void runMonitorStop() { g_stop.load()(); }

void runMonitorSettingChanged(MonitorSetting setting) { g_setting.load()(setting); }

bool runMonitorRelaunch() { return g_relaunch.load()(); }

void postMonitorJob(std::function<void()> job) { worker().post(std::move(job)); }

void drainMonitorJobs() { worker().drain(); }

bool monitorStarting() { return g_starting.load() > 0; }

void startMonitorLater(std::function<void(bool)> done) {
  // Counted from the request, so a snapshot right after the call already says so.
  g_starting.fetch_add(1);
  postMonitorJob([done = std::move(done)] {
    const bool running = runMonitorStart();
    // Decremented before noteStateChange, so the state it reports no longer counts this start as
    // pending.
    g_starting.fetch_sub(1);
    noteStateChange();
    if (done) done(running);
  });
}

}  // namespace khv
