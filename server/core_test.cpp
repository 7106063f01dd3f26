// Pieces of the lobby core that the socket tests cannot pin down exactly.
#include <gtest/gtest.h>

#include <set>

#include "protocol.h"
#include "random.h"
#include "rate_limit.h"

namespace khv::server {
namespace {

using namespace std::chrono_literals;

TEST(RateLimit, WindowSlidesOverTheLastSecond) {
  RateLimit limit;
  auto t0 = RateLimit::Clock::time_point{} + 10s;
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(limit.admit(t0 + i * 10ms)) << i;  // 40 within 400 ms
  EXPECT_FALSE(limit.admit(t0 + 999ms));   // the 41st inside the first message's second
  EXPECT_TRUE(limit.admit(t0 + 1000ms));   // the first message has left the window
  EXPECT_FALSE(limit.admit(t0 + 1005ms));  // the second one (t0 + 10 ms) has not
  EXPECT_TRUE(limit.admit(t0 + 1010ms));
}

TEST(RateLimit, SteadyFortyPerSecondIsAllowed) {
  RateLimit limit;
  auto t = RateLimit::Clock::time_point{} + 10s;
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(limit.admit(t + i * 25ms)) << i;
}

TEST(Random, LobbyCodesUseTheAlphabetAndVary) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string code = randomLobbyCode();
    ASSERT_EQ(code.size(), 10u);
    ASSERT_EQ(code.find_first_not_of(kLobbyCodeAlphabet), std::string::npos) << code;
    seen.insert(code);
  }
  EXPECT_GT(seen.size(), 195u);
  EXPECT_EQ(randomHex(16).size(), 32u);
}

TEST(Protocol, FrameIsPrefixBodyAndBrace) {
  Body body = encodeBody("error", Json{{"message", "x"}});
  std::string frame = envelopePrefix(7) + *body + "}";
  EXPECT_EQ(frame, R"({"protocol_version":2,"seq":7,"message":{"type":"error","data":{"message":"x"}}})");
  EXPECT_EQ(*encodeBody("lobby_left", nullptr), R"({"type":"lobby_left"})");
}

}  // namespace
}  // namespace khv::server
