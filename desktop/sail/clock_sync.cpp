#include "sail/clock_sync.h"

#include <QTimer>

#include <algorithm>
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
  // One sample at a time between rounds keeps the window fresh within the server's limit.
  QObject::connect(resyncTimer_, &QTimer::timeout, this, [this] { startRound(1); });
  QObject::connect(jumpTimer_, &QTimer::timeout, this, [this] {
    const qint64 now = wallMinusMonotonicUs();
    const qint64 threshold = std::chrono::microseconds(timing_.jumpThreshold).count();
    if (std::llabs(now - referenceWallMinusMonoUs_) <= threshold) return;
    referenceWallMinusMonoUs_ = now;
    // The monotonic offset is unaffected; a fresh round refreshes the wall-clock view of it.
    startRound(0);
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
      window_.clear();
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
    window_.clear();
    lastSampleAtUs_.reset();
    status_ = Status::Idle;
  });
  if (!enabled_) return;
  referenceWallMinusMonoUs_ = wallMinusMonotonicUs();
  resyncTimer_->start(timing_.resyncEvery);
  jumpTimer_->start(timing_.jumpCheckEvery);
  startRound(0);
}

void ClockSync::sessionEnded() {
  inSession_ = false;
  stopTimers();
  pending_ = false;
  roundRunning_ = false;
  // The offset stays in force: a countdown that is running keeps its instant.
  if (status_ == Status::Syncing) setStatus(best_ ? Status::Synced : Status::Idle);
}

void ClockSync::startRound(int samples) {
  if (!enabled_ || !inSession_ || roundRunning_ || status_ == Status::Unsupported) return;
  const qint64 now = links_.monotonicUs();
  if (samples == 0) {
    if (roundStartedUs_ && now - *roundStartedUs_ < std::chrono::microseconds(timing_.minRoundSpacing).count()) return;
    roundStartedUs_ = now;
    samples = timing_.samples;
  }
  roundRunning_ = true;
  roundSamples_ = samples;
  roundAnswered_ = false;
  sentInRound_ = 0;
  if (!best_) setStatus(Status::Syncing);
  sendNext();
}

void ClockSync::sendNext() {
  if (!roundRunning_) return;
  if (sentInRound_ >= roundSamples_) return finishRound();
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

void ClockSync::answer(qint64 clientTimeMs, qint64 serverTimeUs) {
  if (!pending_ || clientTimeMs != pendingStampMs_) return;
  const qint64 receivedUs = links_.monotonicUs();
  pending_ = false;
  nextTimer_->stop();
  qint64 a = 0, b = 0;
  if (receivedUs < pendingSentUs_ || __builtin_sub_overflow(serverTimeUs, pendingSentUs_, &a) ||
      __builtin_sub_overflow(receivedUs, serverTimeUs, &b)) {
    // An absurd answer is no sample; the round goes on.
    nextTimer_->start(timing_.gap);
    return;
  }
  roundAnswered_ = true;
  const std::optional<Estimate> before = best_;
  addSample({pendingSentUs_, serverTimeUs, receivedUs});
  lastSampleAtUs_ = receivedUs;
  best_ = estimate();
  // Synced once a first round is complete; until then its samples so far are better than none.
  const Status next = status_ == Status::Synced ? Status::Synced : Status::Syncing;
  // Most resyncs move neither the estimate nor the status: only the sample's age changes,
  // which the diagnostics' own clock shows, so the pages are not redrawn for it.
  const auto same = [](const std::optional<Estimate>& a, const std::optional<Estimate>& b) {
    return a.has_value() == b.has_value() &&
           (!a || (a->offsetUs == b->offsetUs && a->roundTripUs == b->roundTripUs && a->spreadUs == b->spreadUs));
  };
  if (!same(before, best_) || next != status_) links_.setState([&] { status_ = next; });
  // The round's last answer ends it now, not after one more gap.
  if (sentInRound_ >= roundSamples_) return finishRound();
  nextTimer_->start(timing_.gap);
}

void ClockSync::addSample(const Sample& sample) {
  window_.push_back(sample);
  while (int(window_.size()) > timing_.window) window_.pop_front();
  // Old samples go, so a clock that drifts is judged on what it does now.
  const qint64 maxAgeUs = std::chrono::microseconds(timing_.maxAge).count();
  while (window_.size() > 1 && sample.receivedUs - window_.front().receivedUs > maxAgeUs) window_.pop_front();
}

std::optional<ClockSync::Estimate> ClockSync::estimate() const {
  if (window_.empty()) return std::nullopt;
  // Each sample allows an offset between (server - receive) and (server - send); the window
  // allows the intersection, [-min(receive - server), min(server - send)].
  qint64 minOut = std::numeric_limits<qint64>::max(), minBack = std::numeric_limits<qint64>::max();
  qint64 minRoundTrip = std::numeric_limits<qint64>::max();
  for (const Sample& s : window_) {
    minOut = std::min(minOut, s.serverUs - s.sentUs);
    minBack = std::min(minBack, s.receivedUs - s.serverUs);
    minRoundTrip = std::min(minRoundTrip, s.receivedUs - s.sentUs);
  }
  // Halved first: each half fits, and the server's answer was checked against overflow.
  const qint64 offset = minOut / 2 - minBack / 2;
  const qint64 spread = std::max<qint64>(0, minOut / 2 + minBack / 2);
  return Estimate{offset, minRoundTrip, spread};
}

void ClockSync::requestLost() {
  pending_ = false;
  sendNext();
}

void ClockSync::finishRound() {
  roundRunning_ = false;
  if (roundAnswered_) {
    setStatus(Status::Synced);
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
    window_.clear();
    status_ = Status::Unsupported;
  });
  return true;
}

QString clockSyncLabel(ClockSync::Status status, std::optional<qint64> offsetMs, std::optional<qint64> spreadUs,
                       std::optional<qint64> roundTripUs, std::optional<qint64> ageUs) {
  if (status == ClockSync::Status::Unsupported) return QStringLiteral("Not supported by the server");
  if (offsetMs && spreadUs && roundTripUs && ageUs) {
    const qint64 rttMs = (*roundTripUs + 500) / 1000;
    const qint64 ageS = *ageUs / 1'000'000;
    return QStringLiteral("%1%2 ms \u00b1%3 ms (rtt %4 ms, %5 s ago)")
        .arg(*offsetMs >= 0 ? QStringLiteral("+") : QString())
        .arg(*offsetMs)
        .arg(double(*spreadUs) / 1000.0, 0, 'f', 1)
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
