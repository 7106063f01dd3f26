// The countdown's tones and notification: when each tone sounds, when they are asked for,
// the switches, the one log line and the warning without a device or a service, and the
// real notification on a private session bus with a notification service of our own.
#include "os/alert_outputs.h"
#include "testing/test_support.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QTemporaryDir>

#include <chrono>

#include <gtest/gtest.h>

namespace khv {

// Stands in for the desktop's notification daemon and records each call.
class RecordingNotifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  struct Call {
    QString app, icon, summary, body;
    QVariantMap hints;
    int timeout = 0;
  };
  QList<Call> calls;

 public slots:
  uint Notify(const QString& app, uint, const QString& icon, const QString& summary, const QString& body,
              const QStringList&, const QVariantMap& hints, int timeout) {
    calls.append({app, icon, summary, body, hints, timeout});
    return uint(calls.size());
  }
};

namespace {

constexpr qint64 kS = 1'000'000;

TEST(ToneSchedule, TonesStillToComeFromTheInstant) {
  struct Case {
    const char* name;
    qint64 leftUs;  // how long before the instant the countdown is seen
    std::vector<int> seconds;
  };
  const Case cases[] = {
      {"five seconds ahead", 5 * kS, {3, 2, 1, 0}},
      {"begun inside the last three", 2'500'000, {2, 1, 0}},
      {"the three a little late still sounds", 3 * kS - 50'000, {3, 2, 1, 0}},
      {"the three too late is left out", 3 * kS - 200'000, {2, 1, 0}},
      {"at the instant", 0, {0}},
      {"past the instant", -200'000, {}},
  };
  const qint64 deadline = 1'000 * kS;
  for (const auto& c : cases) {
    const auto tones = countdownTones(deadline, deadline - c.leftUs);
    std::vector<int> seconds;
    for (const Tone& t : tones) {
      seconds.push_back(t.secondsLeft);
      EXPECT_EQ(t.atUs, deadline - t.secondsLeft * kS) << c.name;
      EXPECT_EQ(t.kind, t.secondsLeft == 0 ? ToneKind::Instant : ToneKind::Count) << c.name;
    }
    EXPECT_EQ(seconds, c.seconds) << c.name;
  }
}

// Where a tone's first loud sample lies in a rendered track, and how many samples it lasts.
std::pair<qint64, qint64> toneSpan(const std::vector<qint16>& track, qint64 from) {
  qint64 first = -1, last = -1;
  for (qint64 i = from; i < qint64(track.size()); ++i) {
    if (std::abs(int(track[size_t(i)])) > 200) {
      if (first < 0) first = i;
      last = i;
    } else if (first >= 0 && i - last > 100) {
      break;
    }
  }
  return {first, last - first};
}

TEST(ToneSchedule, EachToneStartsOnTheSampleOfItsInstantWhateverTheChunks) {
  constexpr int rate = 48000;
  const qint64 start = 7 * kS;  // sample 0 plays here
  const std::vector<Tone> tones = countdownTones(start + 3'500'000, start);
  std::vector<qint16> whole(size_t(rate) * 4, 1);
  renderTones(whole.data(), 0, qint64(whole.size()), start, rate, tones);
  // The same track written in uneven chunks, as a stream asks for it.
  std::vector<qint16> chunked(whole.size(), 1);
  for (qint64 at = 0, n = 1; at < qint64(chunked.size()); at += n, n = n * 3 % 4099 + 7)
    renderTones(chunked.data() + at, at, std::min<qint64>(n, qint64(chunked.size()) - at), start, rate, tones);
  EXPECT_EQ(whole, chunked);
  qint64 from = 0;
  for (const Tone& t : tones) {
    const auto [onset, length] = toneSpan(whole, from);
    const qint64 expected = (t.atUs - start) * rate / kS;
    // The fade-in's first samples are quiet; a millisecond covers them.
    EXPECT_GE(onset, expected) << t.secondsLeft;
    EXPECT_LE(onset, expected + rate / 1000) << t.secondsLeft;
    EXPECT_NEAR(double(length) / rate * 1e6, double(toneLengthUs(t.kind)), 2'000) << t.secondsLeft;
    from = onset + length + 1;
  }
  EXPECT_GT(toneLengthUs(ToneKind::Instant), 2 * toneLengthUs(ToneKind::Count));
}

TEST(ToneSchedule, ToneIsQuietAndStartsFromSilence) {
  for (ToneKind kind : {ToneKind::Count, ToneKind::Instant}) {
    const QByteArray pcm = tonePcm(kind, 44100);
    EXPECT_EQ(pcm.size(), toneLengthUs(kind) * 44100 / kS * 2);
    const auto* s = reinterpret_cast<const qint16*>(pcm.constData());
    int peak = 0;
    for (qsizetype i = 0; i < pcm.size() / 2; ++i) peak = std::max(peak, std::abs(int(s[i])));
    EXPECT_GT(peak, 10000);
    EXPECT_LT(peak, 16000);
    EXPECT_EQ(s[0], 0);
  }
}

// Alerts over recording outputs and a clock the test sets.
struct Recorder {
  QStringList logs;
  qint64 now = 100 * kS;
  QString soundProblem;
  QString notifyProblem;
  std::vector<std::vector<Tone>> played;
  QStringList notified;
  QList<int> beats;
  int ended = 0;
  int changes = 0;
  CountdownAlerts alerts{{.setState = [this](const std::function<void()>& c) { c(); ++changes; },
                          .log = [this](const QString& t) { logs.append(t); },
                          .monotonicUs = [this] { return now; }}};
  Recorder() {
    alerts.setOutputs({.playTones = [this](const std::vector<Tone>& tones, CountdownAlerts::Done done) {
                         played.push_back(tones);
                         if (!tones.empty()) done(soundProblem);
                       },
                       .notify = [this](const QString& summary, const QString&, CountdownAlerts::Done done) {
                         notified.append(summary);
                         done(notifyProblem);
                       },
                       .probe = [this](CountdownAlerts::Done sound, CountdownAlerts::Done notification) {
                         sound(soundProblem);
                         notification(notifyProblem);
                       }});
    QObject::connect(&alerts, &CountdownAlerts::beat, [this](int s) { beats.append(s); });
    QObject::connect(&alerts, &CountdownAlerts::ended, [this] { ++ended; });
  }
};

TEST(CountdownAlerts, OneScheduleAndOneNotificationPerInstant) {
  Recorder r;
  const qint64 deadline = r.now + 5 * kS;
  // Ticks of one countdown repeat its instant: scheduled once.
  for (int s : {5, 5, 4, 3}) r.alerts.observe(true, s, deadline);
  ASSERT_EQ(r.played.size(), 1u);
  EXPECT_EQ(r.played[0], countdownTones(deadline, r.now));
  EXPECT_EQ(r.notified, QStringList{"Set Sail in 5 s - hands off the mouse"});
  // A new instant while counting replaces the schedule.
  r.now += 1 * kS;
  r.alerts.observe(true, 3, r.now + 2'500'000);
  ASSERT_EQ(r.played.size(), 2u);
  EXPECT_EQ(r.played[1].front().secondsLeft, 2);
  EXPECT_EQ(r.notified.size(), 2);
  EXPECT_TRUE(r.logs.isEmpty());
  EXPECT_TRUE(r.alerts.warningLine().isEmpty());
}

TEST(CountdownAlerts, StoppedBeforeItsInstantSilencesTheRestButTheClickDoesNot) {
  Recorder r;
  qint64 deadline = r.now + 4 * kS;
  r.alerts.observe(true, 4, deadline);
  r.now += 2 * kS;
  r.alerts.observe(false, 0, deadline);
  ASSERT_EQ(r.played.size(), 2u);
  EXPECT_TRUE(r.played[1].empty());
  EXPECT_EQ(r.ended, 1);
  // The countdown ends at its instant for the click: the instant's tone still sounds.
  deadline = r.now + 3 * kS;
  r.alerts.observe(true, 3, deadline);
  r.now = deadline;
  r.alerts.observe(false, 0, deadline);
  EXPECT_EQ(r.played.size(), 3u);
  EXPECT_EQ(r.ended, 1);
}

TEST(CountdownAlerts, SwitchedOffStaysQuiet) {
  Recorder r;
  r.alerts.setSoundOn(false);
  r.alerts.setNotificationOn(false);
  r.soundProblem = noSoundDeviceLine();
  r.alerts.observe(true, 3, r.now + 3 * kS);
  EXPECT_TRUE(r.played.empty());
  EXPECT_TRUE(r.notified.isEmpty());
  r.alerts.probe();
  // What is off cannot fail.
  EXPECT_TRUE(r.alerts.warningLine().isEmpty());
}

TEST(CountdownAlerts, AProblemIsLoggedOnceAndShownWhileItLasts) {
  Recorder r;
  r.soundProblem = noSoundDeviceLine();
  r.notifyProblem = noNotificationServiceLine();
  r.alerts.probe();
  EXPECT_EQ(r.alerts.warningLine(), noSoundDeviceLine() + " " + noNotificationServiceLine());
  // The countdown meets the same problems: no second line.
  r.alerts.observe(true, 3, r.now + 3 * kS);
  EXPECT_EQ(r.logs, (QStringList{noSoundDeviceLine(), noNotificationServiceLine()}));
  // A device comes: the next countdown plays and the strip goes.
  r.soundProblem.clear();
  r.alerts.observe(false, 0, 0);
  r.alerts.observe(true, 3, r.now + 4 * kS);
  EXPECT_EQ(r.alerts.warningLine(), noNotificationServiceLine());
  r.alerts.setNotificationOn(false);
  EXPECT_TRUE(r.alerts.warningLine().isEmpty());
}

// Beats come from precise timers on the steady clock; here the real one, shifted.
TEST(CountdownAlerts, BeatsComeAtTheirInstantsNeverEarly) {
  Recorder r;
  const auto steady = [] {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  CountdownAlerts alerts({.setState = {}, .log = {}, .monotonicUs = steady});
  QList<std::pair<int, qint64>> beats;
  QObject::connect(&alerts, &CountdownAlerts::beat, [&](int s) { beats.append({s, steady()}); });
  // Begun 1.2 s ahead: "2" at once, for the window, then 1 and the instant on time.
  const qint64 deadline = steady() + 1'200'000;
  alerts.observe(true, 2, deadline);
  ASSERT_TRUE(testing::waitFor([&] { return beats.size() == 3; }, 3000));
  EXPECT_EQ(beats[0].first, 2);
  EXPECT_EQ(beats[1].first, 1);
  EXPECT_EQ(beats[2].first, 0);
  EXPECT_GE(beats[1].second, deadline - kS);
  EXPECT_GE(beats[2].second, deadline);
}

// A private session bus, started here and stopped with the test.
class PrivateBus {
 public:
  PrivateBus() {
    daemon_.start(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
    if (!daemon_.waitForStarted(5000) || !daemon_.waitForReadyRead(5000)) return;
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
  }
  ~PrivateBus() {
    daemon_.terminate();
    if (!daemon_.waitForFinished(3000)) daemon_.kill();
  }
  QString address() const { return address_; }

 private:
  QProcess daemon_;
  QString address_;
};

TEST(CountdownAlerts, NotificationReachesTheServiceOnTheSessionBus) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon did not start";

  RecordingNotifications service;
  QDBusConnection serviceBus = QDBusConnection::connectToBus(bus.address(), QStringLiteral("khv-notifications"));
  ASSERT_TRUE(serviceBus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service,
                                        QDBusConnection::ExportAllSlots));
  ASSERT_TRUE(serviceBus.registerService(QStringLiteral("org.freedesktop.Notifications")));

  QStringList logs;
  CountdownAlerts alerts({.setState = {}, .log = [&](const QString& t) { logs.append(t); }, .monotonicUs = {}});
  auto outputs = systemAlertOutputs(&alerts, bus.address());
  outputs.playTones = [](const std::vector<Tone>&, CountdownAlerts::Done) {};
  alerts.setOutputs(outputs);
  alerts.setSoundOn(false);
  alerts.probe();
  QTest::qWait(200);
  EXPECT_TRUE(alerts.warningLine().isEmpty()) << alerts.warningLine().toStdString();
  alerts.observe(true, 3, 1);
  ASSERT_TRUE(testing::waitFor([&] { return !service.calls.isEmpty(); }));
  const auto& call = service.calls.first();
  EXPECT_EQ(call.app, "Keelhaven");
  EXPECT_EQ(call.summary, "Set Sail in 3 s - hands off the mouse");
  EXPECT_EQ(call.hints.value(QStringLiteral("urgency")).toInt(), 2);
  EXPECT_EQ(call.hints.value(QStringLiteral("desktop-entry")).toString(), "org.keelhaven.Keelhaven");
  EXPECT_GT(call.timeout, 0);
  QTest::qWait(100);
  EXPECT_TRUE(logs.isEmpty()) << logs.join('\n').toStdString();

  // The service goes away: the next countdown logs once and goes on.
  serviceBus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
  QDBusConnection::disconnectFromBus(QStringLiteral("khv-notifications"));
  alerts.observe(false, 0, 1);
  alerts.observe(true, 3, 2);
  ASSERT_TRUE(testing::waitFor([&] { return !logs.isEmpty(); }));
  EXPECT_EQ(logs, QStringList{"No notification service on the session bus: the countdown shows in the window only."});
  EXPECT_EQ(alerts.warningLine(), logs.first());
  EXPECT_EQ(service.calls.size(), 1);

  // A program starting now finds out before any countdown.
  CountdownAlerts fresh({.setState = {}, .log = {}, .monotonicUs = {}});
  auto freshOutputs = systemAlertOutputs(&fresh, bus.address());
  fresh.setOutputs(freshOutputs);
  fresh.setSoundOn(false);
  fresh.probe();
  EXPECT_TRUE(testing::waitFor([&] { return fresh.warningLine() == noNotificationOnBusLine(); }));
}

}  // namespace
}  // namespace khv

#include "countdown_alerts_test.moc"
