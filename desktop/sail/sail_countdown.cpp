#include "sail/sail_countdown.h"

#include <QPointer>
#include <QTimer>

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

}  // namespace

SailCountdown::SailCountdown(Links links, QObject* parent) : QObject(parent), links_(std::move(links)) {}

qint64 SailCountdown::wallClockMs() const {
  const qint64 us = wallClock_ ? wallClock_()
                               : std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
  // Toward negative infinity, also before 1970.
  return us >= 0 ? us / 1000 : -((-us + 999) / 1000);
}

void SailCountdown::measureOffset(qint64 serverTimeMs) {
  links_.setState([&] { serverOffsetMs_ = serverTimeMs - wallClockMs(); });
}

void SailCountdown::setSailStatus(const QString& line) {
  links_.setState([&] { sailStatus_ = line; });
}

void SailCountdown::dispose() {
  disposed_ = true;
  cancelCountdownTimer();
}

void SailCountdown::cancelCountdownTimer() {
  if (!countdownTimer_) return;
  countdownTimer_->stop();
  countdownTimer_->deleteLater();
  countdownTimer_ = nullptr;
}

void SailCountdown::startCountdown(qint64 executeAtMs) {
  if (disposed_) return;
  // A new instant replaces the running countdown; the old timer goes with its ticks.
  cancelCountdownTimer();
  if (tick(executeAtMs)) return;
  countdownTimer_ = new QTimer(this);
  countdownTimer_->setInterval(countdownTick_);
  QTimer* timer = countdownTimer_;
  QObject::connect(timer, &QTimer::timeout, this, [this, timer, executeAtMs] {
    if (timer == countdownTimer_) tick(executeAtMs);
  });
  countdownTimer_->start();
}

bool SailCountdown::tick(qint64 executeAtMs) {
  const qint64 remaining = saturatingSub(executeAtMs, saturatingAdd(wallClockMs(), serverOffsetMs_));
  if (remaining > 0) {
    const qint64 seconds = remaining / 1000 + (remaining % 1000 != 0 ? 1 : 0);
    links_.setState([&] { sailStatus_ = QStringLiteral("Set Sail in ") + QString::number(seconds); });
    return false;
  }
  cancelCountdownTimer();
  QPointer<SailCountdown> self(this);
  clickSetSail([self](bool clicked) {
    if (!self || !self->links_.attached()) return;
    self->links_.setState([&] {
      self->sailStatus_ = clicked ? QStringLiteral("Set Sail clicked.")
                                  : QStringLiteral("Set Sail time reached. Game window was not found.");
    });
  });
  return true;
}

void SailCountdown::clickSetSail(std::function<void(bool)> done) {
  QPointer<SailCountdown> self(this);
  links_.hostClick([self, done = std::move(done)](const HostAnswer& answer) {
    if (!answer.ok && self) self->links_.log(QStringLiteral("Set Sail click failed: ") + answer.error);
    done(answer.ok && answer.value == QCborValue(true));
  });
}

}  // namespace khv
