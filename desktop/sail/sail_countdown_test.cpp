// The countdown to the server's instant and the host's Set Sail click, on a settable clock:
// the part on its own, and in the home state where the lobby feeds it.
#include "sail/sail_countdown.h"
#include "state/native_host.h"
#include "testing/fake_host.h"

#include <QCborMap>

using namespace khv;
using namespace khv::testing;
using namespace std::chrono_literals;

namespace {

class ClockAndHost : public ::testing::Test {
 protected:
  qint64 nowMs() const { return nowUs / 1000; }
  void advanceToMs(qint64 ms) { nowUs = ms * 1000; }
  // Lets a few ticks pass (each one a change); after the click there are none to wait for.
  static void ticksOf(const int& changes, bool counting) {
    const int before = changes;
    (void)QTest::qWaitFor([&] { return changes >= before + 3; }, counting ? 2000 : 60);
  }

  // The outcomes the countdown reported, as "outcome" or "outcome late_ms".
  struct Result {
    qint64 at;
    QString text;
    bool operator==(const Result&) const = default;
  };
  std::function<void(qint64, const QString&, std::optional<qint64>)> recordResult() {
    return [this](qint64 at, const QString& outcome, std::optional<qint64> late) {
      results.push_back({at, late ? QStringLiteral("%1 %2").arg(outcome).arg(*late) : outcome});
    };
  }

  FakeHost host;
  qint64 nowUs = 1'700'000'000'000'000 + 123;
  std::vector<Result> results;
};

// The countdown alone: its clock, the host's click through the real channel, its log lines.
class Countdown : public ClockAndHost {
 protected:
  Countdown() {
    sail.setWallClock([this] { return nowUs; });
    sail.setMonotonicClock([this] { return nowUs; });
    sail.setCountdownTick(10ms);
  }
  void ticks() { ticksOf(changes, sail.countdownTimer() != nullptr); }

  NativeHost native{host.name()};
  QStringList logs;  // newest first
  int changes = 0;
  SailCountdown sail{{
      .setState = [this](const std::function<void()>& change) {
        change();
        ++changes;
      },
      .hostClick = [this](HostAnswerDone done) { native.call(QStringLiteral("setSailClick"), QCborValue(), std::move(done)); },
      .hostArm = {},  // the plain click at the instant
      .hostCancel = {},
      .result = recordResult(),
      .log = [this](const QString& text) { logs.prepend(text); },
      .attached = [] { return true; },
      .sendTimeSync = [](qint64) { return false; },
  }};
};

// The countdown that arms the host's click ahead of the instant.
class ArmedCountdown : public ClockAndHost {
 protected:
  ArmedCountdown() {
    sail.setWallClock([this] { return nowUs; });
    sail.setMonotonicClock([this] { return nowUs; });
    sail.setCountdownTick(10ms);
  }
  static QCborMap outcome(const char* kind, qint64 lateMs = 0) {
    return QCborMap{{QStringLiteral("outcome"), QString::fromLatin1(kind)}, {QStringLiteral("late_ms"), lateMs}};
  }
  // The arm calls so far, as their press instants.
  std::vector<qint64> armedAt() const {
    std::vector<qint64> at;
    for (const auto& c : host.calls)
      if (c.method == QLatin1String("armSetSailClick")) at.push_back(c.argument.toMap().value(QStringLiteral("press_at_us")).toInteger());
    return at;
  }

  NativeHost native{host.name()};
  SailCountdown sail{{
      .setState = [](const std::function<void()>& change) { change(); },
      .hostClick = [this](HostAnswerDone done) { native.call(QStringLiteral("setSailClick"), QCborValue(), std::move(done)); },
      .hostArm =
          [this](qint64 at, HostAnswerDone done) {
            native.call(QStringLiteral("armSetSailClick"), QCborMap{{QStringLiteral("press_at_us"), at}}, std::move(done));
          },
      .hostCancel = [this] { native.call(QStringLiteral("cancelSetSailClick"), QCborValue(), [](const HostAnswer&) {}); },
      .result = recordResult(),
      .log = [](const QString&) {},
      .attached = [] { return true; },
      .sendTimeSync = [](qint64) { return false; },
  }};
};

// The host gets the instant 300 ms ahead and presses by itself; its outcome is the line.
TEST_F(ArmedCountdown, TheInstantGoesToTheHostAheadAndItsOutcomeIsTheLine) {
  struct Case {
    QCborValue answer;
    const char* line;
    const char* result;  // what the crew hears
  } cases[] = {
      {outcome("clicked"), "Set Sail clicked.", "clicked 0"},
      {outcome("clicked", 40), "Set Sail clicked 40 ms late.", "clicked 40"},
      {outcome("not_focused"), "Set Sail time reached. Game window could not be focused.", "not_focused"},
      {outcome("no_window"), "Set Sail time reached. Game window was not found.", "no_window"},
      {outcome("on_fire"), "Set Sail time reached. Game window was not found.", "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    host.calls.clear();
    results.clear();
    host.answer("armSetSailClick", c.answer);
    const qint64 instantUs = (nowMs() + 2000) * 1000;
    sail.startCountdown(nowMs() + 2000);
    nowUs = instantUs - 400'000;
    QTest::qWait(40);
    EXPECT_TRUE(armedAt().empty()) << "not yet";
    EXPECT_EQ(sail.sailStatus(), "Set Sail in 1");
    nowUs = instantUs - 300'000;
    ASSERT_TRUE(waitFor([&] { return sail.sailStatus() == QLatin1String(c.line); }));
    QTest::qWait(30);
    EXPECT_TRUE(results.empty()) << "the crew hears of it from the instant on";
    EXPECT_EQ(armedAt(), std::vector<qint64>{instantUs});
    EXPECT_EQ(host.count("setSailClick"), 0u);
    nowUs = instantUs + 1000;
    QTest::qWait(40);
    EXPECT_EQ(sail.sailStatus(), QLatin1String(c.line)) << "no tick writes over the outcome";
    EXPECT_EQ(armedAt().size(), 1u);
    EXPECT_EQ(results, (std::vector<Result>{{instantUs / 1000, c.result}}));
  }
}

TEST_F(ArmedCountdown, ASecondScheduleRearmsAndThePastIsArmedAtOnce) {
  std::vector<PendingReply> held;
  host.script("armSetSailClick", [&](const MethodCall&, MethodReply& reply) { held.push_back(reply.later()); });
  const qint64 first = nowMs() + 200;
  sail.startCountdown(first);  // within the lead: armed at once
  ASSERT_TRUE(waitFor([&] { return held.size() == 1; }));
  const qint64 second = nowMs() - 50;  // already past: armed at once, the host presses late
  sail.startCountdown(second);
  ASSERT_TRUE(waitFor([&] { return held.size() == 2; }));
  EXPECT_EQ(armedAt(), (std::vector<qint64>{first * 1000, second * 1000}));
  EXPECT_EQ(sail.countdownTimer(), nullptr);
  held[1].success(outcome("clicked", 50));
  held[0].success(outcome("replaced"));
  ASSERT_TRUE(waitFor([&] { return sail.sailStatus() == "Set Sail clicked 50 ms late."; }));
  QTest::qWait(20);
  EXPECT_EQ(sail.sailStatus(), "Set Sail clicked 50 ms late.");
  EXPECT_EQ(host.count("setSailClick"), 0u);
}

TEST_F(ArmedCountdown, AHostWithoutTheArmedClickGetsThePlainOneAtTheInstant) {
  const qint64 instantMs = nowMs() + 250;
  sail.startCountdown(instantMs);
  ASSERT_TRUE(waitFor([&] { return host.count("armSetSailClick") == 1; }));
  QTest::qWait(40);
  EXPECT_EQ(host.count("setSailClick"), 0u) << "not before the instant";
  advanceToMs(instantMs);
  ASSERT_TRUE(waitFor([&] { return sail.sailStatus() == "Set Sail clicked."; }));
  EXPECT_EQ(host.count("setSailClick"), 1u);
}

// The countdown in the home state, attached, with no connection attempts of its own.
class CountdownInTheHomeState : public ClockAndHost {
 protected:
  void SetUp() override {
    s.useClock(&nowUs);
    s.countdown().setCountdownTick(10ms);
    QObject::connect(&s, &HomeScreenState::changed, [this] { ++changes; });
    s.start(QStringLiteral("no scheme at all"));
    ASSERT_TRUE(waitFor([&] { return s.logged("Invalid backend URL."); }));
  }
  void ticks() { ticksOf(changes, s.countdown().countdownTimer() != nullptr); }

  ScopedAppData appData;
  LiveState s{host};
  int changes = 0;
};

TEST_F(Countdown, AnInstantAlreadyPastClicksOnceAtOnceWithNoTimerLeft) {
  sail.startCountdown(nowMs() - 5000);
  EXPECT_EQ(sail.countdownTimer(), nullptr);
  ASSERT_TRUE(waitFor([&] { return sail.sailStatus() == "Set Sail clicked."; }));
  EXPECT_EQ(results, (std::vector<Result>{{nowMs() - 5000, "clicked 5000"}})) << "the crew hears how late";
  ticks();
  EXPECT_EQ(host.count("setSailClick"), 1u);
  EXPECT_EQ(sail.countdownTimer(), nullptr);
}

TEST_F(Countdown, SecondsAreRoundedUpAndZeroRemainingClicks) {
  const struct {
    qint64 remaining;
    const char* line;
  } rows[] = {{2001, "Set Sail in 3"}, {2000, "Set Sail in 2"}, {1001, "Set Sail in 2"}, {1, "Set Sail in 1"}};
  for (const auto& row : rows) {
    const qint64 at = nowMs() + row.remaining;
    sail.startCountdown(at);
    EXPECT_EQ(sail.sailStatus(), row.line) << row.remaining;
    ticks();
    EXPECT_EQ(sail.sailStatus(), row.line) << "the clock stood still";
    EXPECT_NE(sail.countdownTimer(), nullptr);
    EXPECT_EQ(host.count("setSailClick"), 0u);
  }
  // The last countdown (1 ms left) is the running one: reaching its instant exactly clicks.
  advanceToMs(nowMs() + 1);
  ASSERT_TRUE(waitFor([&] { return sail.sailStatus() == "Set Sail clicked."; }));
  EXPECT_EQ(sail.countdownTimer(), nullptr);
  ticks();
  EXPECT_EQ(host.count("setSailClick"), 1u);
}

TEST_F(Countdown, ANewScheduleReplacesTheRunningCountdown) {
  const qint64 first = nowMs() + 1000;
  const qint64 second = nowMs() + 3000;
  sail.startCountdown(first);
  QTimer* firstTimer = sail.countdownTimer();
  sail.startCountdown(second);
  EXPECT_NE(sail.countdownTimer(), nullptr);
  EXPECT_NE(sail.countdownTimer(), firstTimer);
  advanceToMs(first);
  ticks();
  EXPECT_EQ(host.count("setSailClick"), 0u);
  EXPECT_EQ(sail.sailStatus(), "Set Sail in 2");
  advanceToMs(second - 1);
  ticks();
  EXPECT_EQ(host.count("setSailClick"), 0u);
  advanceToMs(second);
  ASSERT_TRUE(waitFor([&] { return host.count("setSailClick") == 1; }));
  ticks();
  EXPECT_EQ(host.count("setSailClick"), 1u);
  EXPECT_EQ(sail.sailStatus(), "Set Sail clicked.");
}

// The server may send the same instant again (a node catching up, a rebind): before the press,
// while counting and within the arming lead, it changes nothing and the host presses once.
TEST_F(ArmedCountdown, TheSameInstantAgainBeforeThePressPressesOnce) {
  std::vector<PendingReply> held;
  host.script("armSetSailClick", [&](const MethodCall&, MethodReply& reply) { held.push_back(reply.later()); });
  const qint64 at = nowMs() + 2000;
  sail.startCountdown(at);
  nowUs = (at - 1500) * 1000;
  sail.startCountdown(at);  // counting
  EXPECT_EQ(sail.sailStatus(), "Set Sail in 2");
  nowUs = (at - 300) * 1000;
  ASSERT_TRUE(waitFor([&] { return held.size() == 1; }));
  sail.startCountdown(at);  // armed: the host is handed the same instant, which replaces the first
  ASSERT_TRUE(waitFor([&] { return held.size() == 2; }));
  EXPECT_EQ(armedAt(), (std::vector<qint64>{at * 1000, at * 1000}));
  held[0].success(outcome("replaced"));
  held[1].success(outcome("clicked"));
  ASSERT_TRUE(waitFor([&] { return sail.sailStatus() == "Set Sail clicked."; }));
  EXPECT_EQ(host.count("setSailClick"), 0u);
}

// After the press, the same instant again (pressed, then past) is not armed or pressed again.
TEST_F(ArmedCountdown, TheSameInstantAgainAfterThePressChangesNothing) {
  host.answer("armSetSailClick", outcome("clicked"));
  const qint64 at = nowMs() + 200;
  sail.startCountdown(at);
  ASSERT_TRUE(waitFor([&] { return sail.sailStatus() == "Set Sail clicked."; }));
  sail.startCountdown(at);  // pressed, not yet past
  nowUs = (at + 5) * 1000;
  sail.startCountdown(at);  // and past
  QTest::qWait(40);
  EXPECT_EQ(armedAt(), std::vector<qint64>{at * 1000});
  EXPECT_EQ(sail.sailStatus(), "Set Sail clicked.");
}

// Stop disarms this machine at once, wherever the countdown stands: no press at the instant,
// none when the server sends the instant again. The crew hears "stopped" unless the server
// cancelled the sail for everyone.
TEST_F(ArmedCountdown, StopDisarmsTheClickAtOnceWhereverTheCountdownIs) {
  enum class Server { Cancels, Silent, RefusesTheStop };
  const struct {
    const char* name;
    qint64 beforeMs;  // how long before the instant Stop is pressed
    bool armed;       // the host holds the click by then
    Server server;
    const char* line;
    std::vector<const char*> results;
  } rows[] = {
      {"counting", 2000, false, Server::Cancels, "Set Sail stopped by you.", {}},
      {"counting, the crew sails anyway", 2000, false, Server::Silent, "Set Sail stopped by you, too late for the crew.",
       {"stopped"}},
      {"armed", 200, true, Server::Cancels, "Set Sail stopped by you.", {}},
      {"50 ms before", 50, true, Server::RefusesTheStop, "Set Sail stopped by you, too late for the crew.", {"stopped"}},
  };
  std::vector<PendingReply> held;
  host.script("armSetSailClick", [&](const MethodCall&, MethodReply& reply) { held.push_back(reply.later()); });
  // The host answers the disarmed click "cancelled", as the real one does.
  host.script("cancelSetSailClick", [&](const MethodCall&, MethodReply& reply) {
    for (auto& r : std::exchange(held, {})) r.success(outcome("cancelled"));
    reply.success(true);
  });
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    host.calls.clear();
    results.clear();
    const qint64 at = nowMs() + 3000;
    sail.startCountdown(at);
    nowUs = (at - row.beforeMs) * 1000;
    if (row.armed) ASSERT_TRUE(waitFor([&] { return held.size() == 1; }));
    else QTest::qWait(30);
    sail.stop(true);
    EXPECT_FALSE(sail.counting());
    EXPECT_EQ(sail.countdownTimer(), nullptr);
    EXPECT_EQ(sail.preciseTimer(), nullptr);
    EXPECT_EQ(sail.sailStatus(), "Set Sail stopped by you.");
    if (row.server == Server::Cancels) sail.cancelledByServer(at, QStringLiteral("Set Sail stopped by you."));
    if (row.server == Server::RefusesTheStop) sail.stopRefused();
    sail.startCountdown(at);  // the same instant again, as a catch-up would send it
    nowUs = (at + 1000) * 1000;
    QTest::qWait(60);
    EXPECT_EQ(host.count("setSailClick"), 0u);
    EXPECT_EQ(armedAt().size(), row.armed ? 1u : 0u);
    EXPECT_EQ(host.count("cancelSetSailClick"), row.armed ? 1u : 0u);
    EXPECT_FALSE(sail.counting());
    EXPECT_EQ(sail.sailStatus(), QLatin1String(row.line));
    std::vector<Result> want;
    for (const char* r : row.results) want.push_back({at, QLatin1String(r)});
    EXPECT_EQ(results, want);
  }
}

// From the instant on the press is under way: Stop changes nothing, the press is the outcome.
TEST_F(ArmedCountdown, StopAtTheInstantIsTooLateToDisarm) {
  std::vector<PendingReply> held;
  host.script("armSetSailClick", [&](const MethodCall&, MethodReply& reply) { held.push_back(reply.later()); });
  const qint64 at = nowMs() + 200;
  sail.startCountdown(at);
  ASSERT_TRUE(waitFor([&] { return held.size() == 1; }));
  nowUs = at * 1000;
  sail.stop(true);
  EXPECT_TRUE(sail.counting());
  EXPECT_EQ(host.count("cancelSetSailClick"), 0u);
  held[0].success(outcome("clicked", 2));
  ASSERT_TRUE(waitFor([&] { return sail.sailStatus() == "Set Sail clicked 2 ms late."; }));
  EXPECT_EQ(results, (std::vector<Result>{{at, "clicked 2"}}));
}

// The own outcome line is about one sail: it goes after a while, and a newer countdown's line
// is never cleared by an older outcome's timer.
TEST_F(Countdown, TheOutcomeLineClearsAfterAWhileButNotANewerCountdown) {
  sail.setOutcomeLinger(80ms);
  sail.startCountdown(nowMs());
  ASSERT_TRUE(waitFor([&] { return sail.sailStatus() == "Set Sail clicked."; }));
  ASSERT_TRUE(waitFor([&] { return sail.sailStatus().isEmpty(); }));
  nowUs += 1000;
  sail.startCountdown(nowMs());
  ASSERT_TRUE(waitFor([&] { return sail.sailStatus() == "Set Sail clicked."; }));
  sail.startCountdown(nowMs() + 2000);
  QTest::qWait(150);
  EXPECT_EQ(sail.sailStatus(), "Set Sail in 2");
}

TEST_F(Countdown, TheHostsAnswerBecomesTheLine) {
  const struct {
    const char* name;
    std::function<void(FakeHost&)> arrange;
    const char* logLine;  // nullptr: no log line
  } rows[] = {
      {"false", [](FakeHost& h) { h.answer("setSailClick", false); }, nullptr},
      {"not a bool", [](FakeHost& h) { h.answer("setSailClick", 1); }, nullptr},
      {"error", [](FakeHost& h) { h.fail("setSailClick", "busy", "no window"); },
       "Set Sail click failed: Host error busy: no window"},
      {"missing", [](FakeHost& h) { h.remove("setSailClick"); },
       "Set Sail click failed: Host method setSailClick is not available."},
  };
  for (const auto& row : rows) {
    row.arrange(host);
    const auto logsBefore = logs.size();
    nowUs += 1000;  // each Set Sail has an instant of its own; a pressed one is never pressed again
    results.clear();
    sail.startCountdown(nowMs());
    ASSERT_TRUE(waitFor([&] { return sail.sailStatus() == "Set Sail time reached. Game window was not found."; })) << row.name;
    // A host that answered without a click found no window; one that failed, failed.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].text, row.logLine ? "failed" : "no_window") << row.name;
    if (row.logLine) {
      EXPECT_EQ(logs.front(), row.logLine) << row.name;
    } else {
      EXPECT_EQ(logs.size(), logsBefore) << row.name;
    }
    // A good click in between, so the next row's line is a change again.
    host.answer("setSailClick", true);
    nowUs += 1000;
    sail.startCountdown(nowMs());
    ASSERT_TRUE(waitFor([&] { return sail.sailStatus() == "Set Sail clicked."; }));
  }
}

TEST_F(CountdownInTheHomeState, AClockFiveSecondsAheadWithItsMeasuredOffsetFiresAtTheServersInstant) {
  ScriptedServer server;
  LiveState t{host};
  qint64 localUs = nowUs + 5'000'000;  // this machine's clock runs 5 s ahead of the server's
  t.useClock(&localUs);
  t.countdown().setCountdownTick(10ms);
  int changesOfT = 0;
  QObject::connect(&t, &HomeScreenState::changed, [&] { ++changesOfT; });
  t.start(server.url());
  ASSERT_TRUE(waitFor([&] { return t.connection().connected() && server.connections() == 1; }));
  const qint64 serverMs = nowMs();
  server.say(QStringLiteral(R"({"message":{"type":"connected","data":{"sid":"s","server_time_ms":%1}}})").arg(serverMs));
  ASSERT_TRUE(waitFor([&] { return t.countdown().serverOffsetMs() == -5000; }));

  const qint64 at = serverMs + 1500;
  server.say(QStringLiteral(R"({"message":{"type":"action_scheduled","data":{"action":"set_sail","execute_at_ms":%1}}})").arg(at));
  ASSERT_TRUE(waitFor([&] { return t.countdown().sailStatus() == "Set Sail in 2"; }));
  localUs = (at - 1 + 5000) * 1000;  // one millisecond before the instant, on the server's clock
  ticksOf(changesOfT, t.countdown().countdownTimer() != nullptr);
  EXPECT_EQ(t.countdown().sailStatus(), "Set Sail in 1");
  EXPECT_EQ(host.count("setSailClick"), 0u);
  localUs = (at + 5000) * 1000;
  ASSERT_TRUE(waitFor([&] { return t.countdown().sailStatus() == "Set Sail clicked."; }));
  EXPECT_EQ(host.count("setSailClick"), 1u);
}

TEST_F(CountdownInTheHomeState, DisposedDuringTheHostCallTheClickHappensButNoLineIsWritten) {
  host.script("setSailClick", [&](const MethodCall&, MethodReply& reply) {
    s.dispose();  // the screen goes away while the host is clicking
    reply.success(true);
  });
  s.countdown().startCountdown(nowMs() + 1000);
  advanceToMs(nowMs() + 1000);
  ASSERT_TRUE(waitFor([&] { return host.count("setSailClick") == 1; }));
  ticks();
  EXPECT_EQ(s.countdown().sailStatus(), "Set Sail in 1");
  EXPECT_EQ(s.countdown().countdownTimer(), nullptr);
}

// A member who leaves, disconnects or quits 1.5 s before the instant is clicked for no more.
TEST_F(CountdownInTheHomeState, LeavingDisconnectingOrQuittingDisarmsTheClick) {
  const struct {
    const char* name;
    std::function<void(HomeScreenState&)> act;
  } rows[] = {
      {"leave", [](HomeScreenState& t) { t.connection().leaveLobby(); }},
      {"disconnect", [](HomeScreenState& t) { t.connection().disconnect(); }},
      {"quit", [](HomeScreenState& t) { t.quit(); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LiveState t{host};
    t.useClock(&nowUs);
    t.countdown().setCountdownTick(10ms);
    t.start(QStringLiteral("no scheme at all"));
    t.connection().adoptSession(QStringLiteral("tok"), QStringLiteral("p1"), Json{{"code", "AB23CD"}});
    host.calls.clear();
    const qint64 at = nowMs() + 1500;
    t.countdown().startCountdown(at);
    EXPECT_TRUE(t.sailCounting());
    row.act(t);
    EXPECT_FALSE(t.sailCounting());
    EXPECT_EQ(t.countdown().countdownTimer(), nullptr);
    advanceToMs(at + 10);
    QTest::qWait(60);
    EXPECT_EQ(host.count("setSailClick"), 0u);
  }
}

}  // namespace
