#pragma once
// What reaches a crew member who is looking at the game, not at Keelhaven, during a Set
// Sail countdown: a short sound at 3, 2 and 1, and one desktop notification when it starts.
// Each can be switched off; a machine without a sound device or a notification service
// gets one log line and a silent countdown.
#include "state/part_links.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace khv {

// The notification's title for a countdown of `seconds`.
QString countdownNotificationText(qint64 seconds);

// 16-bit mono PCM of one short tone; the sound at every second.
QByteArray countdownTonePcm(int sampleRate);

class CountdownAlerts : public QObject {
 public:
  struct Links {
    LogLine log;
  };
  // Where a tone and a notification go; the real ones are in os/alert_outputs.h.
  struct Outputs {
    // Plays one tone; false when there is no sound device.
    std::function<bool()> playTone;
    // Shows one notification; `done` gets false when no notification service answered.
    std::function<void(const QString& summary, const QString& body, std::function<void(bool)> done)> notify;
  };

  explicit CountdownAlerts(Links links, QObject* parent = nullptr);
  ~CountdownAlerts() override;

  void setOutputs(Outputs outputs) { outputs_ = std::move(outputs); }

  // The countdown as the lobby page shows it: counting with `seconds` left, or not.
  void observe(bool counting, qint64 seconds);

  bool soundOn() const { return soundOn_; }
  bool notificationOn() const { return notificationOn_; }
  void setSoundOn(bool on) { soundOn_ = on; }
  void setNotificationOn(bool on) { notificationOn_ = on; }

  // Tones and notifications asked for so far (the tests' view).
  int tonesPlayed() const { return tones_; }
  int notificationsSent() const { return notifications_; }

 private:
  Links links_;
  Outputs outputs_;
  bool soundOn_ = true;
  bool notificationOn_ = true;
  bool counting_ = false;
  qint64 lastSeconds_ = -1;
  bool soundMissingLogged_ = false;
  bool notifyMissingLogged_ = false;
  int tones_ = 0;
  int notifications_ = 0;
};


}  // namespace khv
