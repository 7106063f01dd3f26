// The crew's additions to the lobby protocol, against the real program: a sail anyone can stop,
// readiness reset at the instant, everyone's result, the owner's hand on the crew, seat timers.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "test_client.h"
#include "test_process.h"

namespace khv::server {
namespace {

using testing::Json;
using testing::WsClient;
using namespace std::chrono_literals;

constexpr const char* kRemovedText = "You were removed from the lobby.";
constexpr const char* kOwnerOnly = "Only the lobby owner can do that.";
constexpr const char* kNoSail = "There is no Set Sail to stop.";

std::int64_t wallMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// keelhaven-server as built, its standard error kept in a file of its own.
class Served {
 public:
  explicit Served(std::vector<std::string> extra = {}) {
    char dir[] = "/tmp/khv-crew-XXXXXX";
    if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp");
    dir_ = dir;
    std::vector<std::string> args = {"--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    process_ = std::make_unique<testing::Process>(KHV_SERVER_BIN, args, dir_ + "/stderr");
    port_ = testing::readyPort(process_->firstLine());
  }
  ~Served() {
    process_.reset();
    std::remove((dir_ + "/stderr").c_str());
    std::remove(dir_.c_str());
  }
  std::unique_ptr<WsClient> client(Json* greeting = nullptr) const {
    auto c = std::make_unique<WsClient>(port_);
    Json hello = c->expect("connected");
    if (greeting) *greeting = hello;
    return c;
  }
  std::string log() const {
    std::ifstream in(dir_ + "/stderr");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string dir_;
  std::unique_ptr<testing::Process> process_;
  std::uint16_t port_ = 0;
};

struct Member {
  std::unique_ptr<WsClient> ws;
  std::string id;
  std::string token;
};

// A lobby of these names, the first its owner; everyone has read every update so far.
class Crew {
 public:
  Crew(const Served& server, const std::vector<std::string>& names) : server_(server) {
    for (const auto& name : names) add(name);
  }
  Member& operator[](std::size_t i) { return members_[i]; }
  std::size_t size() const { return members_.size(); }
  const std::string& code() const { return code_; }

  Member& add(const std::string& name) {
    Member m{server_.client(), {}, {}};
    Json seated;
    if (members_.empty()) {
      m.ws->send("create_lobby", {{"username", name}});
      seated = m.ws->expect("lobby_created");
      code_ = seated["lobby"]["code"];
    } else {
      m.ws->send("join_lobby", {{"code", code_}, {"username", name}});
      seated = m.ws->expect("lobby_joined");
      updated();
    }
    m.id = seated["player_id"];
    m.token = seated["resume_token"];
    members_.push_back(std::move(m));
    return members_.back();
  }
  // Every connected member but `except` reads its next "lobby_updated"; the first one's lobby.
  Json updated(std::size_t except = SIZE_MAX) {
    Json lobby;
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (i == except || !members_[i].ws) continue;
      Json got = members_[i].ws->expect("lobby_updated")["lobby"];
      if (lobby.is_null()) lobby = got;
    }
    return lobby;
  }
  void allReady() {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      members_[i].ws->send("set_ready", {{"ready", true}});
      updated();
    }
  }
  // Drops a member's connection without a close; the others see it go, in this lobby.
  Json drop(std::size_t i) {
    members_[i].ws->drop();
    members_[i].ws.reset();
    return updated();
  }
  // A dropped member back on a new connection; returns the "session_resumed" data.
  Json resume(std::size_t i) {
    members_[i].ws = server_.client();
    members_[i].ws->send("resume_session", {{"resume_token", members_[i].token}});
    Json resumed = members_[i].ws->expect("session_resumed");
    members_[i].token = resumed["resume_token"];
    return resumed;
  }

 private:
  const Served& server_;
  std::vector<Member> members_;
  std::string code_;
};

const Json& playerWithId(const Json& lobby, const std::string& id) {
  for (const auto& p : lobby["players"])
    if (p["id"] == id) return p;
  throw std::runtime_error("no player " + id + " in " + lobby.dump());
}

// The next message is the answer to a probe: nothing else came before it.
void expectNothingPending(WsClient& c) {
  c.send("time_sync", {{"client_time_ms", 1}});
  c.expect("time_sync");
}

std::string errorFor(WsClient& c, const std::string& type, const Json& data) {
  c.send(type, data);
  return c.expect("error")["message"];
}

std::string answerToJoin(WsClient& c, const std::string& code, const std::string& name) {
  c.send("join_lobby", {{"code", code}, {"username", name}});
  Json reply = c.read()["message"];
  return reply["type"] == "error" ? reply["data"]["message"].get<std::string>() : reply["type"].get<std::string>();
}

TEST(CrewProtocol, TheGreetingNamesTheAdditionsAndALegacyServerNoneOfThem) {
  {
    Served server({"--sail-lead-ms", "4200"});
    Json hello;
    server.client(&hello);
    EXPECT_EQ(hello["features"], Json({"preflight", "sail_stop", "sail_lead", "ready_reset", "sail_results",
                                       "crew_admin", "seat_timers"}));
    EXPECT_EQ(hello["sail_lead_ms"], 4200);
  }
  Served legacy({"--legacy-protocol", "--sail-lead-ms", "1500"});
  Json hello;
  legacy.client(&hello);
  EXPECT_FALSE(hello.contains("features")) << hello;
  EXPECT_FALSE(hello.contains("sail_lead_ms")) << hello;
  Crew crew(legacy, {"Anne", "Bob"});
  // The additions' messages are answered as any other unknown type, even well formed.
  const std::vector<std::pair<std::string, Json>> added = {
      {"stop_action", {{"action", "set_sail"}}},
      {"sail_result", {{"execute_at_ms", 1}, {"outcome", "clicked"}, {"late_ms", 0}}},
      {"remove_member", {{"player_id", crew[1].id}}},
      {"set_lobby_open", {{"open", false}}},
  };
  for (const auto& [type, data] : added) EXPECT_EQ(errorFor(*crew[0].ws, type, data), "Unknown message type.") << type;
  // Their fields are dropped, and the lobby is as the base protocol has it.
  crew[1].ws->send("update_game", {{"status", "main_menu"}, {"server_info", nullptr}, {"can_click", true}});
  Json lobby = crew.updated();
  std::vector<std::string> keys;
  for (auto it = lobby.begin(); it != lobby.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "max_players", "players"}));
  EXPECT_FALSE(playerWithId(lobby, crew[1].id).contains("can_click"));
  crew.allReady();
  std::int64_t before = wallMs();
  crew[0].ws->send("trigger_action", {{"action", "set_sail"}, {"lead_ms", 9000}});
  std::int64_t at = crew[0].ws->expect("action_scheduled")["execute_at_ms"];
  EXPECT_GE(at, before + 1500);
  EXPECT_LE(at, wallMs() + 1500) << "the lead asked for is not taken";
}

// Any member stops a sail still ahead: every connected member is told who, the instant is
// forgotten for a member who resumes, readiness stays and the last sail is what it was. Once the
// instant has passed there is nothing to stop.
TEST(CrewSail, AMemberStopsTheSailForEveryoneBeforeItsInstantOnly) {
  Served server({"--sail-lead-ms", "300"});
  Crew crew(server, {"Anne", "Bob", "Cleo"});
  EXPECT_EQ(errorFor(*crew[1].ws, "stop_action", {{"action", "set_sail"}}), kNoSail) << "nothing was scheduled";
  EXPECT_EQ(errorFor(*crew[1].ws, "stop_action", {{"action", "launch"}}), "Unknown action.");
  crew.allReady();
  crew.drop(2);

  crew[0].ws->send("trigger_action", {{"action", "set_sail"}, {"lead_ms", 1500}});
  std::int64_t at = crew[0].ws->expect("action_scheduled")["execute_at_ms"];
  crew[1].ws->expect("action_scheduled");
  crew[1].ws->send("stop_action", {{"action", "set_sail"}});
  const Json cancelled = {{"action", "set_sail"}, {"execute_at_ms", at}, {"by_player_id", crew[1].id},
                          {"by_username", "Bob"}};
  EXPECT_EQ(crew[0].ws->expect("action_cancelled"), cancelled);
  EXPECT_EQ(crew[1].ws->expect("action_cancelled"), cancelled);
  EXPECT_EQ(errorFor(*crew[0].ws, "stop_action", {{"action", "set_sail"}}), kNoSail) << "stopped already";

  Json resumed = crew.resume(2);
  crew.updated(2);
  EXPECT_EQ(resumed["lobby"]["last_sail"], nullptr) << "a stopped first sail leaves no last sail";
  std::this_thread::sleep_for(std::chrono::milliseconds(at - wallMs() + 200));
  for (std::size_t i = 0; i < crew.size(); ++i) expectNothingPending(*crew[i].ws);  // no instant, no reset

  // Everyone is still ready, so the next sail goes; past its instant it cannot be stopped.
  crew[0].ws->send("trigger_action", {{"action", "set_sail"}});
  for (std::size_t i = 0; i < crew.size(); ++i) crew[i].ws->expect("action_scheduled");
  crew.updated();  // the readiness reset at the instant
  EXPECT_EQ(errorFor(*crew[2].ws, "stop_action", {{"action", "set_sail"}}), kNoSail);

  const std::string log = server.log();
  EXPECT_NE(log.find("event=set_sail_cancelled conn="), std::string::npos) << log;
  EXPECT_NE(log.find("lobby=" + crew.code() + " player=" + crew[1].id + " execute_at_ms=" + std::to_string(at)),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Bob"), std::string::npos) << "events name no one";
}

// At the instant everyone is set back to not ready, the member who dropped too, so the next press
// needs the crew again; the update comes once that instant has passed.
TEST(CrewSail, ReadinessIsResetAtTheInstant) {
  Served server({"--sail-lead-ms", "400", "--resume-grace-s", "30"});
  Crew crew(server, {"Anne", "Bob", "Cleo"});
  crew.allReady();
  crew.drop(2);
  crew[0].ws->send("trigger_action", {{"action", "set_sail"}});
  std::int64_t at = crew[0].ws->expect("action_scheduled")["execute_at_ms"];
  crew[1].ws->expect("action_scheduled");
  Json reset = crew[0].ws->expect("lobby_updated", 3s)["lobby"];
  EXPECT_GE(wallMs(), at);
  for (const auto& p : reset["players"]) EXPECT_FALSE(p["is_ready"]) << p;
  EXPECT_EQ(crew[1].ws->expect("lobby_updated")["lobby"], reset);
  EXPECT_EQ(reset["last_sail"]["crew"], Json({crew[0].id, crew[1].id}));
  EXPECT_EQ(errorFor(*crew[0].ws, "trigger_action", {{"action", "set_sail"}}),
            "Cannot set sail: not everyone is ready.");
}

// The owner's lead is held to 1 to 10 s; without one the server's own is used.
TEST(CrewSail, TheLeadIsClampedToOneToTenSeconds) {
  Served server({"--sail-lead-ms", "2500"});
  Crew crew(server, {"Anne", "Bob"});
  crew.allReady();
  EXPECT_EQ(errorFor(*crew[0].ws, "trigger_action", {{"action", "set_sail"}, {"lead_ms", "5000"}}),
            "Lead must be an integer.");
  const std::vector<std::pair<Json, std::int64_t>> rows = {
      {nullptr, 2500}, {5000, 5000}, {0, 1000}, {-4, 1000}, {999, 1000}, {10001, 10000},
      {std::int64_t{1} << 40, 10000}, {UINT64_MAX, 10000},
  };
  for (const auto& [lead, expected] : rows) {
    Json data = {{"action", "set_sail"}};
    if (!lead.is_null()) data["lead_ms"] = lead;
    std::int64_t before = wallMs();
    crew[0].ws->send("trigger_action", data);
    std::int64_t at = crew[0].ws->expect("action_scheduled")["execute_at_ms"];
    EXPECT_GE(at, before + expected) << lead;
    EXPECT_LE(at, wallMs() + expected) << lead;
    crew[1].ws->expect("action_scheduled");
    crew[0].ws->send("stop_action", {{"action", "set_sail"}});
    crew[0].ws->expect("action_cancelled");
    crew[1].ws->expect("action_cancelled");
  }
}

// One member's result reaches the others, bounded; a second replaces the first; one from outside
// the crew or for another instant is dropped without an answer.
TEST(CrewSail, ResultsOfTheCrewAreRelayedAndReplaced) {
  Served server;
  Crew crew(server, {"Anne", "Bob"});
  crew.allReady();
  crew[0].ws->send("trigger_action", {{"action", "set_sail"}, {"lead_ms", 1000}});
  std::int64_t at = crew[0].ws->expect("action_scheduled")["execute_at_ms"];
  crew[1].ws->expect("action_scheduled");
  crew.add("Cleo");  // after the instant was sent: not one of its crew
  Json reset = crew.updated();
  EXPECT_EQ(reset["last_sail"],
            Json({{"execute_at_ms", at}, {"lead_ms", 1000}, {"crew", {crew[0].id, crew[1].id}}, {"results", Json::array()}}));

  crew[2].ws->send("sail_result", {{"execute_at_ms", at}, {"outcome", "clicked"}, {"late_ms", 1}});
  crew[1].ws->send("sail_result", {{"execute_at_ms", at - 1}, {"outcome", "clicked"}, {"late_ms", 1}});
  for (std::size_t i = 0; i < crew.size(); ++i) expectNothingPending(*crew[i].ws);

  crew[1].ws->send("sail_result", {{"execute_at_ms", at}, {"outcome", "clicked"}, {"late_ms", 999999}});
  Json first = crew.updated()["last_sail"]["results"];
  EXPECT_EQ(first, Json::array({{{"player_id", crew[1].id}, {"username", "Bob"}, {"outcome", "clicked"},
                                 {"late_ms", 60000}}}));
  crew[1].ws->send("sail_result", {{"execute_at_ms", at}, {"outcome", "no_window"}, {"late_ms", nullptr}});
  crew[0].ws->send("sail_result", {{"execute_at_ms", at}, {"outcome", "by_hand"}, {"late_ms", -120}});
  crew.updated();
  Json both = crew.updated()["last_sail"]["results"];
  ASSERT_EQ(both.size(), 2u) << both;
  EXPECT_EQ(both[0]["outcome"], "no_window");
  EXPECT_EQ(both[0]["late_ms"], nullptr);
  EXPECT_EQ(both[1], Json({{"player_id", crew[0].id}, {"username", "Anne"}, {"outcome", "by_hand"}, {"late_ms", -120}}));

  const std::vector<std::pair<Json, std::string>> bad = {
      {{{"outcome", "clicked"}}, "Execute at must be an integer."},
      {{{"execute_at_ms", at}, {"outcome", "exploded"}}, "Unknown outcome."},
      {{{"execute_at_ms", at}, {"outcome", "clicked"}, {"late_ms", "3"}}, "Late must be an integer or null."},
  };
  for (const auto& [data, message] : bad) EXPECT_EQ(errorFor(*crew[1].ws, "sail_result", data), message) << data;
}

// What a member's program says about clicking for it is kept with its seat and relayed; a report
// without those fields keeps what was said.
TEST(CrewPreflight, CanClickAndPressByHandAreRelayedAndSurviveAResume) {
  Served server;
  Crew crew(server, {"Anne", "Bob"});
  crew[1].ws->send("set_ready", {{"ready", true}});
  const Json never = playerWithId(crew.updated(), crew[1].id);
  EXPECT_EQ(never["can_click"], nullptr);
  EXPECT_EQ(never["press_by_hand"], false);

  crew[1].ws->send("update_game",
                   {{"status", "main_menu"}, {"server_info", nullptr}, {"can_click", false}, {"press_by_hand", true}});
  Json told = playerWithId(crew.updated(), crew[1].id);
  crew[1].ws->send("update_game", {{"status", "in_game"}, {"server_info", nullptr}});
  Json kept = playerWithId(crew.updated(), crew[1].id);
  crew.drop(1);
  Json resumed = playerWithId(crew.resume(1)["lobby"], crew[1].id);
  for (const Json* p : {&told, &kept, &resumed}) {
    EXPECT_EQ((*p)["can_click"], false) << *p;
    EXPECT_EQ((*p)["press_by_hand"], true) << *p;
  }
  EXPECT_EQ(resumed["game_status"], "in_game");

  const std::vector<std::pair<Json, std::string>> bad = {
      {{{"can_click", "yes"}}, "Can click must be true, false or null."},
      {{{"press_by_hand", nullptr}}, "Press by hand must be true or false."},
  };
  for (auto [extra, message] : bad) {
    Json data = {{"status", "main_menu"}, {"server_info", nullptr}};
    data.update(extra);
    EXPECT_EQ(errorFor(*crew[1].ws, "update_game", data), message) << data;
  }
}

// The owner removes a member: told so, seat and token gone, and neither that connection nor that
// name takes a seat there again; another name from an exempt network does. Only the owner
// removes, never itself; a dropped seat removed frees the lobby at once.
TEST(CrewAdmin, TheOwnerRemovesAMemberWhoCannotComeBack) {
  Served server({"--max-players", "3"});
  Crew crew(server, {"Anne", "Bob", "Cleo"});
  const std::vector<std::tuple<std::size_t, Json, std::string>> refused = {
      {1, {{"player_id", crew[2].id}}, kOwnerOnly},
      {0, {{"player_id", crew[0].id}}, "You cannot remove yourself."},
      {0, {{"player_id", "0123456789abcdef"}}, "That player is not in this lobby."},
      {0, {{"player_id", 7}}, "Player id is required."},
  };
  for (const auto& [who, data, message] : refused)
    EXPECT_EQ(errorFor(*crew[who].ws, "remove_member", data), message) << data;

  crew[0].ws->send("remove_member", {{"player_id", crew[1].id}});
  auto bob = std::move(crew[1].ws);
  EXPECT_EQ(bob->expect("removed"), Json({{"message", kRemovedText}, {"code", crew.code()}}));
  Json after = crew.updated();
  EXPECT_EQ(after["players"].size(), 2u);
  EXPECT_EQ(errorFor(*bob, "set_ready", {{"ready", true}}), "Not in a lobby.");
  EXPECT_EQ(answerToJoin(*bob, crew.code(), "Robert"), kRemovedText) << "that connection";
  auto again = server.client();
  EXPECT_EQ(answerToJoin(*again, crew.code(), "bOB"), kRemovedText) << "that name, folded";
  again->send("resume_session", {{"resume_token", crew[1].token}});
  EXPECT_EQ(again->expect("error")["message"], "Session expired.");
  bob->send("create_lobby", {{"username", "Bob"}});
  bob->expect("lobby_created");  // refused by that lobby alone

  crew.add("Dora");
  crew.drop(2);
  auto eve = server.client();
  EXPECT_EQ(answerToJoin(*eve, crew.code(), "Eve"), "Lobby is full. A seat frees in 60 s.");
  crew[0].ws->send("remove_member", {{"player_id", crew[2].id}});
  EXPECT_EQ(crew.updated()["players"].size(), 2u);
  EXPECT_EQ(answerToJoin(*eve, crew.code(), "Eve"), "lobby_joined");

  const std::string log = server.log();
  for (const std::size_t gone : {1, 2})
    EXPECT_NE(log.find("lobby=" + crew.code() + " player=" + crew[gone].id + " reason=removed"), std::string::npos)
        << log;
}

// Closed, the lobby refuses a new member with its own words, yet a dropped member resumes and a
// member renames itself in its own seat; opened again, it seats the newcomer.
TEST(CrewAdmin, AClosedLobbyRefusesNewMembersAndStillTakesItsOwnBack) {
  Served server;
  Crew crew(server, {"Anne", "Bob"});
  EXPECT_EQ(errorFor(*crew[1].ws, "set_lobby_open", {{"open", false}}), kOwnerOnly);
  EXPECT_EQ(errorFor(*crew[0].ws, "set_lobby_open", {{"open", "no"}}), "Open must be true or false.");
  crew[0].ws->send("set_lobby_open", {{"open", false}});
  EXPECT_EQ(crew.updated()["open"], false);
  auto dora = server.client();
  EXPECT_EQ(answerToJoin(*dora, crew.code(), "Dora"), "Lobby is closed to new members.");

  crew.drop(1);
  EXPECT_EQ(crew.resume(1)["lobby"]["open"], false);
  crew.updated(1);
  EXPECT_EQ(answerToJoin(*crew[1].ws, crew.code(), "Bobby"), "lobby_joined");
  crew[0].ws->expect("lobby_updated");

  crew[0].ws->send("set_lobby_open", {{"open", true}});
  EXPECT_EQ(crew.updated()["open"], true);
  EXPECT_EQ(answerToJoin(*dora, crew.code(), "Dora"), "lobby_joined");
  const std::string log = server.log();
  for (const char* event : {"event=lobby_closed_to_new ", "event=lobby_opened "}) {
    auto at = log.find(event);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.substr(at, log.find('\n', at) - at).find("lobby=" + crew.code() + " player=" + crew[0].id), std::string::npos);
  }
}

// A dropped seat carries the time left of its grace, less in each later update; a full lobby
// says when that seat frees, and only when one is dropped.
TEST(CrewSeats, ADroppedSeatShowsItsTimeLeftAndAFullLobbyWhenOneFrees) {
  Served server({"--max-players", "2", "--resume-grace-s", "3"});
  Crew crew(server, {"Anne", "Bob"});
  auto dora = server.client();
  EXPECT_EQ(answerToJoin(*dora, crew.code(), "Dora"), "Lobby is full.") << "no seat is dropped";

  Json dropped = crew.drop(1);
  EXPECT_FALSE(playerWithId(dropped, crew[0].id).contains("seat_kept_ms"));
  std::int64_t kept = playerWithId(dropped, crew[1].id)["seat_kept_ms"];
  EXPECT_GT(kept, 2000);
  EXPECT_LE(kept, 3000);
  std::this_thread::sleep_for(1100ms);
  crew[0].ws->send("set_ready", {{"ready", true}});
  std::int64_t later = playerWithId(crew.updated(), crew[1].id)["seat_kept_ms"];
  EXPECT_LE(later, kept - 1100);
  EXPECT_GT(later, 0);
  const std::string full = answerToJoin(*dora, crew.code(), "Dora");
  const std::int64_t seconds = (later + 999) / 1000;  // rounded up; the join comes a moment later
  EXPECT_TRUE(full == "Lobby is full. A seat frees in " + std::to_string(seconds) + " s." ||
              full == "Lobby is full. A seat frees in " + std::to_string(seconds - 1) + " s.")
      << full << " with " << later << " ms left";

  EXPECT_EQ(crew[0].ws->expect("lobby_updated", 5s)["lobby"]["players"].size(), 1u) << "the grace ran out";
  EXPECT_EQ(answerToJoin(*dora, crew.code(), "Dora"), "lobby_joined");
}

}  // namespace
}  // namespace khv::server
