#pragma once
// The synchronized Set Sail: the offset of the server's clock, the countdown to the server's
// instant, the host's click at zero, and the lobby page's line about all of it.
#include "state/part_links.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>

class QTimer;

namespace khv {

class SailCountdown : public QObject {
 public:
  // What the countdown needs from the rest of the program; it never sees the lobby.
  struct Links {
    SetState setState;
    // Asks the host to click Set Sail.
    std::function<void(HostAnswerDone done)> hostClick;
    LogLine log;
    // Whether the screen still shows the state: the click's outcome is written only then.
    std::function<bool()> attached;
  };

  explicit SailCountdown(Links links, QObject* parent = nullptr);

  // A reading of the server's clock (from "connected"): the offset to the local clock.
  void measureOffset(qint64 serverTimeMs);
  // Starts or restarts the countdown to `executeAtMs` on the server's clock.
  virtual void startCountdown(qint64 executeAtMs);
  // Asks the host to click Set Sail; `done` gets true only when it says it clicked.
  void clickSetSail(std::function<void(bool)> done);
  // The lobby page's line; the lobby writes it too (a server's "not everyone is ready").
  void setSailStatus(const QString& line);
  // Stops a running countdown for good.
  void dispose();

  // The local wall clock in microseconds since the Unix epoch; the system's by default.
  void setWallClock(std::function<qint64()> clock) { wallClock_ = std::move(clock); }
  qint64 wallClockMs() const;
  // The tick period; tests shorten it instead of sleeping.
  void setCountdownTick(std::chrono::milliseconds tick) { countdownTick_ = tick; }

  qint64 serverOffsetMs() const { return serverOffsetMs_; }
  QTimer* countdownTimer() const { return countdownTimer_; }
  QString sailStatus() const { return sailStatus_; }

 private:
  // True when this tick requested the click.
  bool tick(qint64 executeAtMs);
  void cancelCountdownTimer();

  Links links_;
  qint64 serverOffsetMs_ = 0;
  QTimer* countdownTimer_ = nullptr;
  QString sailStatus_;
  std::chrono::milliseconds countdownTick_{200};
  std::function<qint64()> wallClock_;
  bool disposed_ = false;
};

}  // namespace khv
