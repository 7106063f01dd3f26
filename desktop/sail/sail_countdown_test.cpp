// The countdown to the server's instant and the host's Set Sail click, on a settable clock.
#include "testing/fake_host.h"

using namespace khv;
using namespace khv::testing;
using namespace std::chrono_literals;

namespace {

class Countdown : public ::testing::Test {
 protected:
  void SetUp() override {
    s.useClock(&nowUs);
    s.setCountdownTick(10ms);
    s.start(QStringLiteral("no scheme at all"));  // attached, and no connection attempts
    ASSERT_TRUE(waitFor([&] { return s.logged("Invalid backend URL."); }));
  }
  qint64 nowMs() const { return nowUs / 1000; }
  void advanceToMs(qint64 ms) { nowUs = ms * 1000; }
  // Lets a few ticks pass (each one rebuilds); after the click there are none to wait for.
  void ticks() { ticksOf(s); }
  static void ticksOf(HomeScreenState& state) {
    int seen = 0;
    auto c = QObject::connect(&state, &HomeScreenState::changed, [&] { ++seen; });
    const bool counting = state.countdownTimer() != nullptr;
    (void)QTest::qWaitFor([&] { return seen >= 3; }, counting ? 2000 : 60);
    QObject::disconnect(c);
  }

  ScopedAppData appData;
  FakeHost host;
  LiveState s{host};
  qint64 nowUs = 1'700'000'000'000'000 + 123;
};

TEST_F(Countdown, AnInstantAlreadyPastClicksOnceAtOnceWithNoTimerLeft) {
  s.startCountdown(nowMs() - 5000);
  EXPECT_EQ(s.countdownTimer(), nullptr);
  ASSERT_TRUE(waitFor([&] { return s.sailStatus() == "Set Sail clicked."; }));
  ticks();
  EXPECT_EQ(host.count("setSailClick"), 1u);
  EXPECT_EQ(s.countdownTimer(), nullptr);
}

TEST_F(Countdown, SecondsAreRoundedUpAndZeroRemainingClicks) {
  const struct {
    qint64 remaining;
    const char* line;
  } rows[] = {{2001, "Set Sail in 3"}, {2000, "Set Sail in 2"}, {1001, "Set Sail in 2"}, {1, "Set Sail in 1"}};
  for (const auto& row : rows) {
    const qint64 at = nowMs() + row.remaining;
    s.startCountdown(at);
    EXPECT_EQ(s.sailStatus(), row.line) << row.remaining;
    ticks();
    EXPECT_EQ(s.sailStatus(), row.line) << "the clock stood still";
    EXPECT_NE(s.countdownTimer(), nullptr);
    EXPECT_EQ(host.count("setSailClick"), 0u);
  }
  // The last countdown (1 ms left) is the running one: reaching its instant exactly clicks.
  advanceToMs(nowMs() + 1);
  ASSERT_TRUE(waitFor([&] { return s.sailStatus() == "Set Sail clicked."; }));
  EXPECT_EQ(s.countdownTimer(), nullptr);
  ticks();
  EXPECT_EQ(host.count("setSailClick"), 1u);
}

TEST_F(Countdown, ANewScheduleReplacesTheRunningCountdown) {
  const qint64 first = nowMs() + 1000;
  const qint64 second = nowMs() + 3000;
  s.startCountdown(first);
  QTimer* firstTimer = s.countdownTimer();
  s.startCountdown(second);
  EXPECT_NE(s.countdownTimer(), nullptr);
  EXPECT_NE(s.countdownTimer(), firstTimer);
  advanceToMs(first);
  ticks();
  EXPECT_EQ(host.count("setSailClick"), 0u);
  EXPECT_EQ(s.sailStatus(), "Set Sail in 2");
  advanceToMs(second - 1);
  ticks();
  EXPECT_EQ(host.count("setSailClick"), 0u);
  advanceToMs(second);
  ASSERT_TRUE(waitFor([&] { return host.count("setSailClick") == 1; }));
  ticks();
  EXPECT_EQ(host.count("setSailClick"), 1u);
  EXPECT_EQ(s.sailStatus(), "Set Sail clicked.");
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
    const auto logsBefore = s.logs().size();
    s.startCountdown(nowMs());
    ASSERT_TRUE(waitFor([&] { return s.sailStatus() == "Set Sail time reached. Game window was not found."; })) << row.name;
    if (row.logLine) {
      EXPECT_EQ(s.texts().front(), row.logLine) << row.name;
    } else {
      EXPECT_EQ(s.logs().size(), logsBefore) << row.name;
    }
    // A good click in between, so the next row's line is a change again.
    host.answer("setSailClick", true);
    s.startCountdown(nowMs());
    ASSERT_TRUE(waitFor([&] { return s.sailStatus() == "Set Sail clicked."; }));
  }
}

TEST_F(Countdown, AClockFiveSecondsAheadWithItsMeasuredOffsetFiresAtTheServersInstant) {
  ScriptedServer server;
  LiveState t{host};
  qint64 localUs = nowUs + 5'000'000;  // this machine's clock runs 5 s ahead of the server's
  t.useClock(&localUs);
  t.setCountdownTick(10ms);
  t.start(server.url());
  ASSERT_TRUE(waitFor([&] { return t.connected() && server.connections() == 1; }));
  const qint64 serverMs = nowMs();
  server.say(QStringLiteral(R"({"message":{"type":"connected","data":{"sid":"s","server_time_ms":%1}}})").arg(serverMs));
  ASSERT_TRUE(waitFor([&] { return t.serverOffsetMs() == -5000; }));

  const qint64 at = serverMs + 1500;
  server.say(QStringLiteral(R"({"message":{"type":"action_scheduled","data":{"action":"set_sail","execute_at_ms":%1}}})").arg(at));
  ASSERT_TRUE(waitFor([&] { return t.sailStatus() == "Set Sail in 2"; }));
  localUs = (at - 1 + 5000) * 1000;  // one millisecond before the instant, on the server's clock
  ticksOf(t);
  EXPECT_EQ(t.sailStatus(), "Set Sail in 1");
  EXPECT_EQ(host.count("setSailClick"), 0u);
  localUs = (at + 5000) * 1000;
  ASSERT_TRUE(waitFor([&] { return t.sailStatus() == "Set Sail clicked."; }));
  EXPECT_EQ(host.count("setSailClick"), 1u);
}

TEST_F(Countdown, DisposedDuringTheHostCallTheClickHappensButNoLineIsWritten) {
  host.script("setSailClick", [&](const MethodCall&, MethodReply& reply) {
    s.dispose();  // the screen goes away while the host is clicking
    reply.success(true);
  });
  s.startCountdown(nowMs() + 1000);
  advanceToMs(nowMs() + 1000);
  ASSERT_TRUE(waitFor([&] { return host.count("setSailClick") == 1; }));
  ticks();
  EXPECT_EQ(s.sailStatus(), "Set Sail in 1");
  EXPECT_EQ(s.countdownTimer(), nullptr);
}

TEST_F(Countdown, LeavingTheLobbyKeepsTheCountdownRunning) {
  s.startCountdown(nowMs() + 1500);
  s.leaveLobby();
  EXPECT_EQ(s.sailStatus(), "");
  ticks();
  EXPECT_EQ(s.sailStatus(), "Set Sail in 2");
  advanceToMs(nowMs() + 1500);
  ASSERT_TRUE(waitFor([&] { return s.sailStatus() == "Set Sail clicked."; }));
}

}  // namespace
