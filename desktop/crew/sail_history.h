#pragma once
// The crew's Set Sail attempts in this lobby: each "action_scheduled" opens one, and once
// the members' game statuses settle it is recorded (when, how many landed together, where,
// and whether the own member was among them). Memory only, for as long as the lobby.
#include "state/json_map.h"

#include <QDateTime>
#include <QObject>
#include <QString>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QTimer;

namespace khv {

class SailHistory : public QObject {
  Q_OBJECT
 public:
  struct Attempt {
    QDateTime at;  // the scheduled instant, local time
    int together = 0;
    int crew = 0;
    QString city;
    bool withMe = false;
  };
  static constexpr size_t kKept = 5;

  // `changed` runs after each visible change (an attempt recorded, the history cleared).
  explicit SailHistory(std::function<void()> changed, QObject* parent = nullptr);

  // An attempt whose instant is this far away; an open one is replaced (its instant not yet
  // come: it never happened) or recorded as it stands.
  void scheduled(std::chrono::milliseconds untilInstant);
  // The lobby as it now is; the code tells a new lobby, none means no lobby.
  void observe(const std::optional<Json>& lobby, const std::optional<QString>& playerId);
  bool open() const { return open_.has_value(); }
  // Newest first, at most kKept.
  const std::deque<Attempt>& attempts() const { return attempts_; }
  // How long an attempt may take before it is recorded as it stands.
  void setSettleLimit(std::chrono::milliseconds limit) { limit_ = limit; }

  // "21:04 · 4 of 4 together · London" (the time as the activity log writes it).
  static QString line(const Attempt& attempt, bool use24HourClock);

 private:
  struct Open {
    QDateTime at;
    bool instantPassed = false;
    std::set<std::string> seenInGame;  // player ids in game since the instant
  };
  void instantReached();
  void settleIfDone();
  void record();

  std::function<void()> changed_;
  std::chrono::milliseconds limit_{60000};
  std::optional<Open> open_;
  std::deque<Attempt> attempts_;
  std::vector<Json> players_;
  std::optional<QString> playerId_;
  std::optional<std::string> code_;
  QTimer* instantTimer_ = nullptr;
  QTimer* limitTimer_ = nullptr;
};

}  // namespace khv
