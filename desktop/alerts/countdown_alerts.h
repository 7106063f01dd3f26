#pragma once
// What reaches a crew member who is looking at the game, not at Keelhaven, during a Set
// Sail countdown: a tone at 3, 2 and 1 s and a distinct one at the instant, each on its
// exact moment of the steady clock; one desktop notification when it starts; and beats
// the window follows (its title, its request for attention). Each output can be switched
// off; one that cannot work here says why, for the lobby page's warning strip.
#include "alerts/tone_schedule.h"
#include "state/part_links.h"

#include <QObject>
#include <QString>

#include <functional>
#include <vector>

class QTimer;

namespace khv {

// The notification's title for a countdown of `seconds`.
QString countdownNotificationText(qint64 seconds);

// Reasons an output cannot work, as the log and the warning strip say them.
QString noSoundDeviceLine();
QString noNotificationServiceLine();

class CountdownAlerts : public QObject {
  Q_OBJECT
 public:
  struct Links {
    SetState setState;
    LogLine log;
    // The steady clock in microseconds, the one the countdown's instant is on.
    std::function<qint64()> monotonicUs;
  };
  // A problem is a line saying why an output cannot work; empty means it works.
  using Done = std::function<void(const QString& problem)>;
  // Where tones and notifications go; the real ones are in os/alert_outputs.h.
  struct Outputs {
    // Plays `tones` at their instants, replacing any still to come; none stops them. `done`
    // gets the problem, or empty once the sound is under way.
    std::function<void(const std::vector<Tone>& tones, Done done)> playTones;
    // Shows one notification; `done` gets the problem when none could be shown.
    std::function<void(const QString& summary, const QString& body, Done done)> notify;
    // Looks for a sound device and a notification service without using them.
    std::function<void(Done sound, Done notification)> probe;
  };

  explicit CountdownAlerts(Links links, QObject* parent = nullptr);
  ~CountdownAlerts() override;

  void setOutputs(Outputs outputs) { outputs_ = std::move(outputs); }
  // Asks the outputs whether they can work; the start of the program does so once.
  void probe();

  // The countdown as it stands: counting with `seconds` left to `deadlineUs` (steady
  // clock), or not. A new instant starts a new countdown; one that stops before its instant
  // (replaced by none) silences what was still to come.
  void observe(bool counting, qint64 seconds, qint64 deadlineUs);

  bool soundOn() const { return soundOn_; }
  bool notificationOn() const { return notificationOn_; }
  void setSoundOn(bool on);
  void setNotificationOn(bool on) { notificationOn_ = on; }

  // What cannot work of what is switched on, one sentence each; empty when all works.
  QString warningLine() const;

  // Tones and notifications asked for so far (the tests' view).
  int toneSchedules() const { return toneSchedules_; }
  int notificationsSent() const { return notifications_; }

 signals:
  // 3, 2 and 1 at those seconds before the instant (at once, with the seconds left, when
  // the countdown begins inside its last three), 0 at the instant.
  void beat(int secondsLeft);
  // The countdown stopped before its instant.
  void ended();

 private:
  qint64 now() const;
  void schedule(qint64 deadlineUs);
  void armBeat();
  void setSoundProblem(const QString& problem);
  void setNotificationProblem(const QString& problem);

  Links links_;
  Outputs outputs_;
  bool soundOn_ = true;
  bool notificationOn_ = true;
  bool counting_ = false;
  qint64 deadlineUs_ = 0;
  std::vector<Tone> beats_;  // still to come
  QTimer* beatTimer_ = nullptr;
  QString soundProblem_;
  QString notificationProblem_;
  int toneSchedules_ = 0;
  int notifications_ = 0;
};

}  // namespace khv
