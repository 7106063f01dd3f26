#include "sail/clock_sync.h"

#include <QTimer>

#include <cstdlib>
#include <limits>

namespace khv {

ClockSync::ClockSync(Links links, QObject* parent)
    : QObject(parent),
      links_(std::move(links)),
      nextTimer_(new QTimer(this)),
      resyncTimer_(new QTimer(this)),
      jumpTimer_(new QTimer(this)) {
  nextTimer_->setSingleShot(true);
  nextTimer_->setTimerType(Qt::PreciseTimer);
  QObject::connect(nextTimer_, &QTimer::timeout, this, [this] {
    if (pending_) {
      requestLost();
    } else {
      sendNext();
    }
  });
  QObject::connect(resyncTimer_, &QTimer::timeout, this, [this] { startRound(); });
  QObject::connect(jumpTimer_, &QTimer::timeout, this, [this] {
    const qint64 now = wallMinusMonotonicUs();
    const qint64 threshold = std::chrono::microseconds(timing_.jumpThreshold).count();
    if (std::llabs(now - referenceWallMinusMonoUs_) <= threshold) return;
    referenceWallMinusMonoUs_ = now;
    // The monotonic offset is unaffected; a fresh round refreshes the wall-clock view of it.
    startRound();
  });
}

qint64 ClockSync::wallMinusMonotonicUs() const { return links_.wallUs() - links_.monotonicUs(); }

void ClockSync::setStatus(Status s) {
  if (s != status_) links_.setState([&] { status_ = s; });
}

void ClockSync::stopTimers() {
  nextTimer_->stop();
  resyncTimer_->stop();
  jumpTimer_->stop();
}

void ClockSync::setEnabled(bool on) {
  enabled_ = on;
  if (!on) {
    stopTimers();
    pending_ = false;
    roundRunning_ = false;
    links_.setState([&] {
      best_.reset();
      lastSampleAtUs_.reset();
      status_ = Status::Idle;
    });
  }
}

void ClockSync::sessionStarted() {
  inSession_ = true;
  stopTimers();
  pending_ = false;
  roundRunning_ = false;
  roundStartedUs_.reset();
  // Another connection may be another server, with its own clock.
  links_.setState([&] {
    best_.reset();
    lastSampleAtUs_.reset();
    status_ = Status::Idle;
  });
  if (!enabled_) return;
  referenceWallMinusMonoUs_ = wallMinusMonotonicUs();
  resyncTimer_->start(timing_.resyncEvery);
  jumpTimer_->start(timing_.jumpCheckEvery);
  startRound();
}

void ClockSync::sessionEnded() {
  inSession_ = false;
  stopTimers();
  pending_ = false;
  roundRunning_ = false;
  // The offset stays in force: a countdown that is running keeps its instant.
  if (status_ == Status::Syncing) setStatus(best_ ? Status::Synced : Status::Idle);
}

void ClockSync::startRound() {
  if (!enabled_ || !inSession_ || roundRunning_ || status_ == Status::Unsupported) return;
  const qint64 now = links_.monotonicUs();
  if (roundStartedUs_ && now - *roundStartedUs_ < std::chrono::microseconds(timing_.minRoundSpacing).count()) return;
  roundStartedUs_ = now;
  roundRunning_ = true;
  roundBest_.reset();
  sentInRound_ = 0;
  if (!best_) setStatus(Status::Syncing);
  sendNext();
}

void ClockSync::sendNext() {
  if (!roundRunning_) return;
  if (sentInRound_ >= timing_.samples) return finishRound();
  const qint64 sentUs = links_.monotonicUs();
  // Stamps only need to tell our requests apart; they count up even within one millisecond.
  qint64 stamp = sentUs / 1000;
  if (stamp <= lastSentStampMs_) stamp = lastSentStampMs_ + 1;
  if (!links_.send(stamp)) {
    roundRunning_ = false;
    return;
  }
  lastSentStampMs_ = stamp;
  ++sentInRound_;
  pending_ = true;
  pendingStampMs_ = stamp;
  pendingSentUs_ = sentUs;
  nextTimer_->start(timing_.answerTimeout);
}

void ClockSync::answer(qint64 clientTimeMs, qint64 serverTimeMs) {
  if (!pending_ || clientTimeMs != pendingStampMs_) return;
  const qint64 receivedUs = links_.monotonicUs();
  pending_ = false;
  nextTimer_->stop();
  Sample sample;
  sample.roundTripUs = receivedUs - pendingSentUs_;
  qint64 serverUs = 0;
  if (sample.roundTripUs < 0 || __builtin_mul_overflow(serverTimeMs, qint64{1000}, &serverUs)) {
    // An absurd answer is no sample; the round goes on.
    nextTimer_->start(timing_.gap);
    return;
  }
  // The server read its clock somewhere in the round trip; the midpoint errs by at most half of it.
  sample.offsetUs = serverUs - (pendingSentUs_ + sample.roundTripUs / 2);
  if (!roundBest_ || sample.roundTripUs < roundBest_->roundTripUs) roundBest_ = sample;
  links_.setState([&] {
    lastSampleAtUs_ = receivedUs;
    // Until a first round is complete its best sample so far is better than none.
    if (!best_ || status_ != Status::Synced) best_ = roundBest_;
    status_ = status_ == Status::Synced ? Status::Synced : Status::Syncing;
  });
  nextTimer_->start(timing_.gap);
}

void ClockSync::requestLost() {
  pending_ = false;
  sendNext();
}

void ClockSync::finishRound() {
  roundRunning_ = false;
  if (roundBest_) {
    links_.setState([&] {
      best_ = roundBest_;
      status_ = Status::Synced;
    });
  } else if (!best_) {
    setStatus(Status::NoAnswer);
  }
}

bool ClockSync::refusedAsUnknown() {
  if (!pending_) return false;
  pending_ = false;
  roundRunning_ = false;
  stopTimers();
  links_.setState([&] {
    best_.reset();
    status_ = Status::Unsupported;
  });
  return true;
}

QString clockSyncLabel(ClockSync::Status status, std::optional<qint64> offsetMs, std::optional<qint64> roundTripUs,
                       std::optional<qint64> ageUs) {
  if (status == ClockSync::Status::Unsupported) return QStringLiteral("Not supported by the server");
  if (offsetMs && roundTripUs && ageUs) {
    const qint64 rttMs = (*roundTripUs + 500) / 1000;
    const qint64 ageS = *ageUs / 1'000'000;
    return QStringLiteral("%1%2 ms (rtt %3 ms, %4 s ago)")
        .arg(*offsetMs >= 0 ? QStringLiteral("+") : QString())
        .arg(*offsetMs)
        .arg(rttMs)
        .arg(ageS);
  }
  switch (status) {
    case ClockSync::Status::Syncing: return QStringLiteral("Measuring");
    case ClockSync::Status::NoAnswer: return QStringLiteral("No answer from the server");
    default: return QStringLiteral("Not synced");
  }
}

}  // namespace khv
