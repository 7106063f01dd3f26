// NativeBridge driven only through encoded calls on a real channel, as the UI module drives it.
#include "host/bridge/native_bridge.h"

#include <gtest/gtest.h>

#include <QCborArray>
#include <QCborMap>

#include <atomic>

#include "channel/channel_testing.h"

#include "host/bridge/monitor_control.h"
#include "host/bridge/monitor_state.h"
#include "host/bridge/monitor_state_testing.h"
#include "host/os/fake_os.h"

namespace khv {
namespace {

int g_starts = 0;
int g_stops = 0;
bool g_running = false;

class Bridge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::ensureCoreApplication(); }
  void SetUp() override {
    NativeBridge::attach(host);
    testing::resetMonitorState();
    setMonitorControl({});
  }
  void TearDown() override {
    drainMonitorJobs();
    setMonitorControl({});
    testing::resetMonitorState();
  }

  MethodResult call(const QString& method, const QCborValue& argument = QCborValue()) {
    auto result = testing::callAndWait(client, method, argument);
    EXPECT_TRUE(result.has_value()) << method.toStdString();
    return result.value_or(MethodResult{});
  }
  static void expectTrue(const MethodResult& result) {
    EXPECT_EQ(result.kind, MethodResult::Kind::Success);
    EXPECT_EQ(result.value, QCborValue(true));
  }
  static std::string stored(std::string MonitorState::*field) {
    std::lock_guard guard(monitorState().state_lock);
    return monitorState().*field;
  }

  os::FakeOs fake;
  MethodChannel host{QString::fromLatin1(NativeBridge::kChannelName)};
  MethodChannelClient client{QString::fromLatin1(NativeBridge::kChannelName)};
};

TEST_F(Bridge, UnknownOrMiscasedMethodsAreNotImplemented) {
  for (const char* method : {"Snapshot", "SNAPSHOT", "snapshot ", "setsailclick", "", "startmonitor"})
    EXPECT_EQ(call(QString::fromLatin1(method)).kind, MethodResult::Kind::NotImplemented) << method;
  EXPECT_TRUE(fake.log.calls().empty()) << "nothing else happens";
}

TEST_F(Bridge, SnapshotIsTheThirteenEntryMapAndMonitorStarting) {
  fake.processes.names = {"sotgame.exe"};
  {
    std::lock_guard guard(monitorState().state_lock);
    monitorState().server_ip = "20.1.2.3";
    monitorState().server_port = 0;
  }
  MethodResult result = call(QStringLiteral("snapshot"), QStringLiteral("ignored"));
  ASSERT_EQ(result.kind, MethodResult::Kind::Success);
  QCborMap map = result.value.toMap();
  EXPECT_EQ(map.size(), 14);
  EXPECT_EQ(map.value(QStringLiteral("monitor_starting")), QCborValue(false));
#ifdef _WIN32
  EXPECT_EQ(map.value(QStringLiteral("platform")), QCborValue(QStringLiteral("windows")));
#else
  EXPECT_EQ(map.value(QStringLiteral("platform")), QCborValue(QStringLiteral("linux")));
#endif
  EXPECT_EQ(map.value(QStringLiteral("game_status")), QCborValue(QStringLiteral("in_game")));
  EXPECT_EQ(map.value(QStringLiteral("server_port")), QCborValue(0));
  EXPECT_TRUE(map.value(QStringLiteral("server_city")).isNull());
  EXPECT_TRUE(map.value(QStringLiteral("router_events")).isNull());
  EXPECT_TRUE(map.value(QStringLiteral("last_error")).isNull());
  EXPECT_EQ(map.value(QStringLiteral("click_automation_available")), QCborValue(false));
}

TEST_F(Bridge, SettersReadTheirArgument) {
  using Map = QCborMap;
  struct Case {
    const char* method;
    std::string MonitorState::*field;
    QCborValue argument;
    std::string stored;
  } cases[] = {
      {"setPreferredCity", &MonitorState::preferred_city, Map{{QStringLiteral("value"), QStringLiteral("London")}}, "London"},
      {"setPreferredCity", &MonitorState::preferred_city,
       Map{{QStringLiteral("city"), 5}, {QStringLiteral("value"), QStringLiteral("London")}}, "London"},
      // The sender's order does not matter: "city" sorts before "value".
      {"setPreferredCity", &MonitorState::preferred_city,
       Map{{QStringLiteral("value"), QStringLiteral("London")}, {QStringLiteral("city"), QStringLiteral("Dublin")}}, "Dublin"},
      {"setPreferredCity", &MonitorState::preferred_city,
       Map{{1, QStringLiteral("Oslo")}, {QStringLiteral("policy"), QStringLiteral("x")}, {QStringLiteral("city"), QStringLiteral("  São Paulo ")}},
       "  São Paulo "},
      {"setPreferredCity", &MonitorState::preferred_city, Map{{QStringLiteral("City"), QStringLiteral("Paris")}}, ""},
      {"setPreferredCity", &MonitorState::preferred_city, QCborArray{QStringLiteral("Paris")}, ""},
      {"setRoutingPolicy", &MonitorState::routing_policy, QStringLiteral("delay_non_preferred"), "delay_non_preferred"},
      {"setRoutingPolicy", &MonitorState::routing_policy, QCborValue(nullptr), ""},
      {"setRoutingPolicy", &MonitorState::routing_policy, Map{{QStringLiteral("policy"), QStringLiteral("off")}}, "off"},
      {"setRoutingPolicy", &MonitorState::routing_policy, Map{{QStringLiteral("city"), QStringLiteral("off")}}, ""},
      {"setRoutingPolicy", &MonitorState::routing_policy, QCborValue(42), ""},
      {"setRoutingPolicy", &MonitorState::routing_policy, QStringLiteral(""), ""},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard guard(monitorState().state_lock);
      monitorState().*c.field = "previous";
    }
    expectTrue(call(QString::fromLatin1(c.method), c.argument));
    EXPECT_EQ(stored(c.field), c.stored) << c.method << " " << c.argument.toDiagnosticNotation().toStdString();
  }
}

TEST_F(Bridge, MonitorWithoutARegisteredMonitorSaysSo) {
  MethodResult started = call(QStringLiteral("startMonitor"));
  EXPECT_EQ(started.kind, MethodResult::Kind::Success);
  EXPECT_EQ(started.value, QCborValue(false));
  QCborMap snapshot = call(QStringLiteral("snapshot")).value.toMap();
  EXPECT_EQ(snapshot.value(QStringLiteral("last_error")), QCborValue(QStringLiteral("Packet monitor is not available in this build")));
  expectTrue(call(QStringLiteral("stopMonitor")));
}

TEST_F(Bridge, MonitorStartAndStopGoThroughTheRegisteredMonitor) {
  g_starts = g_stops = 0;
  g_running = false;
  setMonitorControl({[] {
                       if (!g_running) ++g_starts;
                       g_running = true;
                       return true;
                     },
                     [] {
                       if (g_running) ++g_stops;
                       g_running = false;
                     }});
  expectTrue(call(QStringLiteral("stopMonitor")));  // stopped already: still true
  expectTrue(call(QStringLiteral("startMonitor")));
  expectTrue(call(QStringLiteral("startMonitor")));  // running: true, nothing new started
  EXPECT_EQ(g_starts, 1);
  expectTrue(call(QStringLiteral("stopMonitor")));
  expectTrue(call(QStringLiteral("stopMonitor")));
  EXPECT_EQ(g_stops, 1);
}

TEST_F(Bridge, ClickAndRelaunchReplyWithTheirResult) {
  MethodResult noWindow = call(QStringLiteral("setSailClick"), QStringLiteral("ignored"));
  EXPECT_EQ(noWindow.value, QCborValue(false));

  fake.windows.titles["Sea of Thieves"] = 9;
  fake.windows.rects[9] = os::Rect{0, 0, 1920, 1080};
  expectTrue(call(QStringLiteral("setSailClick")));
  EXPECT_EQ(fake.log.calls().back(), "leftUp");

  EXPECT_EQ(call(QStringLiteral("relaunchAsAdmin")).value, QCborValue(false));
  fake.privileges.relaunchResult = true;
  expectTrue(call(QStringLiteral("relaunchAsAdmin"), QCborMap{{QStringLiteral("x"), 1}}));
}


// A start that writes the runtime files, or a relaunch waiting on the password prompt, holds
// the monitor's worker, never the window's thread: snapshots go on answering meanwhile, and
// the held call answers when its work ends.
std::atomic<bool> g_release{false};
std::atomic<int> g_entered{0};
bool heldUntilReleased() {
  ++g_entered;
  while (!g_release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}
void noStop() {}

TEST_F(Bridge, SlowMonitorWorkAnswersLaterWhileSnapshotsGoOn) {
  setMonitorControl({&heldUntilReleased, &noStop, nullptr, &heldUntilReleased});
  for (const char* method : {"startMonitor", "relaunchAsAdmin"}) {
    SCOPED_TRACE(method);
    g_release = false;
    g_entered = 0;
    std::optional<MethodResult> held;
    client.invoke(QString::fromLatin1(method), {}, [&](const MethodResult& r) { held = r; });
    ASSERT_TRUE(testing::pumpUntil([] { return g_entered.load() == 1; }));
    QCborMap snapshot = call(QStringLiteral("snapshot")).value.toMap();
    EXPECT_EQ(snapshot.value(QStringLiteral("monitor_starting")), QCborValue(method == std::string("startMonitor")));
    expectTrue(call(QStringLiteral("setPreferredCity"), QStringLiteral("Paris")));  // stored at once
    EXPECT_EQ(stored(&MonitorState::preferred_city), "Paris");
    EXPECT_FALSE(held.has_value());
    g_release = true;
    ASSERT_TRUE(testing::pumpUntil([&] { return held.has_value(); }));
    expectTrue(*held);
    EXPECT_EQ(call(QStringLiteral("snapshot")).value.toMap().value(QStringLiteral("monitor_starting")), QCborValue(false));
  }
}

TEST_F(Bridge, AnArmedClickAnswersWithItsOutcome) {
  fake.windows.titles["Sea of Thieves"] = 9;
  fake.windows.rects[9] = os::Rect{0, 0, 1920, 1080};
  fake.clock.now = 1'000'000'000;  // 1 s on the fake clock
  auto armed = [&](qint64 pressAtUs) {
    return call(QStringLiteral("armSetSailClick"), QCborMap{{QStringLiteral("press_at_us"), pressAtUs}});
  };
  const MethodResult onTime = armed(1'300'000);
  EXPECT_EQ(onTime.value, QCborValue(QCborMap{{QStringLiteral("outcome"), QStringLiteral("clicked")}, {QStringLiteral("late_ms"), 0}}));
  EXPECT_EQ(fake.log.calls().back(), "leftUp");
  fake.clock.now = 1'000'000'000;
  const MethodResult late = armed(1'000'000);
  EXPECT_EQ(late.value.toMap().value(QStringLiteral("late_ms")), QCborValue(140));
  fake.windows.foregroundResult = false;
  EXPECT_EQ(armed(0).value.toMap().value(QStringLiteral("outcome")), QCborValue(QStringLiteral("not_focused")));
  fake.windows.titles.clear();
  EXPECT_EQ(armed(0).value.toMap().value(QStringLiteral("outcome")), QCborValue(QStringLiteral("no_window")));
  const MethodResult bad = call(QStringLiteral("armSetSailClick"), QStringLiteral("soon"));
  EXPECT_EQ(bad.kind, MethodResult::Kind::Success);
  EXPECT_EQ(bad.value, QCborValue(false));
  // With the click over, there is nothing left to disarm.
  EXPECT_EQ(call(QStringLiteral("cancelSetSailClick")).value, QCborValue(false));
  EXPECT_EQ(armedOutcomeToCbor({ArmedClickOutcome::Kind::Cancelled}).toMap().value(QStringLiteral("outcome")),
            QCborValue(QStringLiteral("cancelled")));
}

}  // namespace
}  // namespace khv
