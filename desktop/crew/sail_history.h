#pragma once
// The crew's Set Sail attempts in this lobby: each "action_scheduled" opens one, and once
// the members' game statuses settle it is recorded (when, how many landed together, where,
// and whether the own member was among them), with each member's click as the server relays
// it, joined to the server the member landed on. Memory only, for as long as the lobby.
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
  // One crew member's click for an attempt, and where the member landed.
  struct Click {
    QString name;
    QString outcome;  // as the server relays it ("clicked", "no_window", ...); empty: none came
    std::optional<qint64> lateMs;
    bool together = false;  // landed on the server of the largest group
    bool operator==(const Click&) const = default;
  };
  struct Attempt {
    QDateTime at;  // the scheduled instant, local time
    int together = 0;
    int crew = 0;
    QString city;
    bool withMe = false;
    std::optional<qint64> executeAtMs;  // the server's instant, when known
    std::vector<QString> togetherIds;   // who was on the largest group's server when recorded
    std::vector<Click> clicks;          // in the order the server sent the instant to the crew
  };
  static constexpr size_t kKept = 5;

  // `changed` runs after each visible change (an attempt recorded, the history cleared).
  explicit SailHistory(std::function<void()> changed, QObject* parent = nullptr);

  // An attempt whose instant is this far away; an open one is replaced (its instant not yet
  // come: it never happened) or recorded as it stands.
  // `executeAtMs` (the server's instant) joins the clicks the lobby relays for it.
  void scheduled(std::chrono::milliseconds untilInstant, std::optional<qint64> executeAtMs = std::nullopt);
  // A member stopped the sail to `executeAtMs` before its instant: it never happened.
  void cancelled(qint64 executeAtMs);
  // The lobby as it now is; the code tells a new lobby, none means no lobby.
  void observe(const std::optional<Json>& lobby, const std::optional<QString>& playerId);
  bool open() const { return open_.has_value(); }
  // Newest first, at most kKept.
  const std::deque<Attempt>& attempts() const { return attempts_; }
  // How long an attempt may take before it is recorded as it stands.
  void setSettleLimit(std::chrono::milliseconds limit) { limit_ = limit; }

  // "21:04 · 4 of 4 together · London" (the time as the activity log writes it).
  static QString line(const Attempt& attempt, bool use24HourClock);
  // Who clicked, and where they landed: "Clicked together: Ann, Mary Read · Clicked
  // elsewhere: Calico Jack · Anne Bonny: game window not found"; empty before any click came.
  static QString clicksLine(const Attempt& attempt);

 private:
  struct Open {
    QDateTime at;
    bool instantPassed = false;
    std::set<std::string> seenInGame;  // player ids in game since the instant
    std::optional<qint64> executeAtMs;
  };
  // Joins the lobby's last sail onto the attempt for its instant; true when that changed it.
  bool joinClicks(Attempt& attempt) const;
  void instantReached();
  void settleIfDone();
  void record();

  std::function<void()> changed_;
  std::chrono::milliseconds limit_{60000};
  std::optional<Open> open_;
  std::deque<Attempt> attempts_;
  std::vector<Json> players_;
  Json lastSail_;  // the lobby's "last_sail", null when none
  std::optional<QString> playerId_;
  std::optional<std::string> code_;
  QTimer* instantTimer_ = nullptr;
  QTimer* limitTimer_ = nullptr;
};

}  // namespace khv
