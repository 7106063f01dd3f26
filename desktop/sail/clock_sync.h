#pragma once
// Clock sync with the lobby server: a few "time_sync" round trips after each "connected",
// again every minute and after a jump of the wall clock. The sample with the shortest round
// trip gives the offset (its midpoint), kept against the monotonic clock so a step of the
// wall clock does not move it. A server without the message leaves the offset of
// "connected" in force.
#include "state/part_links.h"

#include <QObject>
#include <QString>

#include <chrono>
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
    int samples = 8;
    std::chrono::milliseconds gap{50};  // between one answer and the next request
    std::chrono::milliseconds answerTimeout{2000};
    std::chrono::milliseconds resyncEvery{60000};
    std::chrono::milliseconds jumpCheckEvery{1000};
    std::chrono::milliseconds jumpThreshold{50};
    std::chrono::milliseconds minRoundSpacing{5000};  // a jumping clock must not flood the server
  };

  explicit ClockSync(Links links, QObject* parent = nullptr);

  // A new session with the server: earlier samples belong to another connection.
  void sessionStarted();
  // The connection is gone; nothing is sent until the next session.
  void sessionEnded();
  // A "time_sync" answer. Stamps that answer no request of ours are ignored.
  void answer(qint64 clientTimeMs, qint64 serverTimeMs);
  // The server refused a message as unknown; true when it was ours (a request was waiting).
  bool refusedAsUnknown();

  void setEnabled(bool on);
  bool enabled() const { return enabled_; }
  void setTiming(const Timing& timing) { timing_ = timing; }

  Status status() const { return status_; }
  // The server's clock minus the monotonic clock, in microseconds, once a sample arrived.
  std::optional<qint64> serverMinusMonotonicUs() const { return best_ ? std::optional(best_->offsetUs) : std::nullopt; }
  std::optional<qint64> bestRoundTripUs() const { return best_ ? std::optional(best_->roundTripUs) : std::nullopt; }
  // Monotonic time of the last accepted sample.
  std::optional<qint64> lastSyncMonotonicUs() const { return lastSampleAtUs_; }

 private:
  struct Sample {
    qint64 offsetUs;
    qint64 roundTripUs;
  };
  void startRound();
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

  std::optional<Sample> best_;       // in force
  std::optional<Sample> roundBest_;  // of the round under way
  int sentInRound_ = 0;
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

// The diagnostics line's value: "+3 ms (rtt 41 ms, 12 s ago)", or why there is none.
QString clockSyncLabel(ClockSync::Status status, std::optional<qint64> offsetMs, std::optional<qint64> roundTripUs,
                       std::optional<qint64> ageUs);

}  // namespace khv
