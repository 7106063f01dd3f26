#include "sail/sail_countdown.h"

#include <QCborMap>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <limits>

namespace khv {
namespace {

// The server's instant and offset come from outside; an absurd value must not overflow.
qint64 saturatingAdd(qint64 a, qint64 b) {
  qint64 r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
  return r;
}
qint64 saturatingSub(qint64 a, qint64 b) {
  qint64 r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
  return r;
}

// Milliseconds to microseconds, saturating like the rest.
qint64 saturatingMicros(qint64 ms) {
  qint64 us;
  if (__builtin_mul_overflow(ms, qint64{1000}, &us)) return ms > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
  return us;
}

}  // namespace

SailCountdown::SailCountdown(Links links, QObject* parent) : QObject(parent), links_(std::move(links)) {
  clockSync_ = new ClockSync({.setState = links_.setState,
                              .send = [this](qint64 stamp) { return links_.sendTimeSync && links_.sendTimeSync(stamp); },
                              .monotonicUs = [this] { return monotonicUs(); },
                              .wallUs = [this] { return wallClockUs(); }},
                             this);
}

qint64 SailCountdown::wallClockUs() const {
  return wallClock_ ? wallClock_()
                    : std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                          .count();
}

qint64 SailCountdown::wallClockMs() const {
  const qint64 us = wallClockUs();
  // Toward negative infinity, also before 1970.
  return us >= 0 ? us / 1000 : -((-us + 999) / 1000);
}

qint64 SailCountdown::monotonicUs() const {
  return monotonicClock_ ? monotonicClock_()
                         : std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
}

qint64 SailCountdown::serverNowUs() const {
  if (const auto offset = clockSync_->serverMinusMonotonicUs()) return saturatingAdd(monotonicUs(), *offset);
  return saturatingAdd(wallClockUs(), saturatingMicros(serverOffsetMs_));
}

qint64 SailCountdown::serverOffsetMs() const {
  if (!clockSync_->serverMinusMonotonicUs()) return serverOffsetMs_;
  const qint64 us = saturatingSub(serverNowUs(), wallClockUs());
  return us >= 0 ? (us + 500) / 1000 : -((-us + 500) / 1000);
}

QString SailCountdown::clockSyncText() const {
  const auto at = clockSync_->lastSyncMonotonicUs();
  return clockSyncLabel(clockSync_->status(),
                        clockSync_->serverMinusMonotonicUs() ? std::optional(serverOffsetMs()) : std::nullopt,
                        clockSync_->spreadUs(), clockSync_->bestRoundTripUs(), at ? std::optional(monotonicUs() - *at) : std::nullopt);
}

void SailCountdown::measureOffset(qint64 serverTimeMs) {
  links_.setState([&] { serverOffsetMs_ = saturatingSub(serverTimeMs, wallClockMs()); });
}

void SailCountdown::setSailStatus(const QString& line) {
  links_.setState([&] { sailStatus_ = line; });
}

void SailCountdown::dispose() {
  disposed_ = true;
  running_ = false;
  cancelTimers();
  clearStopWait();
  delete std::exchange(outcomeClear_, nullptr);
  delete std::exchange(resultWait_, nullptr);
  pendingResult_ = {};
  clockSync_->sessionEnded();
}

void SailCountdown::stop(bool byUser) {
  if (!running_) return;
  // At the instant the press is under way or done: its outcome is the truth, not the Stop.
  if (monotonicUs() >= deadlineMonotonicUs_) return;
  disarm();
  if (!byUser) return;
  links_.setState([&] { sailStatus_ = QStringLiteral("Set Sail stopped by you."); });
  // Unless the server cancels the instant for the crew, they sail without us.
  // Watched on the ticks, like the countdown itself, so the clock decides and not the timer.
  clearStopWait();
  stopWait_ = new QTimer(this);
  stopWait_->setInterval(countdownTick_);
  const qint64 giveUpUs = saturatingAdd(deadlineMonotonicUs_, std::chrono::microseconds(kCancelGrace).count());
  QObject::connect(stopWait_, &QTimer::timeout, this, [this, giveUpUs] {
    if (monotonicUs() >= giveUpUs) reportStopped();
  });
  stopWait_->start();
}

void SailCountdown::disarm() {
  running_ = false;
  cancelTimers();
  if (armed_ && links_.hostCancel) links_.hostCancel();
  armed_ = false;
  ++generation_;  // the host's answer to the disarmed click is no outcome
  stoppedInstantMs_ = instantMs_;
}

void SailCountdown::cancelledByServer(qint64 executeAtMs, const QString& line) {
  if (disposed_) return;
  if (stoppedInstantMs_ == executeAtMs) clearStopWait();
  if (instantMs_ != executeAtMs) return;
  if (running_) disarm();
  stoppedInstantMs_ = executeAtMs;
  if (!links_.attached()) return;
  delete std::exchange(outcomeClear_, nullptr);
  links_.setState([&] { sailStatus_ = line; });
}

void SailCountdown::stopRefused() {
  if (stopWait_) reportStopped();
}

void SailCountdown::clearStopWait() { delete std::exchange(stopWait_, nullptr); }

void SailCountdown::reportStopped() {
  if (!stopWait_ || !stoppedInstantMs_) return;
  clearStopWait();
  finish(*stoppedInstantMs_, QStringLiteral("stopped"), std::nullopt,
         QStringLiteral("Set Sail stopped by you, too late for the crew."));
}

void SailCountdown::cancelTimers() {
  for (QTimer** timer : {&countdownTimer_, &preciseTimer_}) {
    if (!*timer) continue;
    (*timer)->stop();
    (*timer)->deleteLater();
    *timer = nullptr;
  }
}

void SailCountdown::startCountdown(qint64 executeAtMs) {
  if (disposed_) return;
  if (pressedInstantMs_ == executeAtMs || stoppedInstantMs_ == executeAtMs) return;
  // A new instant replaces the running countdown; the old timers go with it.
  cancelTimers();
  delete std::exchange(outcomeClear_, nullptr);
  instantMs_ = executeAtMs;
  running_ = true;
  ++generation_;
  useArm_ = bool(links_.hostArm);
  armed_ = false;
  // The instant moves onto the monotonic clock once, so a later step of the wall clock
  // cannot move it.
  deadlineMonotonicUs_ = saturatingAdd(monotonicUs(), saturatingSub(saturatingMicros(executeAtMs), serverNowUs()));
  if (tick()) return;
  countdownTimer_ = new QTimer(this);
  countdownTimer_->setInterval(countdownTick_);
  QTimer* timer = countdownTimer_;
  QObject::connect(timer, &QTimer::timeout, this, [this, timer] {
    if (timer == countdownTimer_) tick();
  });
  countdownTimer_->start();
}

qint64 SailCountdown::timerTargetUs() const {
  return useArm_ && !armed_ ? saturatingSub(deadlineMonotonicUs_, kArmLeadUs) : deadlineMonotonicUs_;
}

bool SailCountdown::tick() {
  const qint64 now = monotonicUs();
  const qint64 remainingUs = saturatingSub(deadlineMonotonicUs_, now);
  if (remainingUs > 0) {
    const qint64 remainingMs = remainingUs / 1000 + (remainingUs % 1000 != 0 ? 1 : 0);
    const qint64 seconds = remainingMs / 1000 + (remainingMs % 1000 != 0 ? 1 : 0);
    links_.setState([&] { sailStatus_ = QStringLiteral("Set Sail in ") + QString::number(seconds); });
    const qint64 untilTimerUs = saturatingSub(timerTargetUs(), now);
    if (useArm_ && !armed_ && untilTimerUs <= 0) armHost();
    // The ticks are not aligned to the instant: within the last one, a timer of its own.
    if (!preciseTimer_ && (!useArm_ || !armed_) && untilTimerUs > 0 &&
        untilTimerUs <= std::chrono::microseconds(countdownTick_).count())
      armPreciseTimer(untilTimerUs);
    return false;
  }
  if (useArm_) {
    // Armed, the host presses by itself; an instant already past is armed now and pressed late.
    if (!armed_) armHost();
    cancelTimers();
    return true;
  }
  fire();
  return true;
}

void SailCountdown::armPreciseTimer(qint64 remainingUs) {
  if (!preciseTimer_) {
    preciseTimer_ = new QTimer(this);
    preciseTimer_->setSingleShot(true);
    preciseTimer_->setTimerType(Qt::PreciseTimer);
    QTimer* timer = preciseTimer_;
    QObject::connect(timer, &QTimer::timeout, this, [this, timer] {
      if (timer != preciseTimer_) return;
      const qint64 left = saturatingSub(timerTargetUs(), monotonicUs());
      if (left > 0) return armPreciseTimer(left);
      if (useArm_ && !armed_) {
        // The host waits for the instant itself; the ticks go on showing the seconds.
        preciseTimer_->deleteLater();
        preciseTimer_ = nullptr;
        return armHost();
      }
      fire();
    });
  }
  // Whole milliseconds never overshoot; the last fraction is waited for on the event loop.
  preciseTimer_->start(int(std::min<qint64>(remainingUs / 1000, std::numeric_limits<int>::max())));
}

void SailCountdown::armHost() {
  armed_ = true;
  const quint64 generation = generation_;
  QPointer<SailCountdown> self(this);
  links_.hostArm(deadlineMonotonicUs_, [self, generation](const HostAnswer& answer) {
    // A newer countdown has armed the host again; this answer is about a replaced click.
    if (!self || self->disposed_ || generation != self->generation_) return;
    const QCborMap outcome = answer.value.toMap();
    const QString kind = outcome.value(QStringLiteral("outcome")).toString();
    if (!answer.ok || !answer.value.isMap() || kind.isEmpty()) {
      // A host without the armed click, or one that failed it: the plain click at the instant.
      self->useArm_ = false;
      self->armed_ = false;
      const qint64 left = saturatingSub(self->deadlineMonotonicUs_, self->monotonicUs());
      if (left <= 0) return self->fire();
      if (!self->preciseTimer_ &&
          (!self->countdownTimer_ || left <= std::chrono::microseconds(self->countdownTick_).count()))
        self->armPreciseTimer(left);
      return;
    }
    if (kind == QLatin1String("replaced") || kind == QLatin1String("cancelled")) return;
    // The click is over, early or late: no tick may write the countdown line again.
    self->cancelTimers();
    self->running_ = false;
    self->pressedInstantMs_ = self->instantMs_;
    const qint64 at = self->instantMs_;
    const qint64 lateMs = std::max<qint64>(0, outcome.value(QStringLiteral("late_ms")).toInteger());
    if (kind == QLatin1String("clicked"))
      self->finish(at, kind, lateMs,
                   lateMs > 0 ? QStringLiteral("Set Sail clicked %1 ms late.").arg(lateMs) : QStringLiteral("Set Sail clicked."));
    else if (kind == QLatin1String("not_focused"))
      self->finish(at, kind, std::nullopt, QStringLiteral("Set Sail time reached. Game window could not be focused."));
    else
      self->finish(at, kind == QLatin1String("no_window") ? kind : QStringLiteral("failed"), std::nullopt,
                   QStringLiteral("Set Sail time reached. Game window was not found."));
  });
}

void SailCountdown::finish(qint64 executeAtMs, const QString& outcome, std::optional<qint64> lateMs,
                           const QString& line) {
  reportAtInstant(executeAtMs, outcome, lateMs);
  // A newer countdown has the line now.
  if (running_ || !links_.attached()) return;
  showOutcome(line);
  // The line is about this sail only: it goes after a while, unless something replaced it.
  delete std::exchange(outcomeClear_, nullptr);
  outcomeClear_ = new QTimer(this);
  outcomeClear_->setSingleShot(true);
  QObject::connect(outcomeClear_, &QTimer::timeout, this, [this, line] {
    delete std::exchange(outcomeClear_, nullptr);
    if (sailStatus_ == line) links_.setState([this] { sailStatus_.clear(); });
  });
  outcomeClear_->start(outcomeLinger_);
}

void SailCountdown::reportAtInstant(qint64 executeAtMs, const QString& outcome, std::optional<qint64> lateMs) {
  if (!links_.result) return;
  flushPendingResult();
  auto send = [this, executeAtMs, outcome, lateMs] { links_.result(executeAtMs, outcome, lateMs); };
  if (monotonicUs() >= deadlineMonotonicUs_) return send();
  // An armed click that found no window answers ahead of the instant; the crew hears of it
  // from the instant on, as of everyone else's.
  pendingResult_ = std::move(send);
  const qint64 dueUs = deadlineMonotonicUs_;
  resultWait_ = new QTimer(this);
  resultWait_->setInterval(std::min(countdownTick_, std::chrono::milliseconds(20)));
  QObject::connect(resultWait_, &QTimer::timeout, this, [this, dueUs] {
    if (monotonicUs() >= dueUs) flushPendingResult();
  });
  resultWait_->start();
}

void SailCountdown::flushPendingResult() {
  delete std::exchange(resultWait_, nullptr);
  if (auto send = std::exchange(pendingResult_, {})) send();
}

void SailCountdown::showOutcome(const QString& line) {
  if (!links_.attached()) return;
  links_.setState([&] { sailStatus_ = line; });
}

void SailCountdown::fire() {
  cancelTimers();
  pressedInstantMs_ = instantMs_;
  fireMonotonicUs_ = monotonicUs();
  const quint64 generation = generation_;
  QPointer<SailCountdown> self(this);
  links_.hostClick([self, generation](const HostAnswer& answer) {
    if (!self || self->disposed_) return;
    if (!answer.ok) self->links_.log(QStringLiteral("Set Sail click failed: ") + answer.error);
    if (generation != self->generation_) return;
    self->running_ = false;
    const qint64 at = self->instantMs_;
    const bool clicked = answer.ok && answer.value == QCborValue(true);
    // The plain click presses as soon as it is asked: late by the time the ask came after the instant.
    const qint64 lateMs = std::max<qint64>(0, saturatingSub(self->fireMonotonicUs_, self->deadlineMonotonicUs_) / 1000);
    if (clicked) self->finish(at, QStringLiteral("clicked"), lateMs, QStringLiteral("Set Sail clicked."));
    else
      self->finish(at, answer.ok ? QStringLiteral("no_window") : QStringLiteral("failed"), std::nullopt,
                   QStringLiteral("Set Sail time reached. Game window was not found."));
  });
}

}  // namespace khv
