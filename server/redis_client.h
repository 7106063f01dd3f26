#pragma once
// hiredis's asynchronous client on an Asio io_context: the socket is watched by the loop that
// serves the WebSockets, so talking to Redis needs no thread of its own.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

struct redisReply;

namespace khv::server {

struct RedisAddress {
  std::string host = "127.0.0.1";
  std::uint16_t port = 6379;
  int db = 0;
};

// redis://HOST[:PORT][/DB]; throws std::invalid_argument with a readable message.
RedisAddress parseRedisUrl(const std::string& url);

class RedisConnection {
 public:
  // reply is null when the connection failed before the answer came.
  using Callback = std::function<void(redisReply* reply)>;
  // Gets every pub/sub message and (un)subscribe confirmation, as RESP2 would give them.
  using PushHandler = std::function<void(redisReply* reply)>;

  RedisConnection(boost::asio::io_context& ioc, RedisAddress address);
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Starts connecting; on_up runs once the connection (and SELECT) is through, on_down when it
  // fails or drops. Each attempt ends in exactly one of them.
  void connect(std::function<void()> on_up, std::function<void()> on_down);
  bool up() const;
  bool open() const;  // connecting or up
  // A batched command may wait for the next boundary of the batching slot (see setBatching);
  // any other command goes out at once and takes those waiting with it.
  void command(const std::vector<std::string>& args, Callback callback, bool batched = false);
  // Under load, batched commands wait for the next multiple of `slot` on `clock_us` (the cluster's
  // time, in µs), so every node of a cluster writes at the same instants and Redis reads, runs,
  // answers and publishes them in one round: one wakeup of each process per slot instead of per
  // change. A link that wrote nothing in this slot or the one before writes at once.
  void setBatching(std::chrono::microseconds slot, std::function<std::int64_t()> clock_us);
  // Set before connect: the connection speaks RESP3 (HELLO 3, Redis 6 or later), so it takes
  // commands and subscriptions both, and the messages and (un)subscribe confirmations go to the
  // handler. One link instead of two: Redis writes a node once per round, and the node reads once.
  void setPushHandler(PushHandler handler) { push_ = std::move(handler); }
  void subscribe(const std::vector<std::string>& args);  // (UN)SUBSCRIBE; only with a push handler
  void close();  // drops the connection now; pending callbacks get null

  // hiredis has no timeouts: the owner watches how long the oldest command has waited, or since
  // a (un)subscribe with nothing heard after it.
  std::size_t pending() const;
  std::chrono::steady_clock::duration oldestPending() const;

  struct Io;

 private:
  boost::asio::io_context& ioc_;
  RedisAddress address_;
  std::shared_ptr<Io> io_;
  PushHandler push_;
  std::chrono::microseconds slot_{0};
  std::function<std::int64_t()> clock_us_;
};

// The text of a reply (status, error, string or integer), for logs and checks.
std::string replyText(const redisReply* reply);

}  // namespace khv::server
