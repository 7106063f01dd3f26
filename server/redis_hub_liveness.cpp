// The cluster hub's liveness: the link watched for stalls and retried when it goes, the
// heartbeat whose sweep finds lost nodes and expired seats, and the seats taken back when the
// cluster took this node for lost.
#include <random>

#include "redis_hub_parts.h"

namespace khv::server {

using namespace redis_hub_parts;

namespace {

constexpr auto kTick = std::chrono::milliseconds(500);  // heartbeat and sweep
constexpr std::int64_t kNodeTimeoutMs = 3000;           // six missed heartbeats: the node is gone
constexpr int kSweepBatch = 200;
// An answer overdue this long means Redis stalled: the link goes, so requests fail at once
// instead of waiting and queueing without bound. With the watch's period, found within 2 s.
constexpr auto kStallLimit = std::chrono::milliseconds(1500);
constexpr auto kWatch = std::chrono::milliseconds(250);

}  // namespace

// Redis's async client has no timeouts: this watch drops the link when an answer is overdue
// (an idle link is pinged so it always has one coming), keeps the clock sampled, and runs
// whether or not the link is up.
void RedisHub::watch() {
  if (stopping_) return;
  if (link_.oldestPending() > kStallLimit) {
    ++stalls_;
    if (options_.log) options_.log->write("redis_stalled", {{"node", node_}, {"pending", link_.pending()}});
    // Connecting or up: either way it goes now. A link already down is waiting for its retry.
    bool open = link_.open();
    link_.close();  // every waiting request gets its answer now: unavailable
    if (open) linkDown();
  } else {
    if (link_.up() && link_.pending() == 0) link_.command({"PING"}, [](redisReply*) {}, true);
    if (link_.up() && clock_known_ && clock_.steady() >= next_clock_sample_) {
      next_clock_sample_ = clock_.steady() + kClockEvery;
      sampleClock(1, false);
    }
  }
  watch_timer_.expires_after(kWatch);
  watch_timer_.async_wait([this, life = std::weak_ptr<int>(life_)](boost::system::error_code ec) {
    if (!ec && life.lock()) watch();
  });
}

// Retries at 100 ms, doubling to 2 s, with jitter so nodes do not come back in step. The cap
// stays under the heartbeat timeout, so after an outage every node is back before the first
// one back could take the others for dead.
void RedisHub::backOff() {
  if (failures_ == 0 && options_.log) options_.log->write("redis_unreachable", {{"retrying", true}});
  auto delay = std::min<std::int64_t>(2000, 100LL << std::min(failures_, 6));
  ++failures_;
  static thread_local std::mt19937 jitter{std::random_device{}()};
  delay = delay / 2 + std::uniform_int_distribution<std::int64_t>(0, delay / 2)(jitter);
  retry_.expires_after(std::chrono::milliseconds(delay));
  retry_.async_wait([this, life = std::weak_ptr<int>(life_)](boost::system::error_code ec) {
    if (ec || !life.lock() || stopping_) return;
    connect();
  });
}

// The link is up and the clock known: catch up on what changed meanwhile, and start the heartbeat.
void RedisHub::onReconnected() {
  if (stopping_) return;
  if (!sweeping_) {
    sweeping_ = true;
    tick();
  }
  if (!was_down_) return;
  was_down_ = false;
  for (const Seat& s : std::exchange(lost_disconnects_, {})) disconnectSeat(s);
  for (auto& [code, local] : lobbies_) catchUp(code);
}

void RedisHub::tick() {
  if (stopping_) return;
  eval(kSweep, {node_, std::to_string(kNodeTimeoutMs), std::to_string(options_.resume_grace.count()),
                std::to_string(kSweepBatch)},
       [this](redisReply* r) {
         if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 4) return;
         if (options_.log && r->element[2]->integer > 0)
           options_.log->write("seats_expired", {{"count", r->element[2]->integer}});
         if (r->element[1]->integer > 0) {
           nodes_declared_dead_ += static_cast<std::uint64_t>(r->element[1]->integer);
           if (options_.log) options_.log->write("nodes_lost", {{"count", r->element[1]->integer}});
         }
         dropped_ = static_cast<std::size_t>(r->element[3]->integer);
         if (r->element[0]->integer == 1 && !members_.empty()) {
           if (options_.log) options_.log->write("node_taken_for_lost", {{"node", node_}});
           // Listed anew while holding members: the cluster took this node for lost. Take the seats back.
           for (auto& [peer, m] : members_)
             if (!m->code.empty()) rebind(m);
         }
       });
  tick_timer_.expires_after(kTick);
  tick_timer_.async_wait([this, life = std::weak_ptr<int>(life_)](boost::system::error_code ec) {
    if (ec || !life.lock()) return;
    if (!link_.up()) {
      sweeping_ = false;  // starts again on reconnect
      return;
    }
    tick();
  });
}

// The script found this session no longer holding its seat while the member still thinks it
// does: the cluster took this node for lost. Take the seat back; the member may try again.
void RedisHub::seatLost(const std::shared_ptr<Member>& m, std::string_view otherwise) {
  if (m->code.empty()) return sendError(*m, otherwise);
  rebind(m);
  sendError(*m, kUnavailable);
}

void RedisHub::rebind(const std::shared_ptr<Member>& m) {
  if (m->rebinding || m->code.empty()) return;
  m->rebinding = true;
  Seat s = m->seat();
  eval(kRebind, {s.code, s.pid, s.sid, node_}, [this, m, s](redisReply* r) {
    m->rebinding = false;
    if (!r || r->type == REDIS_REPLY_ERROR) return;  // tried again when the next state shows the seat lost
    if (m->sid != s.sid) return;
    // Whichever comes first after Redis lost its data, this answer or the catch-up, ends the session.
    if (r->type == REDIS_REPLY_INTEGER) return endLostLobby(*m);
    if (isNil(r)) {
      unseat(*m);
      if (m->peer) sendError(*m, "Session expired.");
      return;
    }
    // Taken back: a changed lobby comes over the channel; the Set Sail set meanwhile comes now,
    // as the script may have found the seat already ours and published nothing.
    if (auto st = LobbyState::parse(text(r)); st && m->peer) offerSail(*m, *st);
  });
}

}  // namespace khv::server
