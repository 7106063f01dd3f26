// The countdown's sound and notification: when they are asked for, the switches, the one
// log line without a device or a service, and the real notification on a private session
// bus with a notification service of our own.
#include "os/alert_outputs.h"
#include "testing/test_support.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QTemporaryDir>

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

struct Recorder {
  QStringList logs;
  int tones = 0;
  bool soundDevice = true;
  bool service = true;
  QStringList notified;
  CountdownAlerts alerts{{.log = [this](const QString& t) { logs.append(t); }}};
  Recorder() {
    alerts.setOutputs({.playTone =
                           [this] {
                             ++tones;
                             return soundDevice;
                           },
                       .notify = [this](const QString& summary, const QString&,
                                        std::function<void(bool)> done) {
                         notified.append(summary);
                         done(service);
                       }});
  }
  void count(std::initializer_list<qint64> seconds) {
    for (qint64 s : seconds) alerts.observe(true, s);
  }
};

TEST(CountdownAlerts, ToneAtThreeTwoOneAndOneNotificationPerCountdown) {
  Recorder r;
  // Repeated ticks of one second count once; a new instant starts a new countdown.
  r.count({5, 5, 4, 3, 3, 2, 1, 1});
  EXPECT_EQ(r.tones, 3);
  EXPECT_EQ(r.notified, QStringList{"Set Sail in 5 s - hands off the mouse"});
  r.alerts.observe(false, 0);
  r.count({3, 2});
  EXPECT_EQ(r.tones, 5);
  EXPECT_EQ(r.notified.size(), 2);
  EXPECT_EQ(r.notified.last(), "Set Sail in 3 s - hands off the mouse");
  // A restart with a later instant while counting.
  r.count({1, 3});
  EXPECT_EQ(r.notified.size(), 3);
  EXPECT_TRUE(r.logs.isEmpty());
}

TEST(CountdownAlerts, SwitchedOffStaysQuiet) {
  Recorder r;
  r.alerts.setSoundOn(false);
  r.alerts.setNotificationOn(false);
  r.count({3, 2, 1});
  EXPECT_EQ(r.tones, 0);
  EXPECT_TRUE(r.notified.isEmpty());
}

TEST(CountdownAlerts, NoDeviceOrServiceGivesOneLogLineAndNothingBreaks) {
  Recorder r;
  r.soundDevice = false;
  r.service = false;
  r.count({3, 2, 1});
  r.alerts.observe(false, 0);
  r.count({3, 2, 1});
  EXPECT_EQ(r.logs, (QStringList{"No notification service: the countdown shows in the window only.",
                                 "No sound device: the countdown is silent."}));
  EXPECT_EQ(r.tones, 6);
}

TEST(CountdownAlerts, ToneIsShortAndQuiet) {
  const QByteArray pcm = countdownTonePcm(44100);
  EXPECT_EQ(pcm.size(), 44100 * 120 / 1000 * 2);
  const auto* s = reinterpret_cast<const qint16*>(pcm.constData());
  int peak = 0;
  for (qsizetype i = 0; i < pcm.size() / 2; ++i) peak = std::max(peak, std::abs(int(s[i])));
  EXPECT_GT(peak, 10000);
  EXPECT_LT(peak, 16000);
  EXPECT_EQ(s[0], 0);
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
  CountdownAlerts alerts({.log = [&](const QString& t) { logs.append(t); }});
  auto outputs = systemAlertOutputs(&alerts, bus.address());
  outputs.playTone = [] { return true; };
  alerts.setOutputs(outputs);
  alerts.observe(true, 3);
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
  alerts.observe(false, 0);
  alerts.observe(true, 3);
  ASSERT_TRUE(testing::waitFor([&] { return !logs.isEmpty(); }));
  EXPECT_EQ(logs, QStringList{"No notification service: the countdown shows in the window only."});
  EXPECT_EQ(service.calls.size(), 1);
}

}  // namespace
}  // namespace khv

#include "countdown_alerts_test.moc"
