#include "alerts/countdown_alerts.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QBuffer>
#include <QMediaDevices>
#include <QPointer>
#include <QTimer>
#include <QtMath>

#ifdef KHV_HAVE_DBUS
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#endif

namespace khv {

QString countdownNotificationText(qint64 seconds) {
  return QStringLiteral("Set Sail in %1 s - hands off the mouse").arg(seconds);
}

QByteArray countdownTonePcm(int sampleRate) {
  // 120 ms at 880 Hz with a short fade at both ends, so it clicks in no speaker.
  const int samples = sampleRate * 120 / 1000;
  const int fade = sampleRate * 10 / 1000;
  QByteArray pcm(samples * 2, '\0');
  auto* out = reinterpret_cast<qint16*>(pcm.data());
  for (int i = 0; i < samples; ++i) {
    double gain = 0.4;
    if (i < fade) gain *= double(i) / fade;
    if (samples - i < fade) gain *= double(samples - i) / fade;
    out[i] = static_cast<qint16>(gain * 32767 * qSin(2 * M_PI * 880 * i / sampleRate));
  }
  return pcm;
}

CountdownAlerts::CountdownAlerts(Links links, QObject* parent) : QObject(parent), links_(std::move(links)) {}
CountdownAlerts::~CountdownAlerts() = default;

void CountdownAlerts::observe(bool counting, qint64 seconds) {
  if (!counting) {
    counting_ = false;
    lastSeconds_ = -1;
    return;
  }
  const bool started = !counting_ || seconds > lastSeconds_;  // a new instant restarts it
  counting_ = true;
  if (seconds == lastSeconds_) return;
  lastSeconds_ = seconds;
  if (started && notificationOn_ && outputs_.notify) {
    ++notifications_;
    QPointer<CountdownAlerts> self(this);
    outputs_.notify(countdownNotificationText(seconds), QStringLiteral("Keelhaven presses Set Sail for the whole crew."),
                    [self](bool shown) {
                      if (!self || shown || self->notifyMissingLogged_) return;
                      self->notifyMissingLogged_ = true;
                      self->links_.log(QStringLiteral("No notification service: the countdown shows in the window only."));
                    });
  }
  if (soundOn_ && seconds >= 1 && seconds <= 3 && outputs_.playTone) {
    ++tones_;
    if (!outputs_.playTone() && !soundMissingLogged_) {
      soundMissingLogged_ = true;
      links_.log(QStringLiteral("No sound device: the countdown is silent."));
    }
  }
}

CountdownAlerts::Outputs systemAlertOutputs(QObject* owner, const QString& busAddress) {
  CountdownAlerts::Outputs outputs;
  QPointer<QObject> guard(owner);
  outputs.playTone = [guard]() -> bool {
    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    if (device.isNull() || !guard) return false;
    QAudioFormat format;
    format.setSampleRate(44100);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Int16);
    if (!device.isFormatSupported(format)) format = device.preferredFormat();
    if (format.sampleFormat() != QAudioFormat::Int16 || format.channelCount() != 1) {
      format.setChannelCount(1);
      format.setSampleFormat(QAudioFormat::Int16);
    }
    auto* sink = new QAudioSink(device, format, guard.data());
    auto* buffer = new QBuffer(sink);
    buffer->setData(countdownTonePcm(format.sampleRate()));
    buffer->open(QIODevice::ReadOnly);
    QObject::connect(sink, &QAudioSink::stateChanged, sink, [sink](QAudio::State state) {
      if (state == QAudio::IdleState || state == QAudio::StoppedState) sink->deleteLater();
    });
    sink->start(buffer);
    if (sink->error() != QAudio::NoError) {
      sink->deleteLater();
      return false;
    }
    return true;
  };
  outputs.notify = [guard, busAddress](const QString& summary, const QString& body, std::function<void(bool)> done) {
#ifdef KHV_HAVE_DBUS
    QDBusConnection bus = busAddress.isEmpty()
                              ? QDBusConnection::sessionBus()
                              : QDBusConnection::connectToBus(busAddress, QStringLiteral("khv-alerts-") + busAddress);
    if (!bus.isConnected() || !guard) {
      // Answered later, as a real call would be.
      QTimer::singleShot(0, guard.data(), [done] { done(false); });
      return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                                       QStringLiteral("/org/freedesktop/Notifications"),
                                                       QStringLiteral("org.freedesktop.Notifications"),
                                                       QStringLiteral("Notify"));
    QVariantMap hints{{QStringLiteral("urgency"), QVariant::fromValue<uchar>(2)},
                      {QStringLiteral("desktop-entry"), QStringLiteral("org.keelhaven.Keelhaven")}};
    call << QStringLiteral("Keelhaven") << uint(0) << QStringLiteral("org.keelhaven.Keelhaven") << summary << body
         << QStringList() << hints << int(5000);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 3000), guard.data());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [done, watcher] {
      done(!watcher->isError());
      watcher->deleteLater();
    });
#else
    Q_UNUSED(summary);
    Q_UNUSED(body);
    Q_UNUSED(busAddress);
    QTimer::singleShot(0, guard.data(), [done] { done(false); });
#endif
  };
  return outputs;
}

}  // namespace khv
