#pragma once
// The server's counters, and their Prometheus text form for GET /metrics. One thread touches
// them (the server's io_context), so they are plain integers.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace khv::server {

// A cluster node's view of its Redis link (commands and pub/sub on one connection).
struct ClusterGauges {
  bool up = false;
  std::size_t pending_commands = 0;
  double oldest_pending_seconds = 0;
  std::uint64_t reconnects = 0;
  std::uint64_t stalls = 0;                   // the link dropped for an answer overdue
  std::uint64_t nodes_declared_dead = 0;      // by this node's sweeps
};

// Values read at scrape time from whoever owns them.
struct MetricsGauges {
  std::size_t connections_open = 0;  // connections held against the caps (HTTP or WebSocket)
  std::size_t websockets_open = 0;
  std::size_t lobbies = 0;
  std::size_t players_seated = 0;    // seats with a live connection
  std::size_t players_dropped = 0;   // seats waiting for a resume
  std::optional<ClusterGauges> cluster;
};

class Metrics {
 public:
  // Who sent the close frame; "none" when the connection ended without one (counted as 1006).
  enum class CloseBy { client, server, none };

  void messageIn(std::string_view type);
  void messageOut(std::string_view type, std::uint64_t count = 1);
  void websocketClosed(std::uint16_t code, CloseBy by);
  void rateLimitClose() { ++rate_limit_closes_; }
  void joinRefused() { ++join_refusals_; }
  void connectionAccepted() { ++connections_accepted_; }
  void connectionRefused() { ++connections_refused_; }
  void fanOut(std::chrono::steady_clock::duration queued_to_written);

  std::string render(const MetricsGauges& gauges) const;

  // Upper bounds of the fan-out histogram, in seconds.
  static constexpr std::array<double, 13> kBuckets = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                      0.025,  0.05,    0.1,    0.25,  0.5,   1.0};

 private:
  std::map<std::string, std::uint64_t, std::less<>> in_;
  std::map<std::string, std::uint64_t, std::less<>> out_;
  std::map<std::pair<std::string, std::string>, std::uint64_t> closes_;  // (code, by)
  std::uint64_t rate_limit_closes_ = 0;
  std::uint64_t join_refusals_ = 0;
  std::uint64_t connections_accepted_ = 0;
  std::uint64_t connections_refused_ = 0;
  std::array<std::uint64_t, kBuckets.size()> fanout_buckets_{};  // not cumulative; summed on render
  std::uint64_t fanout_count_ = 0;
  double fanout_sum_ = 0;
};

// The label a client's message type is counted under: the protocol's types as they are,
// anything else "unknown", so a client cannot grow the label set.
std::string_view inboundTypeLabel(std::string_view type);

}  // namespace khv::server
