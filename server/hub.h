#pragma once
// The lobby model and the protocol's meaning, free of networking so tests can drive it directly.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "budgets.h"
#include "event_log.h"
#include "metrics.h"
#include "protocol.h"
#include "request.h"

namespace khv::server {

struct Player;
struct Lobby;

// Close code for a connection whose seat was resumed by another connection.
inline constexpr std::uint16_t kCloseResumedElsewhere = 4001;
// Close code (service restart) for a member whose lobby the cluster's store lost.
inline constexpr std::uint16_t kCloseServiceRestart = 1012;
// Close code (policy violation) for a connection that kept trying joins past its budget.
inline constexpr std::uint16_t kClosePolicy = 1008;

inline constexpr std::string_view kTooManyJoins = "Too many failed joins. Try again later.";
inline constexpr std::string_view kNameTaken = "That name is already taken in this lobby.";

// What a member last reported about its game. It belongs to the connection as much as to the
// seat, because the client reports only changes: a new lobby or a resumed seat starts from it.
struct MemberState {
  std::string game_status = "closed";
  Json server_info = nullptr;
  Json selected_city = nullptr;
  std::string routing_policy = "off";
  Json can_click = nullptr;  // whether the member's program can click for it; null: never said
  bool press_by_hand = false;
};

// One client connection as the hub sees it. The transport wraps each body in its own envelope.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual void deliver(const Body& body) = 0;
  // The hub is done with this connection: send what is queued, then close with this code.
  virtual void evict(std::uint16_t close_code) = 0;
  // The transport's number for this connection, so log lines of the hub and the transport meet.
  virtual std::uint64_t connectionId() const { return 0; }
  // Read nothing more from this connection for a while.
  virtual void holdOff(std::chrono::milliseconds) {}
  // Once the request being handled is done: let go of the connection as of a drop (a seat waits
  // for its resume), send what is queued, then close with this code.
  virtual void end(std::uint16_t, std::string_view) {}

  // Set by the transport: the network this connection's failed joins count against, unless exempt.
  Network network;
  bool network_exempt = true;
  JoinGate::Connection joins;  // its own failed joins

 private:
  friend class LobbyHub;
  Player* player_ = nullptr;
  MemberState state_;
  std::vector<std::pair<std::string, SteadyTime>> removed_from_;  // lobby code, refused until
};

struct HubOptions {
  int max_players = 6;
  std::chrono::milliseconds sail_lead{3000};
  std::chrono::milliseconds resume_grace{60000};
  Metrics* metrics = nullptr;  // counts messages in and out when set
  const EventLog* log = nullptr;  // one line per lobby event when set
  JoinGate* joins = nullptr;      // failed joins are budgeted when set
  bool legacy_protocol = false;   // serve and announce none of the protocol's additions
};

// The "connected" greeting: a session id, the wall clock, and unless legacy what is served.
Body connectedBody(const HubOptions& options, Features served, std::int64_t now_ms);

// Charges a join attempt to its connection and network before its code is looked at. False
// when it is refused: the peer is then held off or ended, and the caller answers kTooManyJoins.
bool chargeJoin(const HubOptions& options, Peer& peer, SteadyTime now);
// A join that seated its client, or failed through no guess of its own, costs nothing.
void refundJoin(const HubOptions& options, Peer& peer);

struct HubClock {
  std::function<std::int64_t()> wall_us;                              // µs since the Unix epoch
  std::function<std::chrono::steady_clock::time_point()> steady;     // for the resume grace
  static HubClock system();
};

struct Request;

// The seam the transport talks to: the in-memory hub below, or the cluster hub on Redis.
class Hub {
 public:
  virtual ~Hub() = default;
  virtual void open(Peer& peer) = 0;                            // greets with "connected"
  virtual void receive(Peer& peer, std::string_view text) = 0;  // one text frame
  virtual void close(Peer& peer) = 0;  // the connection is gone; the player waits for a resume

  // Earliest instant at which expire() has work, if the transport is to time the grace.
  virtual std::optional<std::chrono::steady_clock::time_point> nextExpiry() const { return std::nullopt; }
  virtual void expire() {}
  // False while the hub cannot serve: new connections are refused and /healthz says 503.
  virtual bool available() const { return true; }
  // Every connection is gone and the server is stopping: let go of what keeps the loop running.
  virtual void stop() {}

  virtual std::size_t lobbyCount() const = 0;
  // Whether a lobby with this code is open, for the invite page; none when this hub cannot
  // tell at once (the page then offers the button, and a join that fails says so).
  virtual std::optional<bool> lobbyOpen(const std::string&) const { return std::nullopt; }
  virtual std::size_t playerCount() const = 0;           // seats, connected or waiting for a resume
  virtual std::size_t connectedPlayerCount() const = 0;  // seats with a live connection
  virtual std::size_t droppedPlayerCount() const { return playerCount() - connectedPlayerCount(); }
  // The store's health for /metrics; none for the in-memory hub.
  virtual std::optional<ClusterGauges> clusterGauges() const { return std::nullopt; }
  // Whether this connection holds a seat: one that does is never closed for being idle.
  virtual bool seated(const Peer& peer) const = 0;
};

// Whole milliseconds of a µs time, rounded down also before 1970.
inline std::int64_t floorMs(std::int64_t us) { return us >= 0 ? us / 1000 : -((-us + 999) / 1000); }

// The "time_sync" answer: the client's stamp and ours, in ms and in µs.
Body timeSyncReply(const Request& request, std::int64_t server_us);

class LobbyHub : public Hub {
 public:
  explicit LobbyHub(HubOptions options, HubClock clock = HubClock::system());
  ~LobbyHub() override;
  LobbyHub(const LobbyHub&) = delete;
  LobbyHub& operator=(const LobbyHub&) = delete;

  void open(Peer& peer) override;
  void receive(Peer& peer, std::string_view text) override;
  void close(Peer& peer) override;

  // Earliest instant at which expire() has work, if any player is waiting for a resume.
  std::optional<std::chrono::steady_clock::time_point> nextExpiry() const override;
  void expire() override;  // removes players whose resume grace has run out

  std::size_t lobbyCount() const override { return lobbies_.size(); }
  std::optional<bool> lobbyOpen(const std::string& code) const override { return lobbies_.count(code) > 0; }
  std::size_t playerCount() const override { return players_.size(); }
  std::size_t connectedPlayerCount() const override;
  bool seated(const Peer& peer) const override { return peer.player_ != nullptr; }

 private:
  void handle(Peer& peer, const Inbound& in);
  void createLobby(Peer& peer, std::string username);
  void joinLobby(Peer& peer, std::string code, std::string username);
  void resumeSession(Peer& peer, std::string_view token);
  void triggerAction(Peer& peer, const Request& request);
  void stopAction(Peer& peer);
  void takeResult(Peer& peer, const Request& request);
  void removeMember(Peer& peer, const std::string& player_id);
  void setOpen(Peer& peer, bool open);
  std::string refusal(const Peer& peer, const Lobby& lobby, const std::string& name_key);
  void leave(Peer& peer);
  Player& addPlayer(Peer& peer, Lobby& lobby, std::string username);
  void removePlayer(Player& player, std::string_view reason);
  void bind(Peer& peer, Player& player);
  void broadcastLobby(const Lobby& lobby, const Peer* except = nullptr);
  void sendJoined(Peer& peer, std::string_view type, const Player& player);
  void sendError(Peer& peer, std::string_view message);
  void deliver(Peer& peer, std::string_view type, const Body& body);  // counted by type
  void logEvent(std::string_view event, const Peer* peer, const Player& player, std::string_view extra_key = {},
                std::string_view extra_value = {});
  void issueToken(Player& player);
  Json lobbyJson(const Lobby& lobby) const;
  std::string uniquePlayerId();

  struct Expiry {
    std::chrono::steady_clock::time_point due;
    std::string player_id;
    std::uint64_t drop;
  };

  HubOptions options_;
  HubClock clock_;
  std::unordered_map<std::string, std::unique_ptr<Lobby>> lobbies_;  // by code
  std::unordered_map<std::string, Player*> players_;                 // by id
  std::unordered_map<std::string, Player*> tokens_;                  // by the token's public index
  std::deque<Expiry> expiries_;  // one grace for all, so due times only grow

  // Sails whose instant resets the crew's readiness; a cancelled or replaced one is skipped.
  struct Instant {
    std::chrono::steady_clock::time_point due;
    std::uint64_t sail;
    std::string code;
    auto operator<=>(const Instant&) const = default;
  };
  Features features_ = 0;
  std::set<Instant> instants_;
  std::uint64_t sails_ = 0;
};

}  // namespace khv::server
