#pragma once
// One client request read and checked, shared by both hubs so they accept and refuse alike.
#include <string>
#include <variant>

#include "protocol.h"

namespace khv::server {

struct MemberState;

struct Request {
  enum class Kind { kCreate, kJoin, kTimeSync, kResume, kLeave, kReady, kTrigger, kGame, kCity, kPolicy };
  Kind kind;
  std::string username;  // create, join: trimmed and checked
  std::string code;      // join: trimmed, upper case
  std::string token;     // resume
  std::string action;    // trigger
  bool ready = false;    // ready
  Json data;             // the message's data, for time_sync and the member-state updates

  // Acts on the sender's own seat, so it needs a lobby.
  bool needsSeat() const { return kind >= Kind::kLeave; }
};

// The request, or the error text to answer with. Shape is checked before membership.
std::variant<Request, std::string> readRequest(const Inbound& in);

// What an update_game, update_selected_city or update_routing_policy changes in a member's state.
void applyToState(const Request& request, MemberState& state);

}  // namespace khv::server
