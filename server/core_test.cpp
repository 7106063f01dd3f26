// Pieces of the lobby core that the socket tests cannot pin down exactly.
#include <gtest/gtest.h>

#include <set>

#include "budgets.h"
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

// A network that keeps guessing is shut for longer each time, up to an hour: at most ten guesses
// an hour once it has kept at it; an attempt that seats its client costs nothing.
TEST(JoinGate, ANetworkThatKeepsGuessingIsShutTwiceAsLongEachTime) {
  JoinGate gate;
  Network guesser;
  guesser.bytes[15] = 1;
  const auto t0 = std::chrono::steady_clock::now();
  // Ten guesses a window; the attempt after them shuts the network until the window's end, then
  // 2, 4, .. 32 minutes and an hour, each from the start of the window that ran out.
  auto t = t0;
  for (int minutes : {1, 2, 4, 8, 16, 32, 60, 60}) {
    SCOPED_TRACE(minutes);
    const auto start = t;
    for (int i = 0; i < JoinGate::kBudget; ++i) {
      JoinGate::Connection fresh;
      ASSERT_TRUE(gate.charge(guesser, false, fresh, t).go) << i;
    }
    JoinGate::Connection fresh;
    ASSERT_FALSE(gate.charge(guesser, false, fresh, t).go);
    EXPECT_FALSE(gate.open(guesser, start + std::chrono::minutes(minutes) - 2s));
    t = start + std::chrono::minutes(minutes) + 1s;
    EXPECT_TRUE(gate.open(guesser, t));
  }
  // Seated: given back. A connection of its own is held longer each time and closed at the fifth.
  Network other;
  other.bytes[15] = 2;
  JoinGate::Connection c;
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(gate.charge(other, false, c, t).go);
    gate.refund(other, false, c);
  }
  for (int i = 0; i < JoinGate::kBudget; ++i) ASSERT_TRUE(gate.charge(other, true, c, t).go);
  for (int ms : {250, 500, 1000, 2000}) {
    auto v = gate.charge(other, true, c, t);
    EXPECT_EQ(v.hold, std::chrono::milliseconds(ms));
    EXPECT_FALSE(v.go || v.close);
  }
  EXPECT_TRUE(gate.charge(other, true, c, t).close);
}

TEST(Protocol, FrameIsPrefixBodyAndBrace) {
  Body body = encodeBody("error", Json{{"message", "x"}});
  std::string frame = envelopePrefix(7) + *body + "}";
  EXPECT_EQ(frame, R"({"protocol_version":2,"seq":7,"message":{"type":"error","data":{"message":"x"}}})");
  EXPECT_EQ(*encodeBody("lobby_left", nullptr), R"({"type":"lobby_left"})");
}

}  // namespace
}  // namespace khv::server
