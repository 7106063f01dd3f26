// The lobby life against the real keelhaven-server.
#include "testing/fake_host.h"
#include "testing/real_server.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTimer>

using namespace khv;
using namespace khv::testing;
using namespace std::chrono_literals;

namespace {

// A client with the frames it wrote, decoded.
struct Client {
  explicit Client(const QString& url, const QString& name) {
    // Each client clicks on its own host.
    state.setNativeChannelName(host.name());
    QObject::connect(&state.connection(), &LobbyConnection::frameSent,
                     [this](const QString& text) { sent.push_back(Json::parse(text.toStdString())); });
    state.start(url);
    // After the start: clients of one test share a settings file.
    state.connection().setNameController(name);
    EXPECT_TRUE(waitFor([&] { return state.connection().connected(); }));
  }
  std::optional<Json> player(const QString& name) const {
    for (const auto& p : state.connection().lobbyPlayers()) {
      if (p["username"] == name.toStdString()) return p;
    }
    return std::nullopt;
  }
  // The named player's flag; false while the player is not listed.
  bool flag(const QString& name, const char* key) const {
    auto p = player(name);
    return p && p->value(key, false);
  }
  size_t playerCount() const { return state.connection().lobbyPlayers().size(); }
  // The frames sent but the clock-sync requests, which go out on their own schedule.
  std::vector<Json> lobbyFrames(size_t from = 0) const {
    std::vector<Json> out;
    for (size_t i = from; i < sent.size(); ++i)
      if (sent[i]["message"]["type"] != "time_sync") out.push_back(sent[i]);
    return out;
  }
  // Every frame, clock sync too, carries the next number, from 1.
  void expectNumberedFromOne() const {
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i]["seq"], qint64(i + 1)) << sent[i].dump();
    EXPECT_EQ(state.connection().nextSeq(), qint64(sent.size() + 1));
  }
  FakeHost host;
  RecordingState state;
  std::vector<Json> sent;
};

QString lobbyCodeText(const Client& c) { return QString::fromStdString(c.state.connection().lobby()->value("code", "")); }

class RealLobby : public ::testing::Test {
 protected:
  ScopedAppData appData;
  RealServer server;
};

TEST_F(RealLobby, CreateJoinInAnyCaseReadyThroughUpdatesAndLeave) {
  Client ann(server.url(), "Ann");
  ann.state.connection().createLobby();
  ASSERT_TRUE(waitFor([&] { return ann.state.connection().lobby().has_value(); }));
  const QString code = lobbyCodeText(ann);
  ASSERT_EQ(code.size(), 10);
  EXPECT_TRUE(ann.state.logged("lobby created " + code));
  ASSERT_TRUE(ann.state.connection().me());
  EXPECT_TRUE((*ann.state.connection().me())["is_owner"].get<bool>());
  EXPECT_EQ(ann.sent.front()["seq"], 1);  // the first message after start

  Client bo(server.url(), "  Bo  ");
  bo.state.connection().setCodeController(" " + code.toLower() + " ");
  bo.state.connection().joinLobby();
  ASSERT_TRUE(waitFor([&] { return bo.state.connection().lobby() && ann.playerCount() == 2; }));
  ASSERT_TRUE(bo.player("Bo")) << ann.state.connection().lobby()->dump();
  EXPECT_TRUE(bo.state.logged("lobby joined " + code));
  EXPECT_EQ(bo.playerCount(), 2u);
  EXPECT_EQ(bo.lobbyFrames().front()["message"]["data"]["code"], code.toStdString());

  bo.state.connection().toggleReady();
  EXPECT_FALSE(bo.flag("Bo", "is_ready"));  // unchanged until the server says so
  ASSERT_TRUE(waitFor([&] { return ann.flag("Bo", "is_ready") && bo.flag("Bo", "is_ready"); }));
  bo.state.connection().toggleReady();
  ASSERT_TRUE(waitFor([&] { return !ann.flag("Bo", "is_ready"); }));

  bo.state.connection().leaveLobby();
  EXPECT_FALSE(bo.state.connection().lobby());
  ASSERT_TRUE(waitFor([&] { return ann.playerCount() == 1; }));
  // Numbers count per client from 1, one per message sent.
  std::vector<std::string> types;
  for (const auto& frame : bo.lobbyFrames()) types.push_back(frame["message"]["type"]);
  // Every entry into a lobby also sends the saved policy and city.
  EXPECT_EQ(types, (std::vector<std::string>{"join_lobby", "update_routing_policy", "update_selected_city", "set_ready",
                                             "set_ready", "leave_lobby"}));
  bo.expectNumberedFromOne();
}

TEST_F(RealLobby, AfterAConnectionLossTheSessionResumesAndNumberingContinues) {
  Client ann(server.url(), "Ann");
  ann.state.connection().createLobby();
  ASSERT_TRUE(waitFor([&] { return ann.state.connection().lobby().has_value(); }));
  const QString code = lobbyCodeText(ann);
  Client bo(server.url(), "Bo");
  bo.state.connection().setCodeController(code);
  bo.state.connection().joinLobby();
  ASSERT_TRUE(waitFor([&] { return ann.playerCount() == 2; }));

  // A binary frame is against the protocol: the server closes that connection.
  ann.state.connection().channel()->sendBinaryMessage("x");
  ASSERT_TRUE(waitFor([&] { return ann.state.logged("Disconnected from server."); }));
  EXPECT_FALSE(ann.state.connection().connected());
  EXPECT_TRUE(ann.state.connection().reconnecting());
  EXPECT_TRUE(ann.state.connection().lobby());  // the lobby page stays
  ASSERT_TRUE(waitFor([&] { return bo.player("Ann") && !bo.flag("Ann", "connected"); }));

  // A send while down is refused and uses no number.
  const qint64 next = ann.state.connection().nextSeq();
  ann.state.connection().toggleReady();
  EXPECT_TRUE(ann.state.logged("Cannot send set_ready: not connected."));
  EXPECT_EQ(ann.state.connection().nextSeq(), next);

  const size_t before = ann.sent.size();
  ASSERT_TRUE(waitFor([&] { return ann.state.logged("session resumed " + code); }, 6000));  // the real 2 s wait
  ASSERT_GT(ann.sent.size(), before);
  EXPECT_EQ(ann.sent[before]["message"]["type"], "resume_session");
  EXPECT_EQ(ann.sent[before]["seq"], next);
  EXPECT_EQ(ann.state.connection().lobby()->value("code", ""), code.toStdString());
  ASSERT_TRUE(waitFor([&] { return bo.flag("Ann", "connected"); }));

  ann.state.connection().toggleReady();
  ASSERT_TRUE(waitFor([&] { return bo.flag("Ann", "is_ready"); }));
  const auto after = ann.lobbyFrames(before);
  std::vector<std::string> afterTypes;
  for (const auto& frame : after) afterTypes.push_back(frame["message"]["type"]);
  EXPECT_EQ(afterTypes, (std::vector<std::string>{"resume_session", "update_routing_policy", "update_selected_city",
                                                  "set_ready"}));
  ann.expectNumberedFromOne();
}

TEST_F(RealLobby, AStoppedServerIsRetriedWhileTheLobbyStays) {
  Client ann(server.url(), "Ann");
  ann.state.connection().setReconnectDelay(100ms);
  ann.state.connection().createLobby();
  ASSERT_TRUE(waitFor([&] { return ann.state.connection().lobby().has_value(); }));
  server.stop();
  ASSERT_TRUE(waitFor([&] { return ann.state.logged("Disconnected from server."); }));
  ASSERT_TRUE(waitFor([&] { return ann.state.countStartingWith("Connect failed: ") >= 2; }));
  EXPECT_TRUE(ann.state.connection().lobby());
  EXPECT_TRUE(ann.state.connection().reconnecting());
  ann.state.connection().disconnect();
  const auto failures = ann.state.countStartingWith("Connect failed: ");
  QTest::qWait(300);
  EXPECT_EQ(ann.state.countStartingWith("Connect failed: "), failures);
  EXPECT_FALSE(ann.state.connection().lobby());
}

TEST_F(RealLobby, AWrongPathIsAFailedAttemptThatIsRetried) {
  RecordingState s;
  s.start(QString(server.url()).replace("/ws", "/nope"));
  ASSERT_TRUE(waitFor([&] { return s.countStartingWith("Connect failed: ") == 1; }));
  EXPECT_FALSE(s.connection().connected());
  EXPECT_TRUE(s.connection().reconnecting());
  EXPECT_NE(s.connection().reconnectTimer(), nullptr);
}

TEST(RealSetSail, TheScheduledInstantReachesEveryMemberAndEachHostClicks) {
  ScopedAppData appData;
  RealServer server({"--sail-lead-ms", "400"});
  Client ann(server.url(), "Ann");
  ann.state.connection().createLobby();
  ASSERT_TRUE(waitFor([&] { return ann.state.connection().lobby().has_value(); }));
  Client bo(server.url(), "Bo");
  bo.state.connection().setCodeController(lobbyCodeText(ann));
  bo.state.connection().joinLobby();
  ASSERT_TRUE(waitFor([&] { return ann.playerCount() == 2; }));

  for (Client* c : {&ann, &bo}) c->state.realCountdown = true;
  ann.state.connection().triggerSetSail();
  ASSERT_TRUE(waitFor([&] { return ann.state.logged("Server error: Cannot set sail: not everyone is ready."); }));
  EXPECT_EQ(ann.state.countdown().sailStatus(), "Cannot set sail: not everyone is ready.");
  ann.state.connection().toggleReady();
  bo.state.connection().toggleReady();
  ASSERT_TRUE(waitFor([&] { return ann.flag("Ann", "is_ready") && ann.flag("Bo", "is_ready"); }));

  ann.state.connection().triggerSetSail();
  ASSERT_TRUE(waitFor([&] { return ann.host.count("setSailClick") == 1 && bo.host.count("setSailClick") == 1; }));
  ASSERT_TRUE(waitFor([&] {
    return ann.state.countdown().sailStatus() == "Set Sail clicked." && bo.state.countdown().sailStatus() == "Set Sail clicked.";
  }));
  ASSERT_EQ(ann.state.countdowns.size(), 1u);
  ASSERT_EQ(bo.state.countdowns.size(), 1u);
  EXPECT_EQ(ann.state.countdowns[0], bo.state.countdowns[0]) << "one instant for the whole crew";
  for (Client* c : {&ann, &bo}) {
    // Not before the instant on the server's clock as this client estimates it.
    EXPECT_GE(c->host.calls.back().wallMs + c->state.countdown().serverOffsetMs(), c->state.countdowns[0]);
    EXPECT_EQ(c->host.count("setSailClick"), 1u);
  }
}

}  // namespace
