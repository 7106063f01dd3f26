/*
 * Tests the watcher thread alone against the simulated packet library and the fake system from
 * PacketPath. Each test drives the thread by injecting packets or receive errors, and waits until
 * the watcher blocks in a receive again before it reads MonitorState. The clock is the fixture's
 * steady clock, so staleness and game-look periods are moved by hand. The tests cover the handle's
 * filter and parameters, each set-up failure, the loader's file checks, endpoint choice by
 * direction, skipped packets, the game going away, staleness and receive errors.
 */
#include "host/watcher/server_watcher.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "host/watcher/packet_test_fixture.h"

namespace {

using namespace khv;
using namespace khv::testing;

constexpr std::int64_t kSecond = 1'000'000'000;

// The watcher thread alone, stopped the way monitor stop does it.
class Watcher : public PacketPath {
 protected:
  // Runs watcherLoop on a thread of its own, as the monitor would.
  void start() { thread_ = std::thread(&watcherLoop); }
  void stop() {
    // The clock is set running first so that a sleep in idle or in the game-look wait can end;
    // then stopMonitor is called and the thread joined. The joinable check lets stop run twice,
    // once from a test and again from TearDown.
    os_.clock.setRunning(true);
    stopMonitor();
    if (thread_.joinable()) thread_.join();
  }
  // Stops the thread before the fixture releases the library module the thread uses.
  void TearDown() override {
    stop();
    PacketPath::TearDown();
  }
  // The flag shows that set-up finished, and waitBlocked shows that the first receive is pending,
  // so an injected packet reaches the watcher.
  void waitCapturing() {
    ASSERT_TRUE(eventually([] { return monitorState().packet_capture_active.load(); }));
    ASSERT_TRUE(sim_.waitBlocked(kWatch));
  }
  // Returns only after the watcher took the packet and is back in a receive, so MonitorState read
  // afterwards reflects this packet.
  void feed(const Bytes& packet, bool outbound) {
    sim_.inject(kWatch, packet, outbound);
    ASSERT_TRUE(sim_.waitBlocked(kWatch));
  }
  std::thread thread_;
};

TEST_F(Watcher, OpensTheSniffingHandleAndClearsTheError) {
  // Set before start; it must be gone once the handle opens.
  setLastError("Failed to write output file: x");
  start();
  waitCapturing();
  // Exactly one open, recorded by the simulated library with the watcher filter's text, layer,
  // priority and flags.
  const auto opens = sim_.records(KHV_SIM_OPEN);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_STREQ(opens[0].filter,
               "udp and ((udp.DstPort >= 30000 and udp.DstPort <= 32000) or "
               "(udp.SrcPort >= 30000 and udp.SrcPort <= 32000))");
  EXPECT_EQ(opens[0].layer, 0);
  EXPECT_EQ(opens[0].priority, -100);
  EXPECT_EQ(opens[0].flags, 5u);
  EXPECT_EQ(lastError(), "");
  {
    auto& s = monitorState();
    std::lock_guard g(s.state_lock);
    EXPECT_NE(s.watcher_handle, nullptr);
    EXPECT_NE(s.watcher_library, nullptr);
  }
  // Stopped inside the test so the close count can be checked before TearDown.
  stop();
  // Closed once, by the watcher, and the flag is down again.
  EXPECT_EQ(sim_.records(KHV_SIM_CLOSE).size(), 1u);
  EXPECT_FALSE(monitorState().packet_capture_active.load());
}

TEST_F(Watcher, SetUpFailuresIdleUntilStop) {
  struct Case {
    const char* name;
    std::function<void(Watcher&)> arrange;
    std::string message;
  };
  // Each case arranges one set-up failure and expects its exact message, then checks that the
  // thread idles instead of ending.
  const Case cases[] = {
      {"library missing",
       [](Watcher& t) { t.useEmptyRuntimeFolder(); },
       std::string("Failed to load ") + divert::kLibraryFile},
      {"export missing", [](Watcher& t) { t.os_.libraries.hidden = {"WinDivertSend"}; },
       "Failed to resolve WinDivert exports"},
      {"not elevated", [](Watcher& t) { t.os_.privileges.elevated = false; },
       "Administrator privileges required for packet capture"},
      {"open fails", [](Watcher& t) { t.sim_.failOpen(kWatch, 5, -1); },
       "Failed to open WinDivert watcher handle (code=5)"},
      {"open fails with the all-ones handle", [](Watcher& t) { t.sim_.failOpen(kWatch, 1275, -1, true); },
       "Failed to open WinDivert watcher handle (code=1275)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from fresh state, a freshly extracted runtime folder, an elevated process,
    // no hidden exports and a stopped clock, so no arrangement carries over to the next case.
    resetMonitorState();
    sim_.reset();
    useOwnRuntimeFolder();
    // With the clock stopped, the idle sleep cannot pass, so waitForSleepers shows the thread
    // parked in idle.
    os_.clock.setRunning(false);
    os_.libraries.hidden.clear();
    os_.privileges.elevated = true;
    // Counts taken before arranging, so the balance check covers only this run.
    const int loads = os_.libraries.loads, releases = os_.libraries.releases;
    c.arrange(*this);
    start();
    ASSERT_TRUE(eventually([&] { return lastError() == c.message; })) << lastError();
    // Idle: asleep on the clock until the stop, nothing captured, the library not kept.
    ASSERT_TRUE(os_.clock.waitForSleepers(1));
    EXPECT_FALSE(monitorState().packet_capture_active.load());
    EXPECT_TRUE(sim_.records(KHV_SIM_OPEN).empty());
    // Every load is matched by a release even though the thread has not ended.
    EXPECT_EQ(os_.libraries.loads - loads, os_.libraries.releases - releases);
    EXPECT_TRUE(thread_.joinable());
    stop();
  }
}

// The library is judged on the descriptor it is loaded through: a file that fails a check is
// never mapped, whatever its content.
TEST_F(Watcher, OnlyALibraryThatPassesItsChecksIsLoaded) {
#ifdef _WIN32
  GTEST_SKIP() << "the descriptor checks are the POSIX loader's; the Windows loader is not judged here yet";
#endif
  namespace fs = std::filesystem;
  // The extracted library's path and a spot beside it, used for the link cases.
  const fs::path lib = runtimeFilePath(divert::kLibraryFile);
  const fs::path aside = base_.path() / "aside.so";
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
#ifndef _WIN32
      // Links, names, modes and owners are judged where the descriptor tells them.
      {"a link to the right content", [&] { fs::rename(lib, aside); fs::create_symlink(aside, lib); }},
      {"a second name", [&] { fs::create_hard_link(lib, aside); }},
      {"writable by the group", [&] { fs::permissions(lib, fs::perms::group_write, fs::perm_options::add); }},
      {"another user's", [&] { ASSERT_EQ(::chown(lib.c_str(), 65533, 65533), 0); }},
#endif
      {"other content", [&] { std::ofstream(lib, std::ios::binary | std::ios::trunc) << "not the library"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#ifndef _WIN32
    // Changing the owner needs root, so that case is skipped for other users.
    if (std::string(c.name) == "another user's" && ::geteuid() != 0) continue;
#endif
    resetMonitorState();
    sim_.reset();
    std::error_code ec;
    // Both names are removed before each case so that useOwnRuntimeFolder starts without what the
    // last case left.
    fs::remove(aside, ec);
    fs::remove(lib, ec);
    useOwnRuntimeFolder();
    c.arrange();
    start();
    // Each altered file must end in the load-failure message, with no capture handle opened.
    ASSERT_TRUE(eventually([&] { return lastError() == std::string("Failed to load ") + divert::kLibraryFile; }))
        << lastError();
    EXPECT_TRUE(sim_.records(KHV_SIM_OPEN).empty());
    stop();
  }
}

TEST_F(Watcher, EndpointFromEitherDirectionWithPlace) {
  start();
  waitCapturing();
  // Outgoing from local 31000 to the server's 5000: the destination.
  feed(ipv4Udp("192.168.1.5", "81.2.69.170", 31000, 5000), true);
  auto s = server();
  EXPECT_EQ(s.ip, "81.2.69.170");
  EXPECT_EQ(s.port, 5000);
  EXPECT_EQ(s.city, "frankfurt");  // the key of "Frankfurt am Main"
  EXPECT_EQ(s.region, "Hesse");
  // seen_at is the fixture clock's time at which the packet was taken.
  EXPECT_EQ(s.seen_at, os_.clock.nowNs());

  // Incoming from a server port: the source. Country-only record; unknown name lower-cased.
  feed(ipv4Udp("67.43.156.9", "192.168.1.5", 30500, 50000), false);
  s = server();
  EXPECT_EQ(s.ip, "67.43.156.9");
  EXPECT_EQ(s.port, 30500);
  EXPECT_EQ(s.city, "des moines");
  EXPECT_EQ(s.region, "Iowa");
  feed(ipv4Udp("89.160.20.115", "10.0.0.2", 30001, 50000), false);
  EXPECT_EQ(server().city, "stockholm");  // "Sweden"
  EXPECT_EQ(server().region, "Sweden");
  // An IPv6 source address is read the same way, city key and region included.
  feed(ipv6Udp("2a02:d9c0::1", "fe80::2", 30002, 50000, {{0, 8}}), false);
  s = server();
  EXPECT_EQ(s.ip, "2a02:d9c0::1");
  EXPECT_EQ(s.port, 30002);
  EXPECT_EQ(s.city, "z\xC3\xBCrich");
  EXPECT_EQ(s.region, "Zurich");
  // No record: address and port, no place.
  feed(ipv4Udp("203.0.113.7", "10.0.0.2", 30003, 50000), false);
  // An address with no database record still sets address and port, with an empty place.
  s = server();
  EXPECT_EQ(s.ip, "203.0.113.7");
  EXPECT_EQ(s.city, "");
  EXPECT_EQ(s.region, "");
}

TEST_F(Watcher, LocalAndUnreadablePacketsLeaveTheFieldsAlone) {
  start();
  waitCapturing();
  // Sets a known server first; everything fed after it must leave that server in place.
  feed(ipv4Udp("10.0.0.2", "81.2.69.170", 31000, 30100), true);
  const std::string locals[] = {"192.168.1.20", "10.0.0.7", "172.20.1.1", "127.0.0.1",
                                "169.254.3.4", "239.255.255.250"};
  for (const auto& a : locals) feed(ipv4Udp("10.0.0.2", a, 31000, 30100), true);
  feed(ipv6Udp("::1", "::1", 30000, 30000), true);
  feed(ipv6Udp("fe80::1", "ff02::1", 30000, 30000), true);
  feed(ipv4Udp("10.0.0.2", "8.8.8.8", 31000, 30100, 4, 6), true);  // not UDP
  feed(Bytes{}, true);                                             // zero length
  // A packet cut to 27 bytes is too short to parse and must be skipped.
  Bytes short_packet = ipv4Udp("10.0.0.2", "8.8.8.8", 31000, 30100, 0);
  short_packet.resize(27);
  feed(short_packet, true);
  EXPECT_EQ(server().ip, "81.2.69.170");
  feed(ipv4Udp("10.0.0.2", "172.32.0.1", 31000, 30100), true);  // just outside 172.16/12
  // The first address past the private range is taken, so the local check is not wider than that
  // range.
  EXPECT_EQ(server().ip, "172.32.0.1");
}

TEST_F(Watcher, TwoServersAlternating) {
  start();
  waitCapturing();
  // Each change of server replaces the fields at once, with no hold-off between endpoints.
  for (int i = 0; i < 3; ++i) {
    feed(ipv4Udp("10.0.0.2", "81.2.69.170", 31000, 30100), true);
    EXPECT_EQ(server().ip, "81.2.69.170");
    feed(ipv4Udp("67.43.156.1", "10.0.0.2", 30200, 31000), false);
    EXPECT_EQ(server().ip, "67.43.156.1");
  }
}

TEST_F(Watcher, GameGoneClearsEverythingAndLooksForItOnePeriodPerTurn) {
  start();
  waitCapturing();
  feed(ipv4Udp("10.0.0.2", "81.2.69.170", 31000, 30100), true);
  // The game check runs at the top of each turn, so the watcher sees the change only after the
  // pending receive returns; the next injected packet ends that receive.
  os_.processes.gameRunning = false;
  const auto begun = os_.clock.sleepsStarted();
  sim_.inject(kWatch, ipv4Udp("10.0.0.2", "67.43.156.1", 31000, 30100), true);  // ends the receive
  // One game-look sleep begun shows the watcher saw the game gone and cleared the fields.
  ASSERT_TRUE(os_.clock.waitForSleepsStarted(begun + 1));
  auto s = server();
  EXPECT_EQ(s.ip, "");
  EXPECT_EQ(s.port, 0);
  EXPECT_EQ(s.city, "");
  EXPECT_EQ(s.region, "");
  EXPECT_EQ(s.seen_at, 0);
  // No receive while the game is away: one wait per turn, kGameLookNs each.
  const auto receives = sim_.records(KHV_SIM_RECV).size();
  // Just short of one period, no new sleep may start; the real 20 ms wait gives the thread time to
  // start one if it wrongly would.
  os_.clock.advance(kGameLookNs - 1'000'000);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(os_.clock.sleepsStarted(), begun + 1);
  // The last millisecond completes the period, and the next turn sleeps again.
  os_.clock.advance(1'000'000);
  ASSERT_TRUE(os_.clock.waitForSleepsStarted(begun + 2));
  // No receive was attempted during either period.
  EXPECT_EQ(sim_.records(KHV_SIM_RECV).size(), receives);
  // The game is back: capture goes on.
  os_.processes.gameRunning = true;
  // One more period lets the watcher see the game and go back to receiving.
  os_.clock.advance(kGameLookNs);
  ASSERT_TRUE(sim_.waitBlocked(kWatch));
  feed(ipv4Udp("10.0.0.2", "81.2.69.170", 31000, 30100), true);
  EXPECT_EQ(server().ip, "81.2.69.170");
}

TEST_F(Watcher, StaleEndpointClearedOnlyAfterTwentySeconds) {
  start();
  waitCapturing();
  const std::int64_t t0 = os_.clock.nowNs();
  feed(ipv4Udp("10.0.0.2", "81.2.69.170", 31000, 30100), true);
  struct Step {
    std::int64_t at;
    std::uint32_t code;
    bool cleared;
  };
  // Each step sets the clock to t0 plus at and injects a receive error with a quiet code; only the
  // step past 20 s clears the endpoint.
  const Step steps[] = {
      {19 * kSecond, 121, false},
      {20 * kSecond, 1460, false},  // exactly 20 s does not clear
      {20 * kSecond + 500'000'000, 995, true},
  };
  for (const Step& st : steps) {
    os_.clock.set(t0 + st.at);
    sim_.recvError(kWatch, st.code);
    ASSERT_TRUE(sim_.waitBlocked(kWatch));
    const auto s = server();
    EXPECT_EQ(s.ip.empty(), st.cleared) << st.at;
    // seen_at stays t0 even after the clear, because clearServer leaves it.
    EXPECT_EQ(s.seen_at, t0) << "the time of the last packet stays";
  }
  // Port and city were cleared together with the address.
  EXPECT_EQ(server().port, 0);
  EXPECT_EQ(server().city, "");
  EXPECT_EQ(lastError(), "");  // quiet codes leave no message
  // Code 758 is quiet as well.
  sim_.recvError(kWatch, 758);
  ASSERT_TRUE(sim_.waitBlocked(kWatch));
  // Capture is still active after another quiet code.
  EXPECT_TRUE(monitorState().packet_capture_active.load());
}

TEST_F(Watcher, OtherReceiveFailureEndsCapture) {
  start();
  waitCapturing();
  feed(ipv4Udp("10.0.0.2", "81.2.69.170", 31000, 30100), true);
  // Code 31 is not quiet. The watcher records it, closes its handle and ends by itself, so the
  // thread can be joined without stop.
  sim_.recvError(kWatch, 31);
  ASSERT_TRUE(sim_.waitRecords(KHV_SIM_CLOSE, 1));
  thread_.join();
  EXPECT_EQ(lastError(), "WinDivertRecv failed (code=31)");
  EXPECT_FALSE(monitorState().packet_capture_active.load());
  EXPECT_EQ(server().ip, "81.2.69.170");  // fields stay as they were
  auto& s = monitorState();
  std::lock_guard g(s.state_lock);
  // The handle and module are withdrawn from MonitorState on the way out.
  EXPECT_EQ(s.watcher_handle, nullptr);
  EXPECT_EQ(s.watcher_library, nullptr);
}

TEST_F(Watcher, WithoutDatabaseCaptureGoesOnWithoutPlaces) {
  // Removed after the fixture extracted it, so the library loads but the database cannot be
  // opened.
  std::filesystem::remove(runtimeFilePath(kDatabaseFile));
  start();
  waitCapturing();
  EXPECT_EQ(lastError(), "");  // the database message went with the open handle
  feed(ipv4Udp("10.0.0.2", "81.2.69.170", 31000, 30100), true);
  const auto s = server();
  EXPECT_EQ(s.ip, "81.2.69.170");
  EXPECT_EQ(s.port, 30100);
  EXPECT_EQ(s.city, "");
  EXPECT_EQ(s.region, "");
}

}  // namespace
