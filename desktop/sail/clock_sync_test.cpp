// Clock sync on settable clocks: separate minima over the window, what an uneven path
// costs, ageing, a stepped wall clock, a server without the message; the precise timer at
// the instant; and both forms of the server's clock through the real connection.
#include "sail/sail_countdown.h"
#include "state/native_host.h"
#include "testing/fake_host.h"

#include <QDateTime>
#include <QRegularExpression>

using namespace khv;
using namespace khv::testing;
using namespace std::chrono_literals;

namespace {

constexpr qint64 kServerAheadUs = 7'250'000;  // the server's clock minus our monotonic clock (at first)

// A countdown whose clock-sync requests the test answers as a server on a path of its choice.
class Synced : public ::testing::Test {
 protected:
  Synced() {
    sail.setWallClock([this] { return wallUs; });
    sail.setMonotonicClock([this] { return monoUs; });
    sail.setCountdownTick(10ms);
    sail.clockSync().setTiming({.samples = 3, .gap = 1ms, .answerTimeout = 200ms, .resyncEvery = 60s,
                                .jumpCheckEvery = 5ms, .jumpThreshold = 50ms, .minRoundSpacing = 0ms});
  }
  // Answers the waiting request over a path `outUs` long to the server and `backUs` back.
  void answer(qint64 outUs, qint64 backUs) {
    ASSERT_TRUE(waitFor([&] { return stamps.size() > answered; }));
    const qint64 stamp = stamps[answered++];
    monoUs += outUs;
    wallUs += outUs;
    const qint64 serverUs = monoUs + serverAheadUs;
    monoUs += backUs;
    wallUs += backUs;
    sail.clockSync().answer(stamp, serverUs);
  }
  qint64 errorUs() { return *sail.clockSync().serverMinusMonotonicUs() - serverAheadUs; }

  qint64 serverAheadUs = kServerAheadUs;
  qint64 monoUs = 5'000'000'000;
  qint64 wallUs = 1'700'000'000'000'000;  // this machine's wall clock, wrong by whatever it likes
  std::vector<qint64> stamps;
  size_t answered = 0;
  FakeHost host;
  NativeHost native{host.name()};
  SailCountdown sail{{
      .setState = [](const std::function<void()>& change) { change(); },
      .hostClick = [this](HostAnswerDone done) { native.call(QStringLiteral("setSailClick"), QCborValue(), std::move(done)); },
      .hostArm = {},  // the plain click at the instant
      .hostCancel = {},
      .result = {},
      .log = [](const QString&) {},
      .attached = [] { return true; },
      .sendTimeSync =
          [this](qint64 stamp) {
            stamps.push_back(stamp);
            return true;
          },
  }};
};

TEST_F(Synced, SeparateMinimaTakeTheFastestWayOutAndTheFastestWayBackEachOnItsOwn) {
  struct Case {
    const char* what;
    std::vector<std::pair<qint64, qint64>> paths;  // out, back
    qint64 errorUs, spreadUs, roundTripUs;
  } cases[] = {
      // One sample uneven by 20 ms: half of it, whichever estimator.
      {"one uneven sample", {{40'000, 40'000}, {5'000, 25'000}, {30'000, 31'000}}, -10'000, 15'000, 30'000},
      // Queueing on each way in turn: min-RTT would err by 17.5 ms, the separate minima by none.
      {"queueing in turn", {{5'000, 40'000}, {40'000, 5'000}, {30'000, 30'000}}, 0, 5'000, 45'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stamps.clear();
    answered = 0;
    sail.clockSync().sessionStarted();
    EXPECT_EQ(sail.clockSync().status(), ClockSync::Status::Syncing);
    for (const auto& [out, back] : c.paths) answer(out, back);
    ASSERT_TRUE(waitFor([&] { return sail.clockSync().status() == ClockSync::Status::Synced; }));
    EXPECT_EQ(stamps.size(), 3u);
    EXPECT_EQ(errorUs(), c.errorUs);
    EXPECT_EQ(*sail.clockSync().spreadUs(), c.spreadUs);
    EXPECT_EQ(*sail.clockSync().bestRoundTripUs(), c.roundTripUs);
    EXPECT_LE(std::llabs(errorUs()), c.spreadUs);
  }
  // The offset the page shows is the server's clock minus the wall clock, whatever that is.
  EXPECT_NEAR(double(sail.serverOffsetMs()), double(monoUs + kServerAheadUs - wallUs) / 1000.0, 1.0);
}

// Between rounds one sample every few seconds; the window keeps the newest and forgets what
// is too old, so a clock that drifted is judged on what it does now.
TEST_F(Synced, TheWindowSlidesAndAgesSoDriftCannotBuildUp) {
  sail.clockSync().setTiming({.samples = 3, .gap = 1ms, .answerTimeout = 200ms, .resyncEvery = 2ms, .window = 5,
                              .maxAge = 10s, .jumpCheckEvery = 5s, .jumpThreshold = 50ms, .minRoundSpacing = 0ms});
  sail.clockSync().sessionStarted();
  for (int i = 0; i < 3; ++i) answer(1'000, 1'000);
  ASSERT_TRUE(waitFor([&] { return sail.clockSync().status() == ClockSync::Status::Synced; }));
  EXPECT_EQ(errorUs(), 0);
  for (int i = 0; i < 4; ++i) answer(1'000 + i, 1'000);  // single samples now
  EXPECT_EQ(sail.clockSync().windowSize(), 5);
  // 20 s on, the server's clock has run 3 ms further than ours: the old samples age out.
  monoUs += 20'000'000;
  wallUs += 20'000'000;
  serverAheadUs += 3'000;
  answer(2'000, 2'000);
  EXPECT_EQ(sail.clockSync().windowSize(), 1);
  EXPECT_EQ(errorUs(), 0);
  EXPECT_EQ(sail.clockSync().status(), ClockSync::Status::Synced);
}

TEST_F(Synced, StampsThatAnswerNoRequestOfOursAreIgnored) {
  sail.clockSync().sessionStarted();
  ASSERT_TRUE(waitFor([&] { return stamps.size() == 1; }));
  sail.clockSync().answer(stamps[0] + 1, 1);
  sail.clockSync().answer(stamps[0] - 1, 1);
  EXPECT_FALSE(sail.clockSync().serverMinusMonotonicUs());
  answer(1'000, 1'000);
  EXPECT_EQ(errorUs(), 0);
  // An answer repeated is no second sample.
  const auto best = sail.clockSync().serverMinusMonotonicUs();
  monoUs += 500'000;
  sail.clockSync().answer(stamps[0], 1);
  EXPECT_EQ(sail.clockSync().serverMinusMonotonicUs(), best);
}

TEST_F(Synced, AWallClockStepAfterSyncMovesNeitherTheInstantNorTheOffsetOnTheMonotonicClock) {
  sail.measureOffset(123);  // what "connected" said; the sync replaces it
  sail.clockSync().sessionStarted();
  for (int i = 0; i < 3; ++i) answer(2'000, 2'000);
  ASSERT_TRUE(waitFor([&] { return sail.clockSync().status() == ClockSync::Status::Synced; }));
  const qint64 serverNow = sail.serverNowUs();
  EXPECT_NEAR(double(serverNow - (monoUs + kServerAheadUs)), 0.0, 1'000.0);

  const qint64 instantMs = serverNow / 1000 + 1500;
  sail.startCountdown(instantMs);
  EXPECT_EQ(sail.sailStatus(), "Set Sail in 2");
  // NTP steps this machine's clock 5 s forward: a fresh round follows, the instant stays.
  const auto sent = stamps.size();
  wallUs += 5'000'000;
  ASSERT_TRUE(waitFor([&] { return stamps.size() > sent; }));
  EXPECT_NEAR(double(sail.serverNowUs() - serverNow), 0.0, 1.0);
  monoUs += 1'000'000;
  QTest::qWait(40);
  EXPECT_EQ(sail.sailStatus(), "Set Sail in 1");
  EXPECT_EQ(host.count("setSailClick"), 0u);
  monoUs = (instantMs * 1000 - *sail.clockSync().serverMinusMonotonicUs()) + 1;
  ASSERT_TRUE(waitFor([&] { return sail.sailStatus() == "Set Sail clicked."; }));
  EXPECT_EQ(host.count("setSailClick"), 1u);
}

TEST_F(Synced, AServerWithoutTheMessageLeavesTheOffsetOfConnected) {
  sail.measureOffset(wallUs / 1000 + 60'000);
  sail.clockSync().sessionStarted();
  ASSERT_TRUE(waitFor([&] { return stamps.size() == 1; }));
  EXPECT_TRUE(sail.clockSync().refusedAsUnknown());
  EXPECT_EQ(sail.clockSync().status(), ClockSync::Status::Unsupported);
  EXPECT_FALSE(sail.clockSync().refusedAsUnknown()) << "nothing of ours waits any more";
  EXPECT_EQ(sail.serverOffsetMs(), 60'000);
  EXPECT_EQ(sail.serverNowUs(), wallUs + 60'000'000);
  EXPECT_EQ(sail.clockSyncText(), "Not supported by the server");
  wallUs += 5'000'000;  // a jump asks for no round from a server that cannot answer
  QTest::qWait(40);
  EXPECT_EQ(stamps.size(), 1u);
}

TEST_F(Synced, AServerThatNeverAnswersIsAskedEachSampleOnceThenLeftAlone) {
  sail.measureOffset(wallUs / 1000 - 5'000);
  sail.clockSync().sessionStarted();
  ASSERT_TRUE(waitFor([&] { return sail.clockSync().status() == ClockSync::Status::NoAnswer; }, 3000));
  EXPECT_EQ(stamps.size(), 3u);
  EXPECT_EQ(sail.serverOffsetMs(), -5'000);
  EXPECT_EQ(sail.clockSyncText(), "No answer from the server");
  // A late answer after its wait is over is no sample.
  sail.clockSync().answer(stamps.back(), 1);
  EXPECT_FALSE(sail.clockSync().serverMinusMonotonicUs());
}

TEST_F(Synced, TheDiagnosticsLineAndANewSessionStartingAfresh) {
  EXPECT_EQ(sail.clockSyncText(), "Not synced");
  sail.clockSync().sessionStarted();
  EXPECT_EQ(sail.clockSyncText(), "Measuring");
  for (int i = 0; i < 3; ++i) answer(20'000, 21'000);
  monoUs += 12'400'000;
  wallUs += 12'400'000;
  const qint64 offset = sail.serverOffsetMs();
  EXPECT_EQ(sail.clockSyncText(),
            QStringLiteral("%1%2 ms \u00b120.5 ms (rtt 41 ms, 12 s ago)").arg(offset >= 0 ? "+" : "").arg(offset));
  // Another connection may be another server: its samples start from nothing.
  sail.clockSync().sessionEnded();
  EXPECT_TRUE(sail.clockSync().serverMinusMonotonicUs()) << "a running countdown keeps its offset";
  sail.clockSync().sessionStarted();
  EXPECT_FALSE(sail.clockSync().serverMinusMonotonicUs());
}

// The precise timer on the real clocks: once, and never before the instant.
class Precise : public ::testing::Test {
 protected:
  Precise() { sail.setCountdownTick(10s); }  // only the precise timer can click in time
  FakeHost host;
  NativeHost native{host.name()};
  qint64 clickedAtUs = 0;
  int clicks = 0;
  SailCountdown sail{{
      .setState = [](const std::function<void()>& change) { change(); },
      .hostClick =
          [this](HostAnswerDone done) {
            clickedAtUs = sail.monotonicUs();
            ++clicks;
            native.call(QStringLiteral("setSailClick"), QCborValue(), std::move(done));
          },
      .hostArm = {},  // the plain click at the instant
      .hostCancel = {},
      .result = {},
      .log = [](const QString&) {},
      .attached = [] { return true; },
      .sendTimeSync = [](qint64) { return false; },
  }};
};

TEST_F(Precise, TheClickComesOnceAtTheInstantNotAtTheNextTick) {
  const qint64 startUs = sail.monotonicUs();
  const qint64 instantMs = sail.serverNowUs() / 1000 + 150;
  const qint64 instantMonoUs = startUs + (instantMs * 1000 - sail.serverNowUs());
  sail.startCountdown(instantMs);
  EXPECT_EQ(sail.sailStatus(), "Set Sail in 1");
  ASSERT_NE(sail.preciseTimer(), nullptr);
  ASSERT_TRUE(waitFor([&] { return sail.sailStatus() == "Set Sail clicked."; }, 5000));
  EXPECT_GE(clickedAtUs, instantMonoUs - 1'000);  // the server's clock has whole milliseconds
  EXPECT_EQ(sail.countdownTimer(), nullptr);
  EXPECT_EQ(sail.preciseTimer(), nullptr);
  QTest::qWait(50);
  EXPECT_EQ(clicks, 1);
}

TEST_F(Precise, ASecondScheduleWithinTheLastTickReplacesTheFirst) {
  const qint64 now = sail.serverNowUs() / 1000;
  sail.startCountdown(now + 60);
  QTimer* first = sail.preciseTimer();
  ASSERT_NE(first, nullptr);
  sail.startCountdown(now + 300);
  EXPECT_NE(sail.preciseTimer(), nullptr);
  const qint64 laterStart = sail.monotonicUs();
  ASSERT_TRUE(waitFor([&] { return clicks == 1; }, 5000));
  EXPECT_GE(clickedAtUs - laterStart, 150'000) << "the first instant did not click";
  QTest::qWait(50);
  EXPECT_EQ(clicks, 1);
}

}  // namespace

namespace {

// The home state connected to a scripted server.
struct Connected {
  Connected() {
    s.start(server.url());
    EXPECT_TRUE(waitFor([&] { return s.connection().connected() && server.connections() == 1; }));
  }
  ScopedAppData appData;
  FakeHost host;
  ScriptedServer server;
  LiveState s{host};
};

// A server without the message, met through the real connection while a create is open.
TEST(ClockSyncInTheHomeState, AnOldServersRefusalIsNoAnswerToTheCreate) {
  Connected c;
  ScriptedServer& server = c.server;
  LiveState& s = c.s;
  server.say(QStringLiteral(R"({"message":{"type":"connected","data":{"sid":"s","server_time_ms":%1}}})")
                 .arg(QDateTime::currentMSecsSinceEpoch() + 60'000));
  ASSERT_TRUE(waitFor([&] { return !server.received(0).isEmpty(); }));
  EXPECT_TRUE(server.received(0).first().contains(R"("type":"time_sync")"));
  s.connection().setNameController(QStringLiteral("Ann"));
  s.connection().createLobby();
  ASSERT_TRUE(waitFor([&] { return server.received(0).size() == 2; }));
  server.say(QStringLiteral(R"({"message":{"type":"error","data":{"message":"Unknown message type."}}})"));
  ASSERT_TRUE(waitFor([&] { return s.countdown().clockSync().status() == ClockSync::Status::Unsupported; }));
  EXPECT_TRUE(s.logged("Server error: Unknown message type."));
  EXPECT_EQ(s.connection().startErrors().name, "") << "the create still waits for its own answer";
  EXPECT_NEAR(double(s.countdown().serverOffsetMs()), 60'000.0, 1'000.0);
  // The create's own refusal still lands under the name.
  server.say(QStringLiteral(R"({"message":{"type":"error","data":{"message":"Name is taken."}}})"));
  ASSERT_TRUE(waitFor([&] { return s.connection().startErrors().name == "Name is taken."; }));
  QTest::qWait(100);
  EXPECT_EQ(server.received(0).size(), 2u) << "no more requests to a server that cannot answer them";
}


// "server_time_us" when the server sends it, else "server_time_ms" (taken as the middle of
// its millisecond): through the real connection, either gives the server's clock.
TEST(ClockSyncInTheHomeState, UsesMicrosecondsWhenPresentAndMillisecondsElse) {
  for (const bool micro : {true, false}) {
    SCOPED_TRACE(micro ? "server_time_us" : "server_time_ms");
    Connected c;
    ScriptedServer& server = c.server;
  LiveState& s = c.s;
    const qint64 aheadUs = 42'000'000;
    server.say(QStringLiteral(R"({"message":{"type":"connected","data":{"sid":"s","server_time_ms":1}}})"));
    int answered = 0;
    static const QRegularExpression stamp(R"("client_time_ms":(-?\d+))");
    ASSERT_TRUE(waitFor([&] {
      const QStringList& got = server.received(0);
      for (; answered < got.size(); ++answered) {
        const auto m = stamp.match(got[answered]);
        if (!m.hasMatch()) continue;
        const qint64 nowUs = QDateTime::currentMSecsSinceEpoch() * 1000 + aheadUs;
        const QString time = micro ? QStringLiteral(R"("server_time_us":%1)").arg(nowUs)
                                   : QStringLiteral(R"("server_time_ms":%1)").arg(nowUs / 1000);
        server.say(QStringLiteral(R"({"message":{"type":"time_sync","data":{"client_time_ms":%1,%2}}})")
                       .arg(m.captured(1), time));
      }
      return s.countdown().clockSync().status() == ClockSync::Status::Synced;
    }, 5000));
    EXPECT_NEAR(double(s.countdown().serverOffsetMs()), 42'000.0, 50.0);
  }
}

}  // namespace
