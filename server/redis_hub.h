#pragma once
// The cluster hub: lobbies, seats, hashed resume tokens and grace periods live in Redis, so
// any node can serve any member. Changes go through Lua scripts and come back over pub/sub.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "hub.h"
#include "redis_client.h"

struct redisReply;

namespace khv::server {

class RedisHub : public Hub {
 public:
  RedisHub(boost::asio::io_context& ioc, HubOptions options, RedisAddress address,
           HubClock clock = HubClock::system());
  ~RedisHub() override;

  void open(Peer& peer) override;
  void receive(Peer& peer, std::string_view text) override;
  void close(Peer& peer) override;
  bool available() const override;
  void stop() override;
  // This node's share: lobbies it serves members of, and its members' seats (all connected here).
  std::size_t lobbyCount() const override { return lobbies_.size(); }
  std::size_t playerCount() const override;
  std::size_t connectedPlayerCount() const override { return playerCount(); }
  // The cluster's seats waiting for a resume (any node's), as of the last sweep.
  std::size_t droppedPlayerCount() const override { return dropped_; }
  std::optional<ClusterGauges> clusterGauges() const override;
  bool seated(const Peer& peer) const override;

  struct Member;

 private:
  struct Local;
  struct Seat {
    std::string code, pid, sid;
  };
  using Reply = std::function<void(redisReply*)>;

  void connect();
  void onPush(redisReply* reply);
  void linkDown();
  void backOff();
  void tick();
  void watch();
  void sampleClock(int more, bool connecting);
  const std::string& nodeChannel() const { return node_channel_; }
  void onReconnected();
  // Cluster time: Redis TIME, through this node's steady clock and its measured offset.
  std::int64_t nowUs() const;
  std::int64_t nowMs() const { return floorMs(nowUs()); }
  struct LobbyState;
  // Sends the pending Set Sail of this lobby state unless the member has it already.
  void offerSail(Member& m, const LobbyState& state);
  // Tells the member its pending Set Sail was stopped, once, when this state is a stop.
  void cancelSail(Member& m, const LobbyState& state);

  void process(const std::shared_ptr<Member>& m);
  using Parsed = std::variant<Inbound, ProtocolError>;
  void handle(const std::shared_ptr<Member>& m, Parsed parsed);
  void done(const std::shared_ptr<Member>& m);
  void create(const std::shared_ptr<Member>& m, std::string username, int attempt);
  void join(const std::shared_ptr<Member>& m, const std::string& code, std::string username);
  void resume(const std::shared_ptr<Member>& m, const std::string& token);
  void update(const std::shared_ptr<Member>& m, const std::string& ready);
  void trigger(const std::shared_ptr<Member>& m, const std::string& action, std::int64_t lead_ms);
  void stopSail(const std::shared_ptr<Member>& m);
  Reply sailAnswer(const std::shared_ptr<Member>& m, std::string_view event);
  void leave(const std::shared_ptr<Member>& m);
  void rebind(const std::shared_ptr<Member>& m);
  void seatLost(const std::shared_ptr<Member>& m, std::string_view otherwise);

  // Seats m in the lobby a script answered with, and sends it the joined message.
  void seat(const std::shared_ptr<Member>& m, const Seat& seat, const std::string& token, const std::string& lobby,
            std::string_view type);
  void unseat(Member& m);
  // Redis lost the member's lobby: it is told, then closed as by a restart, so its client starts over.
  void endLostLobby(Member& m);
  void disconnectSeat(const Seat& seat);
  void apply(const std::string& code, LobbyState state, bool catch_up = false);
  // A state from an answer or the channel: a seat change is laid over, a whole state applied.
  void take(const std::string& code, LobbyState st);
  void applySeatChange(const std::string& code, LobbyState change);
  void fanOut(const std::string& code, bool changed, bool catch_up);
  void replayEarly(const std::string& code, bool caught_up = false);
  void catchUp(const std::string& code);

  void subscribe(const std::string& code, std::function<void(bool)> then);
  void release(const std::string& code);

  // batched: a lobby change that may wait for the link's batching slot.
  void eval(int script, std::vector<std::string> args, Reply then, bool batched = false);
  std::vector<std::string> seatArgs(const Member& m) const;
  std::vector<std::string> newSeatArgs(const Member& m, const Seat& s, const std::string& username,
                                       const std::string& token) const;
  std::vector<std::string> joinArgs(const Member& m, const Seat& s, const std::string& username,
                                    const std::string& token) const;
  // Subscribes to the lobby's channel before a request's script runs, so no change is missed;
  // when that fails the request ends with an error.
  void withChannel(const std::shared_ptr<Member>& m, const std::string& code, std::function<void()> then,
                   std::function<void()> failed = {});
  std::string render(const std::string& code, const LobbyState& state) const;
  void sendError(Member& m, std::string_view message);
  void deliver(Peer& peer, std::string_view type, const Body& body);  // counted by type
  // The same lobby events as the in-memory hub logs; grace ends are counted by the node that swept them.
  void logEvent(std::string_view event, const Member& m, std::string_view key = {}, std::string_view value = {});
  std::string newSession();
  std::function<void(redisReply*)> guard(std::function<void(redisReply*)> f);

  boost::asio::io_context& ioc_;
  HubOptions options_;
  // The protocol's additions served here; "connected" lists them, the others' messages are
  // unknown types.
  Features features_ = 0;
  HubClock clock_;
  std::string prefix_;
  std::string node_;
  std::string node_channel_ = prefix_ + "node:" + node_;
  std::uint64_t sessions_ = 0;
  RedisConnection link_;  // commands and pub/sub both, over RESP3
  boost::asio::steady_timer tick_timer_;
  boost::asio::steady_timer retry_;
  boost::asio::steady_timer watch_timer_;
  int failures_ = 0;
  std::uint64_t connects_ = 0, stalls_ = 0, nodes_declared_dead_ = 0;
  std::size_t dropped_ = 0;
  struct ClockSample {
    std::int64_t rtt_us, offset_us;  // cluster µs minus steady µs
  };
  std::vector<ClockSample> clock_samples_;  // the latest few; the one with the least round trip counts
  std::int64_t clock_offset_us_ = 0;
  bool clock_known_ = false;
  std::chrono::steady_clock::time_point next_clock_sample_{};
  bool was_down_ = false;
  bool stopping_ = false;
  bool sweeping_ = false;
  std::unordered_map<Peer*, std::shared_ptr<Member>> members_;
  std::unordered_map<std::string, Local> lobbies_;  // lobbies with local members, or about to
  std::vector<Seat> lost_disconnects_;  // seats whose disconnect Redis did not take; sent again on reconnect
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace khv::server
