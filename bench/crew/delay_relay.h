#pragma once
// A TCP relay on 127.0.0.1 that holds each chunk for a set delay per direction, with
// optional jitter, before passing it on. The kernel here has no netem; this stands in for a
// path across the internet. Order is kept, as TCP keeps it: a chunk never leaves before the
// one ahead of it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace khv::bench {

class DelayRelay {
 public:
  struct Path {
    std::chrono::microseconds toServer;
    std::chrono::microseconds toClient;
    std::chrono::microseconds jitter{0};  // each chunk: plus or minus up to this much
    std::chrono::microseconds queueMean{0};  // each chunk: plus an exponential wait of this mean
  };

  // Listens on a free loopback port and forwards every connection to `upstreamPort`.
  DelayRelay(std::uint16_t upstreamPort, Path path, unsigned seed);
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  void run();

  std::uint16_t upstreamPort_;
  Path path_;
  unsigned seed_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace khv::bench
