/*
 * Drives startMonitor and stopMonitor against the fixture's simulated packet library. It checks
 * repeated starts and stops, waking blocked receives with each handle closed once, missing runtime
 * files, a missing elevation, and a library without the shutdown export.
 */
#include "host/watcher/monitor.h"

#include "host/bridge/monitor_control.h"
#include "host/router/reinjection.h"
#include "host/router/router.h"
#include "host/watcher/packet_test_fixture.h"

namespace {

using namespace khv;
using namespace khv::testing;

class Monitor : public PacketPath {
 protected:
  using PacketPath::PacketPath;
  // Counts simulated opens with exactly this filter, telling a fresh start from a repeated one.
  std::size_t opens(const char* filter) const {
    std::size_t n = 0;
    for (const auto& r : sim_.records(KHV_SIM_OPEN)) n += std::string(r.filter) == filter;
    return n;
  }
  void waitCapturing() const {
    // Started means the flag is set and the watcher is blocked in its receive, so a following stop
    // has a receive to wake.
    ASSERT_TRUE(eventually([] { return monitorState().packet_capture_active.load(); }));
    ASSERT_TRUE(sim_.waitBlocked(kWatch));
  }
  void stop() {
    // The fake clock runs only while stopping and is held again for the checks that follow.
    os_.clock.setRunning(true);
    stopMonitor();
    os_.clock.setRunning(false);
  }
};

TEST_F(Monitor, StartTwiceStopTwiceStartAgain) {
  ASSERT_TRUE(startMonitor());
  waitCapturing();
  EXPECT_TRUE(startMonitor());  // starts nothing
  // The pause gives a wrongly started second watcher time to open, so a count of one shows the
  // second start did nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(opens(kWatch), 1u);

  stop();
  auto& s = monitorState();
  EXPECT_FALSE(s.watcher_thread.joinable());
  EXPECT_FALSE(s.router_thread.joinable());
  EXPECT_FALSE(s.reinject_thread.joinable());
  EXPECT_FALSE(s.packet_capture_active.load());
  stop();  // joins nothing

  ASSERT_TRUE(startMonitor());
  EXPECT_FALSE(s.stop_requested.load());
  waitCapturing();
  EXPECT_EQ(opens(kWatch), 2u);
}

TEST_F(Monitor, StopWhileBlockedInReceiveWakesAndJoinsAllThree) {
  setSettings(kDelayPolicy, "Chicago");
  ASSERT_TRUE(startMonitor());
  waitCapturing();
  ASSERT_TRUE(eventually([] { return monitorState().packet_policy_active.load(); }));
  // With a policy set the router opens too, so both receives are blocked before the stop.
  ASSERT_TRUE(sim_.waitBlocked(kRoute));
  stop();
  // Both receive sides were shut down, and each handle closed once, after its shutdown.
  const auto shutdowns = sim_.records(KHV_SIM_SHUTDOWN);
  ASSERT_EQ(shutdowns.size(), 2u);
  for (const auto& r : shutdowns) EXPECT_EQ(r.how, 1);
  const auto closes = sim_.records(KHV_SIM_CLOSE);
  ASSERT_EQ(closes.size(), 2u);
  for (const auto& r : closes) EXPECT_EQ(r.ok, 1);
  // The library's answer to a shut-down receive is not one of the quiet codes.
  EXPECT_TRUE(lastError() == "WinDivertRecv failed (code=232)" ||
              lastError() == "Router: recv failed (code=232)")
      << lastError();
}

TEST_F(Monitor, QuietShutdownCodeEndsWithoutMessage) {
  // The shutdown answers with this code; the watcher then sets no message, and with no policy only
  // its own handle was opened and closed.
  sim_.shutdownError(995);
  ASSERT_TRUE(startMonitor());
  waitCapturing();
  stop();
  EXPECT_EQ(lastError(), "");
  EXPECT_EQ(sim_.records(KHV_SIM_CLOSE).size(), 1u);
}

TEST_F(Monitor, ServerFieldsOutliveTheStop) {
  ASSERT_TRUE(startMonitor());
  waitCapturing();
  sim_.inject(kWatch, ipv4Udp("10.0.0.2", "81.2.69.170", 31000, 30100), true);
  ASSERT_TRUE(sim_.waitBlocked(kWatch));
  logRouterEvent("kept");
  stop();
  const auto s = server();
  EXPECT_EQ(s.ip, "81.2.69.170");
  EXPECT_EQ(s.port, 30100);
  EXPECT_EQ(s.city, "frankfurt");
  EXPECT_EQ(s.region, "Hesse");
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(Monitor, RuntimeFilesMissingStartsNothingAndALaterCallRetries) {
  const auto library = os_.resources.files[kLibraryResource];
  // Without the embedded library ensureRuntimeFiles fails, so no thread starts and the simulated
  // library records nothing.
  os_.resources.files.erase(kLibraryResource);
  EXPECT_FALSE(startMonitor());
#ifdef _WIN32
  EXPECT_EQ(lastError(), "FindResourceW failed (code=1813) for WinDivert64.dll");
#else
  EXPECT_EQ(lastError(), "Embedded resource 201 missing (this build carries no libkhvdivert.so)");
#endif
  EXPECT_FALSE(monitorState().watcher_thread.joinable());
  EXPECT_TRUE(sim_.records().empty());

  // Restored, the next start succeeds: the failed start left nothing that blocks a retry.
  os_.resources.files[kLibraryResource] = library;
  ASSERT_TRUE(startMonitor());
  waitCapturing();
  EXPECT_EQ(lastError(), "");
}

TEST_F(Monitor, NotElevatedStaysIdleAndIsNotRetried) {
  os_.privileges.elevated = false;
  // Without elevation the start still returns true; the watcher thread reports the error itself
  // and opens nothing.
  ASSERT_TRUE(startMonitor());
  ASSERT_TRUE(eventually(
      [] { return lastError() == "Administrator privileges required for packet capture"; }));
  os_.privileges.elevated = true;
  // The first start's thread is still joinable, so this returns at once and opens nothing despite
  // the elevation now granted.
  EXPECT_TRUE(startMonitor());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(opens(kWatch), 0u);
  EXPECT_FALSE(monitorState().packet_capture_active.load());
}

TEST_F(Monitor, ServedThroughTheBridgeSeam) {
  installMonitor();
  EXPECT_TRUE(runMonitorStart());
  waitCapturing();
  os_.clock.setRunning(true);
  runMonitorStop();
  EXPECT_FALSE(monitorState().watcher_thread.joinable());
  // Clears the seam so later tests cannot reach these start and stop functions through it.
  setMonitorControl({});
}

// A library without the shutdown export: stop closes the watcher's handle itself, and the
// watcher then leaves it alone.
class MonitorWithoutShutdown : public Monitor {
 protected:
  MonitorWithoutShutdown() : Monitor(KHV_SIM_NOSHUTDOWN_LIBRARY) {}
};

TEST_F(MonitorWithoutShutdown, WatcherHandleClosedExactlyOnce) {
  ASSERT_TRUE(startMonitor());
  waitCapturing();
  stop();
  const auto closes = sim_.records(KHV_SIM_CLOSE);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].ok, 1);
  EXPECT_TRUE(sim_.records(KHV_SIM_SHUTDOWN).empty());
  EXPECT_FALSE(monitorState().packet_capture_active.load());
  auto& s = monitorState();
  std::lock_guard g(s.state_lock);
  // stopMonitor nulled the handle after closing it, which is what kept the watcher from closing it
  // again.
  EXPECT_EQ(s.watcher_handle, nullptr);
}

}  // namespace
