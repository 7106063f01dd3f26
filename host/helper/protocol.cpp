/*
 * Turns the helper channel's messages into bytes and back: frame and FrameReader handle the 4-byte
 * big-endian length, encodeSetting and decodeSetting carry settings, and encodeState, stateFrame
 * and decodeState carry the pushed state. Both decoders pass the body through parseObject first,
 * then read fields with text and flag, which stop at the first bad field and leave its reason in
 * `error`. readState and applyState copy the pushed fields between a MonitorState and a
 * PushedState, taking each group's own lock.
 */
#include "host/helper/protocol.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "host/bridge/monitor_state.h"

namespace khv::helper {
namespace {

using nlohmann::json;

// Our messages nest two levels at most; deeper input is refused before it is built.
std::optional<json> parseObject(std::string_view body, std::string& error) {
  bool too_deep = false;
  // With exceptions off, malformed input yields a discarded value instead of throwing, and the
  // callback returning false discards values as well.
  json value = json::parse(
      body.begin(), body.end(),
      [&](int depth, json::parse_event_t, json&) {
        // Once any value lies deeper than 3, the flag stays set and every later value is refused
        // too; the flag is checked before the discarded case so that the reason names the depth.
        if (depth > 3) too_deep = true;
        return !too_deep;
      },
      false);
  if (too_deep) {
    error = "nested too deeply";
    return std::nullopt;
  }
  if (value.is_discarded()) {
    error = "not JSON";
    return std::nullopt;
  }
  if (!value.is_object()) {
    error = "not an object";
    return std::nullopt;
  }
  const auto type = value.find("type");
  if (type == value.end() || !type->is_string()) {
    error = "\"type\" is not text";
    return std::nullopt;
  }
  return value;
}

bool text(const json& message, const char* key, std::string& out, std::string& error, bool required = true) {
  const auto it = message.find(key);
  // A null counts as absent: when the key is not required, a missing or null key succeeds and
  // leaves `out` as it was.
  if (it == message.end() || it->is_null()) {
    if (!required) return true;
    error = std::string("\"") + key + "\" is missing";
    return false;
  }
  if (!it->is_string()) {
    error = std::string("\"") + key + "\" is not text";
    return false;
  }
  out = it->get<std::string>();
  return true;
}

bool flag(const json& message, const char* key, bool& out, std::string& error) {
  const auto it = message.find(key);
  if (it == message.end() || !it->is_boolean()) {
    error = std::string("\"") + key + "\" is not a bool";
    return false;
  }
  out = it->get<bool>();
  return true;
}

// The peer's text as a refusal repeats it: at most kMaxEcho bytes, never a split character.
std::string echo(std::string text) {
  if (text.size() <= kMaxEcho) return text;
  // Steps back over UTF-8 continuation bytes (10xxxxxx) so the cut falls before a lead byte; a
  // two-byte character at bytes 63 and 64 leaves the text 63 bytes long.
  std::size_t cut = kMaxEcho;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  text.resize(cut);
  return text;
}

}  // namespace

std::string frame(std::string_view body) {
  // The length prefix goes most significant byte first, so a 300-byte body starts with 00 00 01
  // 2C.
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out;
  out.reserve(4 + body.size());
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((n >> shift) & 0xff));
  out.append(body);
  return out;
}

FrameReader::Status FrameReader::next(std::string& body) {
  if (buffer_.size() < 4) return Status::NeedMore;
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(buffer_[static_cast<std::size_t>(i)]);
  // The length is judged before the body arrives, so an oversized length is never buffered;
  // nothing is consumed, so every later call returns TooLong again.
  if (n > kMaxFrame) return Status::TooLong;
  if (buffer_.size() - 4 < n) return Status::NeedMore;
  body.assign(buffer_, 4, n);
  buffer_.erase(0, 4 + n);
  return Status::Frame;
}

std::string refusal(const std::string& reason) { return "Packet helper refused a message: " + reason; }

std::string encodeSetting(const Setting& setting) {
  json message;
  if (setting.kind == Setting::Kind::PreferredCity) {
    message = {{"type", "preferred_city"}, {"city", setting.value}};
  } else {
    message = {{"type", "routing_policy"}, {"policy", setting.value}};
  }
  return message.dump();
}

std::optional<Setting> decodeSetting(std::string_view body, std::string& error) {
  const auto message = parseObject(body, error);
  if (!message) return std::nullopt;
  // The type is cut to kMaxEcho bytes before use, since it may be repeated in the error.
  const std::string type = echo((*message)["type"].get<std::string>());
  Setting setting{Setting::Kind::PreferredCity, {}};
  const char* key = "city";
  if (type == "routing_policy") {
    setting.kind = Setting::Kind::RoutingPolicy;
    key = "policy";
  } else if (type != "preferred_city") {
    error = "unknown type \"" + type + "\"";
    return std::nullopt;
  }
  if (!text(*message, key, setting.value, error)) return std::nullopt;
  // On success this leaves `error` empty, overwriting whatever text the caller had put there.
  if (error = settingTooLong(setting); !error.empty()) return std::nullopt;
  return setting;
}

std::string settingTooLong(const Setting& setting) {
  if (setting.value.size() <= kMaxValue) return {};
  const char* key = setting.kind == Setting::Kind::PreferredCity ? "city" : "policy";
  return std::string("\"") + key + "\" is longer than " + std::to_string(kMaxValue) + " bytes";
}

// Works on its own copy: it removes router events from the front, oldest first, one at a time and
// encodes again until the body fits; once no events are left it frames the body as it is.
std::string stateFrame(PushedState state) {
  for (;;) {
    std::string body = encodeState(state);
    if (body.size() <= kMaxFrame || state.router_events.empty()) return frame(body);
    state.router_events.erase(state.router_events.begin());
  }
}

// The two locks are taken one after the other and never together, so the fields and the events are
// each consistent on their own but may come from different moments.
PushedState readState(MonitorState& s) {
  PushedState out;
  {
    std::lock_guard g(s.state_lock);
    out.server_ip = s.server_ip;
    out.server_port = s.server_port;
    out.server_city = s.server_city;
    out.server_region = s.server_region;
    out.last_error = s.last_error;
  }
  {
    std::lock_guard g(s.router_lock);
    out.router_events.assign(s.router_events.begin(), s.router_events.end());
  }
  out.packet_capture_active = s.packet_capture_active.load();
  out.packet_policy_active = s.packet_policy_active.load();
  return out;
}

void applyState(const PushedState& p, MonitorState& s) {
  {
    std::lock_guard g(s.state_lock);
    s.server_ip = p.server_ip;
    s.server_port = p.server_port;
    s.server_city = p.server_city;
    s.server_region = p.server_region;
    s.last_error = p.last_error;
  }
  {
    std::lock_guard g(s.router_lock);
    s.router_events.clear();
    for (const auto& line : p.router_events) s.router_events.push_back(line);
  }
  s.packet_capture_active.exchange(p.packet_capture_active);
  s.packet_policy_active.exchange(p.packet_policy_active);
  // Called only once every field is written, so the change is noted for the complete state.
  noteStateChange();
}

std::string encodeState(const PushedState& p) {
  json message = {{"type", "state"},
                  {"server_ip", p.server_ip},
                  {"server_port", p.server_port},
                  {"server_city", p.server_city},
                  {"server_region", p.server_region},
                  {"packet_capture_active", p.packet_capture_active},
                  {"packet_policy_active", p.packet_policy_active},
                  {"router_events", p.router_events},
                  {"last_error", p.last_error}};
  // Texts from the wire or the database may hold invalid UTF-8; they cross as replacements.
  return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<PushedState> decodeState(std::string_view body, std::string& error) {
  const auto message = parseObject(body, error);
  if (!message) return std::nullopt;
  if ((*message)["type"] != "state") {
    error = "unknown type \"" + echo((*message)["type"].get<std::string>()) + "\"";
    return std::nullopt;
  }
  PushedState p;
  if (!text(*message, "server_ip", p.server_ip, error) || !text(*message, "server_city", p.server_city, error) ||
      !text(*message, "server_region", p.server_region, error) ||
      !text(*message, "last_error", p.last_error, error) ||
      !flag(*message, "packet_capture_active", p.packet_capture_active, error) ||
      !flag(*message, "packet_policy_active", p.packet_policy_active, error))
    return std::nullopt;
  const auto port = message->find("server_port");
  // is_number_unsigned refuses negatives and fractions, and the range test comes before the
  // narrowing get, so 70000 is refused instead of wrapping to 4464.
  if (port == message->end() || !port->is_number_unsigned() || port->get<std::uint64_t>() > 65535) {
    error = "\"server_port\" is not a port";
    return std::nullopt;
  }
  p.server_port = port->get<std::uint16_t>();
  const auto events = message->find("router_events");
  if (events == message->end() || !events->is_array()) {
    error = "\"router_events\" is not a list";
    return std::nullopt;
  }
  // Every event must be text; a single value of another kind refuses the whole message.
  for (const auto& line : *events) {
    if (!line.is_string()) {
      error = "\"router_events\" holds a value that is not text";
      return std::nullopt;
    }
    p.router_events.push_back(line.get<std::string>());
  }
  return p;
}

}  // namespace khv::helper
