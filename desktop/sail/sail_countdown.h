#pragma once

#include <optional>
// The synchronized Set Sail: the offset of the server's clock, the countdown to the server's
// instant, the host's click at zero, and the lobby page's line about all of it.
#include "sail/clock_sync.h"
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
    // Arms the host's click for an instant on the monotonic clock (steady-clock
    // microseconds): the host focuses and moves ahead and presses at the instant, then
    // answers {"outcome", "late_ms"}. Without it, or when the host fails it, the countdown
    // asks for the plain click at the instant.
    std::function<void(qint64 pressAtMonotonicUs, HostAnswerDone done)> hostArm;
    // Disarms the host's armed click: it answers "cancelled" and presses nothing.
    std::function<void()> hostCancel;
    // This machine's outcome for the instant, once known: "clicked" (with how late, in ms),
    // "no_window", "not_focused", "failed" or "stopped".
    std::function<void(qint64 executeAtMs, const QString& outcome, std::optional<qint64> lateMs)> result;
    LogLine log;
    // Whether the screen still shows the state: the click's outcome is written only then.
    std::function<bool()> attached;
    // Sends one clock-sync request to the server; false without a connection.
    std::function<bool(qint64 clientTimeMs)> sendTimeSync;
  };

  explicit SailCountdown(Links links, QObject* parent = nullptr);

  // A reading of the server's clock (from "connected"): the offset to the local clock.
  void measureOffset(qint64 serverTimeMs);
  // Starts or restarts the countdown to `executeAtMs` on the server's clock.
  virtual void startCountdown(qint64 executeAtMs);
  // The lobby page's line; the lobby writes it too (a server's "not everyone is ready").
  void setSailStatus(const QString& line);
  // Stops a running countdown for good.
  void dispose();
  // Disarms the running countdown at once: no click for its instant, even when the server
  // sends it again. `byUser`: the member pressed Stop, and unless the server cancels the
  // instant, the result for it is "stopped".
  void stop(bool byUser);
  // The server cancelled the instant `executeAtMs` (a member's Stop): disarmed, no result.
  void cancelledByServer(qint64 executeAtMs, const QString& line);
  // The server refused our stop: its instant had come already.
  void stopRefused();
  // A countdown is running and its click still armed.
  bool counting() const { return running_; }
  // How long the own outcome line stays before it clears; tests shorten it.
  void setOutcomeLinger(std::chrono::milliseconds linger) { outcomeLinger_ = linger; }
  // How long after a stopped instant the server's cancellation is waited for.
  static constexpr std::chrono::milliseconds kCancelGrace{300};

  // The local wall clock in microseconds since the Unix epoch; the system's by default.
  void setWallClock(std::function<qint64()> clock) { wallClock_ = std::move(clock); }
  // A monotonic clock in microseconds; the system's steady clock by default.
  void setMonotonicClock(std::function<qint64()> clock) { monotonicClock_ = std::move(clock); }
  qint64 wallClockUs() const;
  qint64 wallClockMs() const;
  qint64 monotonicUs() const;
  // The server's clock as this client estimates it, in microseconds since the Unix epoch:
  // the synced offset when there is one, else the offset of "connected".
  qint64 serverNowUs() const;
  // The tick period; tests shorten it instead of sleeping.
  void setCountdownTick(std::chrono::milliseconds tick) { countdownTick_ = tick; }
  // How long before the instant the host's click is armed: room for the focus (80 ms) and
  // the move (60 ms) with a margin for a busy machine.
  static constexpr qint64 kArmLeadUs = 300'000;

  // Server clock minus local wall clock, in milliseconds.
  qint64 serverOffsetMs() const;
  QTimer* countdownTimer() const { return countdownTimer_; }
  // The one-shot timer for the instant itself (or for arming the host's click ahead of it),
  // started within the last tick before it.
  QTimer* preciseTimer() const { return preciseTimer_; }
  // The running countdown's instant on the monotonic clock, in microseconds.
  qint64 deadlineMonotonicUs() const { return deadlineMonotonicUs_; }
  // Whether the running countdown has handed its instant to the host.
  bool armed() const { return armed_; }
  QString sailStatus() const { return sailStatus_; }
  ClockSync& clockSync() { return *clockSync_; }
  const ClockSync& clockSync() const { return *clockSync_; }
  // The diagnostics line about the sync.
  QString clockSyncText() const;

 private:
  // True when this tick requested the click.
  bool tick();
  void armPreciseTimer(qint64 remainingUs);
  // The precise timer's target: the instant, or the arming point ahead of it.
  qint64 timerTargetUs() const;
  void armHost();
  void showOutcome(const QString& line);
  // The outcome for `executeAtMs` goes to the crew, and its line shows for a while.
  void finish(qint64 executeAtMs, const QString& outcome, std::optional<qint64> lateMs, const QString& line);
  // No click for the running instant, here or at the host.
  void disarm();
  void reportStopped();
  void reportAtInstant(qint64 executeAtMs, const QString& outcome, std::optional<qint64> lateMs);
  void flushPendingResult();
  void clearStopWait();
  void fire();
  void cancelTimers();

  Links links_;
  qint64 serverOffsetMs_ = 0;
  QTimer* countdownTimer_ = nullptr;
  QTimer* preciseTimer_ = nullptr;
  qint64 deadlineMonotonicUs_ = 0;  // the running countdown's instant, converted once
  bool useArm_ = false;             // this countdown arms the host's click
  bool armed_ = false;
  quint64 generation_ = 0;          // counts countdowns; an answer for an older one is ignored
  // The instant last pressed (or found without a window): the server sends an instant again on
  // a catch-up or a rebind, and it must not press twice.
  std::optional<qint64> pressedInstantMs_;
  qint64 instantMs_ = 0;
  bool running_ = false;  // counting down, its outcome not yet known
  qint64 fireMonotonicUs_ = 0;  // when the plain click was asked for
  // The instant the member stopped; its "stopped" result goes out unless the server cancels.
  std::optional<qint64> stoppedInstantMs_;
  QTimer* stopWait_ = nullptr;
  QTimer* outcomeClear_ = nullptr;
  QTimer* resultWait_ = nullptr;  // an outcome known before the instant, told at it
  std::function<void()> pendingResult_;
  std::chrono::milliseconds outcomeLinger_{30000};
  QString sailStatus_;
  std::chrono::milliseconds countdownTick_{200};
  std::function<qint64()> wallClock_;
  std::function<qint64()> monotonicClock_;
  ClockSync* clockSync_;
  bool disposed_ = false;
};

}  // namespace khv
