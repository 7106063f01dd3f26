// The countdown's tones through a real sound service: a PulseAudio server of the test's own
// with a null sink as its only device, recorded from the sink's monitor while a countdown
// runs. Each tone's onset in the recording is held against its instant on the steady clock.
// Without a server, the warning says there is no sound device, and the streams keep that answer.
#include "os/alert_outputs.h"
#include "testing/test_support.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>

namespace khv {
namespace {

constexpr int kRate = 48000;

qint64 steadyUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The client side never starts a server of its own: only the one named here is used.
void useSoundServer(const QString& address, const QString& dir) {
  const QString config = dir + QStringLiteral("/client.conf");
  QFile file(config);
  if (file.open(QIODevice::WriteOnly)) file.write("autospawn = no\n");
  qputenv("PULSE_CLIENTCONFIG", config.toLocal8Bit());
  qputenv("PULSE_SERVER", address.toLocal8Bit());
}

// pulseaudio with a null sink as the default device, its runtime and state in a folder of
// its own; stopped with the test.
class PrivateSoundServer {
 public:
  PrivateSoundServer() {
    socket_ = dir_.path() + QStringLiteral("/native");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_STATE_HOME"})
      env.insert(QString::fromLatin1(name), dir_.path());
    env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), dir_.path() + QStringLiteral("/pulse"));
    env.insert(QStringLiteral("PULSE_STATE_PATH"), dir_.path() + QStringLiteral("/state"));
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    server_.setProcessEnvironment(env);
    server_.setStandardErrorFile(dir_.path() + QStringLiteral("/server.log"));
    server_.start(QStringLiteral("pulseaudio"),
                  {QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                   QStringLiteral("--use-pid-file=no"), QStringLiteral("--disable-shm=yes"),
                   QStringLiteral("--load=module-null-sink sink_name=khv_null rate=48000"),
                   QStringLiteral("--load=module-native-protocol-unix auth-anonymous=1 socket=") + socket_});
    server_.waitForStarted(5000);
    testing::waitFor([&] { return QFile::exists(socket_) || server_.state() == QProcess::NotRunning; }, 10000);
  }
  ~PrivateSoundServer() {
    server_.terminate();
    if (!server_.waitForFinished(3000)) server_.kill();
    server_.waitForFinished(1000);
  }
  bool running() const { return server_.state() == QProcess::Running && QFile::exists(socket_); }
  QString address() const { return QStringLiteral("unix:") + socket_; }
  QString dir() const { return dir_.path(); }
  QString log() const {
    QFile f(dir_.path() + QStringLiteral("/server.log"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll().right(2000)) : QString();
  }

 private:
  QTemporaryDir dir_;
  QString socket_;
  QProcess server_;
};

// parecord on the null sink's monitor. The recording's sample 0 is placed on the steady
// clock by the earliest arrival: each chunk can only come after its samples were played.
class MonitorRecording {
 public:
  MonitorRecording() {
    rec_.start(QStringLiteral("parecord"),
               {QStringLiteral("--raw"), QStringLiteral("--format=s16le"), QStringLiteral("--rate=48000"),
                QStringLiteral("--channels=1"), QStringLiteral("--latency-msec=5"), QStringLiteral("--device=khv_null.monitor")});
    QObject::connect(&rec_, &QProcess::readyReadStandardOutput, &rec_, [this] { take(); });
  }
  ~MonitorRecording() {
    rec_.terminate();
    if (!rec_.waitForFinished(3000)) rec_.kill();
    rec_.waitForFinished(1000);
  }
  bool started() { return testing::waitFor([&] { return !data_.isEmpty(); }, 15000); }
  std::vector<qint16> samples() const {
    const auto* s = reinterpret_cast<const qint16*>(data_.constData());
    std::vector<qint16> out(s, s + data_.size() / 2);
    return out;
  }
  qint64 sampleZeroUs() const { return sampleZeroUs_; }

 private:
  void take() {
    const qint64 now = steadyUs();
    data_ += rec_.readAllStandardOutput();
    sampleZeroUs_ = std::min(sampleZeroUs_, now - qint64(data_.size() / 2) * 1'000'000 / kRate);
  }
  QProcess rec_;
  QByteArray data_;
  qint64 sampleZeroUs_ = std::numeric_limits<qint64>::max();
};

struct Onset {
  qint64 atUs;
  qint64 lengthUs;
};

// Loud stretches after at least 200 ms of quiet.
std::vector<Onset> onsets(const std::vector<qint16>& s, qint64 sampleZeroUs) {
  std::vector<Onset> found;
  qint64 last = -kRate;
  for (qint64 i = 0; i < qint64(s.size()); ++i) {
    if (std::abs(int(s[size_t(i)])) < 3000) continue;
    if (i - last > kRate / 5) found.push_back({sampleZeroUs + i * 1'000'000 / kRate, 0});
    last = i;
    found.back().lengthUs = sampleZeroUs + i * 1'000'000 / kRate - found.back().atUs;
  }
  return found;
}

TEST(AlertSound, TonesPlayThroughTheSoundServiceAtTheirInstants) {
  if (QStandardPaths::findExecutable(QStringLiteral("pulseaudio")).isEmpty() ||
      QStandardPaths::findExecutable(QStringLiteral("parecord")).isEmpty())
    GTEST_SKIP() << "pulseaudio and parecord (pulseaudio, pulseaudio-utils) are not installed";
  PrivateSoundServer server;
  ASSERT_TRUE(server.running()) << server.log().toStdString();
  useSoundServer(server.address(), server.dir());
  MonitorRecording recording;
  ASSERT_TRUE(recording.started()) << "parecord recorded nothing";

  QStringList logs;
  CountdownAlerts alerts({.setState = {}, .log = [&](const QString& t) { logs.append(t); }, .monotonicUs = steadyUs});
  auto outputs = systemAlertOutputs(&alerts);
  outputs.notify = [](const QString&, const QString&, CountdownAlerts::Done) {};
  alerts.setOutputs(outputs);
  alerts.setNotificationOn(false);
  alerts.probe();
  EXPECT_TRUE(alerts.warningLine().isEmpty()) << alerts.warningLine().toStdString();

  const qint64 deadline = steadyUs() + 3'800'000;
  alerts.observe(true, 4, deadline);
  QTest::qWait(int((deadline - steadyUs()) / 1000) + 800);
  alerts.observe(false, 0, deadline);

  const auto found = onsets(recording.samples(), recording.sampleZeroUs());
  ASSERT_EQ(found.size(), 4u) << server.log().toStdString();
  for (int i = 0; i < 4; ++i) {
    const int secondsLeft = 3 - i;
    const qint64 expected = deadline - qint64(secondsLeft) * 1'000'000;
    const double offMs = double(found[size_t(i)].atUs - expected) / 1000;
    std::fprintf(stderr, "tone at %d: %+.1f ms\n", secondsLeft, offMs);
    EXPECT_NEAR(offMs, 0, 20) << "the tone at " << secondsLeft;
    // Three short ones, then the long one of the instant.
    const ToneKind kind = secondsLeft == 0 ? ToneKind::Instant : ToneKind::Count;
    EXPECT_NEAR(double(found[size_t(i)].lengthUs), double(toneLengthUs(kind)), 30'000) << "the tone at " << secondsLeft;
  }
  EXPECT_TRUE(logs.isEmpty()) << logs.join('\n').toStdString();
}

TEST(AlertSound, WithoutASoundServerTheWarningSaysSo) {
  QTemporaryDir dir;
  useSoundServer(QStringLiteral("unix:") + dir.path() + QStringLiteral("/none"), dir.path());
  QStringList logs;
  int changes = 0;
  CountdownAlerts alerts({.setState = [&](const std::function<void()>& c) { c(); ++changes; },
                          .log = [&](const QString& t) { logs.append(t); },
                          .monotonicUs = steadyUs});
  auto outputs = systemAlertOutputs(&alerts);
  outputs.notify = [](const QString&, const QString&, CountdownAlerts::Done) {};
  alerts.setOutputs(outputs);
  alerts.setNotificationOn(false);
  alerts.probe();
  EXPECT_EQ(alerts.warningLine(), noSoundDeviceLine());
  EXPECT_GT(changes, 0) << "the page is told";
  // A socket that listens there only later is not asked: the probe's answer holds for the
  // streams. A countdown meets the same: one log line, and it goes on silently.
  const int late = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const QByteArray path = (dir.path() + QStringLiteral("/none")).toLocal8Bit();
  ASSERT_LT(std::size_t(path.size()), sizeof(address.sun_path));
  std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
  ASSERT_EQ(::bind(late, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(late, 4), 0);
  alerts.observe(true, 3, steadyUs() + 3'000'000);
  EXPECT_EQ(logs, QStringList{noSoundDeviceLine()});
  pollfd asked{late, POLLIN, 0};
  EXPECT_EQ(::poll(&asked, 1, 100), 0) << "the stream asked the sound service again";
  ::close(late);
}

}  // namespace
}  // namespace khv
