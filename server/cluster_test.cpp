// Two keelhaven-server nodes on one redis-server, all real processes on loopback: lobbies are
// shared, changes reach both sides, and a lost node or a Redis restart loses no lobby.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <set>
#include <thread>

#include "test_client.h"
#include "test_redis.h"

namespace khv::server {
namespace {

using testing::Process;
using testing::Json;
using testing::RedisServer;
using testing::WsClient;
using namespace std::chrono_literals;

class Node {
 public:
  Node(const RedisServer& redis, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--port", "0", "--redis", redis.url(), "--sail-lead-ms", "1500"};
    args.insert(args.end(), extra.begin(), extra.end());
    process_ = std::make_unique<Process>(KHV_SERVER_BIN, args);
    port_ = testing::readyPort(process_->firstLine());
    if (!waitHealth(200)) throw std::runtime_error("node did not reach Redis");
  }

  std::uint16_t port() const { return port_; }
  int health() const {
    try {
      return testing::httpGet(port_, "/healthz").status;
    } catch (const std::exception&) {
      return -1;
    }
  }
  bool waitHealth(int status, std::chrono::milliseconds limit = 10s) const {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (health() == status) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::unique_ptr<WsClient> client() const {
    auto c = std::make_unique<WsClient>(port_);
    c->expect("connected");
    return c;
  }
  void kill() {
    process_->signal(SIGKILL);
    process_->wait();
  }

 private:
  std::unique_ptr<Process> process_;
  std::uint16_t port_ = 0;
};

const Json* playerNamed(const Json& lobby, const std::string& name) {
  for (const Json& p : lobby.at("players"))
    if (p.at("username") == name) return &p;
  return nullptr;
}

// Reads until a message of this type whose data passes the check; fails on any other error.
Json awaitMessage(WsClient& c, const std::string& type, const std::function<bool(const Json&)>& check,
                  std::chrono::milliseconds limit = 10s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    Json env = c.read(limit);
    const Json& msg = env.at("message");
    Json data = msg.value("data", Json::object());
    if (msg.at("type") == "error" && type != "error") throw std::runtime_error("error: " + data.dump());
    if (msg.at("type") == type && check(data)) return data;
  }
  throw std::runtime_error("no " + type + " in time");
}

Json awaitLobby(WsClient& c, const std::function<bool(const Json&)>& check) {
  return awaitMessage(c, "lobby_updated", [&](const Json& d) { return check(d.at("lobby")); }).at("lobby");
}

Json create(WsClient& c, const std::string& name) {
  c.send("create_lobby", {{"username", name}});
  return c.expect("lobby_created");
}

Json join(WsClient& c, const std::string& code, const std::string& name) {
  c.send("join_lobby", {{"code", code}, {"username", name}});
  return c.expect("lobby_joined");
}

bool flag(const Json& lobby, const std::string& name, const char* key, bool value) {
  const Json* p = playerNamed(lobby, name);
  return p && p->at(key) == value;
}

class Cluster : public ::testing::Test {
 protected:
  RedisServer redis;
};

TEST_F(Cluster, ChangesOnEitherNodeReachBothAndSetSailHasOneInstant) {
  Node n1(redis), n2(redis);
  auto anne = n1.client();
  auto bo = n2.client();
  Json created = create(*anne, "Anne");
  std::string code = created["lobby"]["code"];
  std::string token = created["resume_token"];
  Json joined = join(*bo, code, "Bo");
  EXPECT_EQ(joined["lobby"]["players"].size(), 2u);
  awaitLobby(*anne, [](const Json& l) { return l["players"].size() == 2; });

  bo->send("set_ready", {{"ready", true}});
  for (WsClient* c : {anne.get(), bo.get()}) awaitLobby(*c, [](const Json& l) { return flag(l, "Bo", "is_ready", true); });
  Json info = {{"ip", "20.1.2.3"}, {"port", 30618}, {"city", "Amsterdam"}, {"region", "Europe"}};
  anne->send("update_game", {{"status", "in_game"}, {"server_info", info}});
  for (WsClient* c : {anne.get(), bo.get()}) {
    Json lobby = awaitLobby(*c, [](const Json& l) { return playerNamed(l, "Anne")->at("game_status") == "in_game"; });
    EXPECT_EQ(playerNamed(lobby, "Anne")->at("server_info"), info);
  }

  // Not everyone is ready yet: the owner's trigger is refused on its own node.
  anne->send("trigger_action", {{"action", "set_sail"}});
  EXPECT_NE(anne->expect("error")["message"].get<std::string>().find("not everyone is ready"), std::string::npos);
  anne->send("set_ready", {{"ready", true}});
  for (WsClient* c : {anne.get(), bo.get()}) awaitLobby(*c, [](const Json& l) { return flag(l, "Anne", "is_ready", true); });
  bo->send("trigger_action", {{"action", "set_sail"}});
  EXPECT_EQ(bo->expect("error")["message"], "Only the lobby owner can set sail.");
  anne->send("trigger_action", {{"action", "set_sail"}});
  Json a = awaitMessage(*anne, "action_scheduled", [](const Json&) { return true; });
  Json b = awaitMessage(*bo, "action_scheduled", [](const Json&) { return true; });
  EXPECT_EQ(a, b);
  EXPECT_EQ(a["action"], "set_sail");

  // Redis holds the token's SHA-256 only: the clear token is neither a key nor in the lobby.
  EXPECT_EQ(redis.cli({"EXISTS", "khv:token:" + token}), "0");
  EXPECT_EQ(redis.cli({"GET", "khv:lobby:" + code}).find(token), std::string::npos);
  EXPECT_EQ(redis.cli({"--raw", "KEYS", "khv:token:*"}).size(), 2 * (std::string("khv:token:").size() + 64) + 1);
}

TEST_F(Cluster, LastSeatRaceFromTwoNodesSeatsExactlyOne) {
  Node n1(redis, {"--max-players", "2"}), n2(redis, {"--max-players", "2"});
  for (int round = 0; round < 10; ++round) {
    auto owner = n1.client();
    std::string code = create(*owner, "Owner")["lobby"]["code"];
    auto left = n1.client();
    auto right = n2.client();
    left->send("join_lobby", {{"code", code}, {"username", "Left"}});
    right->send("join_lobby", {{"code", code}, {"username", "Right"}});
    int seated = 0, refused = 0;
    for (WsClient* c : {left.get(), right.get()}) {
      Json msg = c->read()["message"];
      if (msg["type"] == "lobby_joined") ++seated;
      if (msg["type"] == "error" && msg["data"]["message"] == "Lobby is full.") ++refused;
    }
    EXPECT_EQ(seated, 1) << "round " << round;
    EXPECT_EQ(refused, 1) << "round " << round;
    Json lobby = awaitLobby(*owner, [](const Json& l) { return l["players"].size() == 2; });
    EXPECT_EQ(lobby["players"].size(), 2u);
  }
}

// Joins on both nodes at once: an answer can overtake the channel's older states, which must
// not take the newer seat away.
TEST_F(Cluster, ConcurrentJoinsOverTwoNodesAllKeepTheirSeats) {
  Node n1(redis), n2(redis);
  std::vector<std::unique_ptr<WsClient>> owners, crew;
  std::vector<std::string> codes;
  for (int l = 0; l < 20; ++l) {
    owners.push_back(n1.client());
    codes.push_back(create(*owners.back(), "Owner")["lobby"]["code"]);
  }
  for (int l = 0; l < 20; ++l)
    for (int m = 0; m < 5; ++m) {
      crew.push_back((m % 2 ? n1 : n2).client());
      crew.back()->send("join_lobby", {{"code", codes[l]}, {"username", "Mate" + std::to_string(m)}});
    }
  for (auto& c : crew) awaitMessage(*c, "lobby_joined", [](const Json&) { return true; });
  for (auto& c : crew) c->send("set_ready", {{"ready", true}});
  for (auto& c : owners)
    awaitLobby(*c, [](const Json& l) {
      return l["players"].size() == 6 && std::all_of(l["players"].begin() + 1, l["players"].end(),
                                                     [](const Json& p) { return p["is_ready"] == true; });
    });
}

TEST_F(Cluster, GraceExpiryRemovesTheSeatAndHandsOwnershipOnOnce) {
  Node n1(redis, {"--resume-grace-s", "1"}), n2(redis, {"--resume-grace-s", "1"});
  auto anne = n1.client();
  std::string code = create(*anne, "Anne")["lobby"]["code"];
  auto bo = n2.client();
  join(*bo, code, "Bo");
  auto cy = n1.client();
  join(*cy, code, "Cy");
  awaitLobby(*anne, [](const Json& l) { return l["players"].size() == 3; });
  awaitLobby(*bo, [](const Json& l) { return l["players"].size() == 3; });

  anne->drop();
  for (WsClient* c : {bo.get(), cy.get()}) {
    awaitLobby(*c, [](const Json& l) { return flag(l, "Anne", "connected", false); });
    Json after = awaitLobby(*c, [](const Json& l) { return !playerNamed(l, "Anne"); });
    EXPECT_TRUE(flag(after, "Bo", "is_owner", true));  // the longest-standing member
    EXPECT_TRUE(flag(after, "Cy", "is_owner", false));
  }
  // Both nodes sweep; the seat went once, so nothing more follows.
  std::this_thread::sleep_for(2s);
  for (WsClient* c : {bo.get(), cy.get()}) {
    c->send("time_sync", {{"client_time_ms", 1}});
    c->expect("time_sync");  // the next message: no second removal was queued before it
  }
  EXPECT_EQ(redis.cli({"ZRANGE", "khv:grace", "0", "-1"}), "");
  EXPECT_EQ(redis.cli({"--raw", "KEYS", "khv:token:*"}).size(), 2 * (std::string("khv:token:").size() + 64) + 1);
}

TEST_F(Cluster, MembersOfAKilledNodeResumeOnAnotherWithNothingLost) {
  auto n1 = std::make_unique<Node>(redis, std::vector<std::string>{"--resume-grace-s", "30"});
  Node n2(redis, {"--resume-grace-s", "30"});
  auto anne = n1->client();
  Json created = create(*anne, "Anne");
  std::string code = created["lobby"]["code"];
  auto bo = n1->client();
  Json bo_joined = join(*bo, code, "Bo");
  auto cy = n2.client();
  join(*cy, code, "Cy");
  anne->send("set_ready", {{"ready", true}});
  anne->send("update_selected_city", {{"city", "Sydney"}});
  Json before = awaitLobby(*cy, [](const Json& l) { return playerNamed(l, "Anne")->at("selected_city") == "Sydney"; });

  n1->kill();
  Json lost = awaitLobby(*cy, [](const Json& l) {
    return flag(l, "Anne", "connected", false) && flag(l, "Bo", "connected", false);
  });
  EXPECT_EQ(lost["players"].size(), 3u);

  auto anne2 = n2.client();
  anne2->send("resume_session", {{"resume_token", created["resume_token"]}});
  Json resumed = anne2->expect("session_resumed");
  auto bo2 = n2.client();
  bo2->send("resume_session", {{"resume_token", bo_joined["resume_token"]}});
  bo2->expect("session_resumed");
  Json back = awaitLobby(*cy, [](const Json& l) {
    return flag(l, "Anne", "connected", true) && flag(l, "Bo", "connected", true);
  });
  EXPECT_EQ(resumed["player_id"], created["player_id"]);
  EXPECT_TRUE(flag(back, "Anne", "is_owner", true));
  EXPECT_TRUE(flag(back, "Anne", "is_ready", true));
  EXPECT_EQ(playerNamed(back, "Anne")->at("selected_city"), "Sydney");
  for (const char* name : {"Anne", "Bo", "Cy"}) {
    Json b = *playerNamed(before, name), a = *playerNamed(back, name);
    EXPECT_EQ(a, b) << name;
  }
  // The resumed owner still leads the crew.
  bo2->send("set_ready", {{"ready", true}});
  cy->send("set_ready", {{"ready", true}});
  awaitLobby(*anne2, [](const Json& l) { return flag(l, "Bo", "is_ready", true) && flag(l, "Cy", "is_ready", true); });
  anne2->send("trigger_action", {{"action", "set_sail"}});
  Json a = awaitMessage(*anne2, "action_scheduled", [](const Json&) { return true; });
  EXPECT_EQ(awaitMessage(*cy, "action_scheduled", [](const Json&) { return true; }), a);
}

TEST_F(Cluster, RedisStoppedThenStartedLosesNothing) {
  Node n1(redis), n2(redis);
  auto anne = n1.client();
  std::string code = create(*anne, "Anne")["lobby"]["code"];
  auto bo = n2.client();
  join(*bo, code, "Bo");
  awaitLobby(*anne, [](const Json& l) { return l["players"].size() == 2; });

  redis.stop();
  ASSERT_TRUE(n1.waitHealth(503));
  EXPECT_THROW(WsClient{n2.port()}, std::exception);  // new connections are refused
  anne->send("set_ready", {{"ready", true}});
  EXPECT_EQ(anne->expect("error")["message"], "Server unavailable, try again.");

  redis.start();
  ASSERT_TRUE(n1.waitHealth(200, 15s));
  ASSERT_TRUE(n2.waitHealth(200, 15s));
  anne->send("set_ready", {{"ready", true}});
  for (WsClient* c : {anne.get(), bo.get()})
    awaitLobby(*c, [](const Json& l) { return l["players"].size() == 2 && flag(l, "Anne", "is_ready", true); });
  auto cy = n2.client();
  EXPECT_EQ(join(*cy, code, "Cy")["lobby"]["players"].size(), 3u);
}

TEST_F(Cluster, LobbyCodesStayUniqueUnderAThousandConcurrentCreates) {
  Node n1(redis), n2(redis);
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 1000; ++i) clients.push_back((i % 2 ? n2 : n1).client());
  for (auto& c : clients) c->send("create_lobby", {{"username", "Crew"}});
  std::set<std::string> codes;
  for (auto& c : clients) codes.insert(c->expect("lobby_created", 20s)["lobby"]["code"].get<std::string>());
  EXPECT_EQ(codes.size(), 1000u);
  EXPECT_EQ(redis.cli({"DBSIZE"}), std::to_string(1000 * 2 + 3));  // lobbies, tokens, nodes and two seat sets
}

}  // namespace
}  // namespace khv::server
