// The Redis link against a real redis-server: commands that may wait for the batching slot.
#include "redis_client.h"

#include <hiredis/hiredis.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "test_redis.h"

namespace khv::server {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

class RedisLink : public ::testing::Test {
 protected:
  void SetUp() override {
    link_.setBatching(slot_, [this] { return now_us_.load(); });
    bool up = false;
    link_.connect([&] { up = true; }, [] {});
    ASSERT_TRUE(runUntil([&] { return up; }, 5s)) << "no link to redis";
  }

  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      ioc_.run_for(5ms);
      ioc_.restart();
    }
    return done();
  }

  // INCR on one key, batched or not; each answer is appended to answers_.
  void incr(bool batched) {
    link_.command({"INCR", "n"}, [this](redisReply* r) { answers_.push_back(r ? r->integer : -1); }, batched);
  }

  testing::RedisServer redis_;
  asio::io_context ioc_;
  // A slot far longer than the test: what waits for its end waits for good, unless something else
  // sends it. The clock stands in the slot's middle.
  std::chrono::microseconds slot_ = std::chrono::microseconds(600'000'000);
  std::atomic<std::int64_t> now_us_{3 * 600'000'000LL + 300'000'000LL};
  std::vector<long long> answers_;  // outlives the link, whose close still answers
  RedisConnection link_{ioc_, {"127.0.0.1", redis_.port(), 0}};
};

TEST_F(RedisLink, BatchedCommandsWaitForTheSlotOnlyUnderLoadAndGoWithTheFirstThatMayNot) {
  // The link wrote its SELECT in this slot: a batched command waits.
  incr(true);
  EXPECT_FALSE(runUntil([&] { return !answers_.empty(); }, 300ms)) << "a batched command went before the slot's end";
  EXPECT_EQ(link_.pending(), 1u);
  for (int i = 0; i < 19; ++i) incr(true);
  ioc_.run_for(100ms);
  ioc_.restart();
  EXPECT_TRUE(answers_.empty());
  // One that may not wait takes them all, in order.
  bool pinged = false;
  link_.command({"PING"}, [&](redisReply* r) { pinged = r && r->type == REDIS_REPLY_STATUS; });
  ASSERT_TRUE(runUntil([&] { return pinged; }, 5s));
  ASSERT_EQ(answers_.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(answers_[i], i + 1);
  EXPECT_EQ(link_.pending(), 0u);

  // Two slots later the link has been idle for a whole slot: the first batched command goes at once.
  now_us_ += 2 * slot_.count();
  incr(true);
  EXPECT_TRUE(runUntil([&] { return answers_.size() == 21; }, 5s)) << "an idle link held a command";

  // Near the slot's end the held command goes by itself when the slot is over.
  now_us_ = (now_us_ / slot_.count() + 1) * slot_.count() - 200'000;
  incr(true);
  auto held = std::chrono::steady_clock::now();
  EXPECT_TRUE(runUntil([&] { return answers_.size() == 22; }, 5s)) << "the slot's end did not send what it held";
  EXPECT_GE(std::chrono::steady_clock::now() - held, 150ms);
  EXPECT_EQ(answers_.back(), 22);
}

TEST_F(RedisLink, AHeldCommandNeverWaitsPastOneSlotAndACloseAnswersIt) {
  // A new estimate of the cluster's time may move it back: what was held goes, not a slot later.
  incr(true);
  EXPECT_FALSE(runUntil([&] { return !answers_.empty(); }, 100ms));
  now_us_ -= 2 * slot_.count();
  incr(true);
  ASSERT_TRUE(runUntil([&] { return answers_.size() == 2; }, 5s)) << "held by a slot the clock left";
  EXPECT_EQ(answers_, (std::vector<long long>{1, 2}));

  // Held when the link closes: answered with no reply, as a command already sent would be.
  incr(true);
  EXPECT_FALSE(runUntil([&] { return answers_.size() == 3; }, 100ms));
  link_.close();
  EXPECT_TRUE(runUntil([&] { return answers_.size() == 3; }, 5s));
  EXPECT_EQ(answers_.back(), -1);
  EXPECT_EQ(redis_.cli({"GET", "n"}), "2");
}

}  // namespace
}  // namespace khv::server
