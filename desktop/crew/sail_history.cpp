#include "crew/sail_history.h"

#include "crew/same_server.h"
#include "state/activity_log.h"

#include <QTimer>

namespace khv {
namespace {

std::string textOf(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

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
  QObject::connect(limitTimer_, &QTimer::timeout, this, [this] {
    if (open_) record();
  });
}

void SailHistory::scheduled(std::chrono::milliseconds untilInstant) {
  if (open_ && open_->instantPassed) record();
  const auto wait = std::max(untilInstant, std::chrono::milliseconds(0));
  open_ = Open{QDateTime::currentDateTime().addMSecs(wait.count()), false, {}};
  instantTimer_->start(wait);
  limitTimer_->start(wait + limit_);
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
    if (!attempts_.empty()) {
      attempts_.clear();
      changed_();
    }
  }
  if (!lobby) return;
  std::vector<Json> players;
  const Json& list = member(*lobby, "players");
  if (list.is_array())
    for (const Json& p : list)
      if (p.is_object()) players.push_back(p);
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
  attempts_.push_front({open_->at, landed.together, landed.crew, landed.city, landed.withMe});
  if (attempts_.size() > kKept) attempts_.pop_back();
  open_.reset();
  instantTimer_->stop();
  limitTimer_->stop();
  changed_();
}

QString SailHistory::line(const Attempt& attempt, bool use24HourClock) {
  QString text = formatLogTime(attempt.at.time(), use24HourClock) + QStringLiteral(" · %1 of %2 together")
                                                                         .arg(attempt.together)
                                                                         .arg(attempt.crew);
  if (!attempt.city.isEmpty()) text += QStringLiteral(" · ") + attempt.city;
  return text;
}

}  // namespace khv
