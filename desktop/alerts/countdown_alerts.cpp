/*
 * Turns the countdown's observed state into tones, one notification and beat signals on the steady
 * clock. observe() starts a countdown once per new deadline: it notifies, then schedule() hands
 * the tone list to the output and keeps a copy in beats_, which armBeat() drains through a
 * single-shot precise timer. Output callbacks hold a QPointer, so answers that arrive after
 * destruction are dropped. Problems from probe() and from the outputs are kept per output,
 * deduplicated so each is logged once, and changed through setState.
 */
#include "alerts/countdown_alerts.h"

#include <QPointer>
#include <QTimer>

#include <chrono>

namespace khv {

QString countdownNotificationText(qint64 seconds) {
  return QStringLiteral("Set Sail in %1 s - hands off the mouse").arg(seconds);
}

QString noSoundDeviceLine() { return QStringLiteral("No sound device: the countdown is silent."); }
QString noNotificationServiceLine() {
  return QStringLiteral("No notification service: the countdown shows in the window only.");
}

CountdownAlerts::CountdownAlerts(Links links, QObject* parent) : QObject(parent), links_(std::move(links)) {
  beatTimer_ = new QTimer(this);
  beatTimer_->setSingleShot(true);
  beatTimer_->setTimerType(Qt::PreciseTimer);
  QObject::connect(beatTimer_, &QTimer::timeout, this, &CountdownAlerts::armBeat);
}

CountdownAlerts::~CountdownAlerts() = default;

// The injected clock comes first, so tests can set the time.
qint64 CountdownAlerts::now() const {
  if (links_.monotonicUs) return links_.monotonicUs();
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void CountdownAlerts::probe() {
  if (!outputs_.probe) return;
  QPointer<CountdownAlerts> self(this);
  outputs_.probe([self](const QString& p) { if (self) self->setSoundProblem(p); },
                 [self](const QString& p) { if (self) self->setNotificationProblem(p); });
}

void CountdownAlerts::setSoundOn(bool on) {
  soundOn_ = on;
  // Switched off while counting: what is still to come stays silent.
  if (!on && counting_ && outputs_.playTones) outputs_.playTones({}, [](const QString&) {});
}

void CountdownAlerts::observe(bool counting, qint64 seconds, qint64 deadlineUs) {
  // A stop is seen only once, and only if a countdown was running.
  if (!counting) {
    if (!counting_) return;
    counting_ = false;
    // Stopped ahead of its instant (not the click at the instant): nothing more sounds.
    if (now() < deadlineUs_ - kToneLateUs) {
      beats_.clear();
      beatTimer_->stop();
      if (soundOn_ && outputs_.playTones) outputs_.playTones({}, [](const QString&) {});
      emit ended();
    }
    return;
  }
  // Repeated ticks carry the same deadline and are ignored, so each instant is scheduled and
  // notified only once.
  if (counting_ && deadlineUs == deadlineUs_) return;
  counting_ = true;
  deadlineUs_ = deadlineUs;
  if (notificationOn_ && outputs_.notify) {
    ++notifications_;
    QPointer<CountdownAlerts> self(this);
    outputs_.notify(countdownNotificationText(seconds), QStringLiteral("Keelhaven presses Set Sail for the whole crew."),
                    [self](const QString& problem) { if (self) self->setNotificationProblem(problem); });
  }
  schedule(deadlineUs);
}

void CountdownAlerts::schedule(qint64 deadlineUs) {
  const qint64 t = now();
  beats_ = countdownTones(deadlineUs, t);
  if (soundOn_ && outputs_.playTones) {
    ++toneSchedules_;
    QPointer<CountdownAlerts> self(this);
    outputs_.playTones(beats_, [self](const QString& problem) { if (self) self->setSoundProblem(problem); });
  }
  // Begun inside the last three seconds: the window shows the count at once.
  const qint64 left = deadlineUs - t;
  // Rounds up: 1.2 s left gives 2, while countdownTones has already dropped the tone at 2 s as too
  // late.
  const int secondsLeft = int((left + 999'999) / 1'000'000);
  const bool onTime = !beats_.empty() && beats_.front().secondsLeft == secondsLeft;
  if (left > 0 && secondsLeft <= 3 && !onTime) {
    QPointer<CountdownAlerts> self(this);
    // Deferred to the event loop so the beat comes after observe() returns; it is dropped if the
    // countdown stopped or moved meanwhile.
    QTimer::singleShot(0, this, [self, secondsLeft, deadlineUs] {
      if (self && self->counting_ && self->deadlineUs_ == deadlineUs) emit self->beat(secondsLeft);
    });
  }
  armBeat();
}

void CountdownAlerts::armBeat() {
  while (!beats_.empty()) {
    const qint64 left = beats_.front().atUs - now();
    if (left > 0) {
      // Whole milliseconds never overshoot; the last fraction is waited for on the event loop.
      beatTimer_->start(int(left / 1000));
      return;
    }
    const int s = beats_.front().secondsLeft;
    beats_.erase(beats_.begin());
    emit beat(s);
  }
}

void CountdownAlerts::setSoundProblem(const QString& problem) {
  // Same answer as before: no log line and no state change.
  if (problem == soundProblem_) return;
  // Of what is switched off nobody needs to hear.
  if (!problem.isEmpty() && soundOn_ && links_.log) links_.log(problem);
  // Through setState, so the page learns of the new warning.
  if (links_.setState) links_.setState([&] { soundProblem_ = problem; });
  else soundProblem_ = problem;
}

void CountdownAlerts::setNotificationProblem(const QString& problem) {
  if (problem == notificationProblem_) return;
  if (!problem.isEmpty() && notificationOn_ && links_.log) links_.log(problem);
  if (links_.setState) links_.setState([&] { notificationProblem_ = problem; });
  else notificationProblem_ = problem;
}

QString CountdownAlerts::warningLine() const {
  QStringList lines;
  // Outputs that are switched off report nothing, even if they have a recorded problem.
  if (soundOn_ && !soundProblem_.isEmpty()) lines.append(soundProblem_);
  if (notificationOn_ && !notificationProblem_.isEmpty()) lines.append(notificationProblem_);
  return lines.join(QLatin1Char(' '));
}

}  // namespace khv
