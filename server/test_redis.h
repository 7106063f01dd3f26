#pragma once
// Test helper: a redis-server of the test's own on a free loopback port, in a temporary folder.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "test_process.h"

namespace khv::server::testing {

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t freeLoopbackPort();

// True once something accepts TCP connections on 127.0.0.1:port, within the timeout.
bool waitListening(std::uint16_t port, int timeout_ms = 10000);

// With an append-only file, so a stop and a start keep its data.
class RedisServer {
 public:
  RedisServer();
  ~RedisServer();
  void start();
  void stop();  // SIGTERM: Redis writes its data and exits
  std::uint16_t port() const { return port_; }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_) + "/0"; }
  // One redis-cli command's output, for checks of the data itself.
  std::string cli(const std::vector<std::string>& args) const;
  void signal(int sig);  // SIGSTOP and SIGCONT for a stall
  void restartEmpty();   // killed, its files removed, started again with nothing

 private:
  std::string dir_;
  std::uint16_t port_;
  std::unique_ptr<Process> process_;
};

// A TCP relay on a free loopback port to a target port, so a test can cut one node off its
// Redis: paused, bytes wait (a partition); killed, connections close and new ones are refused.
class TcpRelay {
 public:
  explicit TcpRelay(std::uint16_t target);
  ~TcpRelay();
  std::uint16_t port() const { return port_; }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_) + "/0"; }
  void pause() { paused_ = true; }
  void resume() { paused_ = false; }
  void kill();   // closes every connection and the listener
  void start();  // listens again on the same port

 private:
  void run();
  std::uint16_t target_, port_;
  std::atomic<bool> paused_{false}, stop_{false}, killed_{false};
  std::mutex mutex_;  // the listener
  int listener_ = -1;
  std::thread thread_;
};

}  // namespace khv::server::testing
