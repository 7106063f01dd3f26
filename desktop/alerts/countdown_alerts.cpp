#include "alerts/countdown_alerts.h"

#include <QPointer>
#include <QtMath>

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

}  // namespace khv
