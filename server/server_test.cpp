// The server over real sockets: the in-process transport and lobby, driven by a WebSocket client.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "hub.h"
#include "peers.h"
#include "random.h"
#include "server.h"
#include "test_client.h"
#include "test_prometheus.h"

namespace khv::server {
namespace {

using testing::Json;
using testing::WsClient;
using namespace std::chrono_literals;

// Wall-clock milliseconds since the Unix epoch from the system clock. The server stamps
// server_time_ms and execute_at_ms on the same scale, so tests can bracket them between a reading
// taken before a send and one taken after.
std::int64_t wallMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Runs a real Server on a background thread for the length of one test. The server is bound and
// listening before the thread starts, so a client can connect as soon as the constructor returns.
class LiveServer {
 public:
  // The options are taken by value so the port can be overwritten without touching the caller's
  // copy.
  explicit LiveServer(ServerOptions options) {
    // Port 0 lets the operating system pick a free port, so tests can run in parallel without
    // clashing; port() and url() report the port actually bound.
    options.port = 0;
    server_ = std::make_unique<Server>(options);
    // run() blocks until stop(), so it gets its own thread while the test thread drives clients.
    thread_ = std::thread([this] { server_->run(); });
  }
  // stop() must come before join(). run() returns only once stopped, so joining first would wait
  // forever.
  ~LiveServer() {
    server_->stop();
    thread_.join();
  }
  std::uint16_t port() const { return server_->port(); }
  std::string url() const { return server_->url(); }
  std::uint16_t metricsPort() const {
    std::string url = server_->metricsUrl();
    auto colon = url.rfind(':');
    return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1, url.size() - colon - 1 - 8)));
  }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

// A short sail lead lets scheduled instants pass within a test. A long grace keeps dropped seats
// waiting unless a test shortens it.
ServerOptions quick() {
  ServerOptions o;
  o.sail_lead = 250ms;
  o.resume_grace = 60s;
  return o;
}

// The base protocol exactly, as a server without the additions speaks it: readiness outlives a
// sail and the greeting and lobby carry no more than these tests list.
ServerOptions baseProtocol() {
  // Starts from quick(), so the sail lead stays 250 ms.
  ServerOptions o = quick();
  o.legacy_protocol = true;
  return o;
}

// A connected client that has read its "connected" greeting.
std::unique_ptr<WsClient> connectClient(const LiveServer& server) {
  // Constructing the client opens the WebSocket to /ws on the loopback port.
  auto c = std::make_unique<WsClient>(server.port());
  // Reading the greeting here means a test's later expect() calls see only replies to its own
  // messages.
  c->expect("connected");
  return c;
}

// Looks a member up by username rather than by index, so tests do not depend on seat order.
const Json& playerNamed(const Json& lobby, const std::string& name) {
  for (const Json& p : lobby.at("players"))
    if (p.at("username") == name) return p;
  // The exception carries the whole lobby text, so a failed lookup shows what the lobby held.
  throw std::runtime_error("no player " + name + " in " + lobby.dump());
}

// Anne's lobby with Bob in it, both having read every message so far.
struct Crew {
  // Both clients are owned by the Crew, so their connections close when it goes out of scope.
  std::unique_ptr<WsClient> anne, bob;
  Json created, joined;  // Anne's "lobby_created" and Bob's "lobby_joined"
};
// The order matters: Anne creates, Bob joins with her code, then Anne's lobby_updated for Bob's
// arrival is read. After that both clients have empty queues.
Crew annesLobbyWithBob(const LiveServer& server) {
  // Both clients are connected and greeted before Anne creates the lobby.
  Crew crew{connectClient(server), connectClient(server), {}, {}};
  crew.anne->send("create_lobby", {{"username", "Anne"}});
  crew.created = crew.anne->expect("lobby_created");
  crew.bob->send("join_lobby", {{"code", crew.created["lobby"]["code"]}, {"username", "Bob"}});
  crew.joined = crew.bob->expect("lobby_joined");
  crew.anne->expect("lobby_updated");
  return crew;
}

// Collects the keys in the order this Json type iterates them. The vector comparisons below
// therefore check both the field names and their order.
std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Uses the base protocol so the greeting holds exactly the two fields checked below.
TEST(ServerProtocol, GreetingCountsSeqFromOneAndCarriesTheWallClock) {
  LiveServer server(baseProtocol());
  EXPECT_EQ(server.url(), "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws");
  WsClient c(server.port());
  std::int64_t before = wallMs();
  std::string raw = c.readRaw();
  // Matches the raw frame's prefix, not the parsed object, to pin envelope field order, protocol
  // version 2, seq 1 and the message type as the client reads them.
  EXPECT_TRUE(raw.starts_with(R"({"protocol_version":2,"seq":1,"message":{"type":"connected","data":{"sid":")")) << raw;
  Json data = Json::parse(raw)["message"]["data"];
  EXPECT_EQ(keysOf(data), (std::vector<std::string>{"sid", "server_time_ms"}));
  // At least 32 characters for the session id.
  EXPECT_GE(data["sid"].get<std::string>().size(), 32u);
  // The stamp must lie within 2000 ms of the wall clock read just before the greeting was read.
  EXPECT_NEAR(static_cast<double>(data["server_time_ms"].get<std::int64_t>()), static_cast<double>(before), 2000.0);
  // An unknown type draws an error reply; that reply being seq 2 shows seq counts each message the
  // server sends on this connection.
  c.send("bogus");
  EXPECT_EQ(c.read()["seq"], 2);
}

// Sync works outside any lobby; the reply echoes the client's stamp and adds the server clock in
// two units.
TEST(ServerProtocol, TimeSyncEchoesTheClientStampWithTheServerClock) {
  LiveServer server(quick());
  auto c = connectClient(server);  // in no lobby: sync needs none
  std::int64_t before = wallMs();
  c->send("time_sync", {{"client_time_ms", 1234567890123}});
  Json reply = c->expect("time_sync");
  EXPECT_EQ(keysOf(reply), (std::vector<std::string>{"client_time_ms", "server_time_ms", "server_time_us"}));
  EXPECT_EQ(reply["client_time_ms"], 1234567890123);
  // Integer division of the microsecond reading by 1000 equals the millisecond field, so both come
  // from one clock reading.
  EXPECT_EQ(reply["server_time_us"].get<std::int64_t>() / 1000, reply["server_time_ms"]);
  EXPECT_GE(reply["server_time_ms"].get<std::int64_t>(), before);
  EXPECT_LE(reply["server_time_ms"].get<std::int64_t>(), wallMs());
  // A text, a fraction and a null are each refused with the same error, and the connection stays
  // open for the next row.
  for (const Json& bad : {Json("12"), Json(1.5), Json(nullptr)}) {
    c->send("time_sync", {{"client_time_ms", bad}});
    EXPECT_EQ(c->expect("error")["message"], "Client time must be an integer.") << bad;
  }
  // No data at all is treated as a missing stamp.
  c->send("time_sync");
  EXPECT_EQ(c->expect("error")["message"], "Client time must be an integer.");
  // It is a message like any other for the rate limit.
  for (int i = 0; i < 41; ++i) c->send("time_sync", {{"client_time_ms", i}});
  // By here this connection has sent 5 earlier messages plus 41 more within about a second, past
  // the 40-per-second limit tested below, so the server closes with 1008 (policy violation).
  EXPECT_EQ(c->awaitClose(), 1008);
}

// Base protocol, so the player object compared below has exactly the listed fields.
TEST(ServerLobby, WholeLifeFromCreateToSailToHandOver) {
  LiveServer server(baseProtocol());
  auto anne = connectClient(server);
  auto bob = connectClient(server);

  // Leading and trailing spaces are trimmed, and the stored name is "Anne".
  anne->send("create_lobby", {{"username", "  Anne  "}});
  // seq 2 because the greeting was seq 1 on this connection.
  std::string raw = anne->readRaw();
  EXPECT_TRUE(raw.starts_with(R"({"protocol_version":2,"seq":2,"message":{"type":"lobby_created","data":{"player_id":")"))
      << raw;
  Json created = Json::parse(raw)["message"]["data"];
  // Field order of the creation reply is pinned, as with the greeting.
  EXPECT_EQ(keysOf(created), (std::vector<std::string>{"player_id", "resume_token", "lobby"}));
  // The resume token is at least 32 characters, like the session id.
  EXPECT_GE(created["resume_token"].get<std::string>().size(), 32u);
  const Json& lobby = created["lobby"];
  EXPECT_EQ(keysOf(lobby), (std::vector<std::string>{"code", "max_players", "players"}));
  std::string code = lobby["code"];
  ASSERT_EQ(code.size(), 10u);  // the longest code the desktop program takes
  // Every character of the code is from kLobbyCodeAlphabet.
  EXPECT_EQ(code.find_first_not_of(kLobbyCodeAlphabet), std::string::npos);
  EXPECT_EQ(lobby["max_players"], 6);
  ASSERT_EQ(lobby["players"].size(), 1u);
  // Dumps are compared, not Json values, so the order of the player's fields is checked too; a new
  // member starts not ready, "closed", with no server info or city, routing "off", and connected.
  EXPECT_EQ(lobby["players"][0].dump(),
            Json({{"id", created["player_id"]}, {"username", "Anne"}, {"is_owner", true}, {"is_moderator", false},
                  {"is_ready", false}, {"game_status", "closed"}, {"server_info", nullptr},
                  {"selected_city", nullptr}, {"routing_policy", "off"}, {"connected", true}})
                .dump());

  std::string lower = code;
  // Lowercases the code byte by byte; the cast to unsigned char keeps tolower defined for bytes
  // above 127.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // A lowercased code still finds the lobby, and the reply carries the code in its stored case.
  bob->send("join_lobby", {{"code", lower}, {"username", "Bob"}});
  Json joined = bob->expect("lobby_joined");
  EXPECT_EQ(joined["lobby"]["code"], code);
  EXPECT_EQ(joined["lobby"]["players"][1]["username"], "Bob");
  EXPECT_FALSE(joined["lobby"]["players"][1]["is_owner"]);
  // The update sent to Anne holds the same lobby Bob was given.
  EXPECT_EQ(anne->expect("lobby_updated")["lobby"], joined["lobby"]);

  // The owner check comes before the readiness check: Bob, not ready and not owner, gets the
  // ownership error.
  bob->send("trigger_action", {{"action", "set_sail"}});
  EXPECT_EQ(bob->expect("error")["message"], "Only the lobby owner can set sail.");
  anne->send("trigger_action", {{"action", "set_sail"}});
  // Neither member is ready yet.
  EXPECT_EQ(anne->expect("error")["message"], "Cannot set sail: not everyone is ready.");

  anne->send("set_ready", {{"ready", true}});
  anne->expect("lobby_updated");
  bob->expect("lobby_updated");
  anne->send("trigger_action", {{"action", "set_sail"}});
  // One ready member out of two is still refused.
  EXPECT_EQ(anne->expect("error")["message"], "Cannot set sail: not everyone is ready.");

  bob->send("set_ready", {{"ready", true}});
  Json both_ready = anne->expect("lobby_updated")["lobby"];
  EXPECT_TRUE(playerNamed(both_ready, "Bob")["is_ready"]);
  // Both members receive the same lobby after each change.
  EXPECT_EQ(bob->expect("lobby_updated")["lobby"], both_ready);

  // Read just before the send, so execute_at_ms must fall between this plus the 250 ms lead and
  // the time of the check plus 250 ms.
  std::int64_t before = wallMs();
  anne->send("trigger_action", {{"action", "set_sail"}});
  Json at_anne = anne->expect("action_scheduled");
  Json at_bob = bob->expect("action_scheduled");
  EXPECT_EQ(keysOf(at_anne), (std::vector<std::string>{"action", "execute_at_ms"}));
  EXPECT_EQ(at_anne["action"], "set_sail");
  // Every member gets the identical schedule, instant included.
  EXPECT_EQ(at_anne, at_bob);
  EXPECT_GE(at_anne["execute_at_ms"].get<std::int64_t>(), before + 250);
  EXPECT_LE(at_anne["execute_at_ms"].get<std::int64_t>(), wallMs() + 250);
  // Until that instant has passed the crew has one; a second press is refused.
  anne->send("trigger_action", {{"action", "set_sail"}});
  EXPECT_EQ(anne->expect("error")["message"], "Set Sail is already scheduled.");

  // Bob reports his game, city and policy; each change reaches both and touches only Bob.
  bob->send("update_game", {{"status", "in_game"},
                            {"server_info", {{"region", "Europe"}, {"port", 30618}, {"ip", "20.1.2.3"}}}});
  // The sender gets its own update as well as the others.
  bob->expect("lobby_updated");
  Json after_game = anne->expect("lobby_updated")["lobby"];
  EXPECT_EQ(playerNamed(after_game, "Bob")["game_status"], "in_game");
  // Missing server_info fields are filled with null, and the fields come out as ip, port, city,
  // region whatever order they were sent in.
  EXPECT_EQ(playerNamed(after_game, "Bob")["server_info"].dump(),
            R"({"ip":"20.1.2.3","port":30618,"city":null,"region":"Europe"})");
  // Bob's report leaves Anne's seat untouched.
  EXPECT_EQ(playerNamed(after_game, "Anne")["server_info"], nullptr);
  bob->send("update_selected_city", {{"city", "Amsterdam"}});
  bob->expect("lobby_updated");
  EXPECT_EQ(playerNamed(anne->expect("lobby_updated")["lobby"], "Bob")["selected_city"], "Amsterdam");
  bob->send("update_routing_policy", {{"policy", "delay_non_preferred"}});
  bob->expect("lobby_updated");
  EXPECT_EQ(playerNamed(anne->expect("lobby_updated")["lobby"], "Bob")["routing_policy"], "delay_non_preferred");
  // A null city clears the earlier selection.
  bob->send("update_selected_city", {{"city", nullptr}});
  bob->expect("lobby_updated");
  EXPECT_EQ(playerNamed(anne->expect("lobby_updated")["lobby"], "Bob")["selected_city"], nullptr);

  // The owner leaves: Bob, the longest-standing member left, takes over.
  auto cleo = connectClient(server);
  // Cleo joins third, so Bob is the earliest member left once Anne goes.
  cleo->send("join_lobby", {{"code", code}, {"username", "Cleo"}});
  cleo->expect("lobby_joined");
  anne->expect("lobby_updated");
  bob->expect("lobby_updated");
  anne->send("leave_lobby");
  // Anne's departure reaches the remaining two as one update naming Bob owner.
  Json handed = bob->expect("lobby_updated")["lobby"];
  EXPECT_EQ(cleo->expect("lobby_updated")["lobby"], handed);
  ASSERT_EQ(handed["players"].size(), 2u);
  EXPECT_TRUE(playerNamed(handed, "Bob")["is_owner"]);
  EXPECT_FALSE(playerNamed(handed, "Cleo")["is_owner"]);
  // Anne is still connected but holds no seat, so seat messages fail with "Not in a lobby."
  anne->send("set_ready", {{"ready", false}});
  EXPECT_EQ(anne->expect("error")["message"], "Not in a lobby.");

  // Once the last member is gone the code is free.
  bob->send("leave_lobby");
  cleo->expect("lobby_updated");
  cleo->send("leave_lobby");
  // A join with the old code fails, showing the lobby was removed, not just emptied.
  anne->send("join_lobby", {{"code", code}, {"username", "Anne"}});
  EXPECT_EQ(anne->expect("error")["message"], "Lobby not found.");
}

// A connection holds at most one seat; creating or joining moves it and leaves the earlier lobby.
TEST(ServerLobby, CreatingOrJoiningAnotherLobbyLeavesTheFirst) {
  LiveServer server(quick());
  auto anne = connectClient(server);
  auto bob = connectClient(server);
  anne->send("create_lobby", {{"username", "Anne"}});
  std::string first = anne->expect("lobby_created")["lobby"]["code"];
  bob->send("join_lobby", {{"code", first}, {"username", "Bob"}});
  bob->expect("lobby_joined");
  anne->expect("lobby_updated");

  bob->send("create_lobby", {{"username", "Bob"}});
  Json second = bob->expect("lobby_created")["lobby"];
  // The new lobby gets a code of its own.
  EXPECT_NE(second["code"], first);
  // Bob's move shows up in his old lobby as a plain update with him gone.
  Json left = anne->expect("lobby_updated")["lobby"];
  ASSERT_EQ(left["players"].size(), 1u);
  EXPECT_EQ(left["players"][0]["username"], "Anne");

  // Anne was the only member left in her first lobby, so joining Bob's empties and removes it.
  anne->send("join_lobby", {{"code", second["code"]}, {"username", "Anne"}});
  EXPECT_EQ(anne->expect("lobby_joined")["lobby"]["players"].size(), 2u);
  bob->expect("lobby_updated");
  // Anne's first lobby is gone with her.
  bob->send("join_lobby", {{"code", first}, {"username", "Bob"}});
  EXPECT_EQ(bob->expect("error")["message"], "Lobby not found.");
}

// max_players from the options is what the lobby reports and enforces.
TEST(ServerLobby, FullLobbyRefusesAnotherMember) {
  ServerOptions o = quick();
  o.max_players = 2;
  LiveServer server(o);
  auto a = connectClient(server);
  auto b = connectClient(server);
  auto c = connectClient(server);
  a->send("create_lobby", {{"username", "Anne"}});
  Json lobby = a->expect("lobby_created")["lobby"];
  EXPECT_EQ(lobby["max_players"], 2);
  b->send("join_lobby", {{"code", lobby["code"]}, {"username", "Bob"}});
  b->expect("lobby_joined");
  c->send("join_lobby", {{"code", lobby["code"]}, {"username", "Cleo"}});
  // The third join is refused once both seats are taken.
  EXPECT_EQ(c->expect("error")["message"], "Lobby is full.");
}

// Base protocol, so readiness is still set when the sail is triggered below.
TEST(ServerSession, DropKeepsThePlayerAndResumeRebindsIt) {
  LiveServer server(baseProtocol());
  // Unpacks the Crew's four members in declaration order.
  auto [anne, bob, created, joined] = annesLobbyWithBob(server);
  bob->send("set_ready", {{"ready", true}});
  bob->expect("lobby_updated");
  anne->expect("lobby_updated");
  anne->send("set_ready", {{"ready", true}});
  bob->expect("lobby_updated");
  anne->expect("lobby_updated");

  // Closes the socket without a close handshake; the server keeps Bob's seat as disconnected.
  bob->drop();
  Json dropped = anne->expect("lobby_updated")["lobby"];
  EXPECT_FALSE(playerNamed(dropped, "Bob")["connected"]);
  // A drop keeps the seat's readiness.
  EXPECT_TRUE(playerNamed(dropped, "Bob")["is_ready"]);
  // A member whose connection is gone does not hold the crew back.
  anne->send("trigger_action", {{"action", "set_sail"}});
  anne->expect("action_scheduled");
  std::this_thread::sleep_for(300ms);  // past that instant, so Bob's resume below does not replay it

  auto stranger = connectClient(server);
  std::string token = joined["resume_token"];
  std::string forged = token;
  // Flips the last character between '0' and '1', so the forgery has the real token's length and
  // differs in one place.
  forged.back() = forged.back() == '0' ? '1' : '0';
  // A one-character forgery, a wrong text and an empty token all get the same reply.
  for (const std::string& bad : {forged, std::string("nope"), std::string()}) {
    stranger->send("resume_session", {{"resume_token", bad}});
    EXPECT_EQ(stranger->expect("error")["message"], "Session expired.") << bad;
  }

  // A fresh connection carrying the token takes over Bob's seat.
  auto bob2 = connectClient(server);
  bob2->send("resume_session", {{"resume_token", token}});
  Json resumed = bob2->expect("session_resumed");
  EXPECT_EQ(resumed["player_id"], joined["player_id"]);
  // Each successful resume issues a new token of the same length and spends the old one.
  EXPECT_NE(resumed["resume_token"], token);  // a used token is spent
  EXPECT_EQ(resumed["resume_token"].get<std::string>().size(), token.size());
  EXPECT_TRUE(playerNamed(resumed["lobby"], "Bob")["connected"]);
  // The other members see the seat connected again.
  EXPECT_TRUE(playerNamed(anne->expect("lobby_updated")["lobby"], "Bob")["connected"]);
  // Reusing the spent token now fails.
  stranger->send("resume_session", {{"resume_token", token}});
  EXPECT_EQ(stranger->expect("error")["message"], "Session expired.");

  anne->send("trigger_action", {{"action", "set_sail"}});
  // The earlier instant has passed, so this is a new schedule that reaches the resumed seat like
  // any other.
  EXPECT_EQ(bob2->expect("action_scheduled"), anne->expect("action_scheduled"));
}

// Resuming a seat whose connection is still open moves the seat to the new connection.
TEST(ServerSession, ResumeWhileTheSeatIsConnectedMovesItAndClosesTheOldConnection) {
  LiveServer server(quick());
  auto [anne, bob, created, joined] = annesLobbyWithBob(server);

  auto second_window = connectClient(server);
  second_window->send("resume_session", {{"resume_token", created["resume_token"]}});
  // The old connection is told why before it is closed with kCloseResumedElsewhere.
  EXPECT_EQ(anne->expect("error")["message"], "Session resumed elsewhere.");
  EXPECT_EQ(anne->awaitClose(), kCloseResumedElsewhere);
  Json resumed = second_window->expect("session_resumed");
  EXPECT_EQ(resumed["player_id"], created["player_id"]);
  EXPECT_NE(resumed["resume_token"], created["resume_token"]);
  EXPECT_TRUE(playerNamed(bob->expect("lobby_updated")["lobby"], "Anne")["connected"]);

  // The old connection's close does not drop the seat that moved on.
  second_window->send("set_ready", {{"ready", true}});
  // The seat still answers on the new connection, connected and still owner, after the old one
  // closed.
  Json lobby = second_window->expect("lobby_updated")["lobby"];
  EXPECT_TRUE(playerNamed(lobby, "Anne")["connected"]);
  EXPECT_TRUE(playerNamed(lobby, "Anne")["is_owner"]);
  // The token used for the move is spent like any other.
  auto third = connectClient(server);
  third->send("resume_session", {{"resume_token", created["resume_token"]}});
  EXPECT_EQ(third->expect("error")["message"], "Session expired.");
}

// A player's game status, server info, city and routing policy are kept on the connection, not on
// the seat, so they carry over to any lobby it enters.
TEST(ServerSession, GameStateAndCityFollowTheConnectionIntoEveryLobby) {
  LiveServer server(quick());
  auto anne = connectClient(server);
  anne->send("create_lobby", {{"username", "Anne"}});
  anne->expect("lobby_created");
  const Json info = {{"ip", "20.1.2.3"}, {"port", 30618}, {"city", "Amsterdam"}, {"region", "Europe"}};
  anne->send("update_game", {{"status", "in_game"}, {"server_info", info}});
  anne->expect("lobby_updated");
  anne->send("update_selected_city", {{"city", "London"}});
  anne->expect("lobby_updated");
  anne->send("update_routing_policy", {{"policy", "delay_non_preferred"}});
  anne->expect("lobby_updated");
  // Checks one player object against the four values Anne reported.
  auto expectKept = [&](const Json& me) {
    EXPECT_EQ(me["game_status"], "in_game");
    EXPECT_EQ(me["server_info"], info);
    EXPECT_EQ(me["selected_city"], "London");
    EXPECT_EQ(me["routing_policy"], "delay_non_preferred");
  };

  // Leave then create on the same connection: the new seat starts with the reported state, not the
  // defaults.
  anne->send("leave_lobby");
  anne->send("create_lobby", {{"username", "Anne"}});
  Json second = anne->expect("lobby_created");
  expectKept(second["lobby"]["players"][0]);

  // Into someone else's lobby, and through a resume on a new connection.
  auto bob = connectClient(server);
  bob->send("create_lobby", {{"username", "Bob"}});
  std::string bobs = bob->expect("lobby_created")["lobby"]["code"];
  anne->send("join_lobby", {{"code", bobs}, {"username", "Anne"}});
  Json joined = anne->expect("lobby_joined");
  expectKept(playerNamed(joined["lobby"], "Anne"));
  bob->expect("lobby_updated");
  // After the drop the reported state waits with the seat for a resume.
  anne->drop();
  bob->expect("lobby_updated");
  auto again = connectClient(server);
  again->send("resume_session", {{"resume_token", joined["resume_token"]}});
  // The resumed seat on the new connection shows the kept state.
  expectKept(playerNamed(again->expect("session_resumed")["lobby"], "Anne"));
  bob->expect("lobby_updated");
  again->send("create_lobby", {{"username", "Anne"}});
  // The new connection creating its own lobby still carries the state, so the resume moved it onto
  // this connection.
  expectKept(again->expect("lobby_created")["lobby"]["players"][0]);

  // A connection that never reported anything starts from the defaults.
  EXPECT_EQ(playerNamed(bob->expect("lobby_updated")["lobby"], "Bob")["game_status"], "closed");
}

// A 3-second lead keeps the instant ahead while Bob drops and resumes.
TEST(ServerSession, MemberResumingBeforeTheInstantGetsIt) {
  ServerOptions o = quick();
  o.sail_lead = 3s;
  LiveServer server(o);
  auto [anne, bob, created, joined] = annesLobbyWithBob(server);
  anne->send("set_ready", {{"ready", true}});
  anne->expect("lobby_updated");
  bob->expect("lobby_updated");
  // Bob never set ready, but as a dropped member he does not hold the sail back.
  bob->drop();
  anne->expect("lobby_updated");
  anne->send("trigger_action", {{"action", "set_sail"}});
  Json scheduled = anne->expect("action_scheduled");

  auto back = connectClient(server);
  back->send("resume_session", {{"resume_token", joined["resume_token"]}});
  back->expect("session_resumed");
  // A seat resumed before a pending instant gets the same schedule again, right after
  // session_resumed.
  EXPECT_EQ(back->expect("action_scheduled"), scheduled);
}

// A 300 ms grace makes expiry happen within the test.
TEST(ServerSession, GraceExpiryRemovesThePlayerAndHandsOverOwnership) {
  ServerOptions o = quick();
  o.resume_grace = 300ms;
  LiveServer server(o);
  auto anne = connectClient(server);
  auto bob = connectClient(server);
  anne->send("create_lobby", {{"username", "Anne"}});
  Json created = anne->expect("lobby_created");
  bob->send("join_lobby", {{"code", created["lobby"]["code"]}, {"username", "Bob"}});
  bob->expect("lobby_joined");
  anne->expect("lobby_updated");

  anne->drop();
  EXPECT_FALSE(playerNamed(bob->expect("lobby_updated")["lobby"], "Anne")["connected"]);
  // The second update is the expiry; up to 3 seconds are allowed for it. Anne's seat is gone and
  // Bob, the only member left, is owner.
  Json after = bob->expect("lobby_updated", 3s)["lobby"];
  ASSERT_EQ(after["players"].size(), 1u);
  EXPECT_EQ(after["players"][0]["username"], "Bob");
  EXPECT_TRUE(after["players"][0]["is_owner"]);

  auto late = connectClient(server);
  late->send("resume_session", {{"resume_token", created["resume_token"]}});
  // The expired seat's token no longer resumes anything.
  EXPECT_EQ(late->expect("error")["message"], "Session expired.");
}

TEST(ServerSession, ResumeWithinGraceCancelsTheExpiry) {
  ServerOptions o = quick();
  // Grace is 600 ms, and the sleep below outlasts it by 300 ms.
  o.resume_grace = 600ms;
  LiveServer server(o);
  auto anne = connectClient(server);
  anne->send("create_lobby", {{"username", "Anne"}});
  Json created = anne->expect("lobby_created");
  anne->drop();
  auto again = connectClient(server);
  again->send("resume_session", {{"resume_token", created["resume_token"]}});
  again->expect("session_resumed");
  // Past the first grace; the resume must have cancelled its expiry.
  std::this_thread::sleep_for(900ms);  // well past the first grace
  again->send("set_ready", {{"ready", true}});
  Json lobby = again->expect("lobby_updated")["lobby"];
  // Same lobby code, and the ready change applied, so the seat survived.
  EXPECT_EQ(lobby["code"], created["lobby"]["code"]);
  EXPECT_TRUE(lobby["players"][0]["is_ready"]);
}

// Each row is one bad frame from a member of a two-player lobby: it gets one error,
// stays connected, and nothing changes for anyone.
struct BadInput {
  // Label shown by SCOPED_TRACE when a row fails.
  const char* name;
  // Raw text sent as one WebSocket text frame, envelope included.
  std::string frame;
  // Exact error text expected back.
  const char* error;
};

// Wraps one message's JSON text in a version-2 envelope; the client seq is a fixed 5 for every
// row.
std::string env(const std::string& message) { return R"({"protocol_version":2,"seq":5,"message":)" + message + "}"; }
// Builds a message from a type and the raw JSON text of its data.
std::string msg(const std::string& type, const std::string& data) {
  return env(R"({"type":")" + type + R"(","data":)" + data + "}");
}

// Rows also pin the order of checks; for example, a too-long name with an unknown code reports the
// name, so names are checked before the lookup.
TEST(ServerBadInput, EachRowGetsOneErrorAndChangesNothing) {
  // Each is one character past its limit: 21 for names, 65 for the 64-character texts.
  const std::string long21(21, 'x'), long65(65, 'y');
  // Missing city and region are accepted, as in the port rows, so those rows fail only on the
  // field they name. Missing data for create counts as a missing username.
  const std::vector<BadInput> rows = {
      {"not json", "hello", "Invalid JSON."},
      {"truncated json", R"({"protocol_version":2,)", "Invalid JSON."},
      {"not an object", "[1,2]", "Invalid envelope."},
      {"no message", R"({"protocol_version":2,"seq":1})", "Missing message object."},
      {"message not an object", R"({"protocol_version":2,"seq":1,"message":"set_ready"})", "Missing message object."},
      {"protocol version 1", R"({"protocol_version":1,"seq":1,"message":{"type":"leave_lobby"}})",
       "Unsupported protocol version."},
      {"protocol version missing", R"({"seq":1,"message":{"type":"leave_lobby"}})", "Unsupported protocol version."},
      {"protocol version text", R"({"protocol_version":"2","seq":1,"message":{"type":"leave_lobby"}})",
       "Unsupported protocol version."},
      {"type missing", env(R"({"data":{}})"), "Missing message type."},
      {"type not text", env(R"({"type":7})"), "Missing message type."},
      {"unknown type", env(R"({"type":"abandon_ship"})"), "Unknown message type."},
      {"data not an object", msg("set_ready", "[true]"), "Invalid message data."},
      {"create without data", env(R"({"type":"create_lobby"})"), "Username is required."},
      {"name not text", msg("create_lobby", R"({"username":42})"), "Username is required."},
      {"name over 20", msg("create_lobby", R"({"username":")" + long21 + R"("})"),
       "Username must be 2 to 20 characters."},
      {"name short after trim", msg("create_lobby", R"({"username":"  a  "})"),
       "Username must be 2 to 20 characters."},
      {"join without code", msg("join_lobby", R"({"username":"Dora"})"), "Lobby code is required."},
      {"join blank code", msg("join_lobby", R"({"code":"  ","username":"Dora"})"), "Lobby code is required."},
      {"join code over 64", msg("join_lobby", R"({"code":")" + long65 + R"(","username":"Dora"})"),
       "Lobby code is required."},
      {"join unknown code", msg("join_lobby", R"({"code":"ZZZZZZ","username":"Dora"})"), "Lobby not found."},
      {"join name over 20", msg("join_lobby", R"({"code":"ZZZZZZ","username":")" + long21 + R"("})"),
       "Username must be 2 to 20 characters."},
      {"ready not bool", msg("set_ready", R"({"ready":"yes"})"), "Ready must be true or false."},
      {"ready missing", env(R"({"type":"set_ready"})"), "Ready must be true or false."},
      {"unknown action", msg("trigger_action", R"({"action":"dance"})"), "Unknown action."},
      {"status over 64", msg("update_game", R"({"status":")" + long65 + R"(","server_info":null})"),
       "Game status must be text of at most 64 characters."},
      {"status missing", msg("update_game", R"({"server_info":null})"),
       "Game status must be text of at most 64 characters."},
      {"server info missing", msg("update_game", R"({"status":"in_game"})"), "Server info is required."},
      {"server info not object", msg("update_game", R"({"status":"in_game","server_info":"x"})"),
       "Server info must have ip, port, city and region texts of at most 64 characters."},
      {"ip over 64", msg("update_game", R"({"status":"in_game","server_info":{"ip":")" + long65 + R"(","port":1}})"),
       "Server info must have ip, port, city and region texts of at most 64 characters."},
      {"port text", msg("update_game", R"({"status":"in_game","server_info":{"ip":"1.2.3.4","port":"80"}})"),
       "Server info must have ip, port, city and region texts of at most 64 characters."},
      {"port above 65535", msg("update_game", R"({"status":"in_game","server_info":{"ip":"1.2.3.4","port":65536}})"),
       "Port must be 0 to 65535."},
      {"port negative", msg("update_game", R"({"status":"in_game","server_info":{"ip":"1.2.3.4","port":-1}})"),
       "Port must be 0 to 65535."},
      {"server city over 64",
       msg("update_game", R"({"status":"in_game","server_info":{"ip":"1.2.3.4","port":1,"city":")" + long65 + R"("}})"),
       "Server info must have ip, port, city and region texts of at most 64 characters."},
      {"selected city over 64", msg("update_selected_city", R"({"city":")" + long65 + R"("})"),
       "City must be text of at most 64 characters or null."},
      {"selected city number", msg("update_selected_city", R"({"city":5})"),
       "City must be text of at most 64 characters or null."},
      {"unknown policy", msg("update_routing_policy", R"({"policy":"sometimes"})"),
       "Routing policy must be \"off\" or \"delay_non_preferred\"."},
      {"resume without token", env(R"({"type":"resume_session"})"), "Resume token is required."},
  };

  // Anne sends every row from inside a two-member lobby so any side effect would show in Bob's
  // view.
  LiveServer server(quick());
  auto anne = connectClient(server);
  auto bob = connectClient(server);
  anne->send("create_lobby", {{"username", "Anne"}});
  Json before = anne->expect("lobby_created")["lobby"];
  bob->send("join_lobby", {{"code", before["code"]}, {"username", "Bob"}});
  // Bob's join reply is the lobby state every check is compared with.
  before = bob->expect("lobby_joined")["lobby"];
  anne->expect("lobby_updated");

  for (const BadInput& row : rows) {
    SCOPED_TRACE(row.name);
    // sendText bypasses the client's envelope so malformed frames go out as written.
    anne->sendText(row.frame);
    // read() takes the next frame whatever its type, so exactly one error per row is checked and
    // nothing else can be queued before it.
    Json reply = anne->read();
    EXPECT_EQ(reply["message"]["type"], "error");
    // The error's data holds the message field and nothing else.
    EXPECT_EQ(reply["message"]["data"].dump(), Json({{"message", row.error}}).dump());
  }
  // Bob's first message after all that is the answer to his own, so none of the rows reached him;
  // and Anne's own state is unchanged.
  bob->send("set_ready", {{"ready", false}});
  Json now = bob->expect("lobby_updated")["lobby"];
  // Un-readying an already unready Bob leaves the lobby exactly as it was when he joined.
  EXPECT_EQ(now, before);
  EXPECT_EQ(anne->expect("lobby_updated")["lobby"], before);
}

// Names count in UTF-16 units after trimming Unicode white space, as the desktop client counts;
// the desktop's tests read the same table.
TEST(ServerBadInput, NamesCountInUtf16Units) {
  // The KHV_USERNAME_CASES macro gives the table's path.
  std::ifstream file(KHV_USERNAME_CASES);
  ASSERT_TRUE(file) << KHV_USERNAME_CASES;
  const Json table = Json::parse(file);
  LiveServer server(quick());
  auto c = connectClient(server);
  // Each row has a name and a kept value: null means refused, otherwise the name as it should be
  // stored.
  for (const Json& row : table.at("rows")) {
    SCOPED_TRACE(row.dump());
    // All rows use one connection; each successful create moves its seat into a new lobby, as
    // shown above.
    c->send("create_lobby", {{"username", row.at("name")}});
    Json reply = c->read()["message"];
    if (row.at("kept").is_null()) {
      EXPECT_EQ(reply["data"]["message"], "Username must be 2 to 20 characters.");
    } else {
      ASSERT_EQ(reply["type"], "lobby_created");
      EXPECT_EQ(reply["data"]["lobby"]["players"][0]["username"], row.at("kept"));
    }
  }
}

// Names that hide characters are refused on every way in, and nobody sees a thing of them.
TEST(ServerNames, HiddenCharactersAreRefusedOnCreateJoinAndRename) {
  std::ifstream file(KHV_USERNAME_CASES);
  // The hidden section gives the names to refuse and the error they share.
  const Json hidden = Json::parse(file).at("hidden");
  LiveServer server(quick());
  auto [anne, bob, created, joined] = annesLobbyWithBob(server);
  auto cleo = connectClient(server);
  auto dora = connectClient(server);  // each of the three sends one message a name, under the rate
  const Json code = created["lobby"]["code"];
  for (const Json& name : hidden.at("names")) {
    SCOPED_TRACE(name.dump());
    cleo->send("create_lobby", {{"username", name}});
    EXPECT_EQ(cleo->expect("error")["message"], hidden.at("error"));
    dora->send("join_lobby", {{"code", code}, {"username", name}});
    EXPECT_EQ(dora->expect("error")["message"], hidden.at("error"));
    // Bob is already in this lobby, so joining it again with another name renames his seat.
    bob->send("join_lobby", {{"code", code}, {"username", name}});  // a rename in place
    EXPECT_EQ(bob->expect("error")["message"], hidden.at("error"));
  }
  // Anne's next message answers her own: none of it reached her, and Bob is still Bob.
  anne->send("set_ready", {{"ready", true}});
  // Bob's seat keeps his player id and his name, and Anne received nothing from the refused
  // attempts.
  EXPECT_EQ(playerNamed(anne->expect("lobby_updated")["lobby"], "Bob")["id"], joined["player_id"]);
}

// A lobby never shows two members alike: names compare trimmed and without case, against every
// seat, one waiting for its resume too; a member may change the case of its own.
TEST(ServerNames, ANameTakenInTheLobbyIsRefused) {
  LiveServer server(quick());
  auto [anne, bob, created, joined] = annesLobbyWithBob(server);
  const Json code = created["lobby"]["code"];
  auto cleo = connectClient(server);
  // Trimming covers non-ASCII white space such as U+00A0 and U+3000, and comparison ignores case.
  for (const char* taken : {"Anne", "anne", "  ANNE\t", "bOB", "\u00a0Bob\u3000"}) {
    cleo->send("join_lobby", {{"code", code}, {"username", taken}});
    EXPECT_EQ(cleo->expect("error")["message"], "That name is already taken in this lobby.") << taken;
  }
  cleo->send("join_lobby", {{"code", code}, {"username", "\u00c9milie"}});
  cleo->expect("lobby_joined");
  anne->expect("lobby_updated");
  bob->expect("lobby_updated");
  // The case comparison goes beyond ASCII: É and é match.
  bob->send("join_lobby", {{"code", code}, {"username", "\u00e9MILIE"}});  // Émilie in other case
  EXPECT_EQ(bob->expect("error")["message"], "That name is already taken in this lobby.");
  // A member may rename to another case of its own name; the seat keeps its id.
  bob->send("join_lobby", {{"code", code}, {"username", "BOB"}});
  EXPECT_EQ(playerNamed(bob->expect("lobby_joined")["lobby"], "BOB")["id"], joined["player_id"]);
  anne->expect("lobby_updated");
  cleo->expect("lobby_updated");
  // Bob's seat waits for his resume, and keeps his name meanwhile.
  bob->drop();
  anne->expect("lobby_updated");
  auto dora = connectClient(server);
  // A dropped seat still holds its name against newcomers.
  dora->send("join_lobby", {{"code", code}, {"username", "bob"}});
  EXPECT_EQ(dora->expect("error")["message"], "That name is already taken in this lobby.");
  // Another lobby is another matter.
  dora->send("create_lobby", {{"username", "Anne"}});
  // Names are compared only within a lobby.
  dora->expect("lobby_created");
}

// What a member reports is relayed to the others as it showed, without what it hid.
TEST(ServerNames, RelayedTextsLoseHiddenCharacters) {
  LiveServer server(quick());
  auto [anne, bob, created, joined] = annesLobbyWithBob(server);
  // The status holds a NUL, and the server info holds CR, LF, a right-to-left override, a
  // zero-width space and a directional isolate. All are removed before others see them.
  anne->send("update_game", {{"status", Json::parse(R"("in\u0000_game")")},
                             {"server_info", {{"ip", "20.1.2.3\r\n"}, {"port", 30618}, {"city", "Os\u202elo\n"},
                                              {"region", "\u200bEurope\u2066"}}}});
  Json me = playerNamed(bob->expect("lobby_updated")["lobby"], "Anne");
  EXPECT_EQ(me["game_status"], "in_game");
  EXPECT_EQ(me["server_info"].dump(), R"({"ip":"20.1.2.3","port":30618,"city":"Oslo","region":"Europe"})");
  anne->send("update_selected_city", {{"city", "<b>Ber\u2067gen</b>\u0007"}});
  // Markup is relayed as text; only the isolate and the bell control character are removed.
  EXPECT_EQ(playerNamed(bob->expect("lobby_updated")["lobby"], "Anne")["selected_city"], "<b>Bergen</b>");
}

// What a trusted proxy forwards, as proxies write it and as clients forge it.
TEST(ServerPeers, ForwardedClientIsTheRightmostAddressNoProxyOfOursWrote) {
  namespace ip = boost::asio::ip;
  // The trusted proxies' own addresses, as the caller passes them.
  const std::vector<ip::address> proxies = {ip::make_address("10.0.0.1"), ip::make_address("10.0.0.2")};
  using Text = std::optional<std::string>;
  // One case: each header present or absent, and the client address expected, if any.
  struct Row {
    Text xff, forwarded;
    const char* client;  // "" for none
  };
  // Rightmost address not one of ours wins; ports, brackets and IPv4-mapped forms are removed.
  // Unparsable neighbours, an empty list, "unknown" or an "_" name give none, as do both headers
  // at once.
  const std::vector<Row> rows = {
      {"192.0.2.7", {}, "192.0.2.7"},
      {"6.6.6.6, 192.0.2.7", {}, "192.0.2.7"},             // the client's own forgery is to the left
      {"192.0.2.7, 10.0.0.2", {}, "192.0.2.7"},            // through our second proxy
      {"[2001:db8::5]:4711", {}, "2001:db8::5"},
      {"192.0.2.7:80", {}, "192.0.2.7"},
      {"::ffff:192.0.2.7", {}, "192.0.2.7"},
      {"10.0.0.1", {}, "10.0.0.1"},                        // proxies all the way: the first of them
      {"bogus, 192.0.2.7, junk", {}, ""},
      {"", {}, ""},
      {{}, "for=192.0.2.7;proto=https", "192.0.2.7"},
      {{}, "For=\"[2001:db8::5]:4711\", for=10.0.0.2", "2001:db8::5"},
      {{}, "for=unknown", ""},
      {{}, "for=_hidden", ""},
      {{}, "proto=https", ""},
      {"192.0.2.7", "for=6.6.6.6", ""},                    // both: either may be the client's
      {{}, {}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.xff.value_or("-") + " | " + row.forwarded.value_or("-"));
    // forwardedClient returns an optional address; an empty result is compared as "".
    auto got = forwardedClient(row.xff, row.forwarded, proxies);
    EXPECT_EQ(got ? got->to_string() : "", row.client);
  }
}

TEST(ServerPeers, OriginsCompareBySchemeHostAndPortWithDefaultsLeftOut) {
  const std::vector<std::pair<const char*, const char*>> rows = {
      {"http://Crew.Example", "http://crew.example"},        {"https://crew.example:443", "https://crew.example"},
      {"http://crew.example:80", "http://crew.example"},     {"http://crew.example:8080", "http://crew.example:8080"},
      {"http://[2001:DB8::1]:7420", "http://[2001:db8::1]:7420"}, {"null", ""},
      {"ws://crew.example", ""},                             {"http://crew.example/", ""},
      {"http://crew.example:", ""},                          {"http://crew.example:0", ""},
      {"http://cr ew.example", ""},                          {"http://[zz]:1", ""},
  };
  // An empty normal form means the origin is refused.
  for (const auto& [origin, normal] : rows) EXPECT_EQ(normalOrigin(origin).value_or(""), normal) << origin;
  // The server's own origin passes when it matches the Host value and the scheme implied by the
  // third argument.
  EXPECT_TRUE(originAllowed("http://127.0.0.1:7420", "127.0.0.1:7420", false, {}));
  EXPECT_TRUE(originAllowed("https://crew.example", "crew.example", true, {}));
  // With the third argument true only https matches; a plain-http page of the same host is
  // refused.
  EXPECT_FALSE(originAllowed("http://crew.example", "crew.example", true, {}));
  // A listed origin passes even though it names another host.
  EXPECT_TRUE(originAllowed("https://page.example", "crew.example", true, {"https://page.example"}));
}

// Each limit's edge value is accepted, not refused.
TEST(ServerBadInput, BoundaryValuesAreAccepted) {
  LiveServer server(quick());
  auto anne = connectClient(server);
  std::string twenty;
  // Two bytes per é in UTF-8 but one UTF-16 unit each, so the name counts as 20 and fits.
  for (int i = 0; i < 20; ++i) twenty += "\xc3\xa9";  // 20 characters, 40 bytes
  anne->send("create_lobby", {{"username", twenty}});
  EXPECT_EQ(anne->expect("lobby_created")["lobby"]["players"][0]["username"], twenty);
  const std::string text64(64, 'z');
  // Both ends of the port range, with 64-character texts and a null region, are accepted.
  for (int port : {0, 65535}) {
    anne->send("update_game", {{"status", text64},
                               {"server_info", {{"ip", text64}, {"port", port}, {"city", text64}, {"region", nullptr}}}});
    Json me = anne->expect("lobby_updated")["lobby"]["players"][0];
    EXPECT_EQ(me["server_info"]["port"], port);
    EXPECT_EQ(me["game_status"], text64);
  }
  // A null server_info clears what was reported earlier.
  anne->send("update_game", {{"status", "main_menu"}, {"server_info", nullptr}});
  EXPECT_EQ(anne->expect("lobby_updated")["lobby"]["players"][0]["server_info"], nullptr);
}

TEST(ServerLimits, OversizedAndBinaryFramesCloseWithTheirCodes) {
  LiveServer server(quick());
  {
    auto c = connectClient(server);
    // Exactly 16 KiB with a non-JSON first byte: the frame is read whole and answered with a parse
    // error.
    std::string exactly(16 * 1024, ' ');
    exactly[0] = 'x';  // 16 KiB of text is still read: one error back
    c->sendText(exactly);
    EXPECT_EQ(c->expect("error")["message"], "Invalid JSON.");
    // One byte more closes the connection with 1009, message too big.
    c->sendText(std::string(16 * 1024 + 1, ' '));
    EXPECT_EQ(c->awaitClose(), 1009);
  }
  {
    auto c = connectClient(server);
    // A valid message sent as a binary frame closes with 1003, unsupported data.
    c->sendBinary(R"({"protocol_version":2,"seq":1,"message":{"type":"leave_lobby"}})");
    EXPECT_EQ(c->awaitClose(), 1003);
  }
}

// Control frames count too: the 41st ping inside a second closes with 1008.
TEST(ServerLimits, PingsCountAgainstTheMessageRate) {
  LiveServer server(quick());
  auto c = connectClient(server);
  for (int i = 0; i < 41; ++i) c->ping();
  EXPECT_EQ(c->awaitClose(), 1008);
}

TEST(ServerLimits, ConnectionsPastACapGet503BeforeTheUpgrade) {
  // Per-address cap of 2, with loopback counted so the test's own clients hit it.
  ServerOptions per_address = quick();
  per_address.max_per_address = 2;
  per_address.cap_loopback = true;
  ServerOptions total = quick();
  // Total cap of 2, whatever the address.
  total.max_connections = 2;
  ServerOptions loopback_exempt = quick();
  // Same per-address cap with loopback left exempt, so a third loopback client still gets in.
  loopback_exempt.max_per_address = 2;
  // Each case pairs options with whether the third connection should be refused.
  for (const auto& [options, refused] : {std::pair{per_address, true}, {total, true}, {loopback_exempt, false}}) {
    LiveServer server(options);
    auto a = connectClient(server);
    auto b = connectClient(server);
    // A raw upgrade request shows the refusal as an HTTP status, before any WebSocket handshake.
    auto third = testing::httpRaw(server.port(), testing::upgradeRequest());
    EXPECT_EQ(third.status, refused ? 503 : 101);
    if (!refused) continue;
    // The ones already in keep working, and a freed place is taken again.
    a->send("create_lobby", {{"username", "Anne"}});
    a->expect("lobby_created");
    // Destroying Bob's client closes his connection and frees a place.
    b.reset();
    int status = 503;
    // /healthz is a connection too and gets 503 while the cap is full, so it is polled up to 100
    // times, 10 ms apart, until the freed place is seen.
    for (int i = 0; i < 100 && status == 503; ++i) {
      std::this_thread::sleep_for(10ms);
      status = testing::httpGet(server.port(), "/healthz").status;
    }
    EXPECT_EQ(status, 200);
  }
}

// 40 messages within a second are each answered; the 41st is over the limit.
TEST(ServerLimits, MoreThanFortyMessagesInASecondIsAPolicyViolation) {
  LiveServer server(quick());
  auto c = connectClient(server);
  for (int i = 0; i < 40; ++i) c->send("set_ready", {{"ready", true}});
  // Each is refused as "Not in a lobby.", so the limit counts messages whatever their outcome.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(c->expect("error")["message"], "Not in a lobby.");
  c->send("set_ready", {{"ready", true}});
  EXPECT_EQ(c->awaitClose(), 1008);
}

TEST(ServerHttp, HealthzAndNotFound) {
  LiveServer server(quick());
  auto ok = testing::httpGet(server.port(), "/healthz");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "ok");
  EXPECT_EQ(testing::httpGet(server.port(), "/").status, 404);
  EXPECT_EQ(testing::httpGet(server.port(), "/healthz/extra").status, 404);
  // A plain GET on the WebSocket path is answered 426, Upgrade Required.
  EXPECT_EQ(testing::httpGet(server.port(), "/ws").status, 426);
  WsClient::Options elsewhere;
  elsewhere.path = "/elsewhere";
  // A handshake on any other path fails, so the client constructor throws.
  EXPECT_THROW(WsClient(server.port(), elsewhere), std::exception);
}

TEST(ServerHttp, OversizedRequestsAreAnsweredThenClosed) {
  LiveServer server(quick());
  // A 9000-byte header line is over the header limit and gets 431.
  std::string big_header = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " + std::string(9000, 'a') + "\r\n\r\n";
  EXPECT_EQ(testing::httpRaw(server.port(), big_header).status, 431);
  std::string body(5000, 'b');
  // A 5000-byte body is over the body limit and gets 413.
  std::string post = "POST /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n" + body;
  EXPECT_EQ(testing::httpRaw(server.port(), post).status, 413);
  // A small POST is read and refused with 405; only GET is served on /healthz.
  std::string small = "POST /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi";
  EXPECT_EQ(testing::httpRaw(server.port(), small).status, 405);
  // The listener still serves after the refusals.
  EXPECT_EQ(testing::httpGet(server.port(), "/healthz").status, 200);
}

TEST(ServerTls, ServesWssWithTheGivenCertificate) {
  // A throwaway self-signed certificate and key on disk; the client trusts the certificate as its
  // CA.
  auto cert = testing::makeSelfSignedCert();
  ServerOptions o = quick();
  o.tls_cert = cert->cert;
  o.tls_key = cert->key;
  LiveServer server(o);
  // With both files set, url() reports the wss scheme.
  EXPECT_TRUE(server.url().starts_with("wss://127.0.0.1:")) << server.url();
  WsClient c(server.port(), {.tls = true, .ca_file = cert->cert});
  c.expect("connected");
  c.send("create_lobby", {{"username", "Anne"}});
  EXPECT_EQ(c.expect("lobby_created")["lobby"]["players"][0]["username"], "Anne");
  // A plain client cannot talk to it.
  EXPECT_THROW(WsClient{server.port()}, std::exception);
}

TEST(ServerTls, MissingOrHalfTlsConfigurationIsRefused) {
  auto cert = testing::makeSelfSignedCert();
  // Built directly, not through LiveServer, so the port must be set to 0 here.
  ServerOptions half;
  half.port = 0;
  half.tls_cert = cert->cert;
  // A certificate without a key makes the constructor throw.
  EXPECT_THROW(Server{half}, std::exception);
  ServerOptions missing = half;
  // A key path that does not exist also throws.
  missing.tls_key = cert->dir + "/absent.pem";
  EXPECT_THROW(Server{missing}, std::exception);
}

}  // namespace
}  // namespace khv::server

namespace khv::server {
namespace {

// Fetches /metrics, requires 200 and parses the text exposition format.
testing::PromScrape scrape(std::uint16_t port) {
  auto reply = testing::httpGet(port, "/metrics");
  EXPECT_EQ(reply.status, 200);
  return testing::parsePrometheusText(reply.body);
}

// Every counter and gauge named in the help text, through one lobby's life.
TEST(ServerMetrics, CountersAndGaugesFollowALobbyLife) {
  LiveServer server(quick());
  // Scraped before any client connects.
  auto zero = scrape(server.port());
  for (const char* name : {"keelhaven_lobbies", "keelhaven_players_seated", "keelhaven_players_dropped",
                           "keelhaven_websockets_open", "keelhaven_rate_limit_closes_total"})
    EXPECT_EQ(zero.value(name), 0) << name;
  EXPECT_EQ(zero.types.at("keelhaven_fanout_latency_seconds"), "histogram");
  // A per-type received counter is already exported at 0 before any message of that type.
  EXPECT_EQ(zero.value("keelhaven_messages_received_total", {{"type", "create_lobby"}}), 0);

  Crew crew = annesLobbyWithBob(server);
  crew.anne->send("set_ready", {{"ready", true}});
  crew.anne->expect("lobby_updated");
  crew.bob->expect("lobby_updated");
  crew.bob->send("set_ready", {{"ready", true}});
  crew.anne->expect("lobby_updated");
  crew.bob->expect("lobby_updated");
  crew.anne->send("trigger_action", {{"action", "set_sail"}});
  crew.anne->expect("action_scheduled");
  crew.bob->expect("action_scheduled");
  crew.anne->send("no_such_type");
  crew.anne->expect("error");
  crew.anne->sendText("not json");
  crew.anne->expect("error");

  auto sailed = scrape(server.port());
  EXPECT_EQ(sailed.value("keelhaven_lobbies"), 1);
  EXPECT_EQ(sailed.value("keelhaven_players_seated"), 2);
  EXPECT_EQ(sailed.value("keelhaven_websockets_open"), 2);
  // The scrape's own connection is among those open, but not among the WebSockets.
  EXPECT_EQ(sailed.value("keelhaven_connections_open"), 3);  // the two and this scrape
  const std::vector<std::pair<std::string, double>> in = {
      {"create_lobby", 1}, {"join_lobby", 1}, {"set_ready", 2}, {"trigger_action", 1}, {"unknown", 1}, {"invalid", 1}};
  for (const auto& [type, count] : in)
    EXPECT_EQ(sailed.value("keelhaven_messages_received_total", {{"type", type}}), count) << type;
  // Five lobby_updated messages: one to Anne when Bob joined, then two for each of the two ready
  // changes.
  const std::vector<std::pair<std::string, double>> out = {{"connected", 2},     {"lobby_created", 1},
                                                           {"lobby_joined", 1},  {"lobby_updated", 5},
                                                           {"action_scheduled", 2}, {"error", 2}};
  for (const auto& [type, count] : out)
    EXPECT_EQ(sailed.value("keelhaven_messages_sent_total", {{"type", type}}), count) << type;
  // At least one broadcast has been timed.
  EXPECT_GE(sailed.value("keelhaven_fanout_latency_seconds_count"), 1);

  // Bob vanishes (his seat waits), a third client floods and is closed for it, Anne leaves.
  crew.bob->drop();
  crew.anne->expect("lobby_updated");
  {
    // The flooding client is scoped so its connection is gone before the scrape.
    auto flood = connectClient(server);
    for (int i = 0; i < 41; ++i) flood->ping();
    EXPECT_EQ(flood->awaitClose(), 1008);
  }
  auto dropped = scrape(server.port());
  EXPECT_EQ(dropped.value("keelhaven_players_seated"), 1);
  EXPECT_EQ(dropped.value("keelhaven_players_dropped"), 1);
  EXPECT_EQ(dropped.value("keelhaven_rate_limit_closes_total"), 1);
  EXPECT_EQ(dropped.value("keelhaven_websocket_closes_total", {{"code", "1008"}, {"by", "server"}}), 1);
  // Bob's drop had no close frame from either side, recorded as 1006 by "none".
  EXPECT_EQ(dropped.value("keelhaven_websocket_closes_total", {{"code", "1006"}, {"by", "none"}}), 1);
  // Three clients (Anne, Bob, the flood) and three scrapes so far.
  EXPECT_EQ(dropped.value("keelhaven_connections_accepted_total"), 3 + 3);  // clients and scrapes so far

  crew.anne->send("leave_lobby");
  // Messages on a connection are handled in order, so the sync reply arrives only after the leave
  // is done.
  crew.anne->send("time_sync", {{"client_time_ms", 1}});  // answered once the leave is done
  crew.anne->expect("time_sync");
  crew.anne->close(1000);
  auto left = scrape(server.port());
  EXPECT_EQ(left.value("keelhaven_players_seated"), 0);
  // The lobby stays while Bob's dropped seat waits.
  EXPECT_EQ(left.value("keelhaven_lobbies"), 1);  // Bob's seat keeps it until his grace runs out
  EXPECT_EQ(left.value("keelhaven_messages_received_total", {{"type", "leave_lobby"}}), 1);
  EXPECT_EQ(left.value("keelhaven_websocket_closes_total", {{"code", "1000"}, {"by", "client"}}), 1);
}

// With metrics_address set, /metrics moves to its own plain-HTTP listener on another port.
TEST(ServerMetrics, ASeparateListenerServesThemAndTheMainOneDoesNot) {
  ServerOptions o = quick();
  o.metrics_address = "127.0.0.1";
  LiveServer server(o);
  ASSERT_NE(server.metricsPort(), server.port());
  // The main listener no longer answers /metrics.
  EXPECT_EQ(testing::httpGet(server.port(), "/metrics").status, 404);
  auto scraped = scrape(server.metricsPort());
  // Scrapes on the separate listener are not counted among open connections.
  EXPECT_EQ(scraped.value("keelhaven_connections_open"), 0);  // its own connections count nowhere
  EXPECT_EQ(testing::httpGet(server.metricsPort(), "/healthz").status, 200);
  // The metrics listener answers /healthz but neither upgrades nor serves /ws.
  EXPECT_EQ(testing::httpRaw(server.metricsPort(), testing::upgradeRequest()).status, 404);
  EXPECT_EQ(testing::httpGet(server.metricsPort(), "/ws").status, 404);
}

// Checks that the test parser refuses text a real scraper would, so metric checks cannot pass on
// malformed output.
TEST(ServerMetrics, TheReaderRefusesWhatAScraperWould) {
  const std::vector<std::string> bad = {
      "x 1",                                            // no line break at the end
      "bad-name 1\n",                                  // '-' in a name
      "x{a=\"1} 1\n",                                  // unterminated label value
      "x 1\nx 2\n",                                    // the same series twice
      "x 1\n# TYPE x counter\n",                       // TYPE after the samples
      "x one\n",                                       // not a number
      "# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_count 1\n",  // not cumulative
      "# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\nh_count 3\n",  // +Inf differs from _count
  };
  // Each bad text throws std::runtime_error.
  for (const auto& text : bad) EXPECT_THROW(testing::parsePrometheusText(text), std::runtime_error) << text;
  // Escaped quote and newline in a label value are decoded, and 1.5e3 reads as 1500.
  auto ok = testing::parsePrometheusText("# HELP x a\n# TYPE x counter\nx{a=\"q\\\"\\n\"} 1.5e3\n");
  EXPECT_EQ(ok.value("x", {{"a", "q\"\n"}}), 1500);
}

}  // namespace
}  // namespace khv::server
