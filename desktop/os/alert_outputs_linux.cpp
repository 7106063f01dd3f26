#include "os/alert_outputs.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QBuffer>
#include <QMediaDevices>
#include <QPointer>
#include <QTimer>

#ifdef KHV_HAVE_DBUS
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#endif

namespace khv {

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
