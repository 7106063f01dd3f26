/*
 * Keeps at most one open Set Sail attempt and a newest-first list of recorded ones. scheduled
 * opens an attempt and starts two single-shot timers: one marks the instant as passed, the other
 * records the attempt as it stands after limit_. observe takes each lobby update: a new code
 * clears everything, a changed last_sail joins clicks onto the stored attempts, and changed
 * players run settleIfDone, which records once every online member's status has settled. record
 * takes sameServer's result for the current players and calls changed_.
 */
#include "crew/sail_history.h"

#include "crew/sail_outcomes.h"
#include "crew/same_server.h"
#include "state/activity_log.h"

#include <QStringList>
#include <QTimer>

#include <algorithm>

namespace khv {
namespace {

std::string textOf(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// A member without "connected" counts as online; only an explicit false makes it offline.
bool online(const Json& player) {
  const Json& connected = member(player, "connected");
  return !(connected.is_boolean() && !connected.get<bool>());
}

}  // namespace

SailHistory::SailHistory(std::function<void()> changed, QObject* parent)
    : QObject(parent), changed_(std::move(changed)) {
  instantTimer_ = new QTimer(this);
  instantTimer_->setSingleShot(true);
  QObject::connect(instantTimer_, &QTimer::timeout, this, &SailHistory::instantReached);
  limitTimer_ = new QTimer(this);
  limitTimer_->setSingleShot(true);
  // Fires limit_ after the instant and records whatever statuses stand, even if some member never
  // settled.
  QObject::connect(limitTimer_, &QTimer::timeout, this, [this] {
    if (open_) record();
  });
}

void SailHistory::scheduled(std::chrono::milliseconds untilInstant, std::optional<qint64> executeAtMs) {
  // A replaced attempt whose instant has passed is recorded first; one whose instant has not come
  // is dropped by the overwrite below.
  if (open_ && open_->instantPassed) record();
  // A past instant gives a negative wait, clamped to zero, so the instant timer fires on the next
  // event loop turn.
  const auto wait = std::max(untilInstant, std::chrono::milliseconds(0));
  open_ = Open{QDateTime::currentDateTime().addMSecs(wait.count()), false, {}, executeAtMs};
  instantTimer_->start(wait);
  limitTimer_->start(wait + limit_);
}

void SailHistory::cancelled(qint64 executeAtMs) {
  // Only an attempt whose instant has not passed is cancelled, and when both instants are known
  // they must match; an attempt without a server instant is cancelled by any.
  if (!open_ || open_->instantPassed || (open_->executeAtMs && *open_->executeAtMs != executeAtMs)) return;
  open_.reset();
  instantTimer_->stop();
  limitTimer_->stop();
}

void SailHistory::instantReached() {
  // Statuses from before the instant say nothing about this attempt: the next lobby update
  // after it is the first that can settle it.
  if (open_) open_->instantPassed = true;
}

void SailHistory::observe(const std::optional<Json>& lobby, const std::optional<QString>& playerId) {
  const std::optional<std::string> code = lobby ? std::optional(textOf(member(*lobby, "code"))) : std::nullopt;
  if (code != code_) {
    // Another lobby, or none: its attempts are not this one's.
    code_ = code;
    open_.reset();
    instantTimer_->stop();
    limitTimer_->stop();
    players_.clear();
    lastSail_ = nullptr;
    if (!attempts_.empty()) {
      attempts_.clear();
      changed_();
    }
  }
  if (!lobby) return;
  // Clicks come in after the instant, maybe after the attempt was recorded.
  const Json& lastSail = member(*lobby, "last_sail");
  if (lastSail != lastSail_) {
    lastSail_ = lastSail.is_object() ? lastSail : Json(nullptr);
    bool joined = false;
    // joinClicks stands first in the || so it still runs for every attempt after one has joined;
    // changed_ runs at most once.
    for (Attempt& attempt : attempts_) joined = joinClicks(attempt) || joined;
    if (joined) changed_();
  }
  std::vector<Json> players;
  const Json& list = member(*lobby, "players");
  if (list.is_array())
    for (const Json& p : list)
      if (p.is_object()) players.push_back(p);
  // An unchanged player list and own id skip settling, so repeated identical updates do not
  // re-evaluate.
  if (players == players_ && playerId == playerId_) return;
  players_ = std::move(players);
  playerId_ = playerId;
  settleIfDone();
}

void SailHistory::settleIfDone() {
  if (!open_ || !open_->instantPassed) return;
  // Settled: every online member is in game, has closed the game, or is back in the menu
  // after having been in game since the instant. Still in the menu may still be matchmaking.
  bool settled = true;
  for (const Json& p : players_) {
    if (!online(p)) continue;
    const std::string id = textOf(member(p, "id"));
    const std::string status = textOf(member(p, "game_status"));
    if (status == "in_game") {
      open_->seenInGame.insert(id);
    } else if (status != "closed" && !(status == "main_menu" && open_->seenInGame.count(id))) {
      settled = false;
    }
  }
  if (settled) record();
}

void SailHistory::record() {
  const SameServer landed = sameServer(players_, playerId_);
  // open_ must hold a value here; every caller checks it first.
  Attempt attempt{open_->at, landed.together, landed.crew, landed.city, landed.withMe, open_->executeAtMs, {}, {}};
  // togetherIds follows marked, so it stays empty when no two share a server.
  for (size_t i = 0; i < players_.size(); ++i)
    if (landed.marked[i]) attempt.togetherIds.push_back(QString::fromStdString(textOf(member(players_[i], "id"))));
  // Joined now as well, in case last_sail came before the attempt was recorded.
  joinClicks(attempt);
  attempts_.push_front(std::move(attempt));
  // With kKept at 5, the sixth record drops the oldest from the back.
  if (attempts_.size() > kKept) attempts_.pop_back();
  open_.reset();
  instantTimer_->stop();
  limitTimer_->stop();
  changed_();
}

bool SailHistory::joinClicks(Attempt& attempt) const {
  const Json& at = member(lastSail_, "execute_at_ms");
  // Only the attempt whose server instant equals last_sail's execute_at_ms takes the clicks;
  // attempts without one never do.
  if (!attempt.executeAtMs || !at.is_number_integer() || at.get<qint64>() != *attempt.executeAtMs) return false;
  std::vector<Click> clicks;
  const Json& crew = member(lastSail_, "crew");
  const Json& results = member(lastSail_, "results");
  if (crew.is_array()) {
    for (const Json& id : crew) {
      if (!id.is_string()) continue;
      Click click;
      const QString pid = QString::fromStdString(id.get<std::string>());
      // The name comes from the player list first, a result's non-empty username overrides it, and
      // the own member becomes "you" last.
      for (const Json& p : players_)
        if (textOf(member(p, "id")) == id.get<std::string>()) click.name = QString::fromStdString(textOf(member(p, "username")));
      if (results.is_array())
        for (const Json& r : results) {
          if (textOf(member(r, "player_id")) != id.get<std::string>()) continue;
          if (const std::string name = textOf(member(r, "username")); !name.empty()) click.name = QString::fromStdString(name);
          click.outcome = QString::fromStdString(textOf(member(r, "outcome")));
          const Json& late = member(r, "late_ms");
          if (late.is_number_integer()) click.lateMs = late.get<qint64>();
        }
      // The lines about the crew name the own member "you".
      if (playerId_ && pid == *playerId_) click.name = QStringLiteral("you");
      click.together = std::find(attempt.togetherIds.begin(), attempt.togetherIds.end(), pid) != attempt.togetherIds.end();
      clicks.push_back(std::move(click));
    }
  }
  if (clicks == attempt.clicks) return false;
  attempt.clicks = std::move(clicks);
  return true;
}

QString SailHistory::clicksLine(const Attempt& attempt) {
  const bool anyResult =
      std::any_of(attempt.clicks.begin(), attempt.clicks.end(), [](const Click& c) { return !c.outcome.isEmpty(); });
  if (!anyResult) return {};
  // A press by hand sails like a click.
  const auto pressed = [](const Click& c) { return c.outcome == QLatin1String("clicked") || c.outcome == QLatin1String("by_hand"); };
  QStringList together, elsewhere, others;
  for (const Click& c : attempt.clicks) {
    if (pressed(c)) {
      (attempt.together >= 2 && !c.together ? elsewhere : together).append(c.name);
      continue;
    }
    // An empty outcome reads "no result" through the table's empty row.
    others.append(c.name + QStringLiteral(": ") + outcomeText(c.outcome));
  }
  QStringList parts;
  // Together only means something when two or more landed on one server.
  if (!together.isEmpty())
    parts.append((attempt.together >= 2 ? QStringLiteral("Clicked together: ") : QStringLiteral("Clicked: ")) +
                 together.join(QStringLiteral(", ")));
  if (!elsewhere.isEmpty()) parts.append(QStringLiteral("Clicked elsewhere: ") + elsewhere.join(QStringLiteral(", ")));
  parts.append(others);
  return parts.join(QStringLiteral(" · "));
}

QString SailHistory::line(const Attempt& attempt, bool use24HourClock) {
  QString text = formatLogTime(attempt.at.time(), use24HourClock) + QStringLiteral(" · %1 of %2 together")
                                                                         .arg(attempt.together)
                                                                         .arg(attempt.crew);
  if (!attempt.city.isEmpty()) text += QStringLiteral(" · ") + attempt.city;
  return text;
}

}  // namespace khv
