// The Redis link against a real redis-server: commands that may wait for the batching slot, and
// one link for answers and pub/sub over RESP3.
#include "redis_client.h"

#include <hiredis/hiredis.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "resp3.h"
#include "test_redis.h"

namespace khv::server {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Runs the loop until done() or the limit.
bool runUntil(asio::io_context& ioc, const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    ioc.run_for(5ms);
    ioc.restart();
  }
  return done();
}

class RedisLink : public ::testing::Test {
 protected:
  void SetUp() override {
    link_.setBatching(slot_, [this] { return now_us_.load(); });
    bool up = false;
    link_.connect([&] { up = true; }, [] {});
    ASSERT_TRUE(runUntil([&] { return up; }, 5s)) << "no link to redis";
  }

  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return khv::server::runUntil(ioc_, done, limit);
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

// Each RESP3 frame Redis may send, as the RESP2 hiredis reads; fed whole and then cut at every byte.
TEST(Resp3Reader, TellsEachFrameAsRespTwoAndKeepsWhatIsCutOff) {
  struct Case {
    std::string in;
    std::vector<std::pair<bool, std::string>> out;
  };
  const std::vector<Case> cases = {
      {"+OK\r\n-ERR no\r\n:42\r\n", {{false, "+OK\r\n"}, {false, "-ERR no\r\n"}, {false, ":42\r\n"}}},
      {"$5\r\nab\r\nc\r\n$0\r\n\r\n$-1\r\n", {{false, "$5\r\nab\r\nc\r\n"}, {false, "$0\r\n\r\n"}, {false, "$-1\r\n"}}},
      {"_\r\n#f\r\n#t\r\n", {{false, "$-1\r\n"}, {false, "$-1\r\n"}, {false, ":1\r\n"}}},
      {",3.5\r\n(12345678901234567890\r\n", {{false, "$3\r\n3.5\r\n"}, {false, "$20\r\n12345678901234567890\r\n"}}},
      {"!8\r\nERR a\r\nb\r\n=8\r\ntxt:some\r\n", {{false, "-ERR a  b\r\n"}, {false, "$4\r\nsome\r\n"}}},
      {"%1\r\n+k\r\n*2\r\n:1\r\n~1\r\n_\r\n", {{false, "*2\r\n+k\r\n*2\r\n:1\r\n*1\r\n$-1\r\n"}}},
      {"|1\r\n+ttl\r\n:3\r\n+v\r\n", {{false, "+v\r\n"}}},
      {">3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$3\r\nhi!\r\n:7\r\n",
       {{true, "*3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$3\r\nhi!\r\n"}, {false, ":7\r\n"}}},
      {"*-1\r\n*0\r\n", {{false, "*-1\r\n"}, {false, "*0\r\n"}}},
  };
  for (const Case& c : cases) {
    for (std::size_t cut = 0; cut <= c.in.size(); ++cut) {
      Resp3Reader reader;
      std::vector<std::pair<bool, std::string>> got;
      auto frame = [&](bool push, std::string_view f) { got.emplace_back(push, std::string(f)); };
      ASSERT_TRUE(reader.feed(std::string_view(c.in).substr(0, cut), frame)) << c.in;
      ASSERT_TRUE(reader.feed(std::string_view(c.in).substr(cut), frame)) << c.in;
      EXPECT_EQ(got, c.out) << c.in << " cut at " << cut;
    }
  }
  // Not RESP3: the link can read no further.
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "*1\r\n";  // nested deeper than any answer
  for (const std::string& bad : {std::string("?1\r\n"), std::string("+a\nb\r\n"), std::string(":1x\r\n"), std::string(":01\r\n"), std::string("*99999999999\r\n"), std::string("$x\r\n"), std::string("$2\r\nabc\r\n"),
                                 std::string("#x\r\n"), std::string("~-1\r\n"), deep}) {
    Resp3Reader reader;
    EXPECT_FALSE(reader.feed(bad, [](bool, std::string_view) {})) << bad;
  }
}

// With a push handler the link subscribes and sends commands on the one connection: messages come
// in the order Redis sent them, and scripts' false and maps read as they did over RESP2.
TEST(RedisOneLink, AnswersAndMessagesShareTheConnectionInOrder) {
  testing::RedisServer redis;
  asio::io_context ioc;
  RedisConnection link(ioc, {"127.0.0.1", redis.port(), 0});
  std::vector<std::string> seen;
  link.setPushHandler([&](redisReply* r) {
    ASSERT_EQ(r->type, REDIS_REPLY_ARRAY);
    std::string line;
    for (std::size_t i = 0; i < r->elements; ++i) line += (i ? " " : "") + replyText(r->element[i]);
    seen.push_back(line);
  });
  bool up = false;
  link.connect([&] { up = true; }, [] {});
  auto until = [&](const std::function<bool()>& done) { return runUntil(ioc, done, 5s); };
  ASSERT_TRUE(until([&] { return up; }));

  link.subscribe({"SUBSCRIBE", "ch"});
  auto answer = [&](std::vector<std::string> args) {
    link.command(std::move(args), [&](redisReply* r) {
      seen.push_back("= " + (r && r->type == REDIS_REPLY_NIL ? std::string("nil") : replyText(r)));
    });
  };
  answer({"PUBLISH", "ch", "one"});
  answer({"EVAL", "return false", "0"});
  answer({"EVAL", "return true", "0"});
  answer({"HSET", "h", "k", "v"});
  link.command({"HGETALL", "h"}, [&](redisReply* r) {
    ASSERT_TRUE(r && r->type == REDIS_REPLY_ARRAY && r->elements == 2);
    seen.push_back("= " + replyText(r->element[0]) + replyText(r->element[1]));
  });
  ASSERT_TRUE(until([&] { return seen.size() == 7; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"subscribe ch 1", "message ch one", "= 1", "= nil", "= 1", "= 1", "= kv"}));

  // Another client's message arrives while the link waits for nothing.
  redis.cli({"PUBLISH", "ch", "two"});
  ASSERT_TRUE(until([&] { return seen.size() == 8; }));
  EXPECT_EQ(seen.back(), "message ch two");
  EXPECT_EQ(link.pending(), 0u);
}

}  // namespace
}  // namespace khv::server
