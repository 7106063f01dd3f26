#pragma once
// One client request read and checked, shared by both hubs so they accept and refuse alike.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol.h"

namespace khv::server {

struct MemberState;

// Additions to the lobby protocol a hub may serve; "connected" names the ones it does. A client
// that sees none of them talks the base protocol, and a hub serving none answers their messages
// as unknown types.
enum Feature : unsigned {
  kPreflight = 1u << 0,    // update_game's can_click and press_by_hand, relayed per player
  kSailStop = 1u << 1,     // stop_action, action_cancelled
  kSailLead = 1u << 2,     // trigger_action's lead_ms
  kReadyReset = 1u << 3,   // everyone not ready at each sail's instant
  kSailResults = 1u << 4,  // sail_result, the lobby's last_sail
  kCrewAdmin = 1u << 5,    // remove_member, set_lobby_open, the lobby's open
  kSeatTimers = 1u << 6,   // seat_kept_ms, when a full lobby's seat frees
};
using Features = unsigned;
inline constexpr Features kAllFeatures = (1u << 7) - 1;

// The names "connected" lists, in a fixed order.
Json featureNames(Features features);

// Whether a client message type is served: the base protocol's always, an addition's only
// with its feature. Others count and are answered as unknown types.
bool typeServed(std::string_view type, Features features);

inline constexpr std::int64_t kMinLeadMs = 1000;
inline constexpr std::int64_t kMaxLeadMs = 10000;
inline constexpr std::int64_t kMaxLateMs = 60000;

struct Request {
  enum class Kind {
    kCreate, kJoin, kTimeSync, kResume,
    kLeave, kReady, kTrigger, kGame, kCity, kPolicy,  // the sender's own seat from here on
    kStop, kResult, kRemove, kSetOpen,
  };
  Kind kind;
  std::string username;  // create, join: trimmed and checked
  std::string code;      // join: trimmed, upper case
  std::string token;     // resume
  std::string action;    // trigger, stop
  bool ready = false;    // ready
  std::optional<std::int64_t> lead_ms;  // trigger: clamped to [kMinLeadMs, kMaxLeadMs]
  std::int64_t execute_at_ms = 0;       // result
  std::string outcome;                  // result
  Json late_ms;                         // result: null, or bounded to ±kMaxLateMs
  std::string player_id;                // remove
  bool open = true;                     // set open
  Json data;             // the message's data, for time_sync and the member-state updates

  // Acts on the sender's own seat, so it needs a lobby.
  bool needsSeat() const { return kind >= Kind::kLeave; }
};

// The request, or the error text to answer with. Shape is checked before membership. What the
// hub does not serve is unknown, and fields of an addition it does not serve are dropped.
std::variant<Request, std::string> readRequest(const Inbound& in, Features served = 0);

// What an update_game, update_selected_city or update_routing_policy changes in a member's state.
void applyToState(const Request& request, MemberState& state);

}  // namespace khv::server
