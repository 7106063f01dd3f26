// Two keelhaven-server nodes on one redis-server, all real processes on loopback: lobbies are
// shared, changes reach both sides, and a lost node or a Redis restart loses no lobby.
#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>

#include "test_client.h"
#include "test_redis.h"

namespace khv::server {
namespace {

using testing::Process;
using testing::Json;
using testing::RedisServer;
using testing::TcpRelay;
using testing::WsClient;
using namespace std::chrono_literals;

// Each node's log lines, for a failure's story: printed when a test fails, then removed.
// KHV_TEST_NODE_LOGS=DIR keeps them there instead.
class NodeLogs {
 public:
  NodeLogs() {
    if (const char* kept = std::getenv("KHV_TEST_NODE_LOGS")) {
      dir_ = kept;
      keep_ = true;
    } else {
      std::string pattern = (std::filesystem::temp_directory_path() / "khv-cluster-logs-XXXXXX").string();
      if (::mkdtemp(pattern.data())) dir_ = pattern;
    }
  }
  ~NodeLogs() {
    std::error_code ec;
    if (!keep_ && !dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::string next() {
    if (dir_.empty()) return "/dev/null";
    written_.push_back(dir_ / ("node-" + std::to_string(++started_) + ".log"));
    return written_.back().string();
  }
  // The logs of the nodes started since the last call: printed when `print`, dropped anyway.
  void endTest(bool print) {
    for (const auto& path : std::exchange(written_, {})) {
      if (print) {
        std::ifstream in(path);
        std::cerr << "---- " << path.filename().string() << "\n" << in.rdbuf() << "\n";
      }
      std::error_code ec;
      if (!keep_) std::filesystem::remove(path, ec);
    }
  }

 private:
  std::filesystem::path dir_;
  bool keep_ = false;
  int started_ = 0;
  std::vector<std::filesystem::path> written_;
};

NodeLogs& nodeLogs() {
  static NodeLogs logs;
  return logs;
}

class Node {
 public:
  Node(const RedisServer& redis, std::vector<std::string> extra = {}) : Node(redis.url(), std::move(extra)) {}
  // clock_skew_ms moves the node's own wall clock, as a badly set machine would.
  Node(const std::string& url, std::vector<std::string> extra, int clock_skew_ms = 0) {
    std::vector<std::string> args = {"--port", "0", "--redis", url, "--sail-lead-ms", "1500"};
    args.insert(args.end(), extra.begin(), extra.end());
    const std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    if (clock_skew_ms) {
      ::setenv("LD_PRELOAD", KHV_SKEWED_CLOCK, 1);
      ::setenv("KHV_TEST_CLOCK_SKEW_MS", std::to_string(clock_skew_ms).c_str(), 1);
      // Under AddressSanitizer the preload comes before its runtime, which it would refuse.
      ::setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
    }
    log_ = nodeLogs().next();
    process_ = std::make_unique<Process>(KHV_SERVER_BIN, args, log_);
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("KHV_TEST_CLOCK_SKEW_MS");
    if (clock_skew_ms) {
      if (asan.empty()) ::unsetenv("ASAN_OPTIONS");
      else ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
    }
    port_ = testing::readyPort(process_->firstLine());
    if (!waitHealth(200)) throw std::runtime_error("node did not reach Redis");
  }

  std::uint16_t port() const { return port_; }
  // The instant of the node's "listening" line on its own wall clock, in ms since the epoch.
  std::int64_t listeningStampMs() const {
    std::ifstream in(log_);
    std::string line;
    std::getline(in, line);
    std::tm tm{};
    int ms = 0;
    if (line.rfind("ts=", 0) != 0 || !::strptime(line.c_str() + 3, "%Y-%m-%dT%H:%M:%S", &tm)) return 0;
    std::sscanf(line.c_str() + 23, "%d", &ms);
    return static_cast<std::int64_t>(::timegm(&tm)) * 1000 + ms;
  }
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
  std::string log_;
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

// Anne's lobby on one node, with Bo joined from another; both have seen both seats.
struct Crew {
  std::unique_ptr<WsClient> anne, bo;
  std::string code;
};
Crew annesLobby(const Node& annes, const Node& bos) {
  Crew crew{annes.client(), nullptr, ""};
  crew.code = create(*crew.anne, "Anne")["lobby"]["code"];
  crew.bo = bos.client();
  join(*crew.bo, crew.code, "Bo");
  awaitLobby(*crew.anne, [](const Json& l) { return l["players"].size() == 2; });
  return crew;
}

class Cluster : public ::testing::Test {
 protected:
  void TearDown() override { nodeLogs().endTest(HasFailure()); }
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

// A seat change with a gap before it (one its node missed) makes the node read the whole lobby,
// once: one that nothing fills is let go, and the changes after it arrive as ever.
// Names are one per lobby whichever node a member is on; a join that fails still costs its
// connection, and past the budget no code is told, a full lobby's included.
TEST_F(Cluster, NamesAreOnePerLobbyAndFailedJoinsAreBudgeted) {
  Node one(redis, {"--max-players", "3"}), two(redis, {"--max-players", "3"});
  auto [anne, bo, code] = annesLobby(one, two);
  auto cleo = two.client();
  for (const char* taken : {"ANNE", " anne ", "bo"}) {
    cleo->send("join_lobby", {{"code", code}, {"username", taken}});
    EXPECT_EQ(cleo->expect("error")["message"], "That name is already taken in this lobby.") << taken;
  }
  join(*cleo, code, "Cleo");
  bo->send("join_lobby", {{"code", code}, {"username", "CLEO"}});  // a rename in place
  EXPECT_EQ(awaitMessage(*bo, "error", [](const Json&) { return true; })["message"],
            "That name is already taken in this lobby.");
  bo->send("join_lobby", {{"code", code}, {"username", "BO"}});
  EXPECT_TRUE(playerNamed(awaitMessage(*bo, "lobby_joined", [](const Json&) { return true; })["lobby"], "BO"));

  auto mallory = one.client();
  for (int i = 0; i < 10; ++i) {
    mallory->send("join_lobby", {{"code", "ZZZZZZZZZ" + std::to_string(i)}, {"username", "Mallory"}});
    EXPECT_EQ(mallory->expect("error")["message"], "Lobby not found.") << i;
  }
  mallory->send("join_lobby", {{"code", code}, {"username", "Mallory"}});  // full, and past the budget
  EXPECT_EQ(mallory->expect("error")["message"], "Too many failed joins. Try again later.");
}

// A node closes a silent connection that holds no seat, and keeps a silent member's.
TEST_F(Cluster, ANodeClosesIdleConnectionsWithoutASeatOnly) {
  Node node(redis, {"--idle-timeout-s", "1"});
  auto member = node.client();
  auto stranger = node.client();
  create(*member, "Anne");
  EXPECT_EQ(stranger->awaitClose(4s), 4002);
  std::this_thread::sleep_for(1500ms);  // the member, silent past its timeout as well
  member->send("set_ready", {{"ready", true}});
  EXPECT_TRUE(flag(awaitLobby(*member, [](const Json&) { return true; }), "Anne", "is_ready", true));
}

TEST_F(Cluster, ASeatChangeAfterAGapIsLetGoOnceTheWholeLobbyIsRead) {
  Node n1(redis), n2(redis);
  Crew crew = annesLobby(n1, n2);
  std::string key = "khv:lobby:" + crew.code, order = redis.cli({"HGET", key, "order"});
  int v = std::stoi(redis.cli({"HGET", key, "v"}));
  std::string anne = order.substr(0, order.find(',')), bo = order.substr(order.find(',') + 1);
  auto record = [&](const std::string& pid) { return redis.cli({"HGET", key, "p:" + pid}); };
  std::string annes = record(anne), bos = record(bo);  // SESSION,ON|READY|NODE|TOKEN_HASH
  std::string bos_node = bos.substr(bos.find('|', bos.find('|') + 1) + 1);
  bos_node = bos_node.substr(0, bos_node.find('|'));
  std::string ghost = R"({"id":")" + anne + R"(","username":"Ghost"})";
  redis.cli({"PUBLISH", "khv:node:" + bos_node,
             "seat|" + crew.code + "|" + std::to_string(v + 5) + "|||" + anne + "," + annes.substr(0, annes.find(',')) +
                 ",1," + std::to_string(ghost.size()) + "\n" + ghost});
  auto scriptCalls = [&] {
    std::string stats = redis.cli({"INFO", "commandstats"});
    auto at = stats.find("cmdstat_evalsha:calls=");
    return at == std::string::npos ? 0L : std::stol(stats.substr(at + 22));
  };
  long before = scriptCalls();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_LT(scriptCalls() - before, 10);  // the heartbeats and one catch-up, not a catch-up after another

  crew.anne->send("set_ready", {{"ready", true}});
  Json next = awaitLobby(*crew.bo, [](const Json& l) { return flag(l, "Anne", "is_ready", true); });
  EXPECT_EQ(next["version"], v + 1);
  EXPECT_EQ(next["players"][0]["username"], "Anne");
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
  auto [anne, bo, code] = annesLobby(n1, n2);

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


std::int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The node's time minus ours, from one time_sync round trip (loopback: a few ms at most).
std::int64_t clockOffsetMs(WsClient& c) {
  std::int64_t sent = wallMs();
  c.send("time_sync", {{"client_time_ms", sent}});
  Json reply = awaitMessage(c, "time_sync", [](const Json&) { return true; });
  std::int64_t got = wallMs();
  EXPECT_EQ(reply["server_time_us"].get<std::int64_t>() / 1000, reply["server_time_ms"]);
  return reply["server_time_ms"].get<std::int64_t>() - (sent + got) / 2;
}

// Everything a client got within the window, as (type, data); a time_sync marks its end (a
// read that times out would end the connection).
std::vector<std::pair<std::string, Json>> drain(WsClient& c, std::chrono::milliseconds window) {
  std::this_thread::sleep_for(window);
  c.send("time_sync", {{"client_time_ms", -1}});
  std::vector<std::pair<std::string, Json>> got;
  while (true) {
    Json msg = c.read()["message"];
    Json data = msg.value("data", Json::object());
    if (msg["type"] == "time_sync" && data["client_time_ms"] == -1) return got;
    got.emplace_back(msg["type"], data);
  }
}

void readyBoth(WsClient& anne, WsClient& bo) {
  anne.send("set_ready", {{"ready", true}});
  bo.send("set_ready", {{"ready", true}});
  for (WsClient* c : {&anne, &bo})
    awaitLobby(*c, [](const Json& l) { return flag(l, "Anne", "is_ready", true) && flag(l, "Bo", "is_ready", true); });
}

std::string metricsOf(const Node& n) { return testing::httpGet(n.port(), "/metrics").body; }

enum class Cut { kRelayPaused, kRelayKilled };

// One node loses its way to Redis while the owner, on the other node, sets sail: the cut-off
// member still gets the one instant once its node is back, before that instant. Short cuts come
// back through the catch-up; long ones through the rebind after the cluster took the node for lost.
TEST_F(Cluster, ACutOffNodesMembersGetThePendingSetSailWhenItIsBack) {
  struct Case {
    const char* name;
    Cut cut;
    std::chrono::milliseconds length;
  };
  for (const Case& k : {Case{"relay paused 2.5 s", Cut::kRelayPaused, 2500ms},
                        Case{"relay killed 2.5 s", Cut::kRelayKilled, 2500ms},
                        Case{"relay paused 5 s, node taken for lost", Cut::kRelayPaused, 5000ms},
                        Case{"relay killed 5 s, node taken for lost", Cut::kRelayKilled, 5000ms}}) {
    SCOPED_TRACE(k.name);
    redis.cli({"FLUSHALL"});
    TcpRelay relay(redis.port());
    Node far(relay.url(), {"--sail-lead-ms", "9000"});
    Node near(redis, {"--sail-lead-ms", "9000"});
    auto [anne, bo, code] = annesLobby(near, far);
    readyBoth(*anne, *bo);

    auto cut_at = std::chrono::steady_clock::now();
    k.cut == Cut::kRelayPaused ? relay.pause() : relay.kill();
    ASSERT_TRUE(far.waitHealth(503, 4s));
    EXPECT_THROW(WsClient{far.port()}, std::exception);
    bo->send("update_selected_city", {{"city", "Sydney"}});
    EXPECT_EQ(awaitMessage(*bo, "error", [](const Json&) { return true; })["message"], "Server unavailable, try again.");
    anne->send("trigger_action", {{"action", "set_sail"}});
    Json sail = awaitMessage(*anne, "action_scheduled", [](const Json&) { return true; });
    std::this_thread::sleep_until(cut_at + k.length);
    k.cut == Cut::kRelayPaused ? relay.resume() : relay.start();
    ASSERT_TRUE(far.waitHealth(200, 6s));

    Json got = awaitMessage(*bo, "action_scheduled", [](const Json&) { return true; });
    EXPECT_EQ(got, sail);
    EXPECT_GT(got["execute_at_ms"].get<std::int64_t>(), wallMs() + 500);  // still ahead, with room
    // Bo's seat is his: his changes land, and both see him connected.
    bo->send("update_selected_city", {{"city", "Sydney"}});
    for (WsClient* c : {anne.get(), bo.get()})
      awaitLobby(*c, [](const Json& l) {
        return flag(l, "Bo", "connected", true) && playerNamed(l, "Bo")->at("selected_city") == "Sydney";
      });
    for (auto& [type, data] : drain(*bo, 300ms)) {
      EXPECT_NE(type, "error") << data.dump();
      if (type == "action_scheduled") {
        EXPECT_EQ(data, sail);  // a repeat carries the same instant
      }
    }
  }
}

// Redis stopped (SIGSTOP) for 5 s: both nodes notice within their limit, answer at once instead
// of queueing, take nobody for dead when Redis continues, and the crew then sails on one instant
// in the future.
TEST_F(Cluster, AStalledRedisIsNoticedAndNobodyIsTakenForDeadAfter) {
  Node n1(redis), n2(redis, {"--sail-lead-ms", "3000"});
  auto [anne, bo, code] = annesLobby(n2, n1);
  readyBoth(*anne, *bo);

  redis.signal(SIGSTOP);
  auto stopped = std::chrono::steady_clock::now();
  bo->send("update_selected_city", {{"city", "Lima"}});  // stuck in Redis
  bo->send("time_sync", {{"client_time_ms", 7}});
  // The clock answer does not wait behind the stuck request.
  EXPECT_EQ(bo->expect("time_sync", 1s)["client_time_ms"], 7);
  EXPECT_EQ(bo->expect("error", 4s)["message"], "Server unavailable, try again.");
  ASSERT_TRUE(n1.waitHealth(503, 1s));
  ASSERT_TRUE(n2.waitHealth(503, 3s));
  EXPECT_THROW(WsClient{n2.port()}, std::exception);
  anne->send("set_ready", {{"ready", false}});
  EXPECT_EQ(anne->expect("error")["message"], "Server unavailable, try again.");
  std::this_thread::sleep_until(stopped + 5s);
  redis.signal(SIGCONT);
  ASSERT_TRUE(n1.waitHealth(200, 6s));
  ASSERT_TRUE(n2.waitHealth(200, 6s));

  // Four heartbeat timeouts' worth: nobody shows as gone.
  for (WsClient* c : {anne.get(), bo.get()})
    for (auto& [type, data] : drain(*c, 2s)) {
      if (type == "lobby_updated") {
        for (const Json& p : data["lobby"]["players"]) EXPECT_TRUE(p["connected"].get<bool>()) << data.dump();
      }
      EXPECT_NE(type, "error") << data.dump();
    }
  EXPECT_EQ(redis.cli({"ZCARD", "khv:grace"}), "0");
  std::string metrics = metricsOf(n1);
  EXPECT_NE(metrics.find("keelhaven_redis_up{link=\"commands\"} 1"), std::string::npos) << metrics;
  EXPECT_EQ(metrics.find("keelhaven_redis_stalls_total 0"), std::string::npos);
  EXPECT_EQ(metrics.find("keelhaven_redis_reconnects_total{link=\"commands\"} 0"), std::string::npos);
  EXPECT_NE(metrics.find("keelhaven_cluster_nodes_declared_dead_total 0"), std::string::npos);

  std::int64_t before = wallMs();
  anne->send("trigger_action", {{"action", "set_sail"}});
  Json a = awaitMessage(*anne, "action_scheduled", [](const Json&) { return true; });
  EXPECT_EQ(awaitMessage(*bo, "action_scheduled", [](const Json&) { return true; }), a);
  EXPECT_GE(a["execute_at_ms"].get<std::int64_t>(), before + 2500);
}

// Redis came back with nothing: each member is told once, then closed as by a restart (1012),
// so its client goes back to the start instead of staying in a lobby that is gone.
TEST_F(Cluster, RedisRestartedEmptyEndsEachSessionWithTheRestartCode) {
  Node n1(redis), n2(redis);
  auto [anne, bo, code] = annesLobby(n1, n2);
  redis.restartEmpty();
  for (WsClient* c : {anne.get(), bo.get()}) {
    EXPECT_EQ(awaitMessage(*c, "error", [](const Json&) { return true; }, 15s)["message"], "Session expired.");
    EXPECT_EQ(c->awaitClose(), 1012);
  }
  // The nodes serve again, with a new lobby.
  auto cy = n2.client();
  create(*cy, "Cy");
}

// One node's clock is 2 s ahead: time answers and the instant come from Redis's clock, so the
// members on both nodes count to the same moment; lobby versions go up by one, Set Sail included,
// and a second press before the instant is refused.
TEST_F(Cluster, ANodeWithItsClockOffStillGivesTheCrewOneInstant) {
  Node plain(redis.url(), {"--sail-lead-ms", "3000"});
  Node ahead(redis.url(), {"--sail-lead-ms", "3000"}, 2000);
  ASSERT_GT(ahead.listeningStampMs() - wallMs(), 1000) << "the node's own clock is ahead";
  auto [anne, bo, code] = annesLobby(ahead, plain);
  EXPECT_LT(std::abs(clockOffsetMs(*anne)), 250);
  EXPECT_LT(std::abs(clockOffsetMs(*bo)), 250);
  auto fresh = std::make_unique<WsClient>(ahead.port());
  EXPECT_LT(std::abs(fresh->expect("connected")["server_time_ms"].get<std::int64_t>() - wallMs()), 250);

  readyBoth(*anne, *bo);
  bo->send("update_selected_city", {{"city", "Oslo"}});
  std::int64_t v = awaitLobby(*bo, [](const Json& l) { return playerNamed(l, "Bo")->at("selected_city") == "Oslo"; })["version"];
  std::int64_t before = wallMs();
  anne->send("trigger_action", {{"action", "set_sail"}});
  Json a = awaitMessage(*anne, "action_scheduled", [](const Json&) { return true; });
  EXPECT_EQ(awaitMessage(*bo, "action_scheduled", [](const Json&) { return true; }), a);
  std::int64_t at = a["execute_at_ms"];
  EXPECT_GE(at, before + 3000 - 250);
  EXPECT_LE(at, wallMs() + 3000 + 250);
  anne->send("trigger_action", {{"action", "set_sail"}});
  EXPECT_EQ(anne->expect("error")["message"], "Set Sail is already scheduled.");

  bo->send("update_selected_city", {{"city", "Paris"}});
  Json next = awaitLobby(*bo, [](const Json& l) { return playerNamed(l, "Bo")->at("selected_city") == "Paris"; });
  EXPECT_EQ(next["version"], v + 1);
}


// A lobby as the earlier version stored it, one JSON string, is taken over as it stood: the
// member resumes with its seat, name and game state, and changes go on from its version.
TEST_F(Cluster, ALobbyStoredByTheEarlierVersionIsTakenOverAsItStood) {
  const std::string token(48, 'a');
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  std::string hash;
  for (unsigned char b : digest) hash += "0123456789abcdef"[b >> 4], hash += "0123456789abcdef"[b & 15];
  redis.cli({"SET", "khv:token:" + hash, "OLD234|aaaa"});
  redis.cli({"SET", "khv:lobby:OLD234",
             R"({"code":"OLD234","v":7,"owner":"aaaa","sched":{"action":"set_sail","at":1000},"players":[)"
             R"({"id":"aaaa","name":"Anne \"A/B\" \u00e9","ready":true,"on":false,"node":"","s":"","th":")" + hash +
                 R"(","st":{"game_status":"in_game","server_info":{"region":"Europe","city":"Oslo","port":30618,"ip":"20.1.2.3"},"selected_city":"Oslo","routing_policy":"delay_non_preferred"}},)"
                 R"({"id":"bbbb","name":"Bo","ready":false,"on":false,"node":"","s":"","th":"b",)"
                 R"("st":{"game_status":"closed","server_info":null,"selected_city":null,"routing_policy":"off"}}]})"});
  Node node(redis);
  auto anne = node.client();
  anne->send("resume_session", {{"resume_token", token}});
  Json lobby = anne->expect("session_resumed")["lobby"];  // no Set Sail: its instant is long past
  EXPECT_EQ(lobby["version"], 8);
  EXPECT_EQ(lobby["players"].dump(),
            Json::parse(R"([{"id":"aaaa","username":"Anne \"A/B\" \u00e9","is_owner":true,"is_moderator":false,"is_ready":true,)"
            R"("game_status":"in_game","server_info":{"ip":"20.1.2.3","port":30618,"city":"Oslo","region":"Europe"},)"
            R"("selected_city":"Oslo","routing_policy":"delay_non_preferred","connected":true},)"
            R"({"id":"bbbb","username":"Bo","is_owner":false,"is_moderator":false,"is_ready":false,)"
            R"("game_status":"closed","server_info":null,"selected_city":null,"routing_policy":"off","connected":false}])").dump());
  EXPECT_EQ(redis.cli({"TYPE", "khv:lobby:OLD234"}), "hash");
  // Bo's seat has no compared form of his name saved: it is compared as written, in any case.
  auto another = node.client();
  another->send("join_lobby", {{"code", "OLD234"}, {"username", "BO"}});
  EXPECT_EQ(another->expect("error")["message"], "That name is already taken in this lobby.");

  anne->send("update_selected_city", {{"city", "Bergen"}});
  Json next = anne->expect("lobby_updated")["lobby"];
  EXPECT_EQ(next["version"], 9);
  const Json& me = next["players"][0];
  EXPECT_EQ(me["selected_city"], "Bergen");
  EXPECT_EQ(me["server_info"]["city"], "Oslo");
  EXPECT_EQ(me["routing_policy"], "delay_non_preferred");

  // A hash from before lobbies listed their nodes: the change is saved whole and the list is back.
  redis.cli({"HDEL", "khv:lobby:OLD234", "nodes"});
  anne->send("update_selected_city", {{"city", "Oslo"}});
  Json whole = anne->expect("lobby_updated")["lobby"];
  EXPECT_EQ(whole["version"], 10);
  EXPECT_EQ(whole["players"][0]["selected_city"], "Oslo");
  EXPECT_EQ(whole["players"][1]["username"], "Bo");
  EXPECT_FALSE(redis.cli({"HGET", "khv:lobby:OLD234", "nodes"}).empty());
}

// A node names what it serves of the crew messages. Whichever node a member is on, its stop
// reaches the crew on both, at the owner's lead; a member who resumes before that instant is not
// sent it, and past the stop there is nothing to stop. The rest are unknown types there.
TEST_F(Cluster, AMemberOnEitherNodeStopsTheSailForTheCrewOnBoth) {
  Node n1(redis), n2(redis);
  auto greeted = std::make_unique<WsClient>(n2.port());
  EXPECT_EQ(greeted->expect("connected")["features"], Json({"sail_stop", "sail_lead"}));
  greeted->send("set_lobby_open", {{"open", false}});
  EXPECT_EQ(greeted->expect("error")["message"], "Unknown message type.");

  auto [anne, bo, code] = annesLobby(n1, n2);
  auto cy = n1.client();
  Json cy_joined = join(*cy, code, "Cy");
  for (WsClient* c : {anne.get(), bo.get()}) awaitLobby(*c, [](const Json& l) { return l["players"].size() == 3; });
  const std::string bo_id = playerNamed(cy_joined["lobby"], "Bo")->at("id");
  bo->send("stop_action", {{"action", "set_sail"}});
  EXPECT_EQ(awaitMessage(*bo, "error", [](const Json&) { return true; })["message"], "There is no Set Sail to stop.");
  cy->send("set_ready", {{"ready", true}});
  readyBoth(*anne, *bo);
  cy->drop();
  awaitLobby(*anne, [](const Json& l) { return flag(l, "Cy", "connected", false); });

  std::int64_t before = wallMs() + clockOffsetMs(*anne);
  anne->send("trigger_action", {{"action", "set_sail"}, {"lead_ms", 4000}});
  std::int64_t at = awaitMessage(*anne, "action_scheduled", [](const Json&) { return true; })["execute_at_ms"];
  EXPECT_GE(at, before + 4000 - 50);
  EXPECT_LE(at, wallMs() + clockOffsetMs(*anne) + 4000 + 50);
  awaitMessage(*bo, "action_scheduled", [](const Json&) { return true; });
  bo->send("stop_action", {{"action", "set_sail"}});
  const Json cancelled = {{"action", "set_sail"}, {"execute_at_ms", at}, {"by_player_id", bo_id}, {"by_username", "Bo"}};
  for (WsClient* c : {anne.get(), bo.get()})
    EXPECT_EQ(awaitMessage(*c, "action_cancelled", [](const Json&) { return true; }), cancelled);

  auto back = n2.client();
  back->send("resume_session", {{"resume_token", cy_joined["resume_token"]}});
  back->expect("session_resumed");
  for (const auto& [type, data] : drain(*back, 200ms)) EXPECT_NE(type, "action_scheduled") << data;
  anne->send("stop_action", {{"action", "set_sail"}});
  EXPECT_EQ(awaitMessage(*anne, "error", [](const Json&) { return true; })["message"], "There is no Set Sail to stop.");
}

}  // namespace
}  // namespace khv::server
