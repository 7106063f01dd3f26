/*
 * Tests the home screen state as a whole, plus the helpers it leans on: initial values, the
 * activity log, rebuild counting, the log time format, JSON map reading and the command-line
 * flags. Most tests give the state a private app-data folder through ScopedAppData and drive it
 * through initState and then firstFrameDrawn. They then watch the changed signal, or the
 * RecordingState's recorded events and log texts. Log lines land only between that startup and
 * dispose, and the startup test fixes the order: settings load, monitor start, connect, then the
 * silent update check.
 */
#include "state/activity_log.h"
#include "state/command_line.h"
#include "testing/test_support.h"

#include <QFile>
#include <QRegularExpression>
#include <QTimer>

#include <map>

using namespace khv;
using namespace khv::testing;

namespace {

// Turns a C string into an optional QString, with null giving none, so table rows can tell "no
// value" apart from maybe(""), a present empty string.
std::optional<QString> maybe(const char* s) { return s ? std::optional<QString>(QString::fromUtf8(s)) : std::nullopt; }

TEST(HomeScreenState, StartsWithEveryFieldAtItsInitialValue) {
  HomeScreenState s;
  const LobbyConnection& lobby = s.connection();
  const MonitorClient& monitor = s.monitor();
  // What the build names, if anything: a packaged release's real addresses, else empty fields.
  EXPECT_EQ(lobby.backendController(), QStringLiteral(KHV_DEFAULT_BACKEND));
  // With no built-in backend the user must enter a server, so serverNeeded matches the emptiness
  // of the backend field.
  EXPECT_EQ(s.serverNeeded(), lobby.backendController().isEmpty());
  EXPECT_FALSE(isPlaceholderUrl(lobby.backendController()));
  EXPECT_EQ(s.updates().updateUrlController(), QStringLiteral(KHV_DEFAULT_UPDATE_URL));
  EXPECT_FALSE(isPlaceholderUrl(s.updates().updateUrlController()));
  EXPECT_EQ(lobby.nameController(), "");
  EXPECT_EQ(lobby.codeController(), "");
  EXPECT_EQ(lobby.channel(), nullptr);
  EXPECT_FALSE(lobby.hasSubscription());
  EXPECT_EQ(monitor.pollTimer(), nullptr);
  EXPECT_EQ(s.countdown().countdownTimer(), nullptr);
  EXPECT_EQ(lobby.reconnectTimer(), nullptr);
  // All seven flags in this check start false.
  EXPECT_FALSE(lobby.connected() || lobby.manualDisconnect() || lobby.reconnecting() || s.showSettings() ||
               s.diagnosticsExpanded() || monitor.adminPrompted() || s.updates().checkingUpdates());
  EXPECT_EQ(lobby.nextSeq(), 1);
  EXPECT_EQ(s.countdown().serverOffsetMs(), 0);
  EXPECT_EQ(monitor.selectedCity(), "Any Region");
  EXPECT_EQ(monitor.routingPolicy(), "off");
  EXPECT_FALSE(lobby.sid() || lobby.playerId() || lobby.resumeToken() || monitor.lastPublishKey() || lobby.lobby());
  EXPECT_EQ(monitor.snapshot().platform, "unknown");
  EXPECT_EQ(monitor.snapshot().gameStatus, "closed");
  EXPECT_FALSE(monitor.snapshot().serverIp || monitor.snapshot().lastError);
  EXPECT_EQ(s.countdown().sailStatus(), "");
  EXPECT_EQ(s.updates().updateStatus(), "");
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
  // Before initState the state is not attached, so this line is dropped rather than kept for
  // later.
  s.addLog("before mount");
  EXPECT_TRUE(s.logs().isEmpty());
  s.setBackendController("no scheme at all");  // keeps the startup quick and quiet
  s.initState();
  // Only after the first frame does startup connect; the bad URL makes it fail at once with the
  // single log line checked below.
  s.firstFrameDrawn();
  int changes = 0;
  // Connected after startup so the count covers only the lines added next.
  QObject::connect(&s, &HomeScreenState::changed, [&] { ++changes; });
  ASSERT_EQ(s.texts(), QStringList{"Invalid backend URL."});
  for (int i = 1; i <= 201; ++i) s.addLog(QStringLiteral("line %1").arg(i));
  EXPECT_EQ(changes, 201);  // one set-state per line
  ASSERT_EQ(s.logs().size(), 200);
  EXPECT_EQ(s.texts().first(), "line 201");
  EXPECT_EQ(s.texts().last(), "line 2");  // the startup line and line 1 fell out
  // Each stored line has a bracketed time prefix: h:mm with AM or PM on a twelve-hour clock, or
  // HH:MM on a twenty-four-hour one; texts() gives the same lines without it.
  static const QRegularExpression shape(R"(^\[(1[0-2]|[1-9]):[0-5]\d (AM|PM)\] line 201$|^\[\d\d:\d\d\] line 201$)");
  EXPECT_TRUE(shape.match(s.logs().first()).hasMatch()) << s.logs().first().toStdString();
  s.dispose();
  s.addLog("after dispose");
  EXPECT_EQ(s.texts().first(), "line 201");
}

TEST(HomeScreenState, LogLinesAreOneLineOfTextWhateverTheyHold) {
  ScopedAppData appData;
  RecordingState s;
  s.setBackendController("no scheme at all");
  s.initState();
  s.firstFrameDrawn();
  // Line breaks and tabs each become one space, so \r\t gives two; the escape byte, the bell and
  // the two direction marks each become U+FFFD, and the printable text around them stays in place.
  s.addLog(QString::fromUtf8("Server error: a\nb\r\tc\x1b[2J\xe2\x80\xae" "d\x07 \xe2\x81\xa6" "e"));
  EXPECT_EQ(s.texts().first(), QString::fromUtf8("Server error: a b  c\xef\xbf\xbd[2J\xef\xbf\xbd" "d\xef\xbf\xbd \xef\xbf\xbd" "e"));
}

TEST(HomeScreenState, AChangeThatReachesSeveralPartsRebuildsOnce) {
  ScopedAppData appData;
  QDir().mkpath(appData.path() + "/Keelhaven");
  QFile file(appData.file());
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  // Written before the state is built, so the loadSettings call in the first row reads these
  // values.
  file.write(R"({"username":"Ann","backend":"ws://b/ws","update_manifest":"","selected_city":"Paris","routing_policy":"off"})");
  file.close();
  HomeScreenState s;  // not attached: no log line adds a rebuild of its own
  int changes = 0;
  QObject::connect(&s, &HomeScreenState::changed, [&] { ++changes; });
  // One row per change that reaches several parts: arrange runs outside the count, act runs inside
  // it, and done checks every part that act should have reached.
  const struct {
    const char* name;
    std::function<void()> arrange, act;
    std::function<bool()> done;
  } rows[] = {
      {"settings into three parts", [] {}, [&] { s.settings().loadSettings(); },
       [&] { return s.connection().nameController() == "Ann" && s.updates().updateUrlController().isEmpty() &&
                    s.monitor().selectedCity() == "Paris"; }},
      {"session and clock offset", [] {},
       [&] { s.connection().handleServerPayload(R"({"message":{"type":"connected","data":{"sid":"s-1","server_time_ms":5}}})"); },
       [&] { return s.connection().sid() == "s-1" && s.countdown().serverOffsetMs() != 0; }},
      {"a lobby entered closes the settings page", [&] { s.setShowSettings(true); },
       [&] { s.connection().handleServerPayload(R"({"message":{"type":"lobby_joined","data":{"lobby":{"code":"AB"}}}})"); },
       [&] { return s.connection().lobby() && !s.showSettings(); }},
      {"leaving clears the sail line and the settings page",
       [&] {
         s.countdown().setSailStatus("Set Sail in 3");
         s.setShowSettings(true);
       },
       [&] { s.connection().leaveLobby(); },
       [&] { return !s.connection().lobby() && s.countdown().sailStatus().isEmpty() && !s.showSettings(); }},
      {"disconnect, likewise", [&] { s.countdown().setSailStatus("Set Sail in 3"); }, [&] { s.connection().disconnect(); },
       [&] { return s.connection().manualDisconnect() && s.countdown().sailStatus().isEmpty(); }},
  };
  for (const auto& row : rows) {
    row.arrange();
    // Resetting after arrange leaves only act's signals in the count, and that count must be
    // exactly one.
    changes = 0;
    row.act();
    EXPECT_TRUE(row.done()) << row.name;
    EXPECT_EQ(changes, 1) << row.name;
  }
}

TEST(HomeScreenState, LogTimeIsUsEnglishTwelveHourUnlessTheLocaleAsksForTwentyFour) {
  // Twelve-hour form: hour 0 shows as 12 AM, noon as 12 PM, and the hour has no leading zero.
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
    // A fake environment lookup: a name missing from the case reads as empty, the same as an unset
    // variable.
    auto env = [&](const QString& name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? QString() : it->second;
    };
    // Going by the rows: LC_ALL outranks LC_TIME, which outranks LANG. No locale, C, POSIX,
    // C.UTF-8 and en_US give twelve hours. Other locales give twenty-four, and an @ modifier does
    // not change that.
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
  // Only null gives none; an array still gives an empty object, as asMap would.
  EXPECT_FALSE(asNullableMap(Json()).has_value());
  EXPECT_EQ(asNullableMap(Json::parse("[1]")), Json::object());
  EXPECT_EQ(asNullableMap(object), object);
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
  // From the rows: both "--flag value" and "--flag=value" work, and the last repeated flag wins. A
  // trailing flag with no value is ignored, an empty value counts, and unknown flags are skipped
  // along with their values.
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
  // The backend flag holds text that is no URL, so the connect step fails at once and logs without
  // needing a server.
  s.setCommandLine({"keelhaven", "--backend", "::not a url::", "--update-url", "https://cli.example/u.json"});
  // A 20 ms poll lets the test see two refreshes quickly.
  s.monitor().setPollInterval(std::chrono::milliseconds(20));
  s.initState();
  ASSERT_NE(s.monitor().pollTimer(), nullptr);
  EXPECT_TRUE(s.monitor().pollTimer()->isActive());
  EXPECT_TRUE(s.events.empty());  // nothing but the poll before the first frame
  s.firstFrameDrawn();
  // The monitor starts with the saved city and policy, and then the silent update check runs.
  // Connect leaves no event, so its place in the order is read from the log line it writes.
  const std::vector<QString> startup = {"startMonitor city=Paris policy=delay_non_preferred", "checkForUpdates silent=1"};
  EXPECT_EQ(s.events, startup);
  EXPECT_EQ(s.connection().nameController(), "Ann");
  EXPECT_EQ(s.connection().backendController(), "::not a url::");  // the flag beats the file for this run
  EXPECT_EQ(s.updates().updateUrlController(), "https://cli.example/u.json");
  EXPECT_TRUE(s.logged("Invalid backend URL."));  // connect ran before the update check
  // A URL that cannot be parsed is not retried, so no reconnect timer is set.
  EXPECT_FALSE(s.connection().reconnectTimer());
  EXPECT_FALSE(s.connection().reconnecting());

  // The poll starts the snapshot refresh on every period without waiting for it.
  ASSERT_TRUE(waitFor([&] { return std::count(s.events.begin(), s.events.end(), "refresh") >= 2; }));

  // Saving keeps the file's URLs while the fields hold the command-line values...
  s.settings().saveSettings();
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // The file keeps the saved backend. It held no update_manifest, so the default URL is written
  // rather than the command-line one. Each remaining setting is written with its default after the
  // loaded ones.
  EXPECT_EQ(file.readAll(),
            R"({"username":"Ann","backend":"ws://saved.example/ws","update_manifest":")" KHV_DEFAULT_UPDATE_URL R"(","selected_city":"Paris","routing_policy":"delay_non_preferred","countdown_sound":"on","countdown_notification":"on","admin_prompt":"ask","sail_lead":"3","compact_view":"off","compact_view_place":""})");
  file.close();
  // ...and the user's own edit is saved.
  s.setBackendController(" ws://typed.example/ws ");
  s.settings().saveSettings();
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_TRUE(file.readAll().contains(R"("backend":"ws://typed.example/ws")"));
  file.close();

  s.dispose();
  EXPECT_EQ(s.monitor().pollTimer(), nullptr);
  EXPECT_FALSE(s.attached());
  const auto polls = std::count(s.events.begin(), s.events.end(), "refresh");
  // Four poll periods pass after dispose with no new refresh, so dispose stopped the poll and did
  // more than clear the pointer.
  QTest::qWait(80);
  EXPECT_EQ(std::count(s.events.begin(), s.events.end(), "refresh"), polls);
}

}  // namespace
