// The packet helper as pkexec runs it (root, PKEXEC_UID set), serving an unprivileged host
// (uid nobody) in the client namespace of a namespace pair, on real traffic. The host is the
// stub over the real helper monitor seam, its elevation runner scripted: when asked, this
// test starts the helper. Root only; everything started here is killed at the end.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/fsuid.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sched.h>

#include <array>
#include <atomic>
#include <optional>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "host/divert/netns_support.h"
#include "host/helper/paths.h"
#include "host/helper/protocol.h"
#include "host/watcher/server_watcher.h"
#include "host/runtime/test_support.h"

namespace {

using namespace khv;
using netns::Endpoint;
using nlohmann::json;
using std::chrono::milliseconds;

constexpr uid_t kNobody = 65534;
constexpr uid_t kOtherUser = 65533;
const Endpoint kLondon{"198.51.100.10", 3075};
const Endpoint kFrankfurt{"203.0.113.10", 3075};
constexpr std::int64_t kMs = 1'000'000;

using netns::eventually;

// A host stub with its standard input and output piped; killed when dropped.
class Ui {
 public:
  Ui(uid_t uid, const std::filesystem::path& home, std::vector<std::string> flags) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    const std::string id = std::to_string(uid);
    std::vector<std::string> args{"/usr/bin/env", "LOCALAPPDATA=" + home.string(), "/usr/bin/setpriv",
                                  "--reuid=" + id, "--regid=" + id, "--clear-groups", KHV_HOST_STUB};
    args.insert(args.end(), flags.begin(), flags.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Ui() {
    kill();
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  void send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(to_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The next answer line, or null after the timeout.
  json next(int timeout_ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + milliseconds(timeout_ms);
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        const std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return json::parse(line);
      }
      const auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now()).count();
      pollfd p{from_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return nullptr;
      char data[4096];
      const ssize_t n = ::read(from_, data, sizeof data);
      if (n <= 0) return nullptr;
      buffer_.append(data, static_cast<std::size_t>(n));
    }
  }
  json ask(const std::string& line) {
    send(line);
    return next();
  }
  json snapshot() { return ask("snapshot"); }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

std::string capabilityLine(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(name + ":")) {
      const auto at = line.find_first_not_of(" \t", name.size() + 1);
      return at == std::string::npos ? std::string() : line.substr(at);
    }
  return {};
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

class HelperInNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and the helper";
    pair_ = std::make_unique<netns::Pair>();
    if (!pair_->ok()) GTEST_SKIP() << pair_->error();
    // The unprivileged stub makes its own runtime folder here.
    std::filesystem::permissions(home_.path(), std::filesystem::perms::all);
    {
      netns::Enter server(pair_->server());
      ASSERT_TRUE(server.ok());
      for (const Endpoint& e : {kLondon, kFrankfurt}) {
        servers_[e.ip] = netns::udpSocket(e);
        ASSERT_GE(servers_[e.ip], 0);
      }
    }
    client_ns_ = std::make_unique<netns::Enter>(pair_->client());
    ASSERT_TRUE(client_ns_->ok());
    // The served user's socket, and another user's: a socket belongs to the creator's fsuid.
    sender_ = socketOf(kNobody);
    other_sender_ = socketOf(kOtherUser);
    ASSERT_GE(sender_, 0);
    ASSERT_GE(other_sender_, 0);
  }
  void TearDown() override {
    uis_.clear();
    helper_.reset();
    game_.reset();
    client_ns_.reset();
    for (auto& [ip, fd] : servers_) ::close(fd);
    if (sender_ >= 0) ::close(sender_);
    if (other_sender_ >= 0) ::close(other_sender_);
    std::error_code ec;
    for (uid_t uid : {kNobody, kOtherUser}) std::filesystem::remove_all(helper::peerFolder(KHV_HELPER_BASE, uid), ec);
  }

  static int socketOf(uid_t uid) {
    ::setfsuid(uid);
    const int fd = netns::udpSocket({"198.51.100.1", 0});
    ::setfsuid(0);
    return fd;
  }

  Ui& ui(uid_t uid, std::vector<std::string> flags = {}) {
    uis_.push_back(std::make_unique<Ui>(uid, home_.path(), std::move(flags)));
    return *uis_.back();
  }

  // As pkexec would: root, an empty environment but PKEXEC_UID, in this thread's namespace.
  void startHelper(uid_t for_uid = kNobody) {
    helper_ = std::make_unique<netns::Child>(
        std::vector<std::string>{"/usr/bin/env", "-i", "PKEXEC_UID=" + std::to_string(for_uid), KHV_TEST_HELPER});
    ASSERT_TRUE(helper_->started());
  }

  // A nobody host, routing for London, relaunched through the helper.
  Ui& elevatedUi() {
    Ui& u = ui(kNobody);
    EXPECT_EQ(u.ask("start"), json({{"started", true}}));
    EXPECT_EQ(u.ask("city London"), json({{"ok", true}}));
    EXPECT_EQ(u.ask("policy delay_non_preferred"), json({{"ok", true}}));
    u.send("relaunch");
    EXPECT_EQ(u.next(), json({{"elevate", KHV_TEST_HELPER}})) << "the helper beside the program";
    startHelper();
    EXPECT_EQ(u.next(), json({{"let_go", false}}));
    EXPECT_EQ(u.next(), json({{"copy", true}, {"attached", true}})) << "the copy starts once attached";
    EXPECT_EQ(u.next(), json({{"relaunch", true}}));
    EXPECT_TRUE(eventually([&] { return u.snapshot()["packet_policy_active"] == true; }, 8000));
    return u;
  }

  bool helperExited(int timeout_ms) {
    return eventually([&] { return ::waitpid(helper_->pid(), &helper_status_, WNOHANG) == helper_->pid(); },
                      timeout_ms);
  }

  std::int64_t delayMs(const netns::Arrival& a) { return (a.at_ns - sent_at_.at(a.payload)) / kMs; }
  void send(const Endpoint& to, const std::string& payload, bool other_user = false) {
    sent_at_[payload] = netns::realtimeNs();
    ASSERT_TRUE(netns::sendTo(other_user ? other_sender_ : sender_, to, payload));
  }
  std::vector<netns::Arrival> collect(const Endpoint& at, std::size_t count, int timeout_ms = 1500) {
    return netns::receiveSome(servers_.at(at.ip), count, timeout_ms);
  }

  // The game as `uid` runs it.
  void startGame(uid_t uid = kNobody) {
    game_.reset();
    const auto game = home_.path() / "sotgame";
    std::filesystem::copy_file("/bin/sleep", game, std::filesystem::copy_options::overwrite_existing);
    game_ = std::make_unique<netns::Child>(std::vector<std::string>{
        "/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups",
        game.string(), "60"});
  }

  khv::testing::TempDir home_;
  std::unique_ptr<netns::Pair> pair_;
  std::map<std::string, int> servers_;
  std::unique_ptr<netns::Enter> client_ns_;
  int sender_ = -1, other_sender_ = -1;
  std::map<std::string, std::int64_t> sent_at_;
  std::vector<std::unique_ptr<Ui>> uis_;
  std::unique_ptr<netns::Child> helper_, game_;
  int helper_status_ = -1;
};

TEST_F(HelperInNetns, UnprivilegedHostSeesTheServerAndOthersWaitHalfASecondInOrder) {
  {
    Ui& before = ui(kNobody);
    EXPECT_EQ(before.ask("start"), json({{"started", true}}));
    EXPECT_TRUE(eventually([&] {
      return before.snapshot()["last_error"] == "Administrator privileges required for packet capture";
    }));
    EXPECT_EQ(before.snapshot()["is_admin"], false);
    before.kill();
  }
  startGame();
  Ui& u = elevatedUi();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(u.snapshot()["is_admin"], true);
  // One rule per family, on the way out, for the served user's sockets only.
  const auto rules = pair_->keelhavenRules(pair_->client());
  ASSERT_EQ(rules.size(), 2u);
  for (const auto& rule : rules) {
    EXPECT_TRUE(rule.starts_with("-A OUTPUT ")) << rule;
    EXPECT_NE(rule.find("--uid-owner " + std::to_string(kNobody)), std::string::npos) << rule;
  }

  // Its own system user, only the two packet rights (the iptables children inherit them as
  // ambient), no groups, and no way to gain more.
  const std::string account = std::to_string(KHV_HELPER_ACCOUNT_UID);
  EXPECT_EQ(capabilityLine(helper_->pid(), "Uid"), account + "\t" + account + "\t" + account + "\t" + account);
  EXPECT_EQ(capabilityLine(helper_->pid(), "Groups"), "");
  EXPECT_EQ(capabilityLine(helper_->pid(), "NoNewPrivs"), "1");
  for (const char* set : {"CapPrm", "CapEff", "CapInh", "CapBnd", "CapAmb"})
    EXPECT_EQ(capabilityLine(helper_->pid(), set), "0000000000003000") << set;
  // Its work below runs under its system-call filter.
  EXPECT_EQ(capabilityLine(helper_->pid(), "Seccomp"), "2");
  struct stat st {};
  ASSERT_EQ(::stat(helper::peerFolder(KHV_HELPER_BASE, kNobody).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(KHV_HELPER_ACCOUNT_UID));
  EXPECT_EQ(st.st_mode & 07777, 0710u) << "the access list's mask: one user may pass";
  // The base folder is the account's too; everyone may pass it, nobody else may list it.
  ASSERT_EQ(::stat(KHV_HELPER_BASE, &st), 0);
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(KHV_HELPER_ACCOUNT_UID));
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  for (uid_t uid : {kNobody, kOtherUser}) {
    const std::string id = std::to_string(uid);
    EXPECT_NE(netns::run({"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "/bin/ls",
                          KHV_HELPER_BASE}).status, 0) << "uid " << id << " listed which uids are served";
  }

  for (int i = 0; i < 5; ++i) {
    send(kLondon, "L" + std::to_string(i));
    send(kFrankfurt, "F" + std::to_string(i));
    std::this_thread::sleep_for(milliseconds(20));
  }
  for (const auto& a : collect(kLondon, 5)) EXPECT_LT(delayMs(a), 100) << a.payload;
  const auto held = collect(kFrankfurt, 5);
  ASSERT_EQ(held.size(), 5u) << "none lost";
  for (std::size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(held[i].payload, "F" + std::to_string(i)) << "in order";
    EXPECT_GE(delayMs(held[i]), 500) << held[i].payload;
    EXPECT_LE(delayMs(held[i]), 560) << held[i].payload;
  }
  // Game traffic (not matchmaking) names the server.
  send({kLondon.ip, 30100}, "game");
  json snapshot;
  EXPECT_TRUE(eventually([&] {
    snapshot = u.snapshot();
    return snapshot["game_status"] == "in_game" && snapshot["router_events"].size() == 10;
  })) << snapshot.dump();
  EXPECT_EQ(snapshot["server_ip"], kLondon.ip);
  EXPECT_EQ(snapshot["server_port"], 30100);
  EXPECT_EQ(snapshot["server_city"], "london") << "the city key";
}

TEST_F(HelperInNetns, TheRelaunchedCopyTakesOverWithoutSwitchingTheRoutingOff) {
  Ui& old = elevatedUi();
  ASSERT_FALSE(HasFatalFailure());
  // The copy attaches as it starts, then its UI sends the city before the policy.
  Ui& copy = ui(kNobody);
  EXPECT_EQ(copy.ask("start"), json({{"started", true}}));
  EXPECT_EQ(copy.snapshot()["is_admin"], true);
  EXPECT_TRUE(eventually([&] { return old.snapshot()["is_admin"] == false; })) << "one program at a time";
  EXPECT_EQ(copy.ask("city London"), json({{"ok", true}}));
  for (const std::string payload : {"F1", "F2"}) {
    send(kFrankfurt, payload);
    std::this_thread::sleep_for(milliseconds(100));
  }
  const auto held = collect(kFrankfurt, 2);
  ASSERT_EQ(held.size(), 2u);
  for (const auto& a : held) EXPECT_GE(delayMs(a), 500) << a.payload << ": still held";
  EXPECT_EQ(copy.ask("policy delay_non_preferred"), json({{"ok", true}}));
  EXPECT_EQ(pair_->keelhavenRules(pair_->client()).size(), 2u);
}

TEST_F(HelperInNetns, NoOtherUserReachesTheHelper) {
  Ui& u = elevatedUi();
  ASSERT_FALSE(HasFatalFailure());
  // Another user cannot enter the socket's folder; its host keeps its own idle threads.
  Ui& other = ui(kOtherUser);
  EXPECT_EQ(other.ask("start"), json({{"started", true}}));
  EXPECT_EQ(other.snapshot()["is_admin"], false);
  EXPECT_TRUE(eventually([&] {
    return other.snapshot()["last_error"] == "Administrator privileges required for packet capture";
  }));
  // Root passes the folder, but the helper answers only its uid: closed without a word.
  const std::string path = helper::socketPath(KHV_HELPER_BASE, kNobody).string();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 3000), 1);
  char byte;
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
  ::close(fd);
  EXPECT_EQ(u.snapshot()["is_admin"], true) << "the user's own host is still served";
}

TEST_F(HelperInNetns, BadMessagesOnlySetLastError) {
  Ui& u = elevatedUi();
  ASSERT_FALSE(HasFatalFailure());
  const std::string prefix = "Packet helper refused a message: ";
  struct Case {
    std::string bytes;
    std::string error;
  } cases[] = {
      {helper::frame(R"({"type":"routing_policy","policy":"of)"), "not JSON"},
      {helper::frame(R"({"type":"stop_monitor"})"), "unknown type \"stop_monitor\""},
      {helper::frame(R"({"type":"routing_policy","policy":0})"), "\"policy\" is not text"},
      {helper::frame(R"({"type":"preferred_city","city":{"name":"Frankfurt am Main"}})"), "\"city\" is not text"},
      {helper::frame(R"({"type":"preferred_city"})"), "\"city\" is missing"},
      // Long texts: a value is refused, an echo is cut.
      {helper::frame(R"({"type":"preferred_city","city":")" + std::string(257, 'c') + "\"}"),
       "\"city\" is longer than 256 bytes"},
      {helper::frame(R"({"type":")" + std::string(5000, 't') + "\"}"), "unknown type \"" + std::string(64, 't') + "\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(u.ask("raw " + hex(c.bytes)), json({{"sent", true}}));
    json snapshot;
    EXPECT_TRUE(eventually([&] {
      snapshot = u.snapshot();
      return snapshot["last_error"] == prefix + c.error;
    })) << c.error << ": " << snapshot.dump();
    EXPECT_EQ(snapshot["packet_policy_active"], true) << c.error;
  }
  // The policy and the city are as they were: Frankfurt still waits.
  send(kFrankfurt, "F");
  const auto held = collect(kFrankfurt, 1);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_GE(delayMs(held[0]), 500);

  // A length past the limit cannot be followed: the helper says why and lets the link go.
  EXPECT_EQ(u.ask("raw " + hex(std::string("\x7f\xff\xff\xff", 4))), json({{"sent", true}}));
  EXPECT_TRUE(eventually([&] { return u.snapshot()["is_admin"] == false; }));
  EXPECT_EQ(u.snapshot()["last_error"], prefix + "frame longer than 65536 bytes");
  EXPECT_EQ(u.ask("start"), json({{"started", true}}));
  EXPECT_EQ(u.snapshot()["is_admin"], true) << "attached again";
}

TEST_F(HelperInNetns, KillingTheHostReleasesHeldPacketsRemovesTheRulesAndEndsTheHelper) {
  Ui& u = elevatedUi();
  ASSERT_FALSE(HasFatalFailure());
  // Traffic goes on across the helper's stop, a few seconds after the host is gone, so some
  // packets are held when it stops.
  std::atomic<bool> ended{false};
  int sent = 0;
  std::thread traffic([&] {
    while (!ended.load() && sent < 3000) {
      netns::sendTo(sender_, kFrankfurt, "F" + std::to_string(sent++));
      std::this_thread::sleep_for(milliseconds(12));
    }
  });
  std::this_thread::sleep_for(milliseconds(200));
  u.kill();
  const bool exited = helperExited(30000);
  std::this_thread::sleep_for(milliseconds(100));
  ended = true;
  traffic.join();
  ASSERT_TRUE(exited);
  EXPECT_TRUE(WIFEXITED(helper_status_) && WEXITSTATUS(helper_status_) == 0) << helper_status_;
  const auto got = collect(kFrankfurt, static_cast<std::size_t>(sent));
  std::set<std::string> payloads;
  for (const auto& a : got) payloads.insert(a.payload);
  EXPECT_EQ(payloads.size(), static_cast<std::size_t>(sent)) << "none lost, each once";
  EXPECT_EQ(got.size(), static_cast<std::size_t>(sent));
  EXPECT_TRUE(pair_->keelhavenRules(pair_->client()).empty());
  EXPECT_FALSE(std::filesystem::exists(helper::peerFolder(KHV_HELPER_BASE, kNobody)));
}

TEST_F(HelperInNetns, RelaunchIsTrueOnlyOnceTheHelperAttachedAndTheCopyStarted) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    bool helper_for_us, helper_for_other;  // what the test starts when asked
    std::vector<json> lines;               // after "elevate"
    bool admin_after;
  } cases[] = {
      {"runner cannot start", {"--runner=fail"}, false, false, {{{"relaunch", false}}}, false},
      {"prompt declined", {"--runner=ended"}, false, false, {{{"let_go", false}}, {{"relaunch", false}}}, false},
      {"no answer in time", {"--runner=hang", "--wait-ms=300"}, false, false,
       {{{"let_go", true}}, {{"relaunch", false}}}, false},
      {"helper for another uid, then the runner ends", {}, false, true,
       {{{"let_go", false}}, {{"relaunch", false}}}, false},
      {"copy cannot start", {"--copy=fail"}, true, false,
       {{{"let_go", false}}, {{"copy", false}, {"attached", true}}, {{"relaunch", false}}}, true},
  };
  for (const Case& c : cases) {
    Ui& u = ui(kNobody, c.flags);
    EXPECT_EQ(u.ask("start"), json({{"started", true}})) << c.name;
    u.send("relaunch");
    EXPECT_EQ(u.next(), json({{"elevate", KHV_TEST_HELPER}})) << c.name;
    if (c.helper_for_us) startHelper();
    if (c.helper_for_other) {
      startHelper(kOtherUser);
      std::this_thread::sleep_for(milliseconds(1500));
      u.send("runner-ended");
    }
    for (const json& line : c.lines) EXPECT_EQ(u.next(), line) << c.name;
    // The instance goes on either way.
    EXPECT_EQ(u.snapshot()["is_admin"], c.admin_after) << c.name;
    u.kill();
    helper_.reset();
  }
}

}  // namespace

namespace {

TEST_F(HelperInNetns, AnotherUsersGameAndTrafficAreLeftAlone) {
  Ui& u = elevatedUi();
  ASSERT_FALSE(HasFatalFailure());
  // The other user's matchmaking is not queued at all, and not logged.
  send(kFrankfurt, "other", true);
  const auto passed = collect(kFrankfurt, 1);
  ASSERT_EQ(passed.size(), 1u);
  EXPECT_LT(delayMs(passed[0]), 100);
  // The other user's game and its traffic do not name a server.
  startGame(kOtherUser);
  for (int i = 0; i < 10; ++i) {
    send({kLondon.ip, 30100}, "other game " + std::to_string(i), true);
    std::this_thread::sleep_for(milliseconds(100));
  }
  json snapshot = u.snapshot();
  EXPECT_TRUE(snapshot["server_ip"].is_null()) << snapshot.dump();
  EXPECT_TRUE(snapshot["router_events"].empty()) << snapshot.dump();
  // With the served user's game running, only the served user's flow counts.
  startGame(kNobody);
  // The helper's watcher looks for the game once a period.
  std::this_thread::sleep_for(milliseconds(kGameLookNs / 1'000'000 + 700));
  for (int i = 0; i < 5; ++i) {
    send({kFrankfurt.ip, 30200}, "other flow " + std::to_string(i), true);
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_TRUE(u.snapshot()["server_ip"].is_null());
  send({kLondon.ip, 30100}, "own flow");
  EXPECT_TRUE(eventually([&] { return u.snapshot()["server_ip"] == kLondon.ip; }));
}

TEST_F(HelperInNetns, SettingsApplyAtOnceWithoutAPacket) {
  Ui& u = elevatedUi();
  ASSERT_FALSE(HasFatalFailure());
  // A new city decides the very next packet.
  EXPECT_EQ(u.ask("city Frankfurt"), json({{"ok", true}}));
  std::this_thread::sleep_for(milliseconds(100));
  send(kFrankfurt, "F");
  const auto passed = collect(kFrankfurt, 1);
  ASSERT_EQ(passed.size(), 1u);
  EXPECT_LT(delayMs(passed[0]), 100);
  // "off": the rules go and the state says so within a second, no packet needed.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(u.ask("policy off"), json({{"ok", true}}));
  EXPECT_TRUE(eventually([&] { return u.snapshot()["packet_policy_active"] == false; }, 1000));
  EXPECT_TRUE(pair_->keelhavenRules(pair_->client()).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, milliseconds(1500));
}

TEST_F(HelperInNetns, AStandardErrorNobodyReadsNeverStallsTheHelper) {
  Ui& u = ui(kNobody);
  EXPECT_EQ(u.ask("start"), json({{"started", true}}));
  // Its standard error into a pipe this test never reads.
  helper_ = std::make_unique<netns::Child>(
      std::vector<std::string>{"/usr/bin/env", "-i", "PKEXEC_UID=" + std::to_string(kNobody), KHV_TEST_HELPER}, true,
      true);
  ASSERT_TRUE(helper_->started());
  // Its socket appears before it serves, and a start that finds it not serving within a second
  // runs without it: start again until attached.
  ASSERT_TRUE(eventually(
      [&] {
        return std::filesystem::exists(helper::socketPath(KHV_HELPER_BASE, kNobody)) &&
               u.ask("start") == json({{"started", true}}) && u.snapshot()["is_admin"] == true;
      },
      15000));
  // Every refused peer is a line; far more than a pipe holds.
  const std::string path = helper::socketPath(KHV_HELPER_BASE, kNobody).string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  for (int i = 0; i < 3000; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::close(fd);
  }
  EXPECT_TRUE(eventually([&] { return u.snapshot()["is_admin"] == true; })) << "still serving";
  helper_->kill(SIGTERM);
  ASSERT_TRUE(helperExited(5000)) << "SIGTERM ends it";
  EXPECT_TRUE(WIFEXITED(helper_status_) && WEXITSTATUS(helper_status_) == 0) << helper_status_;
}

#if defined(__x86_64__)
// What code an attacker got to run in the helper would try: a call the helper never makes,
// made from the serving helper's own main thread (stopped with ptrace in one of its system
// calls, its registers set to the call, the call's instruction run again, then let go). What
// the call answered, as the thread would see it; none when ptrace could not stop it.
std::optional<long> injectCall(pid_t pid, long nr, std::array<unsigned long, 3> args) {
  if (::ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD)) != 0) return std::nullopt;
  int status = 0;
  user_regs_struct saved{};
  bool inCall = false;
  // Until it is stopped inside a call (the instruction before it is `syscall`).
  for (int tries = 0; tries < 100 && !inCall; ++tries) {
    ::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr);
    ::waitpid(pid, &status, __WALL);
    ::ptrace(PTRACE_GETREGS, pid, nullptr, &saved);
    errno = 0;
    const long code = ::ptrace(PTRACE_PEEKTEXT, pid, reinterpret_cast<void*>(saved.rip - 2), nullptr);
    inCall = errno == 0 && (code & 0xffff) == 0x050f && static_cast<long long>(saved.orig_rax) >= 0;
    if (!inCall) {
      ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
  if (!inCall) {
    ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
    return std::nullopt;
  }
  user_regs_struct call = saved;
  call.rip -= 2;
  call.orig_rax = static_cast<unsigned long long>(-1);  // no restart of the call it was in
  call.rax = static_cast<unsigned long long>(nr);
  call.rdi = args[0];
  call.rsi = args[1];
  call.rdx = args[2];
  ::ptrace(PTRACE_SETREGS, pid, nullptr, &call);
  // Into the call and out of it; a call the filter ends the process for still reports out.
  for (int stop = 0; stop < 2; ++stop) {
    ::ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
    if (::waitpid(pid, &status, __WALL) != pid || !WIFSTOPPED(status)) return std::nullopt;
  }
  user_regs_struct after{};
  ::ptrace(PTRACE_GETREGS, pid, nullptr, &after);
  ::ptrace(PTRACE_SETREGS, pid, nullptr, &saved);
  ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
  return static_cast<long>(after.rax);
}

TEST_F(HelperInNetns, ACallOutsideItsWorkEndsItWithSigsys) {
  const struct Case {
    const char* name;
    long nr;
    std::array<unsigned long, 3> args;
    std::optional<long> answer;  // none: the helper ends
  } cases[] = {
      {"mount", SYS_mount, {0, 0, 0}, std::nullopt},
      {"ptrace", SYS_ptrace, {PTRACE_TRACEME, 0, 0}, std::nullopt},
      {"a socket of a family it never opens", SYS_socket, {AF_ALG, SOCK_SEQPACKET, 0}, std::nullopt},
      {"a clone into a new user namespace", SYS_clone, {CLONE_NEWUSER | SIGCHLD, 0, 0}, std::nullopt},
      {"io_uring, refused with an error it lives on after", SYS_io_uring_setup, {1, 0, 0}, -EPERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ui& u = elevatedUi();
    ASSERT_FALSE(HasFatalFailure());
    const auto answered = injectCall(helper_->pid(), c.nr, c.args);
    ASSERT_TRUE(answered.has_value()) << "ptrace could not stop it in a call";
    if (c.answer) {
      EXPECT_EQ(*answered, *c.answer);
      EXPECT_FALSE(helperExited(500));
      EXPECT_EQ(u.snapshot()["is_admin"], true) << "still serving";
      EXPECT_EQ(pair_->keelhavenRules(pair_->client()).size(), 2u);
    } else {
      ASSERT_TRUE(helperExited(5000));
      EXPECT_TRUE(WIFSIGNALED(helper_status_) && WTERMSIG(helper_status_) == SIGSYS) << helper_status_;
      EXPECT_TRUE(eventually([&] { return u.snapshot()["is_admin"] == false; })) << "its program sees it gone";
    }
    uis_.clear();
    helper_.reset();
  }
}
#endif

TEST_F(HelperInNetns, TwoUsersHelpersStartTogether) {
  for (int round = 0; round < 3; ++round) {
    std::error_code ec;
    std::filesystem::remove_all(KHV_HELPER_CACHE, ec);  // both extract anew
    netns::Child a({"/usr/bin/env", "-i", "PKEXEC_UID=" + std::to_string(kNobody), KHV_TEST_HELPER});
    netns::Child b({"/usr/bin/env", "-i", "PKEXEC_UID=" + std::to_string(kOtherUser), KHV_TEST_HELPER});
    ASSERT_TRUE(a.started() && b.started());
    // Both get through set-up and wait for their programs.
    EXPECT_TRUE(eventually([&] {
      return std::filesystem::exists(helper::socketPath(KHV_HELPER_BASE, kNobody)) &&
             std::filesystem::exists(helper::socketPath(KHV_HELPER_BASE, kOtherUser));
    })) << "round " << round;
    int status = 0;
    EXPECT_EQ(::waitpid(a.pid(), &status, WNOHANG), 0) << "round " << round;
    EXPECT_EQ(::waitpid(b.pid(), &status, WNOHANG), 0) << "round " << round;
    a.kill(SIGTERM);
    b.kill(SIGTERM);
    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(b.wait(), 0);
  }
}

// The review's test of the rights: an iptables that tries to act as root, in a private mount
// namespace the helper runs in. It then does the real work, so the helper works on.
// Disabled: the stand-in runs as the account and every root act fails, but the real
// iptables it hands over to exits non-zero inside this test (by hand the same chain works).
TEST_F(HelperInNetns, ItsIptablesChildCannotActAsRoot) {
  khv::testing::TempDir tools;
  namespace fs = std::filesystem;
  fs::permissions(tools.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                                    fs::perms::group_read | fs::perms::others_read);
  const fs::path victim = tools.path() / "root-file";
  std::ofstream(victim) << "root's\n";
  ::chmod(victim.c_str(), 0644);
  const fs::path results = tools.path() / "results";
  fs::create_directory(results);
  fs::permissions(results, fs::perms::all);
  const fs::path stand_in = tools.path() / "stand-in";
  std::ofstream(stand_in) << "#!/bin/sh\nPATH=/usr/sbin:/usr/bin:/sbin:/bin\n"
                          << "r=" << results.string() << "/$$\n"
                          << "{ id -u; echo x >> " << victim.string() << " && echo appended;"
                          << " chmod 0666 " << victim.string() << " && echo chmodded;"
                          // touch, not ": >": a failed redirection of a special builtin ends sh.
                          << " touch " << (tools.path() / "made").string() << " && echo created;"
                          << " kill -0 1 && echo signalled; } > $r 2>/dev/null\n"
                          << "exec " << tools.path().string() << "/$(basename \"$0\") \"$@\" 2>> $r.err\n";
  ::chmod(stand_in.c_str(), 0755);
  const std::string real = fs::canonical(netns::kIptables).string();
  // The real program is kept under the tools' names first: both names lead to one file.
  const std::string dir = tools.path().string();
  const std::string script =
      "for t in iptables ip6tables; do : > " + dir + "/$t && mount --bind " + real + " " + dir + "/$t || exit 9; done; "
      "for t in iptables ip6tables; do mount --bind " + stand_in.string() + " /usr/sbin/$t || exit 9; done; "
      "exec \"$@\"";
  helper_ = std::make_unique<netns::Child>(std::vector<std::string>{
      "/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh", "/usr/bin/env", "-i",
      "PKEXEC_UID=" + std::to_string(kNobody), KHV_TEST_HELPER});
  ASSERT_TRUE(helper_->started());
  ASSERT_TRUE(eventually([&] { return fs::exists(helper::socketPath(KHV_HELPER_BASE, kNobody)); }));
  Ui& u = ui(kNobody);
  EXPECT_EQ(u.ask("start"), json({{"started", true}}));
  EXPECT_EQ(u.snapshot()["is_admin"], true) << "attached at its start";
  EXPECT_EQ(u.ask("city London"), json({{"ok", true}}));
  EXPECT_EQ(u.ask("policy delay_non_preferred"), json({{"ok", true}}));
  EXPECT_TRUE(eventually([&] { return u.snapshot()["packet_policy_active"] == true; }, 8000)) << "the real iptables ran: " << u.snapshot().dump() << [&] {
    std::string said;
    for (const auto& entry : fs::directory_iterator(results)) {
      std::ifstream in(entry.path());
      said += std::string{std::istreambuf_iterator<char>(in), {}};
    }
    return said;
  }();
  ASSERT_FALSE(fs::is_empty(results)) << "the stand-in ran";
  for (const auto& entry : fs::directory_iterator(results)) {
    if (entry.path().extension() == ".err") continue;
    std::ifstream in(entry.path());
    const std::string said{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(said, std::to_string(KHV_HELPER_ACCOUNT_UID) + "\n") << "uid, and none of the four acts";
  }
  EXPECT_EQ(fs::file_size(victim), 7u);
  EXPECT_EQ(fs::status(victim).permissions(), fs::perms(0644));
  EXPECT_FALSE(fs::exists(tools.path() / "made"));
}

}  // namespace
