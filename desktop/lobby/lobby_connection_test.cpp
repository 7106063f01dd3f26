// The lobby connection on its own, and in the home state against a WebSocket server whose
// every frame the test writes.
#include "lobby/lobby_texts.h"
#include "testing/scripted_lobby.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

using namespace khv;
using namespace khv::testing;
using namespace std::chrono_literals;

namespace {

// A lobby_created frame that puts the client into lobby AB23CD as player p1, who is the owner and
// already ready, with resume token tok-1. Many tests deliver it first. The later toggleReady check
// depends on p1 being ready here. It also carries protocol_version and seq, yet other frames in
// this file omit both, so the client reads only "message".
const QString kEnter = QStringLiteral(
    R"({"protocol_version":2,"seq":1,"message":{"type":"lobby_created","data":{"player_id":"p1","resume_token":"tok-1",)"
    R"("lobby":{"code":"AB23CD","max_players":6,"players":[{"id":"p1","username":"Ann","is_owner":true,"is_ready":true}]}}}})");

// A lobby connection on its own: its log lines, and links that go nowhere.
struct LoneLobby {
  // prepend puts the latest line at the front, so logs.first() is what was logged last.
  QStringList logs;  // newest first
  // setState runs each change at once instead of deferring it, so state read straight after a
  // handleServerPayload call already shows the frame's effect. Every other link records or does
  // nothing, and refusedAsUnknown always answers false. The last three links are left empty.
  LobbyConnection lobby{{
      .setState = [](const std::function<void()>& change) { change(); },
      .log = [this](const QString& text) { logs.prepend(text); },
      .saveSettings = [] {},
      .enteredLobby = [] {},
      .serverTime = [](qint64) {},
      .sessionStarted = [] {},
      .sessionEnded = [] {},
      .timeSync = [](qint64, qint64) {},
      .refusedAsUnknown = [] { return false; },
      .actionScheduled = [](qint64) {},
      .sailLine = [](const QString&) {},
      .closeSettings = [] {},
      .lobbyDropped = {},
      .actionCancelled = {},
      .stopTooLate = {},
  }};
  // Tests compare this count before and after a step to tell whether that step added a line, since
  // a line matched by prefix may already be in the log.
  qsizetype countStartingWith(const QString& prefix) const {
    qsizetype n = 0;
    for (const QString& t : logs) n += t.startsWith(prefix) ? 1 : 0;
    return n;
  }
};

// Pure text helpers. With a stop reason, the start page shows the reason only while no connection
// exists and nothing is being attempted. A live connection always reads "Connected to server."
// lobbyMaxPlayers falls back to 6 unless max_players is a JSON number, so the text "8" still gives
// 6.
TEST(LobbyTexts, StartPageLineAndLobbyReadings) {
  EXPECT_EQ(startPageConnectionLine(true, false), "Connected to server.");
  EXPECT_EQ(startPageConnectionLine(true, true), "Connected to server.");
  EXPECT_EQ(startPageConnectionLine(false, true), "Reconnecting to server...");
  EXPECT_EQ(startPageConnectionLine(false, false), "Connecting to server...");
  // With the reason no attempt is under way: (connected, reconnecting, manual, stop reason).
  EXPECT_EQ(startPageConnectionLine(false, false, false, ""), "Connecting to server...");
  // A reconnect under way outranks the empty reason.
  EXPECT_EQ(startPageConnectionLine(false, true, false, ""), "Reconnecting to server...");
  // A manual disconnect with no reason asks the user to press Connect instead of claiming an
  // attempt.
  EXPECT_EQ(startPageConnectionLine(false, false, true, ""), "Disconnected. Press Connect to go online.");
  EXPECT_EQ(startPageConnectionLine(false, false, false, "Invalid backend URL."), "Invalid backend URL.");
  // Connected wins even over a manual flag and a stop reason.
  EXPECT_EQ(startPageConnectionLine(true, false, true, "Invalid backend URL."), "Connected to server.");
  EXPECT_EQ(lobbyConnectionLine(true, false), "");
  EXPECT_EQ(lobbyConnectionLine(false, true), "Connection lost - reconnecting...");
  EXPECT_EQ(lobbyConnectionLine(false, false), "Connection lost.");
  EXPECT_EQ(lobbyCode(Json::object()), "");
  EXPECT_EQ(lobbyCode(Json::parse(R"({"code":"AB23CD"})")), "AB23CD");
  EXPECT_EQ(lobbyMaxPlayers(Json::object()), 6);
  EXPECT_EQ(lobbyMaxPlayers(Json::parse(R"({"max_players":"8"})")), 6);
  EXPECT_EQ(lobbyMaxPlayers(Json::parse(R"({"max_players":4})")), 4);
}

// Each case joins as p2. players counts only when it is an array, and only its object elements
// count. In the fourth case six elements give two players: p1 and p2.
TEST(LobbyConnection, LobbyPlayersSkipWhatIsNotAnObjectAndMeNeedsAMatchingId) {
  LoneLobby lone;
  LobbyConnection& s = lone.lobby;
  struct Case {
    const char* lobby;
    size_t players;
  };
  const Case cases[] = {
      {R"({"players":"nobody"})", 0},
      {R"({"players":{"id":"p1"}})", 0},
      {R"({})", 0},
      {R"({"players":[{"id":"p1"},3,null,"x",[1],{"id":"p2"}]})", 2},
  };
  // %1 pastes each case's lobby JSON in as the lobby value.
  for (const auto& c : cases) {
    s.handleServerPayload(QStringLiteral(R"({"message":{"type":"lobby_joined","data":{"player_id":"p2","lobby":%1}}})")
                              .arg(c.lobby));
    EXPECT_EQ(s.lobbyPlayers().size(), c.players) << c.lobby;
  }
  // After the loop the last lobby holds p1 and p2, so me() finds the entry whose id equals
  // player_id p2.
  ASSERT_TRUE(s.me());
  EXPECT_EQ((*s.me())["id"], "p2");
  EXPECT_EQ(s.lobbyPlayersVariant().size(), 2);
  // p9 is not among the players, so there is no me even though a player id is set.
  s.handleServerPayload(R"({"message":{"type":"lobby_joined","data":{"player_id":"p9","lobby":{"players":[{"id":"p1"}]}}}})");
  EXPECT_FALSE(s.me());
  EXPECT_TRUE(s.meVariant().isNull());
  s.handleServerPayload(R"({"message":{"type":"lobby_joined","data":{"lobby":{"players":[{"id":"p1"}]}}}})");
  EXPECT_FALSE(s.me());  // no player id at all
}

// A later lobby_updated must not replace the lobby, and no "Server error" line may be logged. The
// earlier lobby had no players, so the variant list stays empty.
TEST(LobbyConnection, AFrameNestedTooDeepIsIgnored) {
  // Showing an error's text or the lobby recurses once per level; a server must not be able to
  // overflow the client's stack.
  LoneLobby lone;
  LobbyConnection& s = lone.lobby;
  s.handleServerPayload(R"({"message":{"type":"lobby_joined","data":{"player_id":"p1","lobby":{"code":"AB23CD"}}}})");
  // A million opening brackets followed by a million closing ones is well-formed JSON nested a
  // million levels deep.
  const QString deep = QString(1'000'000, '[') + QString(1'000'000, ']');
  s.handleServerPayload(R"({"message":{"type":"error","data":{"message":)" + deep + "}}}");
  s.handleServerPayload(R"({"message":{"type":"lobby_updated","data":{"lobby":{"players":)" + deep + "}}}}");
  ASSERT_TRUE(s.lobby());
  EXPECT_EQ(lobbyCode(*s.lobby()), "AB23CD");
  EXPECT_EQ(s.lobbyPlayersVariant().size(), 0);
  EXPECT_EQ(lone.countStartingWith("Server error"), 0);
}

// cleanUsername trims first, then checks the length. The single emoji passes the two-character
// minimum, so the length is not counted in code points. Each rejection logs the rule exactly once,
// and an accepted name logs nothing.
TEST(LobbyConnection, CleanUsernameAcceptsTwoToTwentyAfterTrimming) {
  LoneLobby lone;
  LobbyConnection& s = lone.lobby;
  struct Case {
    QString name;
    std::optional<QString> want;
  };
  const std::vector<Case> cases = {
      {"A", {}},
      {"Ab", QString("Ab")},
      {"  Bob  ", QString("Bob")},
      {QString(20, 'x'), QString(20, 'x')},
      {QString(21, 'x'), {}},
      {"   ", {}},
      {QString::fromUtf8("\xF0\x9F\x98\x80"), QString::fromUtf8("\xF0\x9F\x98\x80")},  // two UTF-16 units
  };
  for (const auto& c : cases) {
    s.setNameController(c.name);
    const auto before = lone.countStartingWith("Name must be 2-20 characters.");
    EXPECT_EQ(s.cleanUsername(), c.want) << c.name.toStdString();
    // One more line for a rejected name, none for an accepted one.
    EXPECT_EQ(lone.countStartingWith("Name must be 2-20 characters."), before + (c.want ? 0 : 1));
  }
  // The field itself keeps any text.
  EXPECT_EQ(s.nameController(), QString::fromUtf8("\xF0\x9F\x98\x80"));
}

// The desktop and the server must accept the same names: both test against the server's table.
TEST(LobbyConnection, NamesAgreeWithTheServersTable) {
  // KHV_USERNAME_CASES expands to a file path given at build time. The file holds
  // {"rows":[{"name":...,"kept":...}]}, where kept is null for a name the server refuses.
  QFile file(QStringLiteral(KHV_USERNAME_CASES));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << KHV_USERNAME_CASES;
  const QJsonArray rows = QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("rows")).toArray();
  // An empty or unreadable table would otherwise pass with no checks at all.
  ASSERT_FALSE(rows.isEmpty());
  LoneLobby lone;
  for (const auto& value : rows) {
    const QJsonObject row = value.toObject();
    const QString name = row.value(QStringLiteral("name")).toString();
    SCOPED_TRACE(name.toStdString());
    lone.lobby.setNameController(name);
    const auto kept = lone.lobby.cleanUsername();
    // null means the name must be refused. Otherwise the trimmed result must equal kept exactly.
    if (row.value(QStringLiteral("kept")).isNull()) {
      EXPECT_FALSE(kept.has_value());
    } else {
      ASSERT_TRUE(kept.has_value());
      EXPECT_EQ(kept->toStdString(), row.value(QStringLiteral("kept")).toString().toStdString());
    }
  }
}

// The client enters a lobby and opens settings before the snapshot. A frame wrongly taken as a
// lobby entry would then close settings and change the picture. Every payload is broken at some
// level: not JSON, not an object, "message" missing or the wrong kind, type not text or unknown,
// or a field of the wrong JSON type.
TEST_F(ScriptedLobby, MalformedMessagesChangeNothing) {
  deliver(kEnter);
  s.setShowSettings(true);
  const std::string before = picture();
  const char* payloads[] = {
      "not json",
      "[1,2]",
      "\"message\"",
      R"({"type":"lobby_joined","data":{"lobby":{}}})",                                      // no "message"
      R"({"message":"lobby_joined"})",                                                      // "message" not an object
      R"({"message":[{"type":"lobby_joined"}]})",
      R"({"message":{"type":5,"data":{"lobby":{}}}})",                                      // type not text
      R"({"message":{"data":{"player_id":"p9","lobby":{}}}})",                              // type missing: unknown
      R"({"message":{"type":null,"data":{"lobby":{}}}})",
      R"({"message":{"type":"party_time","data":{"lobby":{}}}})",                           // unknown type
      R"({"message":{"type":"lobby_joined","data":{"player_id":5,"lobby":{}}}})",            // id not text
      R"({"message":{"type":"lobby_joined","data":{"player_id":"p2","resume_token":[],"lobby":{}}}})",
      R"({"message":{"type":"connected","data":{"sid":7,"server_time_ms":1}}})",            // sid not text
      R"({"message":{"type":"action_scheduled","data":{"execute_at_ms":"1700000000000"}}})", // not an integer
      R"({"message":{"type":"action_scheduled","data":{"execute_at_ms":1.5}}})",
      R"({"message":{"type":"action_scheduled","data":{"execute_at_ms":18446744073709551615}}})",
      R"({"message":{"type":"action_scheduled"}})",
      R"({"message":{"type":"action_cancelled","data":{"execute_at_ms":"soon","by_player_id":"p1"}}})",
      R"({"message":{"type":"lobby_joined","data":{"lobby":{}}})",                           // cut short
  };
  for (const char* payload : payloads) {
    deliver(QString::fromUtf8(payload));
    EXPECT_EQ(picture(), before) << payload;
  }
  // The same bytes as kEnter, but in a binary frame, which the client must ignore.
  server.last()->sendBinaryMessage(QByteArray(kEnter.toUtf8()));
  // The empty text frame goes out after the binary one on the same socket. Once it is handled, the
  // binary frame has had its turn before the picture is compared.
  deliver("{}");
  EXPECT_EQ(picture(), before) << "binary frame";
  // None of these frames may cost the connection.
  EXPECT_TRUE(s.connection().connected());
}

// Each block sends one incoming type and checks its effect, including how bad fields inside an
// otherwise valid frame are read.
TEST_F(ScriptedLobby, IncomingMessagesActAsTheirTableSays) {
  // "connected": sid and the server clock offset.
  const qint64 serverNow = QDateTime::currentMSecsSinceEpoch() + 60'000;
  // The server clock is set 60 s ahead, so the offset should be about 60 000 ms. The 2 000 ms
  // tolerance covers time spent between reading the clock and handling the frame.
  deliver(QStringLiteral(R"({"message":{"type":"connected","data":{"sid":"s-1","server_time_ms":%1}}})").arg(serverNow));
  EXPECT_EQ(s.connection().sid(), "s-1");
  EXPECT_NEAR(double(s.countdown().serverOffsetMs()), 60'000.0, 2'000.0);
  // A connected frame without a sid clears the old one.
  deliver(R"({"message":{"type":"connected","data":{"server_time_ms":"soon"}}})");
  EXPECT_FALSE(s.connection().sid());
  EXPECT_NEAR(double(s.countdown().serverOffsetMs()), 60'000.0, 2'000.0);  // kept: not an integer

  // Entering a lobby: one set-state, then the snapshot is published, then the log line.
  s.setShowSettings(true);
  // Clearing events first leaves only what kEnter causes.
  s.events.clear();
  deliver(kEnter);
  EXPECT_FALSE(s.showSettings());
  EXPECT_EQ(s.connection().playerId(), "p1");
  EXPECT_EQ(s.connection().resumeToken(), "tok-1");
  // A single publish event is expected.
  EXPECT_EQ(s.events, std::vector<QString>{"publish"});
  EXPECT_TRUE(s.logged("lobby created AB23CD"));
  ASSERT_TRUE(s.connection().me());

  // A lobby message without a lobby object gives an empty lobby, not none.
  deliver(R"({"message":{"type":"session_resumed","data":{"player_id":"p1"}}})");
  ASSERT_TRUE(s.connection().lobby());
  EXPECT_EQ(*s.connection().lobby(), Json::object());
  EXPECT_FALSE(s.connection().resumeToken());
  EXPECT_TRUE(s.logged("session resumed "));
  // players is 7, not an array, so the list is empty while the code is still read.
  deliver(R"({"message":{"type":"lobby_joined","data":{"player_id":"p1","lobby":{"code":"XY","players":7}}}})");
  EXPECT_TRUE(s.connection().lobbyPlayers().empty());
  EXPECT_TRUE(s.logged("lobby joined XY"));

  // "lobby_updated" replaces the lobby alone; data that is not an object reads as empty.
  deliver(R"({"message":{"type":"lobby_updated","data":{"lobby":{"code":"QQ"}}}})");
  EXPECT_EQ(lobbyCode(*s.connection().lobby()), "QQ");
  EXPECT_EQ(s.connection().playerId(), "p1");
  // data is a string here, not an object, so it reads as {} and the lobby becomes {}.
  deliver(R"({"message":{"type":"lobby_updated","data":"lobby"}})");
  EXPECT_EQ(*s.connection().lobby(), Json::object());

  // "error": logged; only a "not everyone is ready" text reaches the sail line.
  deliver(R"({"message":{"type":"error","data":{"message":42}}})");
  EXPECT_TRUE(s.logged("Server error: 42"));
  deliver(R"({"message":{"type":"error"}})");
  EXPECT_TRUE(s.logged("Server error: unknown error"));
  // An array holding the right words is not text, so the sail line stays empty.
  deliver(R"({"message":{"type":"error","data":{"message":["not everyone is ready"]}}})");
  EXPECT_EQ(s.countdown().sailStatus(), "");
  deliver(R"({"message":{"type":"error","data":{"message":"Cannot set sail: not everyone is ready."}}})");
  EXPECT_EQ(s.countdown().sailStatus(), "Cannot set sail: not everyone is ready.");

  // "action_scheduled" hands its integer to the countdown.
  deliver(R"({"message":{"type":"action_scheduled","data":{"action":"set_sail","execute_at_ms":1700000000123}}})");
  EXPECT_EQ(s.countdowns, std::vector<qint64>{1700000000123});
}

// Seq starts at 1 and grows only when a frame is actually sent. Refused joins, creates and ready
// toggles use no number. The trigger_action sent outside any lobby does take seq 3. kEnter then
// adds 4 and 5, toggleReady 6 and leave 7, so nextSeq ends at 8.
TEST_F(ScriptedLobby, OutgoingEnvelopesAreCompactNumberedAndInOrder) {
  s.connection().setNameController(" Ann ");
  s.connection().createLobby();
  // The code is trimmed and upper-cased, so "  ab23cd " goes out as AB23CD.
  s.connection().setCodeController("  ab23cd ");
  s.connection().joinLobby();
  s.connection().setCodeController("   ");
  s.connection().joinLobby();  // no code: nothing sent, no number used
  s.connection().setNameController("A");
  s.connection().createLobby();  // bad name: nothing sent
  s.connection().toggleReady();  // not in a lobby: nothing sent
  s.connection().triggerSetSail();
  deliver(kEnter);
  s.connection().toggleReady();  // me is ready: asks for not ready
  EXPECT_TRUE((*s.connection().me())["is_ready"].get<bool>());  // the server's next update decides
  // Leaving clears the lobby, player id and token at once, without waiting for the server.
  s.connection().leaveLobby();
  EXPECT_FALSE(s.connection().lobby() || s.connection().playerId() || s.connection().resumeToken());
  const QStringList want = {
      R"({"protocol_version":2,"seq":1,"message":{"type":"create_lobby","data":{"username":"Ann"}}})",
      R"({"protocol_version":2,"seq":2,"message":{"type":"join_lobby","data":{"code":"AB23CD","username":"Ann"}}})",
      R"({"protocol_version":2,"seq":3,"message":{"type":"trigger_action","data":{"action":"set_sail"}}})",
      // The lobby entry tells the lobby the saved choices.
      R"({"protocol_version":2,"seq":4,"message":{"type":"update_routing_policy","data":{"policy":"off"}}})",
      R"({"protocol_version":2,"seq":5,"message":{"type":"update_selected_city","data":{"city":null}}})",
      R"({"protocol_version":2,"seq":6,"message":{"type":"set_ready","data":{"ready":false}}})",
      R"({"protocol_version":2,"seq":7,"message":{"type":"leave_lobby"}})",
  };
  // Frames reach the scripted server asynchronously, so the test waits for all seven before
  // comparing.
  ASSERT_TRUE(waitFor([&] { return server.received(0).size() == want.size(); }));
  EXPECT_EQ(server.received(0), want);
  EXPECT_EQ(s.connection().nextSeq(), 8);
  EXPECT_TRUE(s.logged("Enter a lobby code."));
  EXPECT_TRUE(s.logged("Name must be 2-20 characters."));
  // Creating and joining saved the settings first.
  QFile file(appData.file());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_TRUE(file.readAll().startsWith(R"({"username":"Ann",)"));
}

// What goes beyond the base protocol goes out only to a server that announced it; the base
// messages stay as they were. Stop disarms this machine either way.
TEST_F(ScriptedLobby, OnlyAnnouncedExtensionsAreSent) {
  // at turns an offset from now into an absolute instant in ms, and scheduled wraps it in an
  // action_scheduled frame.
  const auto at = [](qint64 fromNowMs) { return QDateTime::currentMSecsSinceEpoch() + fromNowMs; };
  const auto scheduled = [](qint64 instant) {
    return QStringLiteral(R"({"message":{"type":"action_scheduled","data":{"action":"set_sail","execute_at_ms":%1}}})")
        .arg(instant);
  };
  const struct {
    const char* name;
    const char* connected;
    // Instants depend on the clock, so they are replaced by the marks T1 and T2 before comparing.
    std::vector<std::string> sent;  // "TYPE DATA" of each extension frame, with T1/T2 for the instants
  } rows[] = {
      {"the base protocol only", R"({"sid":"s-1"})", {R"(trigger_action {"action":"set_sail"})"}},
      {"every extension",
       R"({"sid":"s-2","features":["preflight","sail_stop","sail_lead","ready_reset","sail_results","crew_admin","seat_timers"],"sail_lead_ms":3000})",
       {R"(trigger_action {"action":"set_sail","lead_ms":5000})", R"(remove_member {"player_id":"p2"})",
        R"(set_lobby_open {"open":false})", R"(stop_action {"action":"set_sail"})",
        R"(sail_result {"execute_at_ms":T1,"outcome":"stopped","late_ms":null})",
        R"(sail_result {"execute_at_ms":T2,"outcome":"failed","late_ms":null})"}},
  };
  // The rows use sailCounting and stopSail, so the real countdown is used instead of only
  // recording instants.
  s.realCountdown = true;
  s.setSailLeadSeconds(5);
  // 7 is refused and the earlier choice of 5 stays. The file below shows it was saved as the
  // string "5".
  s.setSailLeadSeconds(7);  // not one of the choices
  EXPECT_EQ(s.sailLeadSeconds(), 5);
  {
    QFile file(appData.file());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().contains(R"("sail_lead":"5")")) << "the choice is saved";
  }
  // Both rows share one socket. The second connected frame replaces the first one's features.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    deliver(QStringLiteral(R"({"message":{"type":"connected","data":%1}})").arg(row.connected));
    deliver(kEnter);
    // Only frames sent during this row are compared.
    const qsizetype before = server.received(0).size();
    s.connection().triggerSetSail();
    s.removeMember(QStringLiteral("p2"));
    s.setLobbyOpen(false);
    const qint64 t1 = at(60'000);
    deliver(scheduled(t1));
    EXPECT_TRUE(s.sailCounting());
    s.stopSail();
    EXPECT_FALSE(s.sailCounting());
    EXPECT_EQ(s.countdown().sailStatus(), "Set Sail stopped by you.");
    // The server's instant came before the stop reached it.
    deliver(R"({"message":{"type":"error","data":{"message":"There is no Set Sail to stop."}}})");
    const qint64 t2 = at(-10);  // past: pressed at once, and there is no host in this test
    deliver(scheduled(t2));
    // t2 is already past, so the countdown ends by itself, and the test waits for that before
    // reading the frames.
    ASSERT_TRUE(waitFor([&] { return !s.sailCounting(); }));
    // An empty frame changes nothing, and it lets pending work finish before the received frames
    // are read.
    deliver("{}");
    std::vector<std::string> sent;
    for (const QString& text : server.received(0).mid(before)) {
      const Json m = Json::parse(text.toStdString())["message"];
      const std::string type = m["type"];
      // Both rows send these two frames on entering the lobby, so they are left out.
      if (type == "update_routing_policy" || type == "update_selected_city") continue;
      std::string line = type + " " + m.value("data", Json()).dump();
      // Each instant's digits are replaced where they appear in the line.
      for (const auto& [mark, instant] : {std::pair{"T1", t1}, {"T2", t2}})
        if (auto p = line.find(std::to_string(instant)); p != std::string::npos) line.replace(p, std::to_string(instant).size(), mark);
      sent.push_back(line);
    }
    EXPECT_EQ(sent, row.sent);
  }
  // These still reflect the last row's announcement until the connection closes.
  EXPECT_TRUE(s.serverHas("crew_admin"));
  EXPECT_EQ(s.connection().serverSailLeadMs(), 3000);
  server.socket(0)->close();
  ASSERT_TRUE(waitFor([&] { return !s.connection().connected(); }));
  EXPECT_FALSE(s.serverHas("crew_admin")) << "a new connection announces its own";
}

// The only feature announced is sail_stop. The name in the status line comes from by_username,
// except when by_player_id is p1, which kEnter made me; then it reads "by you".
TEST_F(ScriptedLobby, ACancellationSaysWhoStoppedAndDisarmsOnlyItsInstant) {
  s.realCountdown = true;
  deliver(R"({"message":{"type":"connected","data":{"sid":"s-1","features":["sail_stop"]}}})");
  deliver(kEnter);
  const auto cancelled = [](qint64 instant, const char* id, const char* name) {
    return QStringLiteral(
               R"({"message":{"type":"action_cancelled","data":{"action":"set_sail","execute_at_ms":%1,"by_player_id":"%2","by_username":"%3"}}})")
        .arg(instant)
        .arg(id, name);
  };
  const struct {
    const char* id;
    const char* name;
    const char* line;
  } rows[] = {{"p2", "Mary Read", "Set Sail stopped by Mary Read."}, {"p1", "Ann", "Set Sail stopped by you."}};
  for (const auto& row : rows) {
    const qint64 instant = QDateTime::currentMSecsSinceEpoch() + 60'000;
    deliver(QStringLiteral(R"({"message":{"type":"action_scheduled","data":{"action":"set_sail","execute_at_ms":%1}}})")
                .arg(instant));
    // The instant is off by one ms, so it cancels a different sail and this countdown keeps
    // running.
    deliver(cancelled(instant + 1, row.id, row.name));  // another sail's
    EXPECT_TRUE(s.sailCounting());
    // Little time has passed since scheduling, so the status still shows 60.
    EXPECT_EQ(s.countdown().sailStatus(), "Set Sail in 60");
    deliver(cancelled(instant, row.id, row.name));
    EXPECT_FALSE(s.sailCounting());
    // The timer object itself is gone, not just paused.
    EXPECT_EQ(s.countdown().countdownTimer(), nullptr);
    EXPECT_EQ(s.countdown().sailStatus(), QLatin1String(row.line));
  }
}

// The server has removed the seat already: the lobby goes without a word back, the click is
// disarmed, and the start page says why.
TEST_F(ScriptedLobby, ARemovedMemberIsBackOnTheStartPageWithTheReason) {
  // The frame count is saved first so the test can show the client answered nothing. The reason is
  // shown under the code field, the countdown is disarmed, and the connection stays up.
  s.realCountdown = true;
  deliver(kEnter);
  deliver(QStringLiteral(R"({"message":{"type":"action_scheduled","data":{"action":"set_sail","execute_at_ms":%1}}})")
              .arg(QDateTime::currentMSecsSinceEpoch() + 60'000));
  const qsizetype sent = server.received(0).size();
  deliver(R"({"message":{"type":"removed","data":{"message":"You were removed from the lobby.","code":"AB23CD"}}})");
  EXPECT_FALSE(s.connection().lobby() || s.connection().playerId() || s.connection().resumeToken());
  EXPECT_FALSE(s.sailCounting());
  EXPECT_EQ(s.connection().startErrors().code, "You were removed from the lobby.");
  EXPECT_TRUE(s.logged("You were removed from the lobby."));
  EXPECT_EQ(server.received(0).size(), sent) << "nothing sent back";
  EXPECT_TRUE(s.connection().connected());
}

// createLobby uses seq 1 and kEnter's entry frames use 2 and 3. The resume_session on the second
// connection is therefore seq 4: numbering carries on across connections. During the outage the
// lobby page stays, and "Connected." is logged once for each connection.
TEST_F(ScriptedLobby, ConnectionLossReconnectsAndResumesFirst) {
  s.connection().setNameController("Ann");
  s.connection().createLobby();
  deliver(kEnter);
  server.socket(0)->close();
  ASSERT_TRUE(waitFor([&] { return s.logged("Disconnected from server."); }));
  EXPECT_FALSE(s.connection().sid());
  EXPECT_EQ(s.connection().playerId(), "p1");  // the lobby page stays
  EXPECT_TRUE(s.connection().lobby());
  // The client resumes by itself, and resume_session must be the first frame it sends after
  // reconnecting.
  ASSERT_TRUE(waitFor([&] { return server.connections() == 2 && !server.received(1).isEmpty(); }));
  EXPECT_EQ(server.received(1).first(),
            R"({"protocol_version":2,"seq":4,"message":{"type":"resume_session","data":{"resume_token":"tok-1"}}})");
  EXPECT_TRUE(s.connection().connected());
  EXPECT_FALSE(s.connection().reconnecting());
  deliver(QString(kEnter).replace("lobby_created", "session_resumed"));
  EXPECT_TRUE(s.logged("session resumed AB23CD"));
  EXPECT_EQ(s.countStartingWith("Connected."), 2);
}

// Local checks and server replies land under the field they concern. A server name error goes
// under the name and every other reply here under the code. Each new attempt empties both fields
// before any reply arrives.
TEST_F(ScriptedLobby, StartPageErrorsSitUnderTheirFieldUntilTheNextAttempt) {
  using Errors = LobbyConnection::StartErrors;
  const auto serverError = [](const char* text) {
    return QStringLiteral(R"({"message":{"type":"error","data":{"message":"%1"}}})").arg(text);
  };
  LobbyConnection& c = s.connection();
  const struct {
    const char* name;
    const char* code;
    bool join;
    const char* reply;  // the server's error, or none
    Errors shown;
  } cases[] = {
      {"A", "", false, nullptr, {"Name must be 2-20 characters.", ""}},
      {"A", "AB", true, nullptr, {"Name must be 2-20 characters.", ""}},
      {"Ann", "  ", true, nullptr, {"", "Enter a lobby code."}},
      {"Ann", "zz9", true, "Lobby not found.", {"", "Lobby not found."}},
      {"Ann", "zz9", true, "Lobby is full.", {"", "Lobby is full."}},
      {"Ann", "zz9", true, "Username must be 2 to 20 characters.", {"Username must be 2 to 20 characters.", ""}},
      {"Ann", "", false, "Username must be 2 to 20 characters.", {"Username must be 2 to 20 characters.", ""}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.reply ? row.reply : row.code);
    c.setNameController(row.name);
    c.setCodeController(row.code);
    // A row with no reply is judged by local checks alone: a bad name stops even a join, and a
    // blank code stops a join.
    row.join ? c.joinLobby() : c.createLobby();
    if (row.reply) {
      EXPECT_EQ(c.startErrors(), Errors{}) << "cleared as the attempt starts";
      deliver(serverError(row.reply));
    }
    EXPECT_EQ(c.startErrors().name, row.shown.name);
    EXPECT_EQ(c.startErrors().code, row.shown.code);
  }
  // An error nobody asked for on the start page stays in the log only.
  c.setNameController("Ann");
  c.createLobby();
  deliver(kEnter);
  EXPECT_EQ(c.startErrors(), Errors{}) << "entering a lobby clears them";
  deliver(serverError("Only the lobby owner can set sail."));
  c.leaveLobby();
  // No attempt is pending after leaving, so this stray reply stays off the start page.
  deliver(serverError("Lobby not found."));
  EXPECT_EQ(c.startErrors(), Errors{});
}

// After the reconnect, resume_session is answered with "Session expired.". The client then drops
// the lobby, player id and token, explains under the name field, and empties the code field and
// its error.
TEST_F(ScriptedLobby, AnExpiredSessionAfterReconnectingReturnsToTheStartPage) {
  deliver(kEnter);
  server.socket(0)->close();
  ASSERT_TRUE(waitFor([&] { return server.connections() == 2 && !server.received(1).isEmpty(); }));
  EXPECT_TRUE(server.received(1).first().contains("resume_session"));
  EXPECT_TRUE(s.connection().lobby()) << "the lobby page stays until the server answers";
  server.say(R"({"message":{"type":"error","data":{"message":"Session expired."}}})");
  ASSERT_TRUE(waitFor([&] { return !s.connection().lobby(); }));
  EXPECT_FALSE(s.connection().playerId() || s.connection().resumeToken());
  EXPECT_TRUE(s.logged("Server error: Session expired."));
  // The seat is gone with the server's restart: said under the name, the old code cleared.
  EXPECT_EQ(s.connection().startErrors().name, "The lobby has ended (the server restarted).");
  EXPECT_EQ(s.connection().startErrors().code, "");
  EXPECT_EQ(s.connection().codeController(), "");
  EXPECT_TRUE(s.connection().connected()) << "the connection itself is fine";
}

// With the server no longer listening, each retry fails. The 50 ms period here is the fixture's
// delay, kept the same on every retry, and one outage logs "Disconnected from server." once.
TEST_F(ScriptedLobby, RetriesEveryPeriodWhileDownUntilTheUserDisconnects) {
  deliver(kEnter);
  server.stopListening();
  server.socket(0)->close();
  ASSERT_TRUE(waitFor([&] { return s.countStartingWith("Connect failed: ") >= 3; }));
  EXPECT_TRUE(s.connection().lobby());
  EXPECT_TRUE(s.connection().reconnecting());
  ASSERT_NE(s.connection().reconnectTimer(), nullptr);
  EXPECT_EQ(s.connection().reconnectTimer()->interval(), 50);  // the same period every time
  EXPECT_EQ(s.countStartingWith("Disconnected from server."), 1);

  // A user disconnect stops the retry timer, drops lobby, ids, token and channel, and sets the
  // manual flag.
  s.connection().disconnect();
  EXPECT_TRUE(s.logged("Disconnected."));
  EXPECT_EQ(s.connection().reconnectTimer(), nullptr);
  EXPECT_FALSE(s.connection().reconnecting() || s.connection().lobby() || s.connection().playerId() ||
               s.connection().resumeToken() || s.connection().channel());
  EXPECT_TRUE(s.connection().manualDisconnect());
  const auto failures = s.countStartingWith("Connect failed: ");
  // 300 ms is several 50 ms periods, and no new failure may appear in that time.
  QTest::qWait(300);
  EXPECT_EQ(s.countStartingWith("Connect failed: "), failures);

  // Connect clears the manual flag and retrying resumes.
  s.connection().connect();  // Connect starts the cycle again
  ASSERT_TRUE(waitFor([&] { return s.countStartingWith("Connect failed: ") >= failures + 2; }));
  EXPECT_FALSE(s.connection().manualDisconnect());
}

// The delay is long enough to press Connect while the retry timer is pending. After 600 ms that
// timer would have fired, so a third connection would show it was not cancelled.
TEST_F(ScriptedLobby, ConnectDuringAPendingReconnectCancelsIt) {
  s.connection().setReconnectDelay(400ms);
  server.socket(0)->close();
  ASSERT_TRUE(waitFor([&] { return s.connection().reconnectTimer() != nullptr; }));
  s.connection().connect();
  EXPECT_EQ(s.connection().reconnectTimer(), nullptr);
  ASSERT_TRUE(waitFor([&] { return s.connection().connected(); }));
  QTest::qWait(600);
  EXPECT_EQ(server.connections(), 2u);  // the cancelled timer made no attempt of its own
  EXPECT_EQ(s.countStartingWith("Connected."), 2);
}

TEST_F(ScriptedLobby, DisconnectLeavesTheLobbyAndStaysDown) {
  deliver(kEnter);
  s.setShowSettings(true);
  s.connection().disconnect();
  // Disconnecting from a lobby clears the lobby, sid and settings view at once.
  EXPECT_FALSE(s.connection().connected() || s.connection().lobby() || s.connection().sid() || s.showSettings());
  ASSERT_TRUE(waitFor([&] { return !server.received(0).isEmpty(); }));
  // After the two frames of the lobby entry (the saved policy and city).
  EXPECT_EQ(server.received(0).last(), R"({"protocol_version":2,"seq":3,"message":{"type":"leave_lobby"}})");
  ASSERT_TRUE(waitFor([&] { return server.socket(0)->state() == QAbstractSocket::UnconnectedState; }));
  QTest::qWait(200);
  // The server saw only the first connection: a user disconnect starts no retry.
  EXPECT_EQ(server.connections(), 1u);
  s.connection().createLobby();
  // No name was set in this test, so the name check may refuse before the connection check does.
  EXPECT_TRUE(s.logged("Cannot send create_lobby: not connected.") || s.logged("Name must be 2-20 characters."));
}

// Unparsable URLs and wrong schemes both stop at once, with no retry timer, and the text logged
// equals the stored stopReason. serverNeeded separates a start that tried nothing from one that
// already failed: only in the first case does a Connect call produce the line.
TEST(LobbyClient, UnusableUrlsAndClosedPorts) {
  ScopedAppData appData;
  const QString badScheme = QStringLiteral("Invalid backend URL: it must start with ws:// or wss://.");
  const struct {
    const char* url;
    QString line;
  } unusable[] = {
      {"", "Invalid backend URL."},          {"   ", "Invalid backend URL."},
      {"ws://exa mple/ws", "Invalid backend URL."}, {"ws://[::1/ws", "Invalid backend URL."},
      // Parsed, but no attempt could ever work: stop rather than retry for ever.
      {"http://127.0.0.1:1/ws", badScheme}, {"https://lobby.example/ws", badScheme},
      {"ftp://lobby.example/ws", badScheme}, {"lobby.example/ws", badScheme},
  };
  for (const auto& c : unusable) {
    RecordingState s;
    s.start(QString::fromUtf8(c.url));
    // With no server at all the start tries nothing and says nothing (the page asks); a
    // Connect then says why it cannot.
    if (s.serverNeeded()) {
      EXPECT_EQ(s.texts(), QStringList{}) << c.url;
      s.connection().connect();
    }
    EXPECT_EQ(s.texts(), QStringList{c.line}) << c.url;
    EXPECT_EQ(s.connection().reconnectTimer(), nullptr) << c.url;
    EXPECT_FALSE(s.connection().reconnecting()) << c.url;
    EXPECT_EQ(s.connection().stopReason(), c.line) << c.url;
  }
  {
    // A URL that breaks while reconnecting ends the reconnecting, and a good one clears the reason.
    ScriptedServer server;
    RecordingState s;
    s.connection().setReconnectDelay(50ms);
    s.start(server.url());
    ASSERT_TRUE(waitFor([&] { return s.connection().connected(); }));
    // The new URL is read only at the next attempt, which the close below triggers.
    s.connection().setBackendController(QStringLiteral("ws://exa mple/ws"));
    server.socket(0)->close();
    ASSERT_TRUE(waitFor([&] { return s.logged("Invalid backend URL."); }));
    EXPECT_FALSE(s.connection().reconnecting());
    EXPECT_EQ(s.connection().reconnectTimer(), nullptr);
    EXPECT_EQ(s.connection().stopReason(), "Invalid backend URL.");
    s.connection().setBackendController(server.url());
    s.connection().connect();
    EXPECT_EQ(s.connection().stopReason(), "");
    ASSERT_TRUE(waitFor([&] { return s.connection().connected(); }));
  }
  // A port nobody listens on: a failed attempt, and the next one in two seconds.
  quint16 port;
  {
    // The server closes when the block ends, so its port is free and nothing is listening on it.
    ScriptedServer gone;
    port = QUrl(gone.url()).port();
  }
  RecordingState s;
  s.connection().setNameController("Ann");
  s.start(QStringLiteral("ws://127.0.0.1:%1/ws").arg(port));
  ASSERT_TRUE(waitFor([&] { return s.countStartingWith("Connect failed: ") == 1; }));
  EXPECT_TRUE(s.connection().reconnecting());
  ASSERT_NE(s.connection().reconnectTimer(), nullptr);
  // 2000 ms is the default delay here, since this state never set a shorter one.
  EXPECT_EQ(s.connection().reconnectTimer()->interval(), 2000);
  // The update check waited for the attempt to end.
  EXPECT_EQ(s.events.back(), "checkForUpdates silent=1");
  // While not connected, createLobby is refused, and seq stays at 1 because no number is used.
  s.connection().createLobby();
  EXPECT_TRUE(s.logged("Cannot send create_lobby: not connected."));
  EXPECT_EQ(s.connection().nextSeq(), 1);
}

}  // namespace
