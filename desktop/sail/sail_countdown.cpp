#include "sail/sail_countdown.h"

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
                        clockSync_->bestRoundTripUs(), at ? std::optional(monotonicUs() - *at) : std::nullopt);
}

void SailCountdown::measureOffset(qint64 serverTimeMs) {
  links_.setState([&] { serverOffsetMs_ = saturatingSub(serverTimeMs, wallClockMs()); });
}

void SailCountdown::setSailStatus(const QString& line) {
  links_.setState([&] { sailStatus_ = line; });
}

void SailCountdown::dispose() {
  disposed_ = true;
  cancelTimers();
  clockSync_->sessionEnded();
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
  // A new instant replaces the running countdown; the old timers go with it.
  cancelTimers();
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

bool SailCountdown::tick() {
  const qint64 remainingUs = saturatingSub(deadlineMonotonicUs_, monotonicUs());
  if (remainingUs > 0) {
    const qint64 remainingMs = remainingUs / 1000 + (remainingUs % 1000 != 0 ? 1 : 0);
    const qint64 seconds = remainingMs / 1000 + (remainingMs % 1000 != 0 ? 1 : 0);
    links_.setState([&] { sailStatus_ = QStringLiteral("Set Sail in ") + QString::number(seconds); });
    // The ticks are not aligned to the instant: within the last one, a timer of its own.
    if (!preciseTimer_ && remainingUs <= std::chrono::microseconds(countdownTick_).count()) armPreciseTimer(remainingUs);
    return false;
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
      const qint64 left = saturatingSub(deadlineMonotonicUs_, monotonicUs());
      if (left <= 0) return fire();
      armPreciseTimer(left);
    });
  }
  // Whole milliseconds never overshoot; the last fraction is waited for on the event loop.
  preciseTimer_->start(int(std::min<qint64>(remainingUs / 1000, std::numeric_limits<int>::max())));
}

void SailCountdown::fire() {
  cancelTimers();
  QPointer<SailCountdown> self(this);
  clickSetSail([self](bool clicked) {
    if (!self || !self->links_.attached()) return;
    self->links_.setState([&] {
      self->sailStatus_ = clicked ? QStringLiteral("Set Sail clicked.")
                                  : QStringLiteral("Set Sail time reached. Game window was not found.");
    });
  });
}

void SailCountdown::clickSetSail(std::function<void(bool)> done) {
  QPointer<SailCountdown> self(this);
  links_.hostClick([self, done = std::move(done)](const HostAnswer& answer) {
    if (!answer.ok && self) self->links_.log(QStringLiteral("Set Sail click failed: ") + answer.error);
    done(answer.ok && answer.value == QCborValue(true));
  });
}

}  // namespace khv
