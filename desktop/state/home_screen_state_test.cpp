#include "lobby/lobby_texts.h"
#include "state/command_line.h"
#include "testing/test_support.h"

#include <QFile>
#include <QRegularExpression>
#include <QTimer>

#include <map>

using namespace khv;
using namespace khv::testing;

namespace {

std::optional<QString> maybe(const char* s) { return s ? std::optional<QString>(QString::fromUtf8(s)) : std::nullopt; }

TEST(HomeScreenState, StartsWithEveryFieldAtItsInitialValue) {
  HomeScreenState s;
  EXPECT_EQ(s.backendController(), QStringLiteral(KHV_DEFAULT_BACKEND));
  EXPECT_TRUE(s.backendController().startsWith("wss://") && s.backendController().endsWith("/ws"));
  EXPECT_EQ(s.updateUrlController(), QStringLiteral(KHV_DEFAULT_UPDATE_URL));
  EXPECT_TRUE(s.updateUrlController().startsWith("https://") &&
              s.updateUrlController().endsWith("/Keelhaven/update.json"));
  EXPECT_EQ(s.nameController(), "");
  EXPECT_EQ(s.codeController(), "");
  EXPECT_EQ(s.channel(), nullptr);
  EXPECT_FALSE(s.hasSubscription());
  EXPECT_EQ(s.pollTimer(), nullptr);
  EXPECT_EQ(s.countdownTimer(), nullptr);
  EXPECT_EQ(s.reconnectTimer(), nullptr);
  EXPECT_FALSE(s.connected() || s.manualDisconnect() || s.reconnecting() || s.showSettings() ||
               s.diagnosticsExpanded() || s.adminPrompted() || s.checkingUpdates());
  EXPECT_EQ(s.nextSeq(), 1);
  EXPECT_EQ(s.serverOffsetMs(), 0);
  EXPECT_EQ(s.selectedCity(), "Any Region");
  EXPECT_EQ(s.routingPolicy(), "off");
  EXPECT_FALSE(s.sid() || s.playerId() || s.resumeToken() || s.lastPublishKey() || s.lobby());
  EXPECT_EQ(s.snapshot().platform, "unknown");
  EXPECT_EQ(s.snapshot().gameStatus, "closed");
  EXPECT_FALSE(s.snapshot().serverIp || s.snapshot().lastError);
  EXPECT_EQ(s.sailStatus(), "");
  EXPECT_EQ(s.updateStatus(), "");
  EXPECT_TRUE(s.logs().isEmpty());
  // QML sees the same through properties; absent values are null.
  EXPECT_TRUE(s.property("sid").isNull());
  EXPECT_TRUE(s.property("lobby").isNull());
  EXPECT_EQ(s.property("nextSeq").toLongLong(), 1);
  EXPECT_EQ(s.property("snapshot").toMap().value("game_status").toString(), "closed");
}

TEST(HomeScreenState, LogKeepsTwoHundredLinesNewestFirstOnlyWhileAttached) {
  ScopedAppData appData;
  RecordingState s;
  s.addLog("before mount");
  EXPECT_TRUE(s.logs().isEmpty());
  s.setBackendController("no scheme at all");  // keeps the startup quick and quiet
  s.initState();
  s.firstFrameDrawn();
  int changes = 0;
  QObject::connect(&s, &HomeScreenState::changed, [&] { ++changes; });
  ASSERT_EQ(s.texts(), QStringList{"Invalid backend URL."});
  for (int i = 1; i <= 201; ++i) s.addLog(QStringLiteral("line %1").arg(i));
  EXPECT_EQ(changes, 201);  // one set-state per line
  ASSERT_EQ(s.logs().size(), 200);
  EXPECT_EQ(s.texts().first(), "line 201");
  EXPECT_EQ(s.texts().last(), "line 2");  // the startup line and line 1 fell out
  static const QRegularExpression shape(R"(^\[(1[0-2]|[1-9]):[0-5]\d (AM|PM)\] line 201$|^\[\d\d:\d\d\] line 201$)");
  EXPECT_TRUE(shape.match(s.logs().first()).hasMatch()) << s.logs().first().toStdString();
  s.dispose();
  s.addLog("after dispose");
  EXPECT_EQ(s.texts().first(), "line 201");
}

TEST(HomeScreenState, LogTimeIsUsEnglishTwelveHourUnlessTheLocaleAsksForTwentyFour) {
  EXPECT_EQ(formatLogTime(QTime(0, 5), false), "12:05 AM");
  EXPECT_EQ(formatLogTime(QTime(9, 30), false), "9:30 AM");
  EXPECT_EQ(formatLogTime(QTime(12, 0), false), "12:00 PM");
  EXPECT_EQ(formatLogTime(QTime(13, 7), false), "1:07 PM");
  EXPECT_EQ(formatLogTime(QTime(13, 7), true), "13:07");
  EXPECT_EQ(formatLogTime(QTime(0, 5), true), "00:05");

  struct Case {
    std::map<QString, QString> env;
    bool want24;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{{"LANG", "C"}}, false},
      {{{"LANG", "POSIX"}}, false},
      {{{"LANG", "C.UTF-8"}}, false},
      {{{"LANG", "en_US.UTF-8"}}, false},
      {{{"LANG", "de_DE.UTF-8"}}, true},
      {{{"LANG", "en_US.UTF-8"}, {"LC_TIME", "de_DE.UTF-8"}}, true},
      {{{"LC_ALL", "en_US.UTF-8"}, {"LC_TIME", "de_DE.UTF-8"}}, false},
      {{{"LANG", "fr_FR@euro"}}, true},
  };
  for (const auto& c : cases) {
    auto env = [&](const QString& name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? QString() : it->second;
    };
    EXPECT_EQ(systemUses24HourClock(env), c.want24) << (c.env.empty() ? "" : c.env.begin()->second.toStdString());
  }
}

TEST(JsonMap, AsMapAndAsNullableMap) {
  const Json object = Json::parse(R"({"b":1,"a":[2]})");
  EXPECT_EQ(asMap(object), object);
  EXPECT_EQ(asMap(object).begin().key(), "b");  // order kept
  for (const char* other : {"null", "[1,2]", "\"text\"", "7", "true"}) {
    EXPECT_EQ(asMap(Json::parse(other)), Json::object()) << other;
  }
  EXPECT_FALSE(asNullableMap(Json()).has_value());
  EXPECT_EQ(asNullableMap(Json::parse("[1]")), Json::object());
  EXPECT_EQ(asNullableMap(object), object);
}

TEST(HomeScreenState, LobbyPlayersSkipWhatIsNotAnObjectAndMeNeedsAMatchingId) {
  HomeScreenState s;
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
  for (const auto& c : cases) {
    s.handleServerPayload(QStringLiteral(R"({"message":{"type":"lobby_joined","data":{"player_id":"p2","lobby":%1}}})")
                              .arg(c.lobby));
    EXPECT_EQ(s.lobbyPlayers().size(), c.players) << c.lobby;
  }
  ASSERT_TRUE(s.me());
  EXPECT_EQ((*s.me())["id"], "p2");
  EXPECT_EQ(s.lobbyPlayersVariant().size(), 2);
  s.handleServerPayload(R"({"message":{"type":"lobby_joined","data":{"player_id":"p9","lobby":{"players":[{"id":"p1"}]}}}})");
  EXPECT_FALSE(s.me());
  EXPECT_TRUE(s.meVariant().isNull());
  s.handleServerPayload(R"({"message":{"type":"lobby_joined","data":{"lobby":{"players":[{"id":"p1"}]}}}})");
  EXPECT_FALSE(s.me());  // no player id at all
}

TEST(CommandLine, BackendAndUpdateUrlFlags) {
  struct Case {
    QStringList args;
    CommandLineOverrides want;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"--backend", "ws://127.0.0.1:7420/ws"}, {maybe("ws://127.0.0.1:7420/ws"), {}}},
      {{"--update-url=https://u.example/x.json", "--other", "v"}, {{}, maybe("https://u.example/x.json")}},
      {{"--backend=ws://a/ws", "--backend", "ws://b/ws"}, {maybe("ws://b/ws"), {}}},
      {{"--backend"}, {}},                             // no value: ignored
      {{"--backend", ""}, {maybe(""), {}}},            // an explicit empty value is a value
      {{"--backendx", "ws://a/ws"}, {}},               // not our flag
  };
  for (const auto& c : cases) EXPECT_EQ(parseCommandLine(c.args), c.want) << c.args.join(' ').toStdString();
}

TEST(HomeScreenState, StartupLoadsSettingsThenMonitorThenConnectThenSilentUpdateCheck) {
  ScopedAppData appData;
  QDir().mkpath(appData.path() + "/Keelhaven");
  QFile file(appData.file());
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(R"({"username":"Ann","backend":"ws://saved.example/ws","selected_city":"Paris","routing_policy":"delay_non_preferred"})");
  file.close();

  RecordingState s;
  s.setCommandLine({"keelhaven", "--backend", "::not a url::", "--update-url", "https://cli.example/u.json"});
  s.setPollInterval(std::chrono::milliseconds(20));
  s.initState();
  ASSERT_NE(s.pollTimer(), nullptr);
  EXPECT_TRUE(s.pollTimer()->isActive());
  EXPECT_TRUE(s.events.empty());  // nothing but the poll before the first frame
  s.firstFrameDrawn();
  const std::vector<QString> startup = {"startMonitor city=Paris policy=delay_non_preferred", "checkForUpdates silent=1"};
  EXPECT_EQ(s.events, startup);
  EXPECT_EQ(s.nameController(), "Ann");
  EXPECT_EQ(s.backendController(), "::not a url::");  // the flag beats the file for this run
  EXPECT_EQ(s.updateUrlController(), "https://cli.example/u.json");
  EXPECT_TRUE(s.logged("Invalid backend URL."));  // connect ran before the update check
  EXPECT_FALSE(s.reconnectTimer());
  EXPECT_FALSE(s.reconnecting());

  // The poll starts the snapshot refresh on every period without waiting for it.
  ASSERT_TRUE(waitFor([&] { return std::count(s.events.begin(), s.events.end(), "refresh") >= 2; }));

  // Saving keeps the file's URLs while the fields hold the command-line values...
  s.saveSettings();
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(),
            R"({"username":"Ann","backend":"ws://saved.example/ws","update_manifest":"https://updates.keelhaven.example/Keelhaven/update.json","selected_city":"Paris","routing_policy":"delay_non_preferred"})");
  file.close();
  // ...and the user's own edit is saved.
  s.setBackendController(" ws://typed.example/ws ");
  s.saveSettings();
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_TRUE(file.readAll().contains(R"("backend":"ws://typed.example/ws")"));
  file.close();

  s.dispose();
  EXPECT_EQ(s.pollTimer(), nullptr);
  EXPECT_FALSE(s.attached());
  const auto polls = std::count(s.events.begin(), s.events.end(), "refresh");
  QTest::qWait(80);
  EXPECT_EQ(std::count(s.events.begin(), s.events.end(), "refresh"), polls);
}

TEST(LobbyTexts, StartPageLineAndLobbyReadings) {
  EXPECT_EQ(startPageConnectionLine(true, false), "Connected to server.");
  EXPECT_EQ(startPageConnectionLine(true, true), "Connected to server.");
  EXPECT_EQ(startPageConnectionLine(false, true), "Reconnecting to server...");
  EXPECT_EQ(startPageConnectionLine(false, false), "Connecting to server...");
  EXPECT_EQ(lobbyCode(Json::object()), "");
  EXPECT_EQ(lobbyCode(Json::parse(R"({"code":"AB23CD"})")), "AB23CD");
  EXPECT_EQ(lobbyMaxPlayers(Json::object()), 6);
  EXPECT_EQ(lobbyMaxPlayers(Json::parse(R"({"max_players":"8"})")), 6);
  EXPECT_EQ(lobbyMaxPlayers(Json::parse(R"({"max_players":4})")), 4);
}

}  // namespace
