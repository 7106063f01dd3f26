#pragma once
// Clock sync with the lobby server: a quick round of "time_sync" requests after each
// "connected" (and after a jump of the wall clock), then one request every few seconds. The
// last samples (32) form a sliding window, and samples older than a couple of minutes leave
// it, so a drifting clock cannot build up an error. The offset comes from separate minima:
// the smallest (server - send) and the smallest (receive - server) over the window, each on
// its own, halved in difference. That is the centre of the interval every sample allows;
// its half-width is the spread shown. It is kept against the monotonic clock so a step of
// the wall clock does not move it. A server without the message leaves the offset of
// "connected" in force.
#include "state/part_links.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <deque>
#include <functional>
#include <limits>
#include <optional>

class QTimer;

namespace khv {

class ClockSync : public QObject {
 public:
  struct Links {
    SetState setState;
    // Sends "time_sync" with this stamp; false when there is no connection to send on.
    std::function<bool(qint64 clientTimeMs)> send;
    // Microseconds: a monotonic clock and the wall clock since the Unix epoch.
    std::function<qint64()> monotonicUs;
    std::function<qint64()> wallUs;
  };

  enum class Status { Idle, Syncing, Synced, Unsupported, NoAnswer };

  struct Timing {
    int samples = 8;                    // in the quick round
    std::chrono::milliseconds gap{50};  // between one answer and the next request of a round
    std::chrono::milliseconds answerTimeout{2000};
    std::chrono::milliseconds resyncEvery{3000};  // one more sample, after the round
    int window = 32;
    std::chrono::milliseconds maxAge{120000};
    std::chrono::milliseconds jumpCheckEvery{3000};  // with the resync: one wake-up for both
    std::chrono::milliseconds jumpThreshold{50};
    std::chrono::milliseconds minRoundSpacing{5000};  // a jumping clock must not flood the server
  };

  explicit ClockSync(Links links, QObject* parent = nullptr);

  // A new session with the server: earlier samples belong to another connection.
  void sessionStarted();
  // The connection is gone; nothing is sent until the next session.
  void sessionEnded();
  // A "time_sync" answer, the server's clock in microseconds ("server_time_us", or
  // "server_time_ms" plus half a millisecond). Stamps that answer no request of ours are ignored.
  void answer(qint64 clientTimeMs, qint64 serverTimeUs);
  // The server refused a message as unknown; true when it was ours (a request was waiting).
  bool refusedAsUnknown();

  void setEnabled(bool on);
  bool enabled() const { return enabled_; }
  void setTiming(const Timing& timing) { timing_ = timing; }

  Status status() const { return status_; }
  // The server's clock minus the monotonic clock, in microseconds, once a sample arrived.
  std::optional<qint64> serverMinusMonotonicUs() const { return best_ ? std::optional(best_->offsetUs) : std::nullopt; }
  std::optional<qint64> bestRoundTripUs() const { return best_ ? std::optional(best_->roundTripUs) : std::nullopt; }
  // Half the width of the interval the window's samples leave for the offset: the estimate
  // is off by at most this much, however uneven the path.
  std::optional<qint64> spreadUs() const { return best_ ? std::optional(best_->spreadUs) : std::nullopt; }
  int windowSize() const { return int(window_.size()); }
  // Monotonic time of the last accepted sample.
  std::optional<qint64> lastSyncMonotonicUs() const { return lastSampleAtUs_; }

 private:
  struct Estimate {
    qint64 offsetUs;
    qint64 roundTripUs;
    qint64 spreadUs;
  };
  struct Sample {
    qint64 sentUs, serverUs, receivedUs;
  };
  void addSample(const Sample& sample);
  std::optional<Estimate> estimate() const;
  // `samples` requests; 0 is the quick round, which keeps its distance from the last one.
  void startRound(int samples);
  void sendNext();
  void finishRound();
  void requestLost();
  void setStatus(Status s);
  void stopTimers();
  qint64 wallMinusMonotonicUs() const;

  Links links_;
  Timing timing_;
  bool enabled_ = true;
  bool inSession_ = false;
  Status status_ = Status::Idle;

  std::optional<Estimate> best_;  // in force
  std::deque<Sample> window_;
  int sentInRound_ = 0;
  int roundSamples_ = 0;
  bool roundAnswered_ = false;
  bool roundRunning_ = false;
  std::optional<qint64> roundStartedUs_;
  std::optional<qint64> lastSampleAtUs_;
  qint64 pendingStampMs_ = 0;  // the stamp of the one request waiting for an answer
  qint64 pendingSentUs_ = 0;
  bool pending_ = false;
  qint64 lastSentStampMs_ = std::numeric_limits<qint64>::min();
  qint64 referenceWallMinusMonoUs_ = 0;

  QTimer* nextTimer_;     // the gap before the next request, or the wait for an answer
  QTimer* resyncTimer_;
  QTimer* jumpTimer_;
};

// The diagnostics line's value: "+3 ms ±20.5 ms (rtt 41 ms, 12 s ago)", or why there is none.
QString clockSyncLabel(ClockSync::Status status, std::optional<qint64> offsetMs, std::optional<qint64> spreadUs,
                       std::optional<qint64> roundTripUs, std::optional<qint64> ageUs);

}  // namespace khv
