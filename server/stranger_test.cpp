// The real program attacked the way a stranger attacks it: many connections from many addresses
// of one network, in a network namespace of the test's own where those addresses are real.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "random.h"
#include "test_client.h"
#include "test_netns.h"
#include "test_process.h"

namespace khv::server {
namespace {

using testing::Json;
using testing::NetNamespace;
using testing::Route;
using testing::WsClient;
using namespace std::chrono_literals;

constexpr const char* kTooMany = "Too many failed joins. Try again later.";

Route from(const std::string& source) {
  const bool v6 = source.find(':') != std::string::npos;
  return {v6 ? NetNamespace::kServerV6 : NetNamespace::kServerV4, source};
}

std::string hostOf(const Route& route, std::uint16_t port) {
  const bool v6 = route.host.find(':') != std::string::npos;
  return (v6 ? "[" + route.host + "]" : route.host) + ":" + std::to_string(port);
}

// keelhaven-server on every address of the namespace.
class Served {
 public:
  explicit Served(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--bind", "::", "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    process_ = std::make_unique<testing::Process>(KHV_SERVER_BIN, args);
    port_ = testing::readyPort(process_->firstLine(), "ws", "[::]");
  }
  std::uint16_t port() const { return port_; }
  std::unique_ptr<WsClient> client(const std::string& source, testing::Headers headers = {}) const {
    WsClient::Options options;
    options.route = from(source);
    options.headers = std::move(headers);
    auto c = std::make_unique<WsClient>(port_, options);
    c->expect("connected");
    return c;
  }
  // The status an upgrade from this source gets.
  int upgrade(const std::string& source, const testing::Headers& headers = {}) const {
    const Route route = from(source);
    return testing::httpRaw(port_, testing::upgradeRequest(headers, hostOf(route, port_)), route).status;
  }
  int lookup(const std::string& source, const std::string& code, const testing::Headers& headers = {}) const {
    return testing::httpGet(port_, "/join/" + code, from(source), headers).status;
  }

 private:
  std::unique_ptr<testing::Process> process_;
  std::uint16_t port_ = 0;
};

class Stranger : public ::testing::Test {
 protected:
  NetNamespace ns;  // first in, last out: what runs inside goes before the test leaves it
};

std::string createLobby(WsClient& owner, const std::string& name) {
  owner.send("create_lobby", {{"username", name}});
  return owner.expect("lobby_created")["lobby"]["code"];
}

std::string answerToJoin(WsClient& c, const std::string& code, const std::string& name = "Mallory") {
  c.send("join_lobby", {{"code", code}, {"username", name}});
  Json reply = c.read()["message"];
  return reply["type"] == "error" ? reply["data"]["message"].get<std::string>() : reply["type"].get<std::string>();
}

// Ten guesses a minute from one address, however many connections it opens; past them no code is
// looked at, so neither an open lobby's code nor a full one's is told; a connection that keeps
// trying is held off longer each time and closed at the fifth refusal. Others are untouched.
TEST_F(Stranger, GuessingFromOneAddressIsCountedThrottledAndWinsNoSeat) {
  Served server({"--max-players", "2"});
  auto anne = server.client("10.77.9.1");
  const std::string open = createLobby(*anne, "Anne");
  auto bob = server.client("10.77.9.2");
  const std::string full = createLobby(*bob, "Bob");
  auto cleo = server.client("10.77.9.3");
  ASSERT_EQ(answerToJoin(*cleo, full, "Cleo"), "lobby_joined");

  std::vector<std::unique_ptr<WsClient>> guesser;
  for (int i = 0; i < 4; ++i) guesser.push_back(server.client("10.77.1.1"));
  std::multiset<std::string> answers;
  for (int i = 0; i < 10; ++i) answers.insert(answerToJoin(*guesser[i % 4], randomLobbyCode()));
  EXPECT_EQ(answers.count("Lobby not found."), 10u);
  for (const std::string& code : {open, full}) EXPECT_EQ(answerToJoin(*guesser[2], code), kTooMany);
  EXPECT_EQ(answerToJoin(*server.client("10.77.1.1"), open), kTooMany) << "a new connection starts no new budget";

  // One connection on its own: held off 250 ms, 500 ms, 1 s, 2 s, then closed.
  auto& last = *guesser[3];
  for (int i = 0; i < 4; ++i) EXPECT_EQ(answerToJoin(last, open), kTooMany) << i;
  last.send("join_lobby", {{"code", open}, {"username", "Mallory"}});
  EXPECT_EQ(last.expect("error")["message"], kTooMany);
  EXPECT_EQ(last.awaitClose(), 1008);

  anne->send("set_ready", {{"ready", true}});
  EXPECT_EQ(anne->expect("lobby_updated")["lobby"]["players"].size(), 1u) << "no seat was won";
  auto dora = server.client("10.77.1.2");
  EXPECT_EQ(answerToJoin(*dora, randomLobbyCode(), "Dora"), "Lobby not found.");
  EXPECT_EQ(answerToJoin(*dora, full, "Dora"), "Lobby is full.");
  EXPECT_EQ(answerToJoin(*dora, open, "Dora"), "lobby_joined");
}

// Every address of one /64 spends the one budget; the next /64 has its own. With --ipv6-prefix 128
// each address is its own network again.
TEST_F(Stranger, GuessingFromOneSlash64IsOneBudget) {
  for (const auto& [prefix, found] : {std::pair{"64", 10}, std::pair{"128", 16}}) {
    SCOPED_TRACE(std::string("--ipv6-prefix ") + prefix);
    Served server({"--ipv6-prefix", prefix});
    std::vector<std::unique_ptr<WsClient>> guesser;
    for (int i = 1; i <= 8; ++i) guesser.push_back(server.client("2001:db8:1:2::" + std::to_string(i)));
    int not_found = 0;
    for (int round = 0; round < 2; ++round)
      for (auto& g : guesser) not_found += answerToJoin(*g, randomLobbyCode()) == "Lobby not found.";
    EXPECT_EQ(not_found, found);
    EXPECT_EQ(answerToJoin(*server.client("2001:db8:1:3::1"), randomLobbyCode()), "Lobby not found.");
  }
}

// 64 addresses of one /64 take that network's 64 connections and nothing of anybody else's.
TEST_F(Stranger, OneSlash64HoldsOnlyItsOwnShareOfConnections) {
  Served server;
  std::vector<std::unique_ptr<WsClient>> held;
  for (int i = 1; i <= 64; ++i) held.push_back(server.client("2001:db8:2:1::" + std::to_string(i)));
  EXPECT_EQ(server.upgrade("2001:db8:2:1::ff"), 503);
  EXPECT_EQ(server.upgrade("2001:db8:2:2::1"), 101);
  EXPECT_EQ(server.upgrade("10.77.2.1"), 101);
  held.pop_back();
  int status = 503;
  for (int i = 0; i < 100 && status == 503; ++i) {
    std::this_thread::sleep_for(10ms);
    status = server.upgrade("2001:db8:2:1::ff");
  }
  EXPECT_EQ(status, 101);
}

// Lookups from more networks than the invite table holds: every newcomer is served, and one that
// was pushed out comes back to a fresh budget, not to a refusal.
TEST_F(Stranger, InviteLookupsFromMoreNetworksThanTheTableHoldsAreAllServed) {
  Served server;
  auto anne = server.client("10.77.9.1");
  const std::string open = createLobby(*anne, "Anne");
  constexpr int kNetworks = 70'000, kThreads = 4;
  std::atomic<int> refused{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      char source[64];
      for (int i = t; i < kNetworks; i += kThreads) {
        std::snprintf(source, sizeof source, "2001:db8:%x:%x::1", 0xa + i / 65536, i % 65536);
        const int status = server.lookup(source, "ZZZZZZZZZZ");
        if (status == 429) ++refused;
        else if (status != 404) ++other;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(server.lookup("2001:db8:a:0::1", "ZZZZZZZZZZ"), 404);
  EXPECT_EQ(server.lookup("2001:db8:c:0::1", open), 200);
}

// A network's burst past its message budget is slowed, not cut off: every message is answered.
TEST_F(Stranger, ABurstFromOneNetworkWaitsItsTurn) {
  Served server;
  constexpr int kConnections = 12, kEach = 39;  // each under its own 40 a second; 468 together
  std::vector<std::unique_ptr<WsClient>> crowd;
  for (int i = 1; i <= kConnections; ++i) crowd.push_back(server.client("2001:db8:3:1::" + std::to_string(i)));
  const auto start = std::chrono::steady_clock::now();
  for (auto& c : crowd)
    for (int k = 0; k < kEach; ++k) c->send("time_sync", {{"client_time_ms", k}});
  for (auto& c : crowd)
    for (int k = 0; k < kEach; ++k) ASSERT_EQ(c->expect("time_sync")["client_time_ms"], k);
  // 400 at once, then 200 a second: the last 68 take a third of a second at least.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
}

// Behind --trust-proxy the proxy's forwarded client is counted, never the proxy itself, and
// only the trusted proxy is believed; loopback is counted like any other address then.
TEST_F(Stranger, ATrustedProxyNamesTheClientAndNobodyElseCan) {
  Served server({"--trust-proxy", "10.77.0.1", "--max-per-address", "2"});
  const testing::Headers five = {{"X-Forwarded-For", "203.0.113.9, 10.77.5.5"}};
  auto a = server.client("10.77.0.1", five), b = server.client("10.77.0.1", five);
  EXPECT_EQ(server.upgrade("10.77.0.1", five), 503);
  EXPECT_EQ(server.upgrade("10.77.0.1", {{"X-Forwarded-For", "10.77.5.6"}}), 101);
  EXPECT_EQ(server.upgrade("10.77.0.1", {{"Forwarded", "for=\"[2001:db8:7::1]:4711\";proto=https"}}), 101);
  // A stranger writing the header is counted as itself.
  auto c = server.client("10.77.0.2", {{"X-Forwarded-For", "10.77.8.1"}});
  auto d = server.client("10.77.0.2", {{"X-Forwarded-For", "10.77.8.2"}});
  EXPECT_EQ(server.upgrade("10.77.0.2", {{"X-Forwarded-For", "10.77.8.3"}}), 503);
  // Loopback: no exemption once a proxy is trusted.
  WsClient::Options local;
  auto e = std::make_unique<WsClient>(server.port(), local), f = std::make_unique<WsClient>(server.port(), local);
  EXPECT_EQ(testing::httpRaw(server.port(), testing::upgradeRequest()).status, 503);
  // The invite budget follows the forwarded client too.
  const std::string guess = "ZZZZZZZZZZ";
  for (int i = 0; i < 10; ++i) ASSERT_EQ(server.lookup("10.77.0.1", guess, {{"X-Forwarded-For", "10.77.5.9"}}), 404) << i;
  EXPECT_EQ(server.lookup("10.77.0.1", guess, {{"X-Forwarded-For", "10.77.5.9"}}), 429);
  EXPECT_EQ(server.lookup("10.77.0.1", guess, {{"X-Forwarded-For", "10.77.5.10"}}), 404);
}

// A member the owner removed is refused again from its network, whatever name or connection it
// comes back with; a neighbour's address is another network. The lobby's own are untouched.
TEST_F(Stranger, ARemovedMembersNetworkIsRefusedByThatLobby) {
  Served server;
  auto anne = server.client("10.77.9.1");
  const std::string code = createLobby(*anne, "Anne");
  auto bob = server.client("10.77.2.1");
  bob->send("join_lobby", {{"code", code}, {"username", "Bob"}});
  const std::string bob_id = bob->expect("lobby_joined")["player_id"];
  anne->expect("lobby_updated");
  anne->send("remove_member", {{"player_id", bob_id}});
  EXPECT_EQ(bob->expect("removed")["message"], "You were removed from the lobby.");
  anne->expect("lobby_updated");

  EXPECT_EQ(answerToJoin(*server.client("10.77.2.1"), code, "Carl"), "You were removed from the lobby.");
  EXPECT_EQ(answerToJoin(*server.client("10.77.2.2"), code, "Carl"), "lobby_joined");
}

}  // namespace
}  // namespace khv::server
