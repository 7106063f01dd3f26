/*
 * Checks each message a client sends and turns it into a Request, and lays a checked game, city or
 * policy change onto the member's state. readRequest first refuses any type whose feature this
 * connection was not served, then checks that type's fields, returning either the Request, which
 * carries a copy of the message data, or the error text to answer with. applyToState reads its
 * fields back from that copy without checking their types again, so it relies on being given a
 * Request that readRequest accepted. featureNames lists the served feature bits by their wire
 * names.
 */
#include "request.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>

#include "hub.h"

namespace khv::server {

namespace {

constexpr std::size_t kMaxText = 64;
constexpr std::size_t kMinName = 2;
constexpr std::size_t kMaxName = 20;

// Null when data is not an object or lacks the key, so each caller tests presence with one pointer
// check before looking at the type.
const Json* field(const Json& data, const char* key) {
  if (!data.is_object()) return nullptr;
  auto it = data.find(key);
  return it == data.end() ? nullptr : &*it;
}

// Checks a name and returns it trimmed, or the error to answer with.
std::optional<std::string> cleanName(const Json* value, std::string& error) {
  if (!value || !value->is_string()) {
    error = "Username is required.";
    return std::nullopt;
  }
  // Trimmed and counted as the desktop client does (UTF-16 units), so both accept the same names.
  std::string_view name = trimWhiteSpace(value->get_ref<const std::string&>());
  // Every member sees the name: it may not hide characters or turn the text around it.
  if (hasHiddenCharacter(name)) {
    error = "Names may not contain control or invisible characters.";
    return std::nullopt;
  }
  // In UTF-16 units a character outside the Basic Multilingual Plane counts 2, so one such emoji
  // plus one letter measures 3 and passes the minimum of 2.
  std::size_t length = utf16Length(name);
  if (length < kMinName || length > kMaxName) {
    error = "Username must be 2 to 20 characters.";
    return std::nullopt;
  }
  return std::string(name);
}

// A text of at most 64 characters, or null when nullable.
bool shortText(const Json* value, bool nullable) {
  // A missing field fails even when nullable: only an explicit null passes, and only then; any
  // other non-string value fails.
  if (!value) return false;
  if (value->is_null()) return nullable;
  return value->is_string() && utf8Length(value->get_ref<const std::string&>()) <= kMaxText;
}

// featureNames lists the served features in this order.
constexpr std::pair<Feature, std::string_view> kFeatureNames[] = {
    {kPreflight, "preflight"},     {kSailStop, "sail_stop"},   {kSailLead, "sail_lead"},
    {kReadyReset, "ready_reset"},  {kSailResults, "sail_results"}, {kCrewAdmin, "crew_admin"},
    {kSeatTimers, "seat_timers"},
};

// A type not listed here needs no feature; remove_member and set_lobby_open both hang on the same
// crew_admin bit.
constexpr std::pair<std::string_view, Feature> kAddedTypes[] = {
    {"stop_action", kSailStop},
    {"sail_result", kSailResults},
    {"remove_member", kCrewAdmin},
    {"set_lobby_open", kCrewAdmin},
};

constexpr std::string_view kOutcomes[] = {"clicked", "no_window", "not_focused", "stopped", "failed", "by_hand"};

// A bool field that may be left out; false when it is there and is not a bool.
bool optionalBool(const Json& data, const char* key) {
  // A missing field counts as valid, but a present null is not a bool and fails.
  const Json* value = field(data, key);
  return !value || value->is_boolean();
}

}  // namespace

Json featureNames(Features features) {
  Json names = Json::array();
  for (auto [feature, name] : kFeatureNames)
    if (features & feature) names.push_back(name);
  return names;
}

bool typeServed(std::string_view type, Features features) {
  // Example: remove_member with features lacking kCrewAdmin gives false, and readRequest answers
  // "Unknown message type." exactly as for a type it has never heard of.
  for (auto [name, feature] : kAddedTypes)
    if (name == type) return (features & feature) != 0;
  return true;
}

std::variant<Request, std::string> readRequest(const Inbound& in, Features served) {
  using Kind = Request::Kind;
  const Json& data = in.data;
  Request r;
  r.data = data;
  std::string error;
  // Checked before any field, so an unserved type gets the same answer as an unknown one and never
  // a field error.
  if (!typeServed(in.type, served)) return "Unknown message type.";
  if (in.type == "create_lobby") {
    auto name = cleanName(field(data, "username"), error);
    if (!name) return error;
    r.kind = Kind::kCreate;
    r.username = std::move(*name);
    return r;
  }
  if (in.type == "join_lobby") {
    const Json* code = field(data, "code");
    if (!shortText(code, false) || trim(code->get_ref<const std::string&>()).empty()) return "Lobby code is required.";
    auto name = cleanName(field(data, "username"), error);
    if (!name) return error;
    r.kind = Kind::kJoin;
    // Trimmed, then upper-cased in ASCII only, so " ab1c " is stored as "AB1C" and letters outside
    // a to z stay as sent.
    r.code = std::string(trim(code->get_ref<const std::string&>()));
    std::transform(r.code.begin(), r.code.end(), r.code.begin(),
                   [](unsigned char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : char(c); });
    r.username = std::move(*name);
    return r;
  }
  if (in.type == "time_sync") {
    const Json* stamp = field(data, "client_time_ms");
    // Only the stamp's type is checked here; its value stays in r.data.
    if (!stamp || !stamp->is_number_integer()) return "Client time must be an integer.";
    r.kind = Kind::kTimeSync;
    return r;
  }
  if (in.type == "resume_session") {
    const Json* token = field(data, "resume_token");
    if (!token || !token->is_string()) return "Resume token is required.";
    r.kind = Kind::kResume;
    r.token = token->get<std::string>();
    return r;
  }
  if (in.type == "leave_lobby") {
    r.kind = Kind::kLeave;
  } else if (in.type == "set_ready") {
    const Json* ready = field(data, "ready");
    if (!ready || !ready->is_boolean()) return "Ready must be true or false.";
    r.kind = Kind::kReady;
    r.ready = ready->get<bool>();
  } else if (in.type == "trigger_action") {
    const Json* action = field(data, "action");
    if (!action || !action->is_string() || *action != "set_sail") return "Unknown action.";
    r.kind = Kind::kTrigger;
    r.action = action->get<std::string>();
    // A null lead, or any lead on a connection not served kSailLead, is ignored rather than
    // refused, and r.lead_ms keeps its default.
    if (const Json* lead = field(data, "lead_ms"); lead && !lead->is_null() && (served & kSailLead)) {
      if (!lead->is_number_integer()) return "Lead must be an integer.";
      // An unsigned value above kMaxLeadMs is capped before get<int64_t>, which could turn a huge
      // value negative and clamp it to the minimum; any other value is clamped into [kMinLeadMs,
      // kMaxLeadMs].
      r.lead_ms = lead->is_number_unsigned() && lead->get<std::uint64_t>() > std::uint64_t(kMaxLeadMs)
                      ? kMaxLeadMs
                      : std::clamp(lead->get<std::int64_t>(), kMinLeadMs, kMaxLeadMs);
    }
  } else if (in.type == "stop_action") {
    const Json* action = field(data, "action");
    if (!action || !action->is_string() || *action != "set_sail") return "Unknown action.";
    r.kind = Kind::kStop;
    r.action = action->get<std::string>();
  } else if (in.type == "sail_result") {
    const Json* at = field(data, "execute_at_ms");
    if (!at || !at->is_number_integer()) return "Execute at must be an integer.";
    const Json* outcome = field(data, "outcome");
    if (!outcome || !outcome->is_string() ||
        std::find(std::begin(kOutcomes), std::end(kOutcomes), outcome->get_ref<const std::string&>()) ==
            std::end(kOutcomes))
      return "Unknown outcome.";
    const Json* late = field(data, "late_ms");
    if (late && !late->is_null() && !late->is_number_integer()) return "Late must be an integer or null.";
    r.kind = Kind::kResult;
    // The same guard: a value past INT64_MAX becomes INT64_MAX instead of wrapping negative.
    r.execute_at_ms = at->is_number_unsigned() && at->get<std::uint64_t>() > std::uint64_t(INT64_MAX)
                          ? INT64_MAX
                          : at->get<std::int64_t>();
    r.outcome = outcome->get<std::string>();
    // Left unset when the field is missing or null; otherwise held within plus or minus
    // kMaxLateMs, so early and late reports are bounded alike.
    if (late && !late->is_null())
      r.late_ms = late->is_number_unsigned() && late->get<std::uint64_t>() > std::uint64_t(kMaxLateMs)
                      ? kMaxLateMs
                      : std::clamp(late->get<std::int64_t>(), -kMaxLateMs, kMaxLateMs);
  } else if (in.type == "remove_member") {
    const Json* id = field(data, "player_id");
    if (!shortText(id, false)) return "Player id is required.";
    r.kind = Kind::kRemove;
    r.player_id = id->get<std::string>();
  } else if (in.type == "set_lobby_open") {
    const Json* open = field(data, "open");
    if (!open || !open->is_boolean()) return "Open must be true or false.";
    r.kind = Kind::kSetOpen;
    r.open = open->get<bool>();
  } else if (in.type == "update_game") {
    if (!shortText(field(data, "status"), false)) return "Game status must be text of at most 64 characters.";
    const Json* info = field(data, "server_info");
    if (!info) return "Server info is required.";
    if (!info->is_null()) {
      const Json* port = field(*info, "port");
      const Json* city = field(*info, "city");
      const Json* region = field(*info, "region");
      // field() on a non-object gives null, so these lookups cannot fail before the object check;
      // ip and port are required, while city and region may be missing or null.
      if (!info->is_object() || !shortText(field(*info, "ip"), false) || !port || !port->is_number_integer() ||
          (city && !shortText(city, true)) || (region && !shortText(region, true)))
        return "Server info must have ip, port, city and region texts of at most 64 characters.";
      // Bounded by signedness: an unsigned port only from above, a signed one from both sides, so
      // -1 and 70000 are both refused.
      if (port->is_number_unsigned() ? port->get<std::uint64_t>() > 65535
                                     : (port->get<std::int64_t>() < 0 || port->get<std::int64_t>() > 65535))
        return "Port must be 0 to 65535.";
    }
    // Without the preflight feature both fields are dropped from the copy, so applyToState keeps
    // the member's last reported values.
    if (served & kPreflight) {
      if (const Json* can = field(data, "can_click"); can && !can->is_null() && !can->is_boolean())
        return "Can click must be true, false or null.";
      if (!optionalBool(data, "press_by_hand")) return "Press by hand must be true or false.";
    } else {
      // Erased from r.data only; in.data stays as the client sent it.
      r.data.erase("can_click");
      r.data.erase("press_by_hand");
    }
    r.kind = Kind::kGame;
  } else if (in.type == "update_selected_city") {
    if (!shortText(field(data, "city"), true)) return "City must be text of at most 64 characters or null.";
    r.kind = Kind::kCity;
  } else if (in.type == "update_routing_policy") {
    const Json* policy = field(data, "policy");
    if (!policy || !policy->is_string() || (*policy != "off" && *policy != "delay_non_preferred"))
      return "Routing policy must be \"off\" or \"delay_non_preferred\".";
    r.kind = Kind::kPolicy;
  } else {
    return "Unknown message type.";
  }
  return r;
}

namespace {

// A relayed text as every other member gets it: what it showed, without what it hid.
Json relayed(const Json& text) {
  // Non-strings, such as a null city or region, pass through unchanged.
  if (!text.is_string()) return text;
  return withoutHiddenCharacters(text.get_ref<const std::string&>());
}

}  // namespace

void applyToState(const Request& request, MemberState& state) {
  const Json& data = request.data;
  switch (request.kind) {
    case Request::Kind::kGame: {
      state.game_status = relayed(data["status"]).get<std::string>();
      const Json& info = data["server_info"];
      if (info.is_null()) {
        state.server_info = nullptr;
      } else {
        // Keep only the keys we know, in their wire order.
        Json kept = Json::object();
        kept["ip"] = relayed(info["ip"]);
        // Copied as sent; readRequest held it to 0..65535.
        kept["port"] = info["port"];
        // value() gives null for a missing key, so an info without city is stored with city null.
        kept["city"] = relayed(info.value("city", Json()));
        kept["region"] = relayed(info.value("region", Json()));
        state.server_info = std::move(kept);
      }
      // Reported only by programs that know them; a report without them keeps the last.
      if (data.contains("can_click")) state.can_click = data["can_click"];
      if (data.contains("press_by_hand")) state.press_by_hand = data["press_by_hand"].get<bool>();
      break;
    }
    case Request::Kind::kCity:
      state.selected_city = relayed(data["city"]);
      break;
    case Request::Kind::kPolicy:
      state.routing_policy = data["policy"].get<std::string>();
      break;
    // Every other kind leaves the member's state untouched.
    default:
      break;
  }
}

}  // namespace khv::server
