#pragma once
#include <array>
#include <chrono>
#include <cstddef>

namespace khv::server {

// Sliding one-second window: the 41st message within any second is one too many.
class RateLimit {
 public:
  static constexpr std::size_t kMaxPerSecond = 40;
  using Clock = std::chrono::steady_clock;

  // Records a message at now; false when it exceeds the limit.
  bool admit(Clock::time_point now) {
    auto& oldest = stamps_[next_];
    if (count_ == kMaxPerSecond && now - oldest < std::chrono::seconds(1)) return false;
    oldest = now;
    next_ = (next_ + 1) % kMaxPerSecond;
    if (count_ < kMaxPerSecond) ++count_;
    return true;
  }

 private:
  std::array<Clock::time_point, kMaxPerSecond> stamps_{};
  std::size_t next_ = 0;
  std::size_t count_ = 0;
};

}  // namespace khv::server
