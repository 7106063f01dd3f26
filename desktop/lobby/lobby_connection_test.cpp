// The lobby client against a WebSocket server whose every frame the test writes.
#include "lobby/lobby_texts.h"
#include "testing/test_support.h"

#include <QTimer>

using namespace khv;
using namespace khv::testing;
using namespace std::chrono_literals;

namespace {

const QString kEnter = QStringLiteral(
    R"({"protocol_version":2,"seq":1,"message":{"type":"lobby_created","data":{"player_id":"p1","resume_token":"tok-1",)"
    R"("lobby":{"code":"AB23CD","max_players":6,"players":[{"id":"p1","username":"Ann","is_owner":true,"is_ready":true}]}}}})");

class ScriptedLobby : public ::testing::Test {
 protected:
  void SetUp() override {
    s.setReconnectDelay(50ms);
    s.start(server.url());
    ASSERT_TRUE(waitFor([&] { return s.connected() && server.connections() == 1; }));
  }

  // Delivers `payload`, then a marker error, and returns once the client handled both.
  void deliver(const QString& payload) {
    const QString marker = QStringLiteral("sync %1").arg(++markers_);
    server.say(payload);
    server.say(QStringLiteral(R"({"message":{"type":"error","data":{"message":"%1"}}})").arg(marker));
    ASSERT_TRUE(waitFor([&] { return s.logged("Server error: " + marker); })) << payload.toStdString();
  }

  // Everything a payload could touch, with the marker lines left out.
  std::string picture() const {
    QStringList lines;
    for (const QString& t : s.texts()) {
      if (!t.startsWith("Server error: sync ")) lines.append(t);
    }
    return (QStringList{lines.join('|'), s.lobby() ? QString::fromStdString(s.lobby()->dump()) : "none",
                        s.playerId().value_or("none"), s.resumeToken().value_or("none"), s.sid().value_or("none"),
                        s.sailStatus(), QString::number(s.serverOffsetMs()), QString::number(s.showSettings()),
                        QString::number(s.countdowns.size()), QString::number(s.events.size())})
        .join('\n')
        .toStdString();
  }

  ScopedAppData appData;
  ScriptedServer server;
  RecordingState s;
  int markers_ = 0;
};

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
      R"({"message":{"type":"lobby_joined","data":{"lobby":{}}})",                           // cut short
  };
  for (const char* payload : payloads) {
    deliver(QString::fromUtf8(payload));
    EXPECT_EQ(picture(), before) << payload;
  }
  server.last()->sendBinaryMessage(QByteArray(kEnter.toUtf8()));
  deliver("{}");
  EXPECT_EQ(picture(), before) << "binary frame";
  EXPECT_TRUE(s.connected());
}

TEST_F(ScriptedLobby, IncomingMessagesActAsTheirTableSays) {
  // "connected": sid and the server clock offset.
  const qint64 serverNow = QDateTime::currentMSecsSinceEpoch() + 60'000;
  deliver(QStringLiteral(R"({"message":{"type":"connected","data":{"sid":"s-1","server_time_ms":%1}}})").arg(serverNow));
  EXPECT_EQ(s.sid(), "s-1");
  EXPECT_NEAR(double(s.serverOffsetMs()), 60'000.0, 2'000.0);
  deliver(R"({"message":{"type":"connected","data":{"server_time_ms":"soon"}}})");
  EXPECT_FALSE(s.sid());
  EXPECT_NEAR(double(s.serverOffsetMs()), 60'000.0, 2'000.0);  // kept: not an integer

  // Entering a lobby: one set-state, then the snapshot is published, then the log line.
  s.setShowSettings(true);
  s.events.clear();
  deliver(kEnter);
  EXPECT_FALSE(s.showSettings());
  EXPECT_EQ(s.playerId(), "p1");
  EXPECT_EQ(s.resumeToken(), "tok-1");
  EXPECT_EQ(s.events, std::vector<QString>{"publish"});
  EXPECT_TRUE(s.logged("lobby created AB23CD"));
  ASSERT_TRUE(s.me());

  // A lobby message without a lobby object gives an empty lobby, not none.
  deliver(R"({"message":{"type":"session_resumed","data":{"player_id":"p1"}}})");
  ASSERT_TRUE(s.lobby());
  EXPECT_EQ(*s.lobby(), Json::object());
  EXPECT_FALSE(s.resumeToken());
  EXPECT_TRUE(s.logged("session resumed "));
  deliver(R"({"message":{"type":"lobby_joined","data":{"player_id":"p1","lobby":{"code":"XY","players":7}}}})");
  EXPECT_TRUE(s.lobbyPlayers().empty());
  EXPECT_TRUE(s.logged("lobby joined XY"));

  // "lobby_updated" replaces the lobby alone; data that is not an object reads as empty.
  deliver(R"({"message":{"type":"lobby_updated","data":{"lobby":{"code":"QQ"}}}})");
  EXPECT_EQ(lobbyCode(*s.lobby()), "QQ");
  EXPECT_EQ(s.playerId(), "p1");
  deliver(R"({"message":{"type":"lobby_updated","data":"lobby"}})");
  EXPECT_EQ(*s.lobby(), Json::object());

  // "error": logged; only a "not everyone is ready" text reaches the sail line.
  deliver(R"({"message":{"type":"error","data":{"message":42}}})");
  EXPECT_TRUE(s.logged("Server error: 42"));
  deliver(R"({"message":{"type":"error"}})");
  EXPECT_TRUE(s.logged("Server error: unknown error"));
  deliver(R"({"message":{"type":"error","data":{"message":["not everyone is ready"]}}})");
  EXPECT_EQ(s.sailStatus(), "");
  deliver(R"({"message":{"type":"error","data":{"message":"Cannot set sail: not everyone is ready."}}})");
  EXPECT_EQ(s.sailStatus(), "Cannot set sail: not everyone is ready.");

  // "action_scheduled" hands its integer to the countdown.
  deliver(R"({"message":{"type":"action_scheduled","data":{"action":"set_sail","execute_at_ms":1700000000123}}})");
  EXPECT_EQ(s.countdowns, std::vector<qint64>{1700000000123});
}

TEST_F(ScriptedLobby, OutgoingEnvelopesAreCompactNumberedAndInOrder) {
  s.setNameController(" Ann ");
  s.createLobby();
  s.setCodeController("  ab23cd ");
  s.joinLobby();
  s.setCodeController("   ");
  s.joinLobby();  // no code: nothing sent, no number used
  s.setNameController("A");
  s.createLobby();  // bad name: nothing sent
  s.toggleReady();  // not in a lobby: nothing sent
  s.triggerSetSail();
  deliver(kEnter);
  s.toggleReady();  // me is ready: asks for not ready
  EXPECT_TRUE((*s.me())["is_ready"].get<bool>());  // the server's next update decides
  s.leaveLobby();
  EXPECT_FALSE(s.lobby() || s.playerId() || s.resumeToken());
  const QStringList want = {
      R"({"protocol_version":2,"seq":1,"message":{"type":"create_lobby","data":{"username":"Ann"}}})",
      R"({"protocol_version":2,"seq":2,"message":{"type":"join_lobby","data":{"code":"AB23CD","username":"Ann"}}})",
      R"({"protocol_version":2,"seq":3,"message":{"type":"trigger_action","data":{"action":"set_sail"}}})",
      R"({"protocol_version":2,"seq":4,"message":{"type":"set_ready","data":{"ready":false}}})",
      R"({"protocol_version":2,"seq":5,"message":{"type":"leave_lobby"}})",
  };
  ASSERT_TRUE(waitFor([&] { return server.received(0).size() == want.size(); }));
  EXPECT_EQ(server.received(0), want);
  EXPECT_EQ(s.nextSeq(), 6);
  EXPECT_TRUE(s.logged("Enter a lobby code."));
  EXPECT_TRUE(s.logged("Name must be 2-20 characters."));
  // Creating and joining saved the settings first.
  QFile file(appData.file());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_TRUE(file.readAll().startsWith(R"({"username":"Ann",)"));
}

TEST_F(ScriptedLobby, ConnectionLossReconnectsAndResumesFirst) {
  s.setNameController("Ann");
  s.createLobby();
  deliver(kEnter);
  server.socket(0)->close();
  ASSERT_TRUE(waitFor([&] { return s.logged("Disconnected from server."); }));
  EXPECT_FALSE(s.sid());
  EXPECT_EQ(s.playerId(), "p1");  // the lobby page stays
  EXPECT_TRUE(s.lobby());
  ASSERT_TRUE(waitFor([&] { return server.connections() == 2 && !server.received(1).isEmpty(); }));
  EXPECT_EQ(server.received(1).first(),
            R"({"protocol_version":2,"seq":2,"message":{"type":"resume_session","data":{"resume_token":"tok-1"}}})");
  EXPECT_TRUE(s.connected());
  EXPECT_FALSE(s.reconnecting());
  deliver(QString(kEnter).replace("lobby_created", "session_resumed"));
  EXPECT_TRUE(s.logged("session resumed AB23CD"));
  EXPECT_EQ(s.countStartingWith("Connected."), 2);
}

TEST_F(ScriptedLobby, RetriesEveryPeriodWhileDownUntilTheUserDisconnects) {
  deliver(kEnter);
  server.stopListening();
  server.socket(0)->close();
  ASSERT_TRUE(waitFor([&] { return s.countStartingWith("Connect failed: ") >= 3; }));
  EXPECT_TRUE(s.lobby());
  EXPECT_TRUE(s.reconnecting());
  ASSERT_NE(s.reconnectTimer(), nullptr);
  EXPECT_EQ(s.reconnectTimer()->interval(), 50);  // the same period every time
  EXPECT_EQ(s.countStartingWith("Disconnected from server."), 1);

  s.disconnect();
  EXPECT_TRUE(s.logged("Disconnected."));
  EXPECT_EQ(s.reconnectTimer(), nullptr);
  EXPECT_FALSE(s.reconnecting() || s.lobby() || s.playerId() || s.resumeToken() || s.channel());
  EXPECT_TRUE(s.manualDisconnect());
  const auto failures = s.countStartingWith("Connect failed: ");
  QTest::qWait(300);
  EXPECT_EQ(s.countStartingWith("Connect failed: "), failures);

  s.connectToServer();  // Connect starts the cycle again
  ASSERT_TRUE(waitFor([&] { return s.countStartingWith("Connect failed: ") >= failures + 2; }));
  EXPECT_FALSE(s.manualDisconnect());
}

TEST_F(ScriptedLobby, ConnectDuringAPendingReconnectCancelsIt) {
  s.setReconnectDelay(400ms);
  server.socket(0)->close();
  ASSERT_TRUE(waitFor([&] { return s.reconnectTimer() != nullptr; }));
  s.connectToServer();
  EXPECT_EQ(s.reconnectTimer(), nullptr);
  ASSERT_TRUE(waitFor([&] { return s.connected(); }));
  QTest::qWait(600);
  EXPECT_EQ(server.connections(), 2u);  // the cancelled timer made no attempt of its own
  EXPECT_EQ(s.countStartingWith("Connected."), 2);
}

TEST_F(ScriptedLobby, DisconnectLeavesTheLobbyAndStaysDown) {
  deliver(kEnter);
  s.setShowSettings(true);
  s.disconnect();
  EXPECT_FALSE(s.connected() || s.lobby() || s.sid() || s.showSettings());
  ASSERT_TRUE(waitFor([&] { return !server.received(0).isEmpty(); }));
  EXPECT_EQ(server.received(0).last(), R"({"protocol_version":2,"seq":1,"message":{"type":"leave_lobby"}})");
  ASSERT_TRUE(waitFor([&] { return server.socket(0)->state() == QAbstractSocket::UnconnectedState; }));
  QTest::qWait(200);
  EXPECT_EQ(server.connections(), 1u);
  s.createLobby();
  EXPECT_TRUE(s.logged("Cannot send create_lobby: not connected.") || s.logged("Name must be 2-20 characters."));
}

TEST(LobbyClient, UnusableUrlsAndClosedPorts) {
  ScopedAppData appData;
  for (const char* url : {"", "   ", "ws://exa mple/ws", "ws://[::1/ws"}) {
    RecordingState s;
    s.start(QString::fromUtf8(url));
    EXPECT_EQ(s.texts(), QStringList{"Invalid backend URL."}) << url;
    EXPECT_EQ(s.reconnectTimer(), nullptr);
    EXPECT_FALSE(s.reconnecting());
  }
  // A port nobody listens on: a failed attempt, and the next one in two seconds.
  quint16 port;
  {
    ScriptedServer gone;
    port = QUrl(gone.url()).port();
  }
  RecordingState s;
  s.setNameController("Ann");
  s.start(QStringLiteral("ws://127.0.0.1:%1/ws").arg(port));
  ASSERT_TRUE(waitFor([&] { return s.countStartingWith("Connect failed: ") == 1; }));
  EXPECT_TRUE(s.reconnecting());
  ASSERT_NE(s.reconnectTimer(), nullptr);
  EXPECT_EQ(s.reconnectTimer()->interval(), 2000);
  // The update check waited for the attempt to end.
  EXPECT_EQ(s.events.back(), "checkForUpdates silent=1");
  s.createLobby();
  EXPECT_TRUE(s.logged("Cannot send create_lobby: not connected."));
  EXPECT_EQ(s.nextSeq(), 1);
}

}  // namespace
