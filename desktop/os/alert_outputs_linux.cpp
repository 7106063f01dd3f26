#include "os/alert_outputs.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QMediaDevices>
#include <QPointer>
#include <QTimer>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

#ifdef KHV_HAVE_DBUS
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#endif

namespace khv {
namespace {

// Qt's sound back end complains on standard error when no sound service listens, on every
// start of a machine without one; ask the service's socket first (PulseAudio, or PipeWire's
// PulseAudio side), and leave anything other than a local socket to the back end.
bool soundServiceListens() {
  QByteArray path = qgetenv("PULSE_SERVER").trimmed();
  if (!path.isEmpty()) {
    if (path.startsWith("unix:")) path = path.mid(5);
    if (!path.startsWith('/') || path.contains(' ')) return true;
  } else {
    QByteArray runtime = qgetenv("PULSE_RUNTIME_PATH");
    if (runtime.isEmpty()) {
      runtime = qgetenv("XDG_RUNTIME_DIR");
      if (runtime.isEmpty()) return false;
      runtime += "/pulse";
    }
    path = runtime + "/native";
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::size_t(path.size()) >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool listens = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return listens;
}

// The service's answer, asked once by the probe that decides whether sound can work and used
// by every stream after it; a stream before any probe asks itself, once.
class SoundService {
 public:
  void probe() { listens_ = soundServiceListens(); }
  bool noOutput() {
    if (!listens_) probe();
    return !*listens_ || QMediaDevices::defaultAudioOutput().isNull();
  }

 private:
  std::optional<bool> listens_;
};

qint64 steadyUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One stream through the sound service (PulseAudio or PipeWire), open from shortly before
// the first tone to shortly after the last. Each sample is written ahead with the moment it
// will play, read from the stream's own play position, so a tone starts on the sample of
// its instant whatever the buffering, and the event loop's delays never move it.
class ToneStream : public QObject {
 public:
  ToneStream(std::shared_ptr<SoundService> service, QObject* parent) : QObject(parent), service_(std::move(service)) {
    openTimer_.setSingleShot(true);
    QObject::connect(&openTimer_, &QTimer::timeout, this, &ToneStream::open);
    feedTimer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&feedTimer_, &QTimer::timeout, this, &ToneStream::feed);
  }

  void play(const std::vector<Tone>& tones, CountdownAlerts::Done done) {
    close();
    tones_ = tones;
    done_ = std::move(done);
    if (tones_.empty()) return;
    if (service_->noOutput()) return finish(noSoundDeviceLine());
    // Room for the service to set the stream up and settle its position.
    const qint64 openIn = tones_.front().atUs - kOpenAheadUs - steadyUs();
    openTimer_.start(int(std::max<qint64>(0, openIn / 1000)));
  }

 private:
  static constexpr qint64 kOpenAheadUs = 700'000;
  static constexpr int kRate = 48000;

  void open() {
    if (service_->noOutput()) return finish(noSoundDeviceLine());
    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    QAudioFormat format;
    format.setSampleRate(kRate);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Int16);
    sink_ = new QAudioSink(device, format, this);
    // 200 ms queued: a busy event loop never starves it, and the tones are known ahead.
    sink_->setBufferSize(kRate * 2 / 5);
    io_ = sink_->start();
    if (!io_ || sink_->error() != QAudio::NoError) {
      close();
      return finish(QStringLiteral("The sound device could not be opened: the countdown is silent."));
    }
    QObject::connect(sink_, &QAudioSink::stateChanged, this, [this](QAudio::State state) {
      if (state == QAudio::StoppedState && sink_ && sink_->error() == QAudio::FatalError) {
        close();
        finish(QStringLiteral("The sound service stopped: the countdown is silent."));
      }
    });
    written_ = 0;
    feed();
    feedTimer_.start(20);
    finish({});
  }

  void feed() {
    if (!sink_ || !io_) return;
    const qint64 now = steadyUs();
    if (now > tones_.back().atUs + toneLengthUs(tones_.back().kind) + 300'000) return close();
    // Sample 0 plays at now minus what has played; until playing starts that is now.
    const qint64 startUs = now - sink_->processedUSecs();
    const qint64 room = sink_->bytesFree() / 2;
    if (room <= 0) return;
    QByteArray chunk(room * 2, '\0');
    renderTones(reinterpret_cast<qint16*>(chunk.data()), written_, room, startUs, kRate, tones_);
    written_ += io_->write(chunk) / 2;
  }

  void close() {
    openTimer_.stop();
    feedTimer_.stop();
    io_ = nullptr;
    if (sink_) {
      sink_->disconnect(this);
      sink_->stop();
      sink_->deleteLater();
      sink_ = nullptr;
    }
  }

  void finish(const QString& problem) {
    if (auto done = std::exchange(done_, nullptr)) done(problem);
  }

  std::shared_ptr<SoundService> service_;
  std::vector<Tone> tones_;
  CountdownAlerts::Done done_;
  QTimer openTimer_;
  QTimer feedTimer_;
  QAudioSink* sink_ = nullptr;
  QIODevice* io_ = nullptr;
  qint64 written_ = 0;
};

#ifdef KHV_HAVE_DBUS
QDBusConnection alertBus(const QString& busAddress) {
  return busAddress.isEmpty() ? QDBusConnection::sessionBus()
                              : QDBusConnection::connectToBus(busAddress, QStringLiteral("khv-alerts-") + busAddress);
}
#endif

const QString kNotifications = QStringLiteral("org.freedesktop.Notifications");

}  // namespace

QString noNotificationOnBusLine() {
  return QStringLiteral("No notification service on the session bus: the countdown shows in the window only.");
}

CountdownAlerts::Outputs systemAlertOutputs(QObject* owner, const QString& busAddress) {
  CountdownAlerts::Outputs outputs;
  QPointer<QObject> guard(owner);
  auto service = std::make_shared<SoundService>();
  QPointer<ToneStream> stream(new ToneStream(service, owner));
  outputs.playTones = [stream](const std::vector<Tone>& tones, CountdownAlerts::Done done) {
    if (stream) stream->play(tones, std::move(done));
  };
  outputs.notify = [guard, busAddress](const QString& summary, const QString& body, CountdownAlerts::Done done) {
#ifdef KHV_HAVE_DBUS
    QDBusConnection bus = alertBus(busAddress);
    if (!bus.isConnected() || !guard) {
      // Answered later, as a real call would be.
      QTimer::singleShot(0, guard.data(), [done] { done(noNotificationOnBusLine()); });
      return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kNotifications, QStringLiteral("/org/freedesktop/Notifications"),
                                                       kNotifications, QStringLiteral("Notify"));
    QVariantMap hints{{QStringLiteral("urgency"), QVariant::fromValue<uchar>(2)},
                      {QStringLiteral("desktop-entry"), QStringLiteral("org.keelhaven.Keelhaven")}};
    call << QStringLiteral("Keelhaven") << uint(0) << QStringLiteral("org.keelhaven.Keelhaven") << summary << body
         << QStringList() << hints << int(5000);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 3000), guard.data());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [done, watcher] {
      done(watcher->isError() ? noNotificationOnBusLine() : QString());
      watcher->deleteLater();
    });
#else
    Q_UNUSED(summary);
    Q_UNUSED(body);
    Q_UNUSED(busAddress);
    QTimer::singleShot(0, guard.data(), [done] { done(noNotificationOnBusLine()); });
#endif
  };
  outputs.probe = [guard, busAddress, service](CountdownAlerts::Done sound, CountdownAlerts::Done notification) {
    service->probe();
    sound(service->noOutput() ? noSoundDeviceLine() : QString());
#ifdef KHV_HAVE_DBUS
    QDBusConnection bus = alertBus(busAddress);
    if (!bus.isConnected() || !guard) return notification(noNotificationOnBusLine());
    // A daemon may be started by the bus on the first call: an activatable name counts as
    // much as a running one. Both asked at once, never waited for on this thread.
    auto busCall = [&bus](const QString& method, const QVariantList& args) {
      QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                      QStringLiteral("org.freedesktop.DBus"), method);
      m.setArguments(args);
      return bus.asyncCall(m, 3000);
    };
    auto* owned = new QDBusPendingCallWatcher(busCall(QStringLiteral("NameHasOwner"), {kNotifications}), guard.data());
    auto* activatable = new QDBusPendingCallWatcher(busCall(QStringLiteral("ListActivatableNames"), {}), guard.data());
    auto answers = std::make_shared<int>(0);
    auto found = std::make_shared<bool>(false);
    auto settle = [notification, answers, found] {
      if (++*answers == 2) notification(*found ? QString() : noNotificationOnBusLine());
    };
    QObject::connect(owned, &QDBusPendingCallWatcher::finished, owned, [owned, found, settle] {
      const QDBusPendingReply<bool> reply = *owned;
      *found = *found || (reply.isValid() && reply.value());
      owned->deleteLater();
      settle();
    });
    QObject::connect(activatable, &QDBusPendingCallWatcher::finished, activatable, [activatable, found, settle] {
      const QDBusPendingReply<QStringList> reply = *activatable;
      *found = *found || (reply.isValid() && reply.value().contains(kNotifications));
      activatable->deleteLater();
      settle();
    });
#else
    notification(noNotificationOnBusLine());
#endif
  };
  return outputs;
}

}  // namespace khv
