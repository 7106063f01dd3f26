// The keelhaven-server program itself: its flags, its ready line, signals and exit codes.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "test_client.h"
#include "test_process.h"

namespace khv::server {
namespace {

using testing::Json;
using testing::WsClient;
using namespace std::chrono_literals;

// keelhaven-server as built.
class Program : public testing::Process {
 public:
  // Starts the binary built at KHV_SERVER_BIN with these arguments. Its standard error goes to
  // error_file, which is discarded unless a test passes a real file to read the log.
  explicit Program(std::vector<std::string> args, const std::string& error_file = "/dev/null")
      : Process(KHV_SERVER_BIN, std::move(args), error_file) {}
};

// Reads the port from the ready line for the given scheme. Tests pass "--port 0", so this line is
// the only way to learn which port the server got.
std::uint16_t portOf(const std::string& line, const std::string& scheme = "ws") {
  return testing::readyPort(line, scheme);
}

// Parameterized by signal number so that the same shutdown expectations are checked for SIGINT and
// for SIGTERM.
class Signals : public ::testing::TestWithParam<int> {};

// One client holds a lobby seat and the other has none, so the stop must close seated and seatless
// connections alike with 1001 and then exit 0.
TEST_P(Signals, CloseEveryConnectionWithGoingAwayAndExitZero) {
  Program server({"--port", "0"});
  std::uint16_t port = portOf(server.firstLine());
  WsClient a(port), b(port);
  a.expect("connected");
  b.expect("connected");
  a.send("create_lobby", {{"username", "Anne"}});
  a.expect("lobby_created");
  server.signal(GetParam());
  EXPECT_EQ(a.awaitClose(), 1001);
  EXPECT_EQ(b.awaitClose(), 1001);
  EXPECT_EQ(server.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Program, Signals, ::testing::Values(SIGINT, SIGTERM));

// The crew answers the close at once; one member has stopped reading and has a backlog queued,
// so its close waits behind it while a message it sends during the stop is still read. That
// message must not reach the sessions already gone.
TEST(Program, StopWithAStalledReaderSendingLateExitsZero) {
  // --max-players matches the crew size, so all twelve clients fit in one lobby.
  constexpr int kCrew = 12;
  Program server({"--port", "0", "--max-players", std::to_string(kCrew)});
  std::uint16_t port = portOf(server.firstLine());
  std::vector<std::unique_ptr<WsClient>> crew;
  for (int i = 0; i < kCrew; ++i) {
    WsClient::Options options;
    // Only the last client gets a receive_buffer of 4096. Since it reads nothing after joining,
    // the server's output to it backs up soon.
    if (i == kCrew - 1) options.receive_buffer = 4096;
    crew.push_back(std::make_unique<WsClient>(port, options));
    crew.back()->expect("connected");
  }
  crew[0]->send("create_lobby", {{"username", "Anne"}});
  std::string code = crew[0]->expect("lobby_created")["lobby"]["code"];
  for (int i = 1; i < kCrew; ++i) {
    crew[i]->send("join_lobby", {{"code", code}, {"username", "Mate" + std::to_string(i)}});
    crew[i]->expect("lobby_joined");
    // Each join sends lobby_updated to every member already seated, so clients 0 to i-1 read
    // theirs before the next join, keeping every reader in step.
    for (int j = 0; j < i; ++j) crew[j]->expect("lobby_updated");
  }
  // From here the last one reads nothing; large lobby updates pile up for it, under the queue cap.
  const std::string text64(64, 'w');
  // Three 64-character strings make each broadcast large, so the stalled member's backlog grows
  // fast per update.
  const Json info = {{"ip", text64}, {"port", 30000}, {"city", text64}, {"region", text64}};
  constexpr int kEach = 30;
  // Eleven readers send 30 updates each. Every update reaches the whole lobby, so each reader
  // drains 11 × 30 = 330 lobby_updated before the stop, and only the stalled member still has a
  // queue.
  for (int i = 0; i < kCrew - 1; ++i)
    for (int k = 0; k < kEach; ++k) crew[i]->send("update_game", {{"status", text64}, {"server_info", info}});
  for (int i = 0; i < kCrew - 1; ++i)
    for (int k = 0; k < (kCrew - 1) * kEach; ++k) crew[i]->expect("lobby_updated");
  server.signal(SIGTERM);
  for (int i = 0; i < kCrew - 1; ++i) EXPECT_EQ(crew[i]->awaitClose(), 1001);
  // Sent after the eleven readers have their 1001, while this client's own close still waits
  // behind its backlog. The process must still exit 0 with this request arriving mid-stop.
  crew.back()->send("set_ready", {{"ready", true}});
  EXPECT_EQ(server.wait(), 0);
}

TEST(Program, FlagsReachTheLobby) {
  // Each flag is checked by an effect a client can see: max_players in the new lobby, the resume
  // grace by when a gone member is removed, and the sail lead by the time set_sail is scheduled
  // for.
  Program server({"--bind=127.0.0.1", "--port", "0", "--max-players", "3", "--sail-lead-ms", "1500",
                  "--resume-grace-s", "1"});
  std::uint16_t port = portOf(server.firstLine());
  auto anne = std::make_unique<WsClient>(port);
  WsClient bob(port);
  anne->expect("connected");
  bob.expect("connected");
  anne->send("create_lobby", {{"username", "Anne"}});
  auto created = anne->expect("lobby_created");
  EXPECT_EQ(created["lobby"]["max_players"], 3);
  bob.send("join_lobby", {{"code", created["lobby"]["code"]}, {"username", "Bob"}});
  bob.expect("lobby_joined");
  anne->expect("lobby_updated");
  // Anne's connection goes away. Her seat is first kept and shown as not connected, then removed
  // once the 1-second grace has run out.
  anne->drop();
  EXPECT_FALSE(bob.expect("lobby_updated")["lobby"]["players"][0]["connected"]);
  auto start = std::chrono::steady_clock::now();
  auto after = bob.expect("lobby_updated", 5s)["lobby"];
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);  // the grace of 1 s, less our own delay
  // Only Bob is left after the grace.
  EXPECT_EQ(after["players"].size(), 1u);

  bob.send("set_ready", {{"ready", true}});
  bob.expect("lobby_updated");
  // Wall-clock milliseconds taken before the request. execute_at_ms must fall in [now+1500,
  // now+2500]: the 1500 ms lead plus up to one second of delay.
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  bob.send("trigger_action", {{"action", "set_sail"}});
  auto at = bob.expect("action_scheduled")["execute_at_ms"].get<std::int64_t>();
  EXPECT_GE(at, now + 1500);
  EXPECT_LE(at, now + 2500);
}

// A connection with no seat that sends nothing is closed once the idle timeout has passed; a
// member's never, and any request counts as a sign of life.
TEST(Program, IdleConnectionsWithoutASeatAreClosed) {
  // The three clients are one that never sends, one that holds a seat and one that sends a request
  // every 250 ms.
  Program server({"--port", "0", "--idle-timeout-s", "1"});
  std::uint16_t port = portOf(server.firstLine());
  WsClient silent(port), member(port), talker(port);
  for (WsClient* c : {&silent, &member, &talker}) c->expect("connected");
  member.send("create_lobby", {{"username", "Anne"}});
  member.expect("lobby_created");
  for (int i = 0; i < 8; ++i) {  // 2 s of a request every 250 ms
    talker.send("time_sync", {{"client_time_ms", i}});
    talker.expect("time_sync");
    std::this_thread::sleep_for(250ms);
  }
  // Two seconds have passed with nothing from this client, twice the timeout, so its 4002 close
  // should be there already and 100 ms of waiting is enough.
  EXPECT_EQ(silent.awaitClose(100ms), 4002);
  // The seated member was silent for the same 2 s and is still open: its request is answered.
  member.send("set_ready", {{"ready", true}});
  EXPECT_TRUE(member.expect("lobby_updated")["lobby"]["players"][0]["is_ready"]);
  // Once the talker stops sending, its own 1-second clock runs out.
  EXPECT_EQ(talker.awaitClose(3s), 4002);
  member.send("leave_lobby");  // no seat now: the clock runs from this request
  EXPECT_EQ(member.awaitClose(3s), 4002);
}

// An upgrade from a web page is taken from the server's own origin and the allowed ones only;
// programs send no Origin and are not asked for one.
TEST(Program, UpgradesFromForeignPagesGet403) {
  // The table below pairs request headers with the status the upgrade must get: 101 switches
  // protocols and 403 refuses.
  Program server({"--port", "0", "--allow-origin", "https://crew.example"});
  const std::uint16_t port = portOf(server.firstLine());
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  const std::string host = "127.0.0.1:" + std::to_string(port);
  // The scheme matches without regard to case, and an https origin with no port matches one given
  // with 443. Another port, another scheme, "null", an empty value or two Origin headers, even
  // equal ones, are refused.
  const std::vector<std::pair<testing::Headers, int>> rows = {
      {{}, 101},
      {{{"Origin", own}}, 101},
      {{{"Origin", "HTTP://127.0.0.1:" + std::to_string(port)}}, 101},
      {{{"Origin", "https://crew.example"}}, 101},
      {{{"Origin", "https://crew.example:443"}}, 101},
      {{{"Origin", "https://crew.example:8443"}}, 403},
      {{{"Origin", "http://127.0.0.1:" + std::to_string(port + 1)}}, 403},
      {{{"Origin", "https://127.0.0.1:" + std::to_string(port)}}, 403},
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Origin", ""}}, 403},
      {{{"Origin", own}, {"Origin", own}}, 403},
  };
  for (const auto& [headers, status] : rows) {
    // The trace shows the Origin value so that a failing row can be told apart.
    SCOPED_TRACE(headers.empty() ? "no Origin" : headers[0].second);
    EXPECT_EQ(testing::httpRaw(port, testing::upgradeRequest(headers, host)).status, status);
  }
}

// The program reads no environment: the hook tests once used to move its clock does nothing.
TEST(Program, ReadsNoClockFromTheEnvironment) {
  ::setenv("KHV_TEST_CLOCK_SKEW_MS", "3600000", 1);
  // The variable exists only around the server's start and is removed at once, so later tests run
  // without it.
  Program server({"--port", "0"});
  ::unsetenv("KHV_TEST_CLOCK_SKEW_MS");
  WsClient c(portOf(server.firstLine()));
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // A skew of 3600000 ms would put server_time_ms an hour off; within 5 s of the test's own clock
  // shows it had no effect.
  EXPECT_NEAR(static_cast<double>(c.expect("connected")["server_time_ms"].get<std::int64_t>()), static_cast<double>(now),
              5000.0);
}

// The client takes the server's own self-signed certificate as its CA, and the ready line must
// name the wss scheme.
TEST(Program, ServesWssWithACertificateFromFlags) {
  auto cert = testing::makeSelfSignedCert();
  Program server({"--port", "0", "--tls-cert", cert->cert, "--tls-key", cert->key});
  std::uint16_t port = portOf(server.firstLine(), "wss");
  WsClient c(port, {.tls = true, .ca_file = cert->cert});
  c.expect("connected");
  server.signal(SIGTERM);
  EXPECT_EQ(c.awaitClose(), 1001);
  EXPECT_EQ(server.wait(), 0);
}

// One case: the arguments and the exit code the program must return.
struct BadFlags {
  std::vector<std::string> args;
  int exit_code;
};

TEST(Program, BadFlagsExitWithoutListening) {
  // Exit 2 covers flags that are unknown, malformed or out of range, lack a value, or give one TLS
  // file without the other. Exit 1 covers flags that parse while the server cannot start: an
  // unusable bind address, or certificate and key files that do not exist.
  const std::vector<BadFlags> rows = {
      {{"--port", "70000"}, 2},         {{"--port", "12x"}, 2},
      {{"--max-players", "0"}, 2},      {{"--sail-lead-ms", "-5"}, 2},
      {{"--bogus", "1"}, 2},            {{"--port"}, 2},
      {{"--bogus"}, 2},                 {{"--max-connections", "-1"}, 2},
      {{"--port", "0", "--tls-cert", "/nonexistent/cert.pem"}, 2},
      {{"--port", "0", "--tls-key", "/nonexistent/key.pem"}, 2},
      {{"--ipv6-prefix", "129"}, 2},    {{"--trust-proxy", "proxy.example"}, 2},
      {{"--allow-origin", "crew.example"}, 2}, {{"--allow-origin", "https://crew.example/x"}, 2},
      {{"--idle-timeout-s", "-1"}, 2},
      {{"--bind", "not-an-address", "--port", "0"}, 1},
      {{"--port", "0", "--tls-cert", "/nonexistent/c.pem", "--tls-key", "/nonexistent/k.pem"}, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args[0] + (row.args.size() > 1 ? " " + row.args[1] : ""));
    Program server(row.args);
    // An empty first line means no ready line was printed: the program never listened.
    EXPECT_EQ(server.firstLine(), "");
    EXPECT_EQ(server.wait(), row.exit_code);
  }
}

TEST(Program, HelpAndVersionPrintToStandardOutputAndExitZero) {
  {
    Program help({"--help"});
    std::string text = help.allOutput();
    EXPECT_EQ(help.wait(), 0);
    // Each flag must be described at the start of an indented line or after a comma, where a short
    // and a long form are listed together.
    EXPECT_TRUE(text.starts_with("usage: keelhaven-server")) << text;
    for (const char* flag : {"--bind", "--port", "--sail-lead-ms", "--resume-grace-s", "--max-players",
                             "--max-connections", "--max-per-address", "--ipv6-prefix", "--trust-proxy",
                             "--allow-origin", "--idle-timeout-s", "--tls-cert", "--tls-key", "--metrics-bind",
                             "--log-format", "--help", "--version"})
      EXPECT_TRUE(text.find(std::string("\n  ") + flag) != std::string::npos ||
                  text.find(std::string(", ") + flag) != std::string::npos)
          << flag << " is not described";
  }
  Program version({"--version"});
  // KHV_APP_VERSION is joined into the literal at compile time, so the output must be exactly the
  // name, that version and a newline.
  EXPECT_EQ(version.allOutput(), "keelhaven-server " KHV_APP_VERSION "\n");
  EXPECT_EQ(version.wait(), 0);
}

TEST(Program, BadMetricsAndLogFlagsExitTwo) {
  // The cases are a missing port, a non-numeric port, a missing host, an IPv6 address without
  // brackets and a port above 65535.
  for (const char* value : {"127.0.0.1", "127.0.0.1:x", ":9100", "::1:9100", "[::1]:70000"}) {
    Program server({"--port", "0", "--metrics-bind", value});
    EXPECT_EQ(server.firstLine(), "") << value;
    EXPECT_EQ(server.wait(), 2) << value;
  }
  Program server({"--port", "0", "--log-format", "xml"});
  // For an unknown log format only the exit code is checked.
  EXPECT_EQ(server.wait(), 2);
}

TEST(Program, MetricsBindPrintsItsAddressAndServesThere) {
  Program server({"--port", "0", "--metrics-bind", "127.0.0.1:0"});
  std::uint16_t port = portOf(server.firstLine());
  // Read after the ready line, this is the line that gives the metrics address; its port follows
  // the last colon.
  std::string line = server.firstLine();
  ASSERT_TRUE(line.starts_with("metrics on http://127.0.0.1:") && line.ends_with("/metrics")) << line;
  auto metrics = static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
  EXPECT_EQ(testing::httpGet(metrics, "/metrics").status, 200);
  // Metrics are served only on their own listener; the game port answers 404 for the same path.
  EXPECT_EQ(testing::httpGet(port, "/metrics").status, 404);
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0);
}

// One line per event in either format, lobby events among them, and never a resume token.
TEST(Program, LogLinesAreStructuredAndCarryNoToken) {
  // Each line must start with ts=, then event= with a lower-case name, then key=value pairs. A
  // value is either bare (no space, quote or equals sign) or double-quoted with backslash escapes.
  const std::regex logfmt(R"re(ts=\S+ event=[a-z_]+( [a-z_]+=([^ "=]+|"([^"\\]|\\.)*"))*)re");
  for (std::string format : {"logfmt", "json"}) {
    SCOPED_TRACE(format);
    // mkdtemp replaces XXXXXX in place, so dir then holds the new directory. A fresh one per
    // format keeps the two runs' logs apart.
    char dir[] = "/tmp/khv-server-log-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/stderr";
    std::vector<std::string> tokens;
    {
      Program server({"--port", "0", "--log-format", format}, file);
      std::uint16_t port = portOf(server.firstLine());
      auto anne = std::make_unique<WsClient>(port);
      anne->expect("connected");
      anne->send("create_lobby", {{"username", "Anne"}});
      // Both the token from creating the lobby and the one from resuming are kept, and neither may
      // appear on any log line.
      tokens.push_back(anne->expect("lobby_created")["resume_token"]);
      anne->drop();
      WsClient again(port);
      again.expect("connected");
      again.send("resume_session", {{"resume_token", tokens.back()}});
      tokens.push_back(again.expect("session_resumed")["resume_token"]);
      server.signal(SIGTERM);
      EXPECT_EQ(again.awaitClose(), 1001);
      EXPECT_EQ(server.wait(), 0);
    }
    std::ifstream in(file);
    std::string line;
    std::vector<std::string> events;
    while (std::getline(in, line)) {
      for (const auto& token : tokens) EXPECT_EQ(line.find(token), std::string::npos) << line;
      if (format == "json") {
        Json parsed = Json::parse(line);
        ASSERT_TRUE(parsed.is_object()) << line;
        // The first key must be ts, matching the order logfmt lines are held to.
        EXPECT_EQ(parsed.begin().key(), "ts") << line;
        events.push_back(parsed.at("event"));
      } else {
        ASSERT_TRUE(std::regex_match(line, logfmt)) << line;
        std::smatch event;
        std::regex_search(line, event, std::regex("event=([a-z_]+)"));
        events.push_back(event[1]);
      }
    }
    // The run must have logged its start, the connection, the lobby, the dropped seat, the resume
    // and both stages of the stop.
    for (const char* expected : {"listening", "accepted", "websocket_open", "lobby_created", "seat_dropped",
                                 "session_resumed", "stopping", "stopped"})
      EXPECT_NE(std::find(events.begin(), events.end(), expected), events.end()) << expected;
    // Removes the directory along with the captured log.
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace khv::server
