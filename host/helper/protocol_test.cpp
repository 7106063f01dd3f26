// The channel's framing and its message checks, byte by byte.
#include <gtest/gtest.h>

#include "host/helper/protocol.h"

namespace {

using namespace khv::helper;

// Builds a bare 4-byte length prefix, most significant byte first: 0x01020304 gives bytes 01 02 03
// 04. The test can then offer a length without any body behind it.
std::string header(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// Splits two frames at every byte offset and checks they still come out whole. A truncated frame
// must wait for more bytes. Lengths over kMaxFrame are refused from the header alone.
TEST(HelperFraming, FramesSplitAnywhereJoinAgainAndALongLengthStopsTheStream) {
  const std::string two = frame(R"({"a":1})") + frame("");
  // The cut runs up to and including the end, so one run feeds an empty first part and another an
  // empty second part.
  for (std::size_t cut = 0; cut <= two.size(); ++cut) {
    FrameReader reader;
    std::vector<std::string> bodies;
    std::string body;
    for (const std::string& part : {two.substr(0, cut), two.substr(cut)}) {
      reader.feed(part.data(), part.size());
      while (reader.next(body) == FrameReader::Status::Frame) bodies.push_back(body);
    }
    // The empty body still counts as a frame. The cut is printed to name the failing offset.
    EXPECT_EQ(bodies, (std::vector<std::string>{R"({"a":1})", ""})) << cut;
    EXPECT_FALSE(reader.midFrame());
  }

  FrameReader truncated;
  // Seven bytes are the 4-byte header and three body bytes, so the reader is left inside a frame.
  const std::string cut = frame("{\"type\":\"x\"}").substr(0, 7);
  truncated.feed(cut.data(), cut.size());
  std::string body;
  EXPECT_EQ(truncated.next(body), FrameReader::Status::NeedMore);
  EXPECT_TRUE(truncated.midFrame());

  // One past the limit and the largest 32-bit length are both refused with no body fed at all.
  for (std::uint32_t n : {kMaxFrame + 1, 0xffffffffu}) {
    FrameReader reader;
    const std::string h = header(n);
    reader.feed(h.data(), h.size());
    EXPECT_EQ(reader.next(body), FrameReader::Status::TooLong) << n;
  }
  // A body of exactly kMaxFrame bytes passes, so the limit is inclusive.
  FrameReader largest;
  const std::string full = frame(std::string(kMaxFrame, ' '));
  largest.feed(full.data(), full.size());
  EXPECT_EQ(largest.next(body), FrameReader::Status::Frame);
}

TEST(HelperMessages, SettingsAreCheckedBeforeTheyAreTaken) {
  struct Case {
    std::string body;
    std::string error;  // empty: accepted
  } cases[] = {
      {R"({"type":"preferred_city","city":"London"})", ""},
      {R"({"type":"routing_policy","policy":"delay_non_preferred"})", ""},
      {R"({"type":"preferred_city","city":"London")", "not JSON"},
      {"{\"type\":\"preferred_city\",\"city\":\"\xff\"}", "not JSON"},
      {R"(["preferred_city"])", "not an object"},
      {R"({"city":"London"})", "\"type\" is not text"},
      {R"({"type":7,"city":"London"})", "\"type\" is not text"},
      {R"({"type":"shutdown"})", "unknown type \"shutdown\""},
      {R"({"type":"state","server_ip":""})", "unknown type \"state\""},
      {R"({"type":"preferred_city","city":3})", "\"city\" is not text"},
      {R"({"type":"preferred_city","city":["London"]})", "\"city\" is not text"},
      {R"({"type":"routing_policy","policy":true})", "\"policy\" is not text"},
      {R"({"type":"routing_policy","policy":null})", "\"policy\" is missing"},
      {R"({"type":"routing_policy"})", "\"policy\" is missing"},
      {R"({"type":"preferred_city","city":"x","x":[[[[[]]]]]})", "nested too deeply"},
  };
  // A setting comes back exactly when the expected error is empty, and the error text must match
  // word for word.
  for (const Case& c : cases) {
    std::string error;
    const auto setting = decodeSetting(c.body, error);
    EXPECT_EQ(setting.has_value(), c.error.empty()) << c.body;
    EXPECT_EQ(error, c.error) << c.body;
  }
  std::string error;
  // A round trip through encodeSetting must keep non-ASCII text byte for byte.
  const auto city = decodeSetting(encodeSetting({Setting::Kind::PreferredCity, "São Paulo"}), error);
  ASSERT_TRUE(city);
  EXPECT_EQ(city->kind, Setting::Kind::PreferredCity);
  EXPECT_EQ(city->value, "São Paulo");
}

TEST(HelperMessages, StateCrossesWholeAndAWrongTypeRefusesIt) {
  // Setting one of them to a bad value must be refused with exactly the error shown.
  PushedState state;
  state.server_ip = "2001:db8::1";
  state.server_port = 65535;
  state.server_city = "London";
  state.packet_policy_active = true;
  state.router_events = {"12:00:00 a", "12:00:01 b"};
  state.last_error = "Router: recv failed (code=5)";
  std::string error;
  // The decoded state must equal the original field for field, including the IPv6 address, port
  // 65535 and the event order.
  const auto back = decodeState(encodeState(state), error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(*back, state);

  // Text from the wire that is not UTF-8 still leaves as a valid message.
  state.server_city = "\xff";
  EXPECT_TRUE(decodeState(encodeState(state), error)) << error;

  // Each case edits one field of an encoded default state. The text it replaces must be present,
  // so a change in encoding fails here instead of silently testing nothing.
  const std::string good = encodeState(PushedState{});
  for (const auto& [from, to, expected] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"\"server_port\":0", "\"server_port\":70000", "\"server_port\" is not a port"},
           {"\"server_port\":0", "\"server_port\":\"80\"", "\"server_port\" is not a port"},
           {"\"router_events\":[]", "\"router_events\":[1]", "\"router_events\" holds a value that is not text"},
           {"\"packet_policy_active\":false", "\"packet_policy_active\":0", "\"packet_policy_active\" is not a bool"},
           {"\"type\":\"state\"", "\"type\":\"states\"", "unknown type \"states\""},
       }) {
    std::string body = good;
    ASSERT_NE(body.find(from), std::string::npos) << from;
    // Only the first occurrence is replaced.
    body.replace(body.find(from), from.size(), to);
    EXPECT_FALSE(decodeState(body, error)) << body;
    EXPECT_EQ(error, expected);
  }
}

// A state over the limit loses its oldest router events until it fits.
TEST(StateFrame, OldestEventsGoUntilItFits) {
  PushedState state;
  // Thirty events of over 4000 bytes each, with the event's index at the front so they are told
  // apart.
  for (int i = 0; i < 30; ++i) state.router_events.push_back(std::to_string(i) + std::string(4000, 'e'));
  const std::string bytes = stateFrame(state);
  // The 4 bytes taken off are the length prefix; the body alone must fit the limit.
  ASSERT_LE(bytes.size() - 4, kMaxFrame);
  std::string error;
  const auto decoded = decodeState(std::string_view(bytes).substr(4), error);
  ASSERT_TRUE(decoded) << error;
  ASSERT_FALSE(decoded->router_events.empty());
  EXPECT_LT(decoded->router_events.size(), 30u);
  // Keeping the last event shows the trimming takes from the front.
  EXPECT_EQ(decoded->router_events.back(), state.router_events.back()) << "the newest stays";
  // A state that already fits frames the same as plain framing.
  EXPECT_EQ(stateFrame(PushedState{}), frame(encodeState(PushedState{}))) << "a small state is untouched";
}

}  // namespace
