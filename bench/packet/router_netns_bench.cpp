// bench-packet-netns: the router on real traffic through libkhvdivert.so, between two
// network namespaces (root only). Prints the latency the router adds to passing packets
// (p50, p99 of one-way latency with the router minus without) and the packets per second it
// sustains. Targets: p99 added under 200 us, at least 20,000 packets per second. Also how
// many held packets one sending socket can have at once.
#include <fcntl.h>
#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/bridge/monitor_state.h"
#include "bench/common/root_namespaces.h"
#include "host/divert/netns_support.h"
#include "host/runtime/runtime_files.h"
#include "host/runtime/test_support.h"
#include "host/watcher/monitor.h"

namespace {

using namespace khv;
using std::chrono::microseconds;
using std::chrono::milliseconds;

const netns::Endpoint kLondon{"198.51.100.10", 3075};
const netns::Endpoint kFrankfurt{"203.0.113.10", 3075};  // not preferred: held 500 ms

double percentileUs(std::vector<std::int64_t> ns, double p) {
  if (ns.empty()) return 0;
  std::sort(ns.begin(), ns.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(ns.size() - 1));
  return static_cast<double>(ns[i]) / 1000.0;
}

// One-way latencies of `count` packets sent `gap` apart (payload: the send time).
std::vector<std::int64_t> latencies(int sender, int receiver, int count, microseconds gap) {
  std::vector<std::int64_t> result;
  std::thread rx([&] {
    while (static_cast<int>(result.size()) < count) {
      auto a = netns::receive(receiver, 1000);
      if (!a) break;
      result.push_back(a->at_ns - std::stoll(a->payload));
    }
  });
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    netns::sendTo(sender, kLondon, std::to_string(netns::realtimeNs()));
    next += gap;
    std::this_thread::sleep_until(next);
  }
  rx.join();
  return result;
}

// Packets that went through our queue so far (the kernel's id sequence of the queue).
std::uint64_t queuedSoFar() {
  std::ifstream in("/proc/thread-self/net/netfilter/nfnetlink_queue");
  std::string line;
  std::uint64_t total = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::uint64_t v[8] = {};
    for (auto& x : v) f >> x;
    total += v[7];
  }
  return total;
}

// A held packet stays charged to its sender's send buffer until the router lets it go, so
// one socket can have only so many held at once. Sends to a held destination from a fresh
// non-blocking socket with the default send buffer: how many go before the first EAGAIN,
// and how many EAGAINs a steady 1,000 packets/s meets; everything sent must arrive.
struct HeldFigures {
  int sndbuf = 0;
  int until_full = 0;
  int paced_sent = 0, paced_refused = 0;
  int arrived = 0;
};

HeldFigures heldPerSocket(int receiver, std::size_t payload_size) {
  HeldFigures f;
  const int fd = netns::udpSocket({"203.0.113.1", 0});
  if (fd < 0) return f;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  socklen_t len = sizeof f.sndbuf;
  ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &f.sndbuf, &len);
  const std::string payload(payload_size, 'h');
  while (f.until_full < 100000 && netns::sendTo(fd, kFrankfurt, payload)) ++f.until_full;
  std::this_thread::sleep_for(milliseconds(700));  // all released
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < 2000; ++i) {  // 2 s at 1,000 packets/s
    if (netns::sendTo(fd, kFrankfurt, payload)) ++f.paced_sent;
    else ++f.paced_refused;
    next += milliseconds(1);
    std::this_thread::sleep_until(next);
  }
  const int expected = f.until_full + f.paced_sent;
  while (f.arrived < expected && netns::receive(receiver, 1500)) ++f.arrived;
  ::close(fd);
  return f;
}

void waitFor(bool (*pred)()) {
  for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(milliseconds(10));
}

}  // namespace

int main() {
  utsname u{};
  ::uname(&u);
  std::printf("machine: %s %s, %u hardware threads\n", u.sysname, u.release, std::thread::hardware_concurrency());
  const auto pair = khv::bench::rootNamespacePair("for network namespaces and firewall rules");
  if (!pair) return 0;
  khv::testing::TempDir base;
  ::setenv("LOCALAPPDATA", base.path().c_str(), 1);
  const khv::testing::OwnRuntimeBase as_root(base.path());
  int receiver, held_receiver;
  {
    netns::Enter server(pair->server());
    receiver = netns::udpSocket(kLondon);
    held_receiver = netns::udpSocket(kFrankfurt);
  }
  netns::Enter client(pair->client());
  const int sender = netns::udpSocket({"198.51.100.1", 0});
  if (receiver < 0 || held_receiver < 0 || sender < 0 || !client.ok()) {
    std::puts("failed: sockets");
    return 1;
  }

  constexpr int kLatencyPackets = 5000;
  const auto baseline = latencies(sender, receiver, kLatencyPackets, microseconds(200));

  {
    auto& s = monitorState();
    std::lock_guard g(s.state_lock);
    s.preferred_city = "London";
    s.routing_policy = "delay_non_preferred";
  }
  if (!startMonitor()) {
    std::printf("failed: %s\n", khv::testing::lastError().c_str());
    return 1;
  }
  waitFor([] { return monitorState().packet_policy_active.load(); });
  if (!monitorState().packet_policy_active.load()) {
    std::printf("failed: router did not divert (%s)\n", khv::testing::lastError().c_str());
    stopMonitor();
    return 1;
  }
  const auto routed = latencies(sender, receiver, kLatencyPackets, microseconds(200));

  // Throughput: a burst as fast as one sender goes; counted are the packets that went
  // through the router (the queue lets excess through unqueued rather than drop it).
  constexpr int kBurst = 100000;
  const std::uint64_t queued_before = queuedSoFar();
  int received = 0;
  std::int64_t first = 0, last = 0;
  std::thread rx([&] {
    while (received < kBurst) {
      auto a = netns::receive(receiver, 1000);
      if (!a) break;
      if (received++ == 0) first = a->at_ns;
      last = a->at_ns;
    }
  });
  for (int i = 0; i < kBurst; ++i) {
    while (!netns::sendTo(sender, kLondon, "x")) std::this_thread::yield();
  }
  rx.join();
  const std::uint64_t queued = queuedSoFar() - queued_before;
  std::vector<std::pair<std::size_t, HeldFigures>> held;
  for (std::size_t size : {64, 512, 1200}) held.emplace_back(size, heldPerSocket(held_receiver, size));
  stopMonitor();

  const double seconds = static_cast<double>(last - first) / 1e9;
  std::printf("one-way latency without router: p50 %.1f us, p99 %.1f us (%zu packets)\n",
              percentileUs(baseline, 0.5), percentileUs(baseline, 0.99), baseline.size());
  std::printf("one-way latency with router:    p50 %.1f us, p99 %.1f us (%zu packets)\n",
              percentileUs(routed, 0.5), percentileUs(routed, 0.99), routed.size());
  std::printf("added by the router: p50 %.1f us, p99 %.1f us (target p99 < 200 us)\n",
              percentileUs(routed, 0.5) - percentileUs(baseline, 0.5),
              percentileUs(routed, 0.99) - percentileUs(baseline, 0.99));
  std::printf("burst: %d sent, %d received, %llu through the router in %.3f s: %.0f packets/s "
              "(target >= 20000)\n",
              kBurst, received, static_cast<unsigned long long>(queued), seconds,
              seconds > 0 ? static_cast<double>(std::min<std::uint64_t>(queued, received)) / seconds : 0.0);
  for (const auto& [size, f] : held)
    std::printf("held per socket, %zu-byte payload, default send buffer %d bytes: %d held before EAGAIN; "
                "at 1000 packets/s for 2 s %d sent, %d refused (EAGAIN); %d of %d arrived\n",
                size, f.sndbuf, f.until_full, f.paced_sent, f.paced_refused, f.arrived,
                f.until_full + f.paced_sent);
  ::close(sender);
  ::close(receiver);
  ::close(held_receiver);
  return 0;
}
