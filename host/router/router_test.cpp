/*
 * Drives the router through a simulated packet layer and clock. Each fixture test sets the policy
 * and preferred city, starts the monitor or runs routerLoop on its own thread, and feeds packets
 * on the router's filter. It then reads back the recorded opens, sends and closes, the held count,
 * the event lines and last_error. feed returns only once the router is blocked in its receive
 * again, so every assertion after it sees that packet fully handled. Tests that started the
 * monitor let the clock run before stopMonitor, so the threads' timed waits can end.
 */
#include "host/router/router.h"

#include <thread>

#include "host/router/reinjection.h"
#include "host/watcher/packet_test_fixture.h"

namespace {

using namespace khv;
using namespace khv::testing;

// The simulated clock counts nanoseconds, so 500 * kMs is the half-second hold: 500,000,000 ns.
constexpr std::int64_t kMs = 1'000'000;

class Router : public PacketPath {
 protected:
  // Starts the monitor with the policy on and waits until the router diverts.
  void startDiverting(const std::string& city) {
    setSettings(kDelayPolicy, city);
    ASSERT_TRUE(startMonitor());
    ASSERT_TRUE(eventually([] { return monitorState().packet_policy_active.load(); }));
    // The watcher empties last_error when its handle opens; let that happen first, so the
    // router's own messages are not overwritten while a test reads them.
    ASSERT_TRUE(eventually([] { return monitorState().packet_capture_active.load(); }));
    // Blocked on its receive means the diversion handle is open and the router is ready for the
    // first injected packet.
    ASSERT_TRUE(sim_.waitBlocked(kRoute));
  }
  void feed(const Bytes& packet, bool outbound = true) {
    // Waiting for the next block, rather than for a send, also covers held packets, which produce
    // no send.
    sim_.inject(kRoute, packet, outbound);
    ASSERT_TRUE(sim_.waitBlocked(kRoute));
  }
  // Sends made on the router's handles, in order.
  std::vector<KhvSimRecord> routerSends() const {
    // Only records made with the router's filter count, so the watcher's traffic on its own handle
    // never inflates these numbers.
    std::vector<KhvSimRecord> out;
    for (const auto& r : sim_.records(KHV_SIM_SEND))
      if (std::string(r.filter) == kRoute) out.push_back(r);
    return out;
  }
  std::vector<std::string> eventTexts() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(eventText(e));
    return out;
  }
  static Bytes to(const std::string& dst, unsigned payload = 4) {
    return ipv4Udp("192.168.1.5", dst, 50000, 3075, payload);
  }
  // Byte strings compare by content, and a failing EXPECT_EQ prints both sides.
  static std::string bytesOf(const KhvSimRecord& r) {
    return std::string(reinterpret_cast<const char*>(r.bytes), r.length);
  }
  static std::string bytesOf(const Bytes& b) { return std::string(b.begin(), b.end()); }
};

TEST_F(Router, RulesInOrderWithTheirEventLines) {
  startDiverting("Frankfurt");
  const auto opens = sim_.records(KHV_SIM_OPEN);
  bool found = false;
  for (const auto& o : opens)
    if (std::string(o.filter) == "udp.DstPort == 3075") {
      found = true;
      // The open must use exactly layer 0, priority 100 and no flags.
      EXPECT_EQ(o.layer, 0);
      EXPECT_EQ(o.priority, 100);
      EXPECT_EQ(o.flags, 0u);
    }
  EXPECT_TRUE(found);

  struct Case {
    const char* name;
    Bytes packet;
    bool outbound;
    bool held;
    const char* line;  // nullptr: no line
  };
  // Cases run in order on one router, so event lines and held packets build up from case to case.
  // The stored line keeps the dotted address, then the found place and its bracketed form, then ==
  // or != and the preferred city with its bracketed form, then pass or delay; "?[]" marks an
  // address with no place.
  const Case cases[] = {
      {"1 inbound", ipv4Udp("67.43.156.1", "192.168.1.5", 3075, 3075), false, false, nullptr},
      {"2 not UDP", ipv4Udp("192.168.1.5", "67.43.156.1", 1, 3075, 4, 6), true, false, nullptr},
      {"3 local", to("192.168.1.1"), true, false, nullptr},
      {"3 multicast", to("239.1.2.3"), true, false, nullptr},
      {"5 pass", to("81.2.69.170"), true, false,
       "81.2.69.170 -> Frankfurt am Main[frankfurt] == Frankfurt[frankfurt] = pass"},
      {"6 other city", to("67.43.156.1"), true, true,
       "67.43.156.1 -> Des Moines[des moines] != Frankfurt[frankfurt] = delay"},
      {"6 no place", to("203.0.113.9"), true, true,
       "203.0.113.9 -> ?[] != Frankfurt[frankfurt] = delay"},
      {"6 IPv6", ipv6Udp("2001:db8::5", "2001:480::7", 50000, 3075), true, true,
       "2001:480::7 -> London[london] != Frankfurt[frankfurt] = delay"},
  };
  // Running totals of expected event lines and held packets, each raised by one only when a case
  // adds to it.
  std::size_t lines = 0, held = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the feed so that each case judges only its own send.
    const auto sends = routerSends().size();
    feed(c.packet, c.outbound);
    if (c.line) {
      ASSERT_EQ(events().size(), ++lines);
      EXPECT_EQ(eventText(events().back()), c.line);
      // Stored lines start with an "HH:MM:SS " time, which eventText leaves out.
      EXPECT_EQ(events().back()[2], ':');
    } else {
      EXPECT_EQ(events().size(), lines);
    }
    if (c.held) {
      EXPECT_EQ(heldCount(), ++held);
      EXPECT_EQ(routerSends().size(), sends);
    } else {
      ASSERT_EQ(routerSends().size(), sends + 1);
      // Exactly as received, with its address record.
      EXPECT_EQ(bytesOf(routerSends().back()), bytesOf(c.packet));
      // A passed packet keeps the direction flag of its address record.
      EXPECT_EQ(divert::isOutbound(routerSends().back().address), c.outbound);
    }
  }
}

// Both "Any Region" and the empty name mean no preference: nothing is logged or held, and both
// packets go out.
TEST_F(Router, NoPreferenceSendsEverythingUnlogged) {
  for (const char* city : {"Any Region", ""}) {
    SCOPED_TRACE(city);
    startDiverting(city);
    feed(to("67.43.156.1"));
    feed(to("203.0.113.9"));
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(heldCount(), 0u);
    EXPECT_EQ(routerSends().size(), 2u);
    // The clock runs only while stopping, so the threads' timed waits can end; state and simulator
    // are then reset for the next name.
    os_.clock.setRunning(true);
    stopMonitor();
    os_.clock.setRunning(false);
    resetMonitorState();
    sim_.reset();
  }
}

// Only the exact "Any Region" text counts as no preference. Here the bracket after the preferred
// name is empty, yet the packet is still logged and held.
TEST_F(Router, NamesThatAreNotTheExactNoPreferenceAreHeld) {
  startDiverting("No Preference");
  feed(to("81.2.69.170"));
  EXPECT_EQ(eventTexts(), std::vector<std::string>{
                              "81.2.69.170 -> Frankfurt am Main[frankfurt] != No Preference[] = delay"});
  EXPECT_EQ(heldCount(), 1u);
}

TEST_F(Router, PolicyOtherThanTheExactTextOpensNothing) {
  // Case and a trailing space matter: each of these counts as the policy being off.
  for (const char* policy : {"off", "", "Delay_non_preferred", "delay_non_preferred "}) {
    SCOPED_TRACE(policy);
    setSettings(policy, "Chicago");
    ASSERT_TRUE(startMonitor());
    // Idle: asleep until the policy changes, however long the clock runs.
    ASSERT_TRUE(os_.clock.waitForSleepers(2));  // the router and the re-injector
    // After a minute of clock, at most one more sleep has begun, so an idle router sets no timer
    // of its own to look at the policy again.
    const auto begun = os_.clock.sleepsStarted();
    os_.clock.advance(60'000 * kMs);
    // Real time for the threads to react to the clock jump.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LE(os_.clock.sleepsStarted(), begun + 1);  // the watcher's look for the game at most
    for (const auto& o : sim_.records(KHV_SIM_OPEN)) EXPECT_STRNE(o.filter, kRoute);
    EXPECT_FALSE(monitorState().packet_policy_active.load());
    EXPECT_TRUE(events().empty());
    os_.clock.setRunning(true);
    stopMonitor();
    os_.clock.setRunning(false);
  }
}

// Whoever changes the policy wakes the packet threads: the router needs no look of its own.
TEST_F(Router, AnIdleRouterOpensOnceThePolicyChanges) {
  setSettings("off", "Chicago");
  ASSERT_TRUE(startMonitor());
  ASSERT_TRUE(os_.clock.waitForSleepers(2));
  EXPECT_FALSE(monitorState().packet_policy_active.load());
  setSettings(kDelayPolicy, "Chicago");
  // Without this wake the idle router would stay asleep, as the previous test shows.
  wakeMonitorThreads();
  EXPECT_TRUE(eventually([] { return monitorState().packet_policy_active.load(); }));
  feed(to("67.43.156.1"));
  EXPECT_EQ(heldCount(), 1u);
  os_.clock.setRunning(true);
  stopMonitor();
  os_.clock.setRunning(false);
}

TEST_F(Router, WithoutRightsNoHandleNoMessage) {
  // The watcher would report its own message; keep it out of the way.
  os_.libraries.hidden = {};
  os_.privileges.elevated = false;
  setSettings(kDelayPolicy, "Chicago");
  ASSERT_TRUE(startMonitor());
  os_.clock.advance(500 * kMs);
  os_.clock.advance(500 * kMs);
  EXPECT_TRUE(eventually([] {
    return lastError() == "Administrator privileges required for packet capture";
  }));
  // After a short real pause the router still has opened nothing, and its message has not been
  // overwritten.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (const auto& o : sim_.records()) EXPECT_STRNE(o.filter, kRoute);
  EXPECT_FALSE(monitorState().packet_policy_active.load());
  EXPECT_EQ(lastError(), "Administrator privileges required for packet capture");
}

// a is due at t0 + 500 ms. b arrives 1 ms later, so it is due at t0 + 501 ms and must leave after
// a.
TEST_F(Router, HeldPacketsLeaveNoEarlierThanHalfASecondInOrder) {
  startDiverting("Chicago");
  const std::int64_t t0 = os_.clock.nowNs();
  const Bytes a = to("67.43.156.1", 1), b = to("67.43.156.1", 2);
  feed(a);
  {
    auto& s = monitorState();
    // delayed_packets belongs to the router thread, so it is read only under router_lock.
    std::lock_guard g(s.router_lock);
    ASSERT_EQ(s.delayed_packets.size(), 1u);
    EXPECT_EQ(s.delayed_packets.front().due_at, t0 + 500 * kMs);
  }
  os_.clock.advance(1 * kMs);
  feed(b);
  ASSERT_EQ(heldCount(), 2u);

  // Step from sweep to sweep: each packet leaves at the first sweep at or after its due time.
  for (int i = 0; i < 100 && routerSends().size() < 2; ++i) os_.clock.advanceToNextWake();
  const auto sends = routerSends();
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(bytesOf(sends[0]), bytesOf(a));
  EXPECT_EQ(bytesOf(sends[1]), bytesOf(b));
  EXPECT_GE(sends[0].time_ns, t0 + 500 * kMs);
  // A sweep may leave a packet a little after its due time, but within 50 ms.
  EXPECT_LT(sends[0].time_ns, t0 + 550 * kMs);
  EXPECT_GE(sends[1].time_ns, t0 + 501 * kMs);
  EXPECT_EQ(heldCount(), 0u);
}

// Ten packets held with payloads 1 to 10. Turning the policy off releases all of them in arrival
// order, and then the handle is closed.
TEST_F(Router, PolicySwitchedOffReleasesAllHeldInOrderThenCloses) {
  startDiverting("Chicago");
  std::vector<Bytes> held;
  for (unsigned i = 0; i < 10; ++i) {
    held.push_back(to("67.43.156.1", 1 + i));
    feed(held.back());
  }
  ASSERT_EQ(heldCount(), 10u);
  setSettings("off", "Chicago");
  // The router sees the change at the start of its next cycle, after one more packet.
  sim_.inject(kRoute, ipv4Udp("67.43.156.1", "192.168.1.5", 3075, 3075), false);
  ASSERT_TRUE(eventually([] { return !monitorState().packet_policy_active.load(); }));
  const auto records = sim_.records();
  std::vector<std::string> sent;
  bool closed_after = false;
  for (const auto& r : records) {
    if (std::string(r.filter) != kRoute) continue;
    if (r.kind == KHV_SIM_SEND) {
      EXPECT_FALSE(closed_after) << "a send after the close";
      sent.push_back(bytesOf(r));
    }
    if (r.kind == KHV_SIM_CLOSE) closed_after = true;
  }
  EXPECT_TRUE(closed_after);
  // The first send is the inbound wake-up packet, passed by the first rule before the router sees
  // the policy change.
  ASSERT_EQ(sent.size(), 11u);  // the inbound one, then the ten
  for (unsigned i = 0; i < 10; ++i) EXPECT_EQ(sent[i + 1], bytesOf(held[i])) << i;
  EXPECT_EQ(heldCount(), 0u);
  auto& s = monitorState();
  std::lock_guard g(s.router_lock);
  EXPECT_EQ(s.router_handle, nullptr);
}

// When rights are lost mid-run, both the held packet and the one that woke the router go out, the
// diversion closes, and it opens once more after rights return.
TEST_F(Router, RightsLostClosesTheDiversionAndOpensAgainLater) {
  startDiverting("Chicago");
  feed(to("67.43.156.1"));
  os_.privileges.elevated = false;
  sim_.inject(kRoute, to("81.2.69.170"), true);
  ASSERT_TRUE(eventually([] { return !monitorState().packet_policy_active.load(); }));
  EXPECT_EQ(heldCount(), 0u);
  EXPECT_EQ(routerSends().size(), 2u);
  os_.privileges.elevated = true;
  // Two seconds of clock lets the router's retry run with rights back.
  os_.clock.advance(2000 * kMs);
  ASSERT_TRUE(eventually([] { return monitorState().packet_policy_active.load(); }));
  std::size_t router_opens = 0;
  for (const auto& o : sim_.records(KHV_SIM_OPEN)) router_opens += std::string(o.filter) == kRoute;
  EXPECT_EQ(router_opens, 2u);
}

// Open failures are retried once per second of clock: 999 ms brings no attempt, and the next
// millisecond does. Each failure's code lands in last_error, and a successful open empties it.
TEST_F(Router, OpenFailingIsRetriedOncePerSecond) {
  sim_.failOpen(kRoute, 5, -1);
  setSettings(kDelayPolicy, "Chicago");
  ASSERT_TRUE(startMonitor());
  auto failures = [&] {
    std::size_t n = 0;
    for (const auto& r : sim_.records(KHV_SIM_OPEN_FAILED)) n += std::string(r.filter) == kRoute;
    return n;
  };
  // The watcher clears last_error as its handle opens, which may land after the router's
  // first failure; from the next attempt on, the router's text is the last word.
  ASSERT_TRUE(eventually([] { return monitorState().packet_capture_active.load(); }));
  ASSERT_TRUE(eventually([&] { return failures() == 1; }));
  // The router reads the clock just after its failed open; move it only once it waits.
  ASSERT_TRUE(os_.clock.waitForDeadline(os_.clock.nowNs() + 1000 * kMs));
  os_.clock.advance(1000 * kMs);
  ASSERT_TRUE(eventually([&] { return failures() == 2; }));
  ASSERT_TRUE(eventually([] { return lastError() == "Router: failed to open handle (code=5)"; }));
  ASSERT_TRUE(os_.clock.waitForDeadline(os_.clock.nowNs() + 1000 * kMs));
  // One millisecond short of the retry, so the failure count must stay at 2.
  os_.clock.advance(999 * kMs);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(failures(), 2u);
  sim_.failOpen(kRoute, 1450, -1, true);
  os_.clock.advance(1 * kMs);
  ASSERT_TRUE(eventually([&] { return failures() == 3; }));
  ASSERT_TRUE(eventually([] { return lastError() == "Router: failed to open handle (code=1450)"; }));
  // Success clears the message.
  sim_.failOpen(kRoute, 0, 0);
  ASSERT_TRUE(os_.clock.waitForDeadline(os_.clock.nowNs() + 1000 * kMs));
  os_.clock.advance(1000 * kMs);
  ASSERT_TRUE(eventually([] { return monitorState().packet_policy_active.load(); }));
  EXPECT_EQ(lastError(), "");
}

// These four receive error codes leave the router diverting with no message. Code 87 ends it, with
// the held packet sent before the close and the library reference dropped.
TEST_F(Router, ReceiveFailuresQuietOrFatal) {
  startDiverting("Chicago");
  feed(to("67.43.156.1"));
  for (std::uint32_t code : {1460u, 121u, 995u, 758u}) {
    sim_.recvError(kRoute, code);
    ASSERT_TRUE(sim_.waitBlocked(kRoute));
  }
  EXPECT_TRUE(monitorState().packet_policy_active.load());
  EXPECT_EQ(lastError(), "");
  sim_.recvError(kRoute, 87);
  ASSERT_TRUE(eventually([] { return !monitorState().packet_policy_active.load(); }));
  EXPECT_EQ(lastError(), "Router: recv failed (code=87)");
  // The held packet went out before the handle closed, and the library reference is gone.
  EXPECT_EQ(routerSends().size(), 1u);
  auto& s = monitorState();
  std::lock_guard g(s.router_lock);
  EXPECT_EQ(s.router_handle, nullptr);
  EXPECT_EQ(s.router_library, nullptr);
}

// Both set-up failures end routerLoop on its own with a message, and release every library load it
// made.
TEST_F(Router, SetUpFailures) {
  struct Case {
    std::set<std::string> hidden;
    bool remove_library;
    std::string message;
  };
  const Case cases[] = {
      {{}, true, std::string("Router: failed to load ") + divert::kLibraryFile},
      {{"WinDivertRecv"}, false, "Router: failed to resolve WinDivert exports"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    resetMonitorState();
    useOwnRuntimeFolder();
    if (c.remove_library) useEmptyRuntimeFolder();
    os_.libraries.hidden = c.hidden;
    const int loads = os_.libraries.loads, releases = os_.libraries.releases;
    std::thread router(&routerLoop);
    router.join();  // ends by itself
    EXPECT_EQ(lastError(), c.message);
    // Loads and releases during the run must balance, whatever the step that failed.
    EXPECT_EQ(os_.libraries.loads - loads, os_.libraries.releases - releases);
    auto& s = monitorState();
    std::lock_guard g(s.router_lock);
    EXPECT_EQ(s.router_library, nullptr);
  }
}

// With no database file, no address has a place, so even the preferred city's packet is logged as
// "?[]" and held.
TEST_F(Router, WithoutDatabaseEveryPreferredPacketIsHeldWithUnknownPlace) {
  std::filesystem::remove(runtimeFilePath(kDatabaseFile));
  setSettings(kDelayPolicy, "Frankfurt");
  // routerLoop runs on its own here, without the monitor's other threads.
  std::thread router(&routerLoop);
  ASSERT_TRUE(eventually([] { return monitorState().packet_policy_active.load(); }));
  ASSERT_TRUE(sim_.waitBlocked(kRoute));
  feed(to("81.2.69.170"));
  EXPECT_EQ(eventTexts(), std::vector<std::string>{"81.2.69.170 -> ?[] != Frankfurt[frankfurt] = delay"});
  {
    auto& s = monitorState();
    std::lock_guard g(s.router_lock);
    EXPECT_FALSE(s.router_geo_open);
  }
  os_.clock.setRunning(true);
  stopMonitor();
  router.join();
}

// A stop while the router waits in its receive still sends every held packet, each successfully,
// before the handle closes.
TEST_F(Router, StopWhileBlockedSendsEveryHeldPacketBeforeTheClose) {
  startDiverting("Chicago");
  for (unsigned i = 0; i < 3; ++i) feed(to("67.43.156.1", 1 + i));
  ASSERT_EQ(heldCount(), 3u);
  os_.clock.setRunning(true);
  stopMonitor();
  int sends = 0;
  bool closed = false;
  for (const auto& r : sim_.records()) {
    if (std::string(r.filter) != kRoute) continue;
    if (r.kind == KHV_SIM_SEND) {
      EXPECT_FALSE(closed);
      EXPECT_EQ(r.ok, 1);
      ++sends;
    }
    if (r.kind == KHV_SIM_SHUTDOWN) {
      EXPECT_EQ(r.how, 1);
    }
    if (r.kind == KHV_SIM_CLOSE) closed = true;
  }
  EXPECT_EQ(sends, 3);
  EXPECT_TRUE(closed);
  EXPECT_EQ(heldCount(), 0u);
  EXPECT_FALSE(monitorState().packet_policy_active.load());
}

// A stop that lands after the open returned but before the handle was published finds
// nothing to shut down; the router must not then wait for the next matchmaking packet.
divert::OpenFn g_real_open = nullptr;
// Opens for real, then raises the stop flag for the router's filter only. This imitates a stop
// that arrives after the open returned but before the handle was stored.
divert::Handle stopRightAfterOpen(const char* filter, int layer, std::int16_t priority,
                                  std::uint64_t flags) {
  divert::Handle h = g_real_open(filter, layer, priority, flags);
  if (std::string(filter) == kRoute) monitorState().stop_requested.exchange(true);
  return h;
}

TEST_F(Router, StopBeforeTheHandleIsPublishedDoesNotWaitForAPacket) {
  // The real open is resolved from the simulator's module before the export is replaced, so the
  // wrapper can call it.
  g_real_open = reinterpret_cast<divert::OpenFn>(
      os::systemService<os::DynamicLibraries>().resolve(sim_.module, divert::kOpenExport));
  os_.libraries.replaced[divert::kOpenExport] = reinterpret_cast<void*>(&stopRightAfterOpen);
  setSettings(kDelayPolicy, "Chicago");
  std::thread router(&routerLoop);
  // No receive is recorded, only the close: the router saw the stop before waiting for a packet.
  router.join();  // no packet comes: it must end by itself
  bool received = false, closed = false;
  for (const auto& r : sim_.records()) {
    if (std::string(r.filter) != kRoute) continue;
    received |= r.kind == KHV_SIM_RECV || r.kind == KHV_SIM_RECV_FAILED;
    closed |= r.kind == KHV_SIM_CLOSE;
  }
  EXPECT_FALSE(received);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(monitorState().packet_policy_active.load());
}

TEST(RouterEventLog, KeepsTheNewestThirtyWithTheirTime) {
  resetMonitorState();
  logRouterEvent("");
  {
    auto& s = monitorState();
    std::lock_guard g(s.router_lock);
    ASSERT_EQ(s.router_events.size(), 1u);
    const std::string& line = s.router_events.front();
    ASSERT_EQ(line.size(), 9u);  // "HH:MM:SS "
    EXPECT_EQ(line[2], ':');
    EXPECT_EQ(line[5], ':');
    EXPECT_EQ(line[8], ' ');
  }
  for (int i = 1; i <= 30; ++i) logRouterEvent("line " + std::to_string(i));
  auto& s = monitorState();
  std::lock_guard g(s.router_lock);
  ASSERT_EQ(s.router_events.size(), 30u);
  EXPECT_EQ(eventText(s.router_events.front()), "line 1");
  EXPECT_EQ(eventText(s.router_events.back()), "line 30");
}

}  // namespace
