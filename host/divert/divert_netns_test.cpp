// The real packet library under the host's threads, on real traffic between two network
// namespaces: this process runs the monitor inside the client namespace and sends from
// there; the server namespace receives. Root only; each test's namespaces (and so its
// firewall rules) are deleted when it ends, whatever the outcome.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "host/bridge/monitor_state.h"
#include "host/bridge/snapshot.h"
#include "host/divert/netns_support.h"
#include "host/runtime/packet_driver.h"
#include "host/runtime/runtime_files.h"
#include "host/os/steady_clock.h"
#include "host/runtime/test_support.h"
#include "host/watcher/monitor.h"

namespace {

using namespace khv;
using netns::Endpoint;
using std::chrono::milliseconds;

// The four servers all listen on port 3075, the destination port every tagged firewall rule
// matches, so their traffic is what goes to the router's queue.
const Endpoint kLondon4{"198.51.100.10", 3075};
const Endpoint kFrankfurt4{"203.0.113.10", 3075};
const Endpoint kLondon6{"2001:db8:1::10", 3075};
const Endpoint kFrankfurt6{"2001:db8:2::10", 3075};

// Nanoseconds per millisecond; delayMs divides by it and truncates, so 512'900'000 ns becomes 512.
constexpr std::int64_t kMs = 1'000'000;

using netns::eventually;

// The packet threads append events under router_lock, so the lines are copied out under the same
// lock and read afterwards without it.
std::vector<std::string> routerEvents() {
  auto& s = monitorState();
  std::lock_guard g(s.router_lock);
  return {s.router_events.begin(), s.router_events.end()};
}

// An event line without its "HH:MM:SS " time.
std::vector<std::string> eventTexts() {
  // Each line must look like "12:34:56 text": a colon at index 2 and a blank at index 8, so the
  // text starts at index 9.
  std::vector<std::string> texts;
  for (const auto& line : routerEvents()) {
    EXPECT_GE(line.size(), 9u);
    EXPECT_EQ(line[2], ':');
    EXPECT_EQ(line[8], ' ');
    texts.push_back(line.substr(9));
  }
  return texts;
}

// Without an effective uid of 0 the fixture skips the test instead of failing it; `why` is set
// only when false is returned.
bool rootAndNetns(std::string& why) {
  if (::geteuid() != 0) {
    why = "needs root for network namespaces and firewall rules";
    return false;
  }
  return true;
}

class NetnsTest : public ::testing::Test {
 protected:
  // GTEST_SKIP here ends only SetUp, which is why derived fixtures check IsSkipped before going
  // on.
  void SetUp() override {
    std::string why;
    if (!rootAndNetns(why)) GTEST_SKIP() << why;
    pair_ = std::make_unique<netns::Pair>();
    if (!pair_->ok()) GTEST_SKIP() << pair_->error();
  }
  std::unique_ptr<netns::Pair> pair_;
};

// The monitor of this process, in the client namespace, with the embedded library and the
// namespace fixture database.
class MonitorInNetns : public NetnsTest {
 protected:
  // LOCALAPPDATA is set and the cached runtime folder is forgotten before anything resolves it, so
  // this test's runtime folder lands in base_; the monitor state is reset so no policy or event
  // from an earlier test carries over.
  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped()) return;
    ::setenv("LOCALAPPDATA", base_.path().c_str(), 1);
    own_base_ = std::make_unique<khv::testing::OwnRuntimeBase>(base_.path());
    runtime::forgetRuntimeDir();
    khv::testing::resetMonitorState();
    {
      // The server sockets are opened inside the server namespace, which this scoped Enter leaves
      // again at its closing brace.
      netns::Enter server(pair_->server());
      ASSERT_TRUE(server.ok());
      for (const Endpoint& e : {kLondon4, kFrankfurt4, kLondon6, kFrankfurt6}) {
        servers_[e.ip] = netns::udpSocket(e);
        ASSERT_GE(servers_[e.ip], 0) << e.ip;
      }
    }
    // The process then stays in the client namespace until TearDown, so the monitor, its rules and
    // both senders all live there.
    client_ns_ = std::make_unique<netns::Enter>(pair_->client());
    ASSERT_TRUE(client_ns_->ok());
    // Port 0 lets the kernel pick a source port; send() chooses between the two sockets by whether
    // the destination address holds a colon.
    sender4_ = netns::udpSocket({"198.51.100.1", 0});
    sender6_ = netns::udpSocket({"2001:db8:1::1", 0});
    ASSERT_GE(sender4_, 0);
    ASSERT_GE(sender6_, 0);
  }
  // The monitor is stopped while the process is still in the client namespace, before the Enter is
  // released and the sockets are closed.
  void TearDown() override {
    stopMonitor();
    client_ns_.reset();
    for (auto& [ip, fd] : servers_) ::close(fd);
    if (sender4_ >= 0) ::close(sender4_);
    if (sender6_ >= 0) ::close(sender6_);
    runtime::forgetRuntimeDir();
    ::unsetenv("LOCALAPPDATA");
  }

  // Both fields are written under state_lock, the lock the monitor's threads read them under.
  void setPolicy(const std::string& city, const std::string& policy) {
    auto& s = monitorState();
    std::lock_guard g(s.state_lock);
    s.preferred_city = city;
    s.routing_policy = policy;
  }

  // Returns only after packet_policy_active is set, and asserts that exactly two tagged rules then
  // exist in the client namespace.
  void startDiverting() {
    setPolicy("London", "delay_non_preferred");
    ASSERT_TRUE(startMonitor()) << khv::testing::lastError();
    ASSERT_TRUE(eventually([] { return monitorState().packet_policy_active.load(); }))
        << khv::testing::lastError();
    ASSERT_EQ(pair_->keelhavenRules(pair_->client()).size(), 2u);
  }

  // Sends "<tag><n>" and remembers when.
  void send(const Endpoint& to, const std::string& payload) {
    // The send time is keyed by payload, so each payload must be unique within a test: sending one
    // twice overwrites its time.
    sent_at_[payload] = netns::realtimeNs();
    ASSERT_TRUE(netns::sendTo(to.ip.find(':') == std::string::npos ? sender4_ : sender6_, to, payload));
  }

  // Waits up to timeout_ms for `count` datagrams and may return fewer, so callers check the size;
  // servers_.at throws for an address no server socket was opened for.
  std::vector<netns::Arrival> collect(const Endpoint& at, std::size_t count, int timeout_ms = 1500) {
    return netns::receiveSome(servers_.at(at.ip), count, timeout_ms);
  }

  // Throws if the payload was not sent through send(); the result is truncated toward zero.
  std::int64_t delayMs(const netns::Arrival& a) { return (a.at_ns - sent_at_.at(a.payload)) / kMs; }

  // A stand-in game process: the watcher captures only while the game runs.
  std::unique_ptr<netns::Child> startGame() {
    // A copy of sleep under the game's name gives the watcher a running game for 60 s; it is
    // copied only when absent, because base_ is reused for the whole test.
    const auto game = base_.path() / "sotgame";
    if (!std::filesystem::exists(game)) std::filesystem::copy_file("/bin/sleep", game);
    return std::make_unique<netns::Child>(std::vector<std::string>{game.string(), "60"});
  }

  // Policy "off" with no city means nothing is diverted; this waits only for capture to become
  // active.
  void startWatching() {
    setPolicy("", "off");
    ASSERT_TRUE(startMonitor()) << khv::testing::lastError();
    ASSERT_TRUE(eventually([] { return monitorState().packet_capture_active.load(); }))
        << khv::testing::lastError();
  }

  // Missing entries give "" and 0, so ":0" stands for no server at all.
  static std::string serverText() {
    const Snapshot snapshot = buildSnapshot();
    const auto* ip = std::get_if<std::string>(findEntry(snapshot, "server_ip"));
    const auto* port = std::get_if<std::int32_t>(findEntry(snapshot, "server_port"));
    return (ip ? *ip : "") + ":" + std::to_string(port ? *port : 0);
  }

  khv::testing::TempDir base_;
  std::unique_ptr<khv::testing::OwnRuntimeBase> own_base_;  // root's runtime folder, in base_
  std::map<std::string, int> servers_;
  std::unique_ptr<netns::Enter> client_ns_;
  int sender4_ = -1, sender6_ = -1;
  std::map<std::string, std::int64_t> sent_at_;
};

// Ten IPv4 packets alternate London and Frankfurt 20 ms apart, then one of each over IPv6: twelve
// packets and so twelve router events.
TEST_F(MonitorInNetns, PreferredPassesAtOnceOthersWaitHalfASecondInOrder) {
  ASSERT_NO_FATAL_FAILURE(startDiverting());
  for (int i = 0; i < 5; ++i) {
    send(kLondon4, "L" + std::to_string(i));
    send(kFrankfurt4, "F" + std::to_string(i));
    std::this_thread::sleep_for(milliseconds(20));
  }
  send(kLondon6, "L6");
  send(kFrankfurt6, "F6");

  for (const Endpoint& e : {kLondon4, kLondon6}) {
    // Five London packets went out over IPv4 and one over IPv6.
    for (const auto& a : collect(e, e.ip == kLondon4.ip ? 5 : 1)) {
      EXPECT_LT(delayMs(a), 100) << a.payload;
    }
  }
  // Each held packet must come out 500 to 560 ms after it was sent, and in the order it was sent.
  const auto held = collect(kFrankfurt4, 5);
  ASSERT_EQ(held.size(), 5u) << "none lost";
  for (std::size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(held[i].payload, "F" + std::to_string(i)) << "in order";
    EXPECT_GE(delayMs(held[i]), 500) << held[i].payload;
    EXPECT_LE(delayMs(held[i]), 560) << held[i].payload;
  }
  const auto held6 = collect(kFrankfurt6, 1);
  ASSERT_EQ(held6.size(), 1u);
  EXPECT_GE(delayMs(held6[0]), 500);

  const auto texts = eventTexts();
  const std::string pass4 = "198.51.100.10 -> London[london] == London[london] = pass";
  const std::string delay4 = "203.0.113.10 -> Frankfurt am Main[frankfurt] != London[london] = delay";
  // Each packet yields exactly one event: 5 pass, 5 delay, then one of each for IPv6, which is the
  // total of 12.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), pass4), 5);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), delay4), 5);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "2001:db8:1::10 -> London[london] == London[london] = pass"), 1);
  EXPECT_EQ(std::count(texts.begin(), texts.end(),
                       "2001:db8:2::10 -> Frankfurt am Main[frankfurt] != London[london] = delay"), 1);
  EXPECT_EQ(texts.size(), 12u);
  // Nothing was queued to the library that it did not hand on.
  EXPECT_TRUE(collect(kLondon4, 1, 100).empty());
}

// The five Frankfurt packets are held for about 100 ms, so releasing them under 450 ms shows the
// policy change ended their wait early instead of letting the 500 ms run out.
TEST_F(MonitorInNetns, PolicyOffReleasesHeldPacketsAtOnceAndRemovesTheRules) {
  ASSERT_NO_FATAL_FAILURE(startDiverting());
  for (int i = 0; i < 5; ++i) send(kFrankfurt4, "F" + std::to_string(i));
  std::this_thread::sleep_for(milliseconds(100));
  setPolicy("London", "off");
  // The router sees the change once its pending receive returns with the next packet.
  send(kLondon4, "wake");
  const auto released = collect(kFrankfurt4, 5);
  ASSERT_EQ(released.size(), 5u);
  for (std::size_t i = 0; i < released.size(); ++i) {
    EXPECT_EQ(released[i].payload, "F" + std::to_string(i));
    EXPECT_LT(delayMs(released[i]), 450) << "released before its time";
  }
  // The "wake" packet itself must still arrive.
  ASSERT_EQ(collect(kLondon4, 1).size(), 1u);
  ASSERT_TRUE(eventually([] { return !monitorState().packet_policy_active.load(); }));
  EXPECT_TRUE(pair_->keelhavenRules(pair_->client()).empty());
  // Once the rules are gone, a Frankfurt packet goes straight out.
  send(kFrankfurt4, "after");
  const auto after = collect(kFrankfurt4, 1);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_LT(delayMs(after[0]), 100) << "no longer diverted";
}

// The traffic thread calls sendTo directly, not send(), so sent_at_ is never touched from two
// threads.
TEST_F(MonitorInNetns, StopDuringTrafficLosesNoPacketAndLeavesNoRule) {
  ASSERT_NO_FATAL_FAILURE(startDiverting());
  constexpr int kEach = 150;
  std::thread traffic([&] {
    for (int i = 0; i < kEach; ++i) {
      netns::sendTo(sender4_, kLondon4, "L" + std::to_string(i));
      netns::sendTo(sender4_, kFrankfurt4, "F" + std::to_string(i));
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  // About 150 ms into roughly 300 ms of traffic, so the stop lands mid-stream; every payload must
  // then arrive exactly once at its server, whether it was queued, held or sent after the rules
  // were removed.
  std::this_thread::sleep_for(milliseconds(150));
  stopMonitor();
  traffic.join();
  for (const Endpoint& e : {kLondon4, kFrankfurt4}) {
    const auto got = collect(e, kEach);
    std::set<std::string> payloads;
    for (const auto& a : got) payloads.insert(a.payload);
    EXPECT_EQ(got.size(), static_cast<std::size_t>(kEach)) << e.ip;
    EXPECT_EQ(payloads.size(), static_cast<std::size_t>(kEach)) << e.ip << ": each once";
  }
  EXPECT_TRUE(pair_->keelhavenRules(pair_->client()).empty());
  EXPECT_FALSE(monitorState().packet_policy_active.load());
}

// The watcher takes as the server either the destination of an outgoing packet or the source of an
// incoming one, but only for ports from 30000 to 32000 inclusive, as the cases below show.
TEST_F(MonitorInNetns, GameTrafficBothDirectionsSetsTheServer) {
  // A stand-in game process: the watcher captures only while the game runs.
  const auto game = base_.path() / "sotgame";
  std::filesystem::copy_file("/bin/sleep", game);
  netns::Child running({game.string(), "60"});
  ASSERT_TRUE(running.started());
  setPolicy("", "off");
  ASSERT_TRUE(startMonitor()) << khv::testing::lastError();
  ASSERT_TRUE(eventually([] { return monitorState().packet_capture_active.load(); }))
      << khv::testing::lastError();

  struct Seen {
    std::string ip, city, region;
    std::int32_t port;
  };
  // Each call takes a fresh snapshot; missing entries become "" and 0.
  auto snapshotServer = [] {
    const Snapshot snapshot = buildSnapshot();
    auto text = [&](std::string_view key) {
      const auto* v = std::get_if<std::string>(findEntry(snapshot, key));
      return v ? *v : std::string();
    };
    const auto* port = std::get_if<std::int32_t>(findEntry(snapshot, "server_port"));
    return Seen{text("server_ip"), text("server_city"), text("server_region"), port ? *port : 0};
  };
  auto expectServer = [&](const std::string& ip, std::int32_t port, const std::string& city,
                          const std::string& region) {
    // eventually waits up to 3000 ms here for the address and port; city and region are then
    // checked once on a new snapshot.
    EXPECT_TRUE(eventually([&] { return snapshotServer().ip == ip && snapshotServer().port == port; }, 3000))
        << "want " << ip << ":" << port << ", have " << snapshotServer().ip << ":" << snapshotServer().port;
    const Seen seen = snapshotServer();
    EXPECT_EQ(seen.city, city);
    EXPECT_EQ(seen.region, region);
  };

  // Outgoing: the destination is the server.
  ASSERT_TRUE(netns::sendTo(sender4_, {"203.0.113.10", 30100}, "hello"));
  expectServer("203.0.113.10", 30100, "frankfurt", "Hesse");
  // Incoming: the source is the server.
  int reply;
  {
    // The reply socket is opened in the server namespace, bound to a server address, so its packet
    // enters the client namespace from that source.
    netns::Enter server(pair_->server());
    reply = netns::udpSocket({"198.51.100.10", 31999});
  }
  ASSERT_GE(reply, 0);
  ASSERT_TRUE(netns::sendTo(reply, {"198.51.100.1", 40000}, "welcome"));
  expectServer("198.51.100.10", 31999, "london", "England");
  ::close(reply);
  // IPv6, at the top of the range.
  ASSERT_TRUE(netns::sendTo(sender6_, {"2001:db8:2::10", 32000}, "hello6"));
  expectServer("2001:db8:2::10", 32000, "frankfurt", "Hesse");
  // Outside 30000-32000 in both fields: not captured.
  ASSERT_TRUE(netns::sendTo(sender4_, {"198.51.100.10", 29999}, "x"));
  ASSERT_TRUE(netns::sendTo(sender4_, {"198.51.100.10", 32001}, "x"));
  // 300 ms gives the watcher time to read the two out-of-range packets; the server must still be
  // the IPv6 one set before them.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(snapshotServer().ip, "2001:db8:2::10");
  EXPECT_EQ(khv::testing::lastError(), "");
}

// The packet threads' steady clock, moved on by the test.
class ShiftedClock final : public os::SteadyClock {
 public:
  // The packet threads see real time plus `shift`; a deadline given in shifted time is turned back
  // into real time before sleeping. With a shift of 18 s, a deadline 20 s after a packet stamped
  // at shift 0 becomes a real sleep that ends 2 s after that packet. A sleep already under way
  // does not notice a later change of shift.
  std::int64_t nowNs() override { return os::systemService<os::SteadyClock>().nowNs() + shift.load(); }
  void sleepUntilNs(std::int64_t deadline) override {
    os::systemService<os::SteadyClock>().sleepUntilNs(deadline - shift.load());
  }
  std::atomic<std::int64_t> shift{0};
};

TEST_F(MonitorInNetns, TwentySecondsOfSilenceClearTheServer) {
  // The clock is installed only for this scope; stop_first is declared after it, so it is
  // destroyed first and the monitor stops before the clock goes away.
  ShiftedClock clock;
  os::ScopedService<os::SteadyClock> use_clock(clock);
  struct StopFirst {  // the watcher must be gone before the clock it reads
    ~StopFirst() { stopMonitor(); }
  } stop_first;
  const auto game = startGame();
  ASSERT_TRUE(game->started());
  ASSERT_NO_FATAL_FAILURE(startWatching());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(netns::sendTo(sender4_, {"203.0.113.10", 30100}, "p"));
  ASSERT_TRUE(eventually([] { return serverText() == "203.0.113.10:30100"; }, 3000)) << serverText();
  // The clock moves only once all five are read: a later one read after the move would be
  // stamped on the moved clock.
  std::this_thread::sleep_for(milliseconds(500));

  // No traffic at all: the receive itself must come back for the rule to run.
  clock.shift += 18'000 * kMs;
  std::this_thread::sleep_for(milliseconds(1200));
  EXPECT_EQ(serverText(), "203.0.113.10:30100") << "cleared before 20 s";
  clock.shift += 3'000 * kMs;
  // Clearing the server also sets game_status back to "main_menu".
  EXPECT_TRUE(eventually([] { return serverText() == ":0"; }, 2000)) << serverText();
  const auto snapshot = buildSnapshot();  // findEntry points into it
  const auto* status = std::get_if<std::string>(findEntry(snapshot, "game_status"));
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(*status, "main_menu");
}

// The five "old" packets are sent before any game runs and wait 2.5 s in the socket; once the game
// starts they must never become the server, and the ASSERT stops at the first moment they do.
TEST_F(MonitorInNetns, TrafficFromWhileTheGameWasClosedNeverBecomesTheServer) {
  ASSERT_NO_FATAL_FAILURE(startWatching());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(netns::sendTo(sender4_, {"203.0.113.10", 30100}, "old"));
  std::this_thread::sleep_for(milliseconds(2500));
  const auto game = startGame();
  ASSERT_TRUE(game->started());
  // Long enough for the watcher to see the game and read what waited in its socket.
  const auto until = std::chrono::steady_clock::now() + milliseconds(1500);
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(serverText(), ":0");
    std::this_thread::sleep_for(milliseconds(10));
  }
  // A packet sent after the game started is taken as the server.
  ASSERT_TRUE(netns::sendTo(sender4_, {"198.51.100.10", 30200}, "new"));
  EXPECT_TRUE(eventually([] { return serverText() == "198.51.100.10:30200"; }, 3000)) << serverText();
}

TEST_F(MonitorInNetns, IPv6BehindExtensionHeadersSetsTheServer) {
  const auto game = startGame();
  ASSERT_TRUE(game->started());
  ASSERT_NO_FATAL_FAILURE(startWatching());

  // Hop-by-hop options (one PadN option filling the 8 bytes) before the UDP header.
  const int hop = netns::udpSocket({"2001:db8:1::1", 0});
  ASSERT_GE(hop, 0);
  const std::uint8_t options[8] = {0, 0, 1, 4, 0, 0, 0, 0};
  ASSERT_EQ(::setsockopt(hop, IPPROTO_IPV6, IPV6_HOPOPTS, options, sizeof options), 0) << std::strerror(errno);
  ASSERT_TRUE(netns::sendTo(hop, {"2001:db8:2::10", 30200}, "hop"));
  ::close(hop);
  // The watcher must find the UDP ports past the extension header, not directly after the fixed
  // IPv6 header.
  EXPECT_TRUE(eventually([] { return serverText() == "2001:db8:2::10:30200"; }, 3000)) << serverText();

  // A datagram larger than the link: its first fragment carries the UDP header.
  ASSERT_TRUE(netns::sendTo(sender6_, {"2001:db8:1::10", 30300}, std::string(3000, 'f')));
  EXPECT_TRUE(eventually([] { return serverText() == "2001:db8:1::10:30300"; }, 3000)) << serverText();
}

// keelhaven-probe monitor as a user runs it, inside the client namespace.
class ProbeInNetns : public NetnsTest {
 protected:
  // After the base fixture, base_ is opened to all users.
  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped()) return;
    // The unprivileged run must be able to make its runtime folder here.
    std::filesystem::permissions(base_.path(), std::filesystem::perms::all);
  }

  // `exec "$@"` with "sh" as $0 runs the wrapper and then env with the probe as the command, so a
  // setpriv wrapper changes the user or capabilities of env and the probe alike; with an empty
  // wrapper the probe runs as root.
  std::vector<std::string> probeArgs(std::vector<std::string> wrapper, const std::string& policy,
                                     int seconds) {
    // Root's fixed runtime folder, apart from other trees' tests: a /var/cache of its own.
    std::vector<std::string> args{netns::kIp, "netns", "exec", pair_->client(), "/usr/bin/unshare", "--mount",
                                  "--propagation", "private", "/bin/sh", "-c",
                                  "mount -t tmpfs tmpfs /var/cache && exec \"$@\"", "sh"};
    args.insert(args.end(), wrapper.begin(), wrapper.end());
    for (const std::string& a :
         {std::string("/usr/bin/env"), "LOCALAPPDATA=" + base_.path().string(), std::string(KHV_PROBE_PATH),
          std::string("monitor"), std::string("--city"), std::string("London"), std::string("--policy"), policy,
          std::string("--seconds"), std::to_string(seconds), std::string("--db"),
          std::string(KHV_NETNS_GEO_FIXTURE)})
      args.push_back(a);
    return args;
  }

  // Each output line must be one JSON object with exactly 14 keys; parse throws on a malformed
  // line. A final newline ends the loop, because start then equals the size.
  static std::vector<nlohmann::json> lines(const std::string& output) {
    std::vector<nlohmann::json> parsed;
    std::size_t start = 0;
    while (start < output.size()) {
      auto end = output.find('\n', start);
      if (end == std::string::npos) end = output.size();
      parsed.push_back(nlohmann::json::parse(output.substr(start, end - start)));
      EXPECT_EQ(parsed.back().size(), 14u);
      start = end + 1;
    }
    return parsed;
  }

  khv::testing::TempDir base_;
};

// Each case runs the probe for 3 s and checks its last snapshot: the exact error text, whether it
// reports administrator rights, that capture and policy are both inactive, and that no tagged rule
// is left.
TEST_F(ProbeInNetns, WithoutRightsTheTextsAreExactAndNoRuleIsInstalled) {
  const std::vector<std::string> nobody{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                        "--clear-groups"};
  const std::vector<std::string> no_caps{"/usr/bin/setpriv", "--inh-caps=-all", "--bounding-set=-all"};
  struct Case {
    std::vector<std::string> wrapper;
    std::string policy;
    bool admin;
    std::string last_error;
  } cases[] = {
      {nobody, "delay_non_preferred", false, "Administrator privileges required for packet capture"},
      // Root without its capabilities: the handles cannot open, access denied.
      {no_caps, "off", true, "Failed to open WinDivert watcher handle (code=5)"},
      {no_caps, "delay_non_preferred", true, "Router: failed to open handle (code=5)"},
  };
  for (const Case& c : cases) {
    // Each user makes its own runtime folder: root refuses one that nobody made.
    std::filesystem::remove_all(base_.path() / "Keelhaven");
    const auto r = netns::run(probeArgs(c.wrapper, c.policy, 3), false);
    ASSERT_EQ(r.status, 0) << r.output;
    const auto snapshots = lines(r.output);
    ASSERT_EQ(snapshots.size(), 2u) << r.output;  // at 2 s and at the end, 3 s
    const auto& last = snapshots.back();
    EXPECT_EQ(last["last_error"], c.last_error) << c.policy;
    EXPECT_EQ(last["is_admin"], c.admin);
    EXPECT_EQ(last["packet_capture_active"], false);
    EXPECT_EQ(last["packet_policy_active"], false);
    EXPECT_TRUE(pair_->keelhavenRules(pair_->client()).empty());
  }
}

// A SIGKILL gives the probe no chance to remove its two rules; the next elevated run, even with
// policy "off", must remove them.
TEST_F(ProbeInNetns, RulesOfAKilledRunAreRemovedAtTheNextElevatedStart) {
  {
    netns::Child killed(probeArgs({}, "delay_non_preferred", 60));
    ASSERT_TRUE(killed.started());
    ASSERT_TRUE(eventually([&] { return pair_->keelhavenRules(pair_->client()).size() == 2; }, 8000));
    killed.kill(SIGKILL);
    killed.wait();
  }
  // `ip netns exec` ran the probe as its child; both are gone, the rules stay.
  std::this_thread::sleep_for(milliseconds(200));
  const auto left = pair_->keelhavenRules(pair_->client());
  ASSERT_EQ(left.size(), 2u);

  // A 1 s run yields a single snapshot, and by then capture is active and the leftover rules are
  // gone.
  const auto r = netns::run(probeArgs({}, "off", 1), false);
  ASSERT_EQ(r.status, 0) << r.output;
  const auto snapshots = lines(r.output);
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0]["packet_capture_active"], true);
  EXPECT_TRUE(pair_->keelhavenRules(pair_->client()).empty());
}

}  // namespace
