// The packet helper's channel: frames of a 4-byte big-endian length and one JSON object with
// a "type" text. The UI sends its settings; the helper pushes the monitor state on change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace khv {
struct MonitorState;
}

namespace khv::helper {

// Both sides keep every frame within this: the helper drops router events, oldest first,
// until its state fits.
inline constexpr std::uint32_t kMaxFrame = 64 * 1024;
// A setting's value longer than this is refused (a city name is far shorter).
inline constexpr std::size_t kMaxValue = 256;
// Text of the peer's that a refusal repeats is cut to this many bytes.
inline constexpr std::size_t kMaxEcho = 64;

std::string frame(std::string_view body);

// Cuts a byte stream into frame bodies.
class FrameReader {
 public:
  enum class Status { NeedMore, Frame, TooLong };
  void feed(const char* data, std::size_t size) { buffer_.append(data, size); }
  // Frame: `body` holds the next frame's body. TooLong: the stream cannot be followed further.
  Status next(std::string& body);
  // Bytes of a frame that has begun but not ended (at end of stream: a truncated frame).
  bool midFrame() const { return !buffer_.empty(); }

 private:
  std::string buffer_;
};

// UI to helper.
struct Setting {
  enum class Kind { PreferredCity, RoutingPolicy } kind;
  std::string value;
};
std::string encodeSetting(const Setting& setting);
// Nothing, with the reason in `error`, when the body is not a well-formed setting.
std::optional<Setting> decodeSetting(std::string_view body, std::string& error);

// Helper to UI: the snapshot fields the monitor threads own.
struct PushedState {
  std::string server_ip;
  std::uint16_t server_port = 0;
  std::string server_city;
  std::string server_region;
  bool packet_capture_active = false;
  bool packet_policy_active = false;
  std::vector<std::string> router_events;
  std::string last_error;
  bool operator==(const PushedState&) const = default;
};
PushedState readState(MonitorState& state);
// Mirrors a pushed state into this process's record.
void applyState(const PushedState& pushed, MonitorState& state);
std::string encodeState(const PushedState& state);
// The state's frame, within kMaxFrame: the oldest router events go first until it fits.
std::string stateFrame(PushedState state);
std::optional<PushedState> decodeState(std::string_view body, std::string& error);

// The text last_error carries for a message the helper refused.
std::string refusal(const std::string& reason);
// The reason for a setting the helper would refuse, or empty: a value over kMaxValue.
std::string settingTooLong(const Setting& setting);

}  // namespace khv::helper
