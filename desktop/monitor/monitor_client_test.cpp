// The monitor client against a fake host that answers through the real channel codec.
#include "testing/fake_host.h"

#include <QCborArray>
#include <QDir>
#include <QFile>

using namespace khv;
using namespace khv::testing;
using namespace std::chrono_literals;

namespace {

const QString kEnter = QStringLiteral(
    R"({"message":{"type":"lobby_joined","data":{"player_id":"p1","resume_token":"t1","lobby":{"code":"AB23CD","players":[{"id":"p1","username":"Ann"}]}}}})");

TEST(NativeSnapshot, FromMapConvertsEachKey) {
  auto full = NativeSnapshot::fromMap(FakeHost::snapshotMap({
      {"platform", QStringLiteral("windows")},
      {"is_admin", true},
      {"game_running", 1},  // only the bool true counts
      {"game_status", QStringLiteral("in_game")},
      {"server_ip", QStringLiteral("20.1.2.3")},
      {"server_port", 30100},
      {"server_city", QStringLiteral("London")},
      {"packet_capture_active", true},
      {"packet_policy_active", QStringLiteral("true")},
      {"click_automation_available", true},
      {"router_events", QCborArray{QStringLiteral("a"), 5, QStringLiteral("b"), nullptr}},
      {"last_error", QStringLiteral("Router: gone")},
      {"extra", QStringLiteral("ignored")},
  }));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->platform, "windows");
  EXPECT_TRUE(full->isAdmin);
  EXPECT_FALSE(full->gameRunning);
  EXPECT_EQ(full->gameStatus, "in_game");
  EXPECT_EQ(full->serverIp, "20.1.2.3");
  EXPECT_EQ(full->serverPort, 30100);
  EXPECT_EQ(full->serverCity, "London");
  EXPECT_FALSE(full->serverRegion);
  EXPECT_TRUE(full->packetCaptureActive);
  EXPECT_FALSE(full->packetPolicyActive);
  EXPECT_TRUE(full->clickAutomationAvailable);
  EXPECT_EQ(full->routerEvents, (QStringList{"a", "b"}));
  EXPECT_EQ(full->lastError, "Router: gone");

  // Missing keys and nulls give the defaults; null router events an empty list.
  auto empty = NativeSnapshot::fromMap(QCborMap{{QStringLiteral("router_events"), nullptr}, {QStringLiteral("platform"), 7}});
  ASSERT_TRUE(empty);
  NativeSnapshot expected;
  expected.platform = "7";  // any value reads as text
  EXPECT_EQ(*empty, expected);

  // A value of the wrong type where text or an integer must be fails the whole map.
  for (auto bad : {std::pair<const char*, QCborValue>{"server_port", QStringLiteral("3075")},
                   {"server_port", 30.5},
                   {"server_ip", 1},
                   {"server_city", false},
                   {"server_region", QCborArray{}},
                   {"last_error", QCborMap{}}}) {
    QString error;
    EXPECT_FALSE(NativeSnapshot::fromMap(FakeHost::snapshotMap({bad}), &error)) << bad.first;
    EXPECT_TRUE(error.contains(QLatin1String(bad.first))) << error.toStdString();
  }
}

TEST(NativeSnapshot, ServerInfoAndPublishKey) {
  NativeSnapshot s;
  EXPECT_FALSE(s.serverInfo());
  EXPECT_EQ(s.publishKey(), R"({"status":"closed","server_info":null})");
  s.gameStatus = "in_game";
  s.serverIp = "20.1.2.3";
  EXPECT_FALSE(s.serverInfo()) << "no port, no server";
  s.serverPort = 0;
  ASSERT_TRUE(s.serverInfo());
  EXPECT_EQ(s.serverInfo()->dump(), R"({"ip":"20.1.2.3","port":0,"city":null,"region":null})");
  s.serverRegion = "England";
  EXPECT_EQ(s.publishKey(), R"({"status":"in_game","server_info":{"ip":"20.1.2.3","port":0,"city":null,"region":"England"}})");
  NativeSnapshot other = s;
  other.isAdmin = true;
  other.routerEvents = {"x"};
  other.lastError = "y";
  EXPECT_EQ(other.publishKey(), s.publishKey());
  EXPECT_EQ(NativeSnapshot::errorSnapshot("boom").lastError, "boom");
}

class Monitor : public ::testing::Test {
 protected:
  // Attached with a lobby connection; the startup's own host calls are done.
  void startInLobby() {
    s.start(server.url());
    ASSERT_TRUE(waitFor([&] { return s.connection().connected() && server.connections() == 1; }));
    server.say(kEnter);
    ASSERT_TRUE(waitFor([&] { return s.connection().lobby().has_value(); }));
    host.calls.clear();
  }
  // Answers the next poll with `map` and waits for it.
  void poll(const QCborValue& answer) {
    host.queue("snapshot", answer);
    const size_t before = host.count("snapshot");
    s.monitor().refreshNativeSnapshot();
    ASSERT_TRUE(waitFor([&] { return host.count("snapshot") == before + 1; }));
    QTest::qWait(20);  // the reply's queued delivery
  }
  // The frames of `type` the server received, decoded, in order.
  std::vector<Json> frames(const char* type) const {
    std::vector<Json> out;
    for (const QString& text : server.received(0)) {
      Json j = Json::parse(text.toStdString());
      if (j["message"]["type"] == type) out.push_back(j["message"].value("data", Json()));
    }
    return out;
  }
  std::vector<std::string> frameTypes() const {
    std::vector<std::string> out;
    for (const QString& text : server.received(0)) out.push_back(Json::parse(text.toStdString())["message"]["type"]);
    return out;
  }

  ScopedAppData appData;
  ScriptedServer server;
  FakeHost host;
  LiveState s{host};
};

TEST_F(Monitor, StartupTellsTheHostTheLoadedCityAndPolicyBeforeConnecting) {
  QDir().mkpath(appData.path() + "/Keelhaven");
  QFile file(appData.file());
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(R"({"selected_city":"London","routing_policy":"delay_non_preferred"})");
  file.close();
  size_t callsAtConnect = 0;
  s.start(server.url());
  ASSERT_TRUE(waitFor([&] {
    if (server.connections() == 1 && callsAtConnect == 0) callsAtConnect = host.calls.size();
    return s.connection().connected();
  }));
  ASSERT_GE(host.calls.size(), 4u);
  const auto methods = host.methods();
  EXPECT_EQ(std::vector<QString>(methods.begin(), methods.begin() + 4),
            (std::vector<QString>{"startMonitor", "setPreferredCity", "setRoutingPolicy", "snapshot"}));
  EXPECT_EQ(host.calls[0].argument, QCborValue());
  EXPECT_EQ(host.calls[1].argument, QCborValue(QCborMap{{QStringLiteral("city"), QStringLiteral("London")}}));
  EXPECT_EQ(host.calls[2].argument, QCborValue(QCborMap{{QStringLiteral("policy"), QStringLiteral("delay_non_preferred")}}));
  EXPECT_GE(callsAtConnect, 4u) << "the connection came before the host knew everything";
}

TEST_F(Monitor, AFailedMonitorStartSkipsTheRestButNotTheConnection) {
  host.fail("startMonitor", "runtime", "files missing");
  s.start(server.url());
  ASSERT_TRUE(waitFor([&] { return s.connection().connected(); }));
  EXPECT_TRUE(s.logged("Monitor start failed: Host error runtime: files missing"));
  EXPECT_EQ(host.methods(), std::vector<QString>{"startMonitor"});
  host.remove("startMonitor");
  LiveState t{host};
  t.start("no scheme at all");
  ASSERT_TRUE(waitFor([&] { return t.logged("Monitor start failed: Host method startMonitor is not available."); }));
}

TEST_F(Monitor, PollAnswersReplaceTheSnapshotOrLeaveIt) {
  s.start("no scheme at all");
  ASSERT_TRUE(waitFor([&] { return host.count("snapshot") == 1; }));
  poll(FakeHost::snapshotMap({{"is_admin", true}, {"game_running", true}, {"game_status", QStringLiteral("main_menu")}}));
  EXPECT_EQ(s.monitor().snapshot().gameStatus, "main_menu");

  poll(true);  // not a map: the last snapshot stays
  EXPECT_EQ(s.monitor().snapshot().gameStatus, "main_menu");

  poll(FakeHost::snapshotMap({{"is_admin", true}, {"server_ip", QStringLiteral("1.2.3.4")}, {"server_port", QStringLiteral("3075")}}));
  EXPECT_EQ(s.monitor().snapshot().gameStatus, "closed");
  EXPECT_FALSE(s.monitor().snapshot().isAdmin);
  ASSERT_TRUE(s.monitor().snapshot().lastError);
  EXPECT_TRUE(s.monitor().snapshot().lastError->contains("server_port"));

  host.fail("snapshot", "down", "host is busy");
  s.monitor().refreshNativeSnapshot();
  ASSERT_TRUE(waitFor([&] { return s.monitor().snapshot().lastError == "Host error down: host is busy"; }));
  host.remove("snapshot");
  s.monitor().refreshNativeSnapshot();
  ASSERT_TRUE(waitFor([&] { return s.monitor().snapshot().lastError == "Host method snapshot is not available."; }));
  EXPECT_FALSE(s.logs().join("\n").contains("snapshot")) << "poll failures are not logged";
}

TEST_F(Monitor, ThePollRunsOnItsPeriodWithoutAHost) {
  HomeScreenState lonely;  // no host registered on "khv/native" in this process
  lonely.monitor().setPollInterval(20ms);
  lonely.setBackendController("no scheme at all");
  lonely.setUpdateUrlController("");
  lonely.initState();
  lonely.firstFrameDrawn();
  ASSERT_TRUE(waitFor([&] { return lonely.monitor().snapshot().lastError.has_value(); }, 2000));
  EXPECT_EQ(lonely.monitor().snapshot().gameStatus, "closed");
  EXPECT_TRUE(logTexts(lonely).contains("Monitor start failed: Host method startMonitor is not available."));

  s.monitor().setPollInterval(20ms);
  s.start("no scheme at all");
  ASSERT_TRUE(waitFor([&] { return host.count("snapshot") >= 3; }, 2000));
}

TEST_F(Monitor, TheLobbyHearsOfGameChangesOnlyWhenTheKeyChanges) {
  startInLobby();
  // Entering the lobby published the default state once.
  ASSERT_TRUE(waitFor([&] { return frames("update_game").size() == 1; }));
  EXPECT_EQ(frames("update_game")[0].dump(), R"({"status":"closed","server_info":null})");

  auto snap = [](std::initializer_list<std::pair<const char*, QCborValue>> extra) {
    QCborMap m = FakeHost::snapshotMap({{"is_admin", true}});
    for (const auto& [k, v] : extra) m.insert(QString::fromLatin1(k), v);
    return m;
  };
  poll(snap({{"router_events", QCborArray{QStringLiteral("x")}}, {"last_error", QStringLiteral("e")}, {"game_running", true}}));
  poll(snap({{"game_status", QStringLiteral("main_menu")}, {"game_running", true}}));
  poll(snap({{"game_status", QStringLiteral("main_menu")}, {"packet_capture_active", true}}));
  poll(snap({{"game_status", QStringLiteral("in_game")}, {"server_ip", QStringLiteral("20.1.2.3")}}));
  poll(snap({{"game_status", QStringLiteral("in_game")}, {"server_ip", QStringLiteral("20.1.2.3")}, {"server_port", 30100}}));
  poll(snap({{"game_status", QStringLiteral("in_game")}, {"server_ip", QStringLiteral("20.1.2.3")}, {"server_port", 30100}}));
  poll(snap({{"game_status", QStringLiteral("in_game")}, {"server_ip", QStringLiteral("20.1.2.3")}, {"server_port", 30100},
             {"server_city", QStringLiteral("London")}}));
  QTest::qWait(50);
  std::vector<std::string> sent;
  for (const auto& d : frames("update_game")) sent.push_back(d.dump());
  EXPECT_EQ(sent, (std::vector<std::string>{
                      R"({"status":"closed","server_info":null})",
                      R"({"status":"main_menu","server_info":null})",
                      R"({"status":"in_game","server_info":null})",
                      R"({"status":"in_game","server_info":{"ip":"20.1.2.3","port":30100,"city":null,"region":null}})",
                      R"({"status":"in_game","server_info":{"ip":"20.1.2.3","port":30100,"city":"London","region":null}})",
                  }));
  EXPECT_EQ(s.monitor().lastPublishKey(), s.monitor().snapshot().publishKey());

  // Leaving and joining another lobby with the game unchanged sends nothing new; every
  // entry sends the saved city and policy.
  s.connection().leaveLobby();
  server.say(kEnter);
  ASSERT_TRUE(waitFor([&] { return s.connection().lobby().has_value(); }));
  QTest::qWait(50);
  EXPECT_EQ(frames("update_game").size(), 5u);
  ASSERT_GE(frames("update_selected_city").size(), 2u);
  EXPECT_EQ(frames("update_selected_city").size(), frames("update_routing_policy").size());
  EXPECT_EQ(frames("update_selected_city").back().dump(), R"({"city":null})");
  EXPECT_EQ(frames("update_routing_policy").back().dump(), R"({"policy":"off"})");
}

// A server that keeps whether we can click for the member hears it with the game state, and a
// change of it alone is a change; one that does not never sees the key.
TEST_F(Monitor, AServerThatKeepsTheClickCheckHearsItAndItsChangeAlone) {
  s.start(server.url());
  ASSERT_TRUE(waitFor([&] { return s.connection().connected() && server.connections() == 1; }));
  server.say(R"({"message":{"type":"connected","data":{"sid":"s","features":["preflight"],"sail_lead_ms":3000}}})");
  ASSERT_TRUE(waitFor([&] { return s.serverHas("preflight"); }));
  server.say(kEnter);
  ASSERT_TRUE(waitFor([&] { return frames("update_game").size() == 1; }));
  auto snap = [](bool canClick, const char* status = "main_menu") {
    return FakeHost::snapshotMap({{"is_admin", true}, {"game_running", true}, {"game_status", QString::fromLatin1(status)},
                                  {"click_automation_available", canClick}});
  };
  poll(snap(false));
  poll(snap(true));
  poll(snap(true));
  poll(snap(false, "in_game"));
  QTest::qWait(50);
  std::vector<std::string> sent;
  for (const auto& d : frames("update_game")) sent.push_back(d.dump());
  EXPECT_EQ(sent, (std::vector<std::string>{
                      R"({"status":"closed","server_info":null,"can_click":false})",
                      R"({"status":"main_menu","server_info":null,"can_click":false})",
                      R"({"status":"main_menu","server_info":null,"can_click":true})",
                      R"({"status":"in_game","server_info":null,"can_click":false})",
                  }));
}

TEST_F(Monitor, TheAdminPromptIsShownOncePerRun) {
  const struct {
    const char* name;
    std::optional<bool> answer;
    std::function<void(FakeHost&)> relaunch;
    size_t relaunches;
    std::vector<int> exits;
    const char* logLine;
  } rows[] = {
      {"not now", false, [](FakeHost&) {}, 0, {}, nullptr},
      {"dismissed", std::nullopt, [](FakeHost&) {}, 0, {}, nullptr},
      {"restart, host started it", true, [](FakeHost& h) { h.answer("relaunchAsAdmin", true); }, 1, {0}, nullptr},
      {"restart, host could not", true, [](FakeHost& h) { h.answer("relaunchAsAdmin", false); }, 1, {}, nullptr},
      {"restart, call failed", true, [](FakeHost& h) { h.fail("relaunchAsAdmin", "denied", "no"); }, 1, {},
       "Admin relaunch failed: Host error denied: no"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeHost h;
    h.answer("snapshot", FakeHost::snapshotMap({{"is_admin", false}}));
    row.relaunch(h);
    LiveState t{h};
    t.presenter.answers.push_back(row.answer);
    t.monitor().setPollInterval(20ms);
    t.start("no scheme at all");
    ASSERT_TRUE(waitFor([&] { return h.count("snapshot") >= 4; }));
    QTest::qWait(30);
    ASSERT_EQ(t.presenter.questions.size(), 1u);
    EXPECT_TRUE(t.monitor().adminPrompted());
    EXPECT_EQ(t.presenter.questions[0].title, "Run as Administrator?");
    EXPECT_EQ(t.presenter.questions[0].text,
              "Keelhaven needs administrator access for packet filtering and Set Sail automation reliability.");
    EXPECT_EQ(t.presenter.questions[0].reject, "Not now");
    EXPECT_EQ(t.presenter.questions[0].accept, "Restart as admin");
    EXPECT_EQ(h.count("relaunchAsAdmin"), row.relaunches);
    EXPECT_EQ(t.exits, row.exits);
    if (row.logLine) {
      EXPECT_TRUE(t.logged(row.logLine));
    }
  }
  // Elevated already: never asked. Detached: not asked and not marked.
  s.start("no scheme at all");
  ASSERT_TRUE(waitFor([&] { return host.count("snapshot") == 1; }));
  QTest::qWait(20);
  EXPECT_TRUE(s.presenter.questions.empty());
  EXPECT_FALSE(s.monitor().adminPrompted());
  LiveState detached{host};
  detached.monitor().maybePromptForAdmin(NativeSnapshot());
  EXPECT_FALSE(detached.monitor().adminPrompted());
}

TEST_F(Monitor, ACityChoiceSwitchesThePolicyAndTellsHostFileAndLobbyInOrder) {
  startInLobby();
  s.monitor().updateSelectedCity("London");
  EXPECT_EQ(s.monitor().selectedCity(), "London");
  EXPECT_EQ(s.monitor().routingPolicy(), "delay_non_preferred");
  // One of each came with the lobby entry.
  ASSERT_TRUE(waitFor([&] { return frames("update_selected_city").size() == 2; }));
  EXPECT_EQ(host.methods(), (std::vector<QString>{"setRoutingPolicy", "setPreferredCity"}));
  EXPECT_EQ(host.calls[0].argument, QCborValue(QCborMap{{QStringLiteral("policy"), QStringLiteral("delay_non_preferred")}}));
  EXPECT_EQ(host.calls[1].argument, QCborValue(QCborMap{{QStringLiteral("city"), QStringLiteral("London")}}));
  std::vector<std::string> types = frameTypes();
  EXPECT_EQ(std::vector<std::string>(types.end() - 2, types.end()),
            (std::vector<std::string>{"update_routing_policy", "update_selected_city"}));
  EXPECT_EQ(frames("update_routing_policy").back().dump(), R"({"policy":"delay_non_preferred"})");
  EXPECT_EQ(frames("update_selected_city").back().dump(), R"({"city":"London"})");
  QFile file(appData.file());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const Json saved = Json::parse(file.readAll().toStdString());
  EXPECT_EQ(saved["selected_city"], "London");
  EXPECT_EQ(saved["routing_policy"], "delay_non_preferred");

  // Another city keeps the policy: only the city travels.
  host.calls.clear();
  s.monitor().updateSelectedCity("Dublin");
  ASSERT_TRUE(waitFor([&] { return frames("update_selected_city").size() == 3; }));
  EXPECT_EQ(host.methods(), std::vector<QString>{"setPreferredCity"});
  EXPECT_EQ(frames("update_routing_policy").size(), 2u);

  // "Any Region" switches the routing off and sends the city as null; host failures are
  // logged and change nothing else.
  host.fail("setRoutingPolicy", "x", "no router");
  host.fail("setPreferredCity", "y", "no city");
  s.monitor().updateSelectedCity("Any Region");
  ASSERT_TRUE(waitFor([&] { return frames("update_selected_city").size() == 4; }));
  EXPECT_EQ(s.monitor().routingPolicy(), "off");
  EXPECT_EQ(frames("update_routing_policy").back().dump(), R"({"policy":"off"})");
  EXPECT_EQ(frames("update_selected_city").back().dump(), R"({"city":null})");
  EXPECT_TRUE(s.logged("setRoutingPolicy failed: Host error x: no router"));
  EXPECT_TRUE(s.logged("setPreferredCity failed: Host error y: no city"));
}

TEST_F(Monitor, OnlyASnapshotAskedAfterTheHostTookThePolicySpeaksForIt) {
  startInLobby();
  EXPECT_TRUE(s.monitor().policyReported()) << "the start's own poll came after the start's policy";
  PendingReply held;
  host.script("setRoutingPolicy", [&](const MethodCall&, MethodReply& reply) { held = reply.later(); });
  s.monitor().updateSelectedCity("London");
  EXPECT_FALSE(s.monitor().policyReported());
  // Asked before the host took the policy: the host as it was.
  poll(FakeHost::snapshotMap({{"is_admin", true}}));
  EXPECT_FALSE(s.monitor().policyReported());
  ASSERT_TRUE(held);
  held.success(true);
  ASSERT_TRUE(waitFor([&] { return frames("update_routing_policy").size() == 2; }));
  EXPECT_FALSE(s.monitor().policyReported());
  poll(FakeHost::snapshotMap({{"is_admin", true}}));
  EXPECT_TRUE(s.monitor().policyReported());
  // Another city under the same policy: what the host reported still holds.
  s.monitor().updateSelectedCity("Dublin");
  EXPECT_TRUE(s.monitor().policyReported());
  // A failed answer is an answer too.
  host.fail("setRoutingPolicy", "x", "no router");
  s.monitor().updateRoutingPolicy("off");
  EXPECT_FALSE(s.monitor().policyReported());
  ASSERT_TRUE(waitFor([&] { return s.logged("setRoutingPolicy failed: Host error x: no router"); }));
  poll(FakeHost::snapshotMap({{"is_admin", true}}));
  EXPECT_TRUE(s.monitor().policyReported());
}

TEST_F(Monitor, APolicyChoiceReachesHostFileAndLobby) {
  startInLobby();
  s.monitor().updateRoutingPolicy("delay_non_preferred");
  // One came with the lobby entry.
  ASSERT_TRUE(waitFor([&] { return frames("update_routing_policy").size() == 2; }));
  EXPECT_EQ(host.methods(), std::vector<QString>{"setRoutingPolicy"});
  EXPECT_EQ(frames("update_routing_policy")[1].dump(), R"({"policy":"delay_non_preferred"})");
  EXPECT_EQ(s.monitor().selectedCity(), "Any Region");

  // Outside a lobby the host and the file still hear of it.
  s.connection().leaveLobby();
  host.remove("setRoutingPolicy");
  s.monitor().updateRoutingPolicy("off");
  ASSERT_TRUE(waitFor([&] { return s.logged("setRoutingPolicy failed: Host method setRoutingPolicy is not available."); }));
  EXPECT_EQ(frames("update_routing_policy").size(), 2u);
  QFile file(appData.file());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(Json::parse(file.readAll().toStdString())["routing_policy"], "off");
}

}  // namespace
