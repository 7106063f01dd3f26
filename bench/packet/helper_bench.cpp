// bench-packet-helper: what the packet helper's channel costs (root only). Starts the built
// keelhaven-packet-helper as pkexec would (for uid 0 here) in a namespace of its own, attaches
// as keelhaven does, and measures how long a change of the helper's state takes to reach this
// process's snapshot record, and the helper's memory while idle. Targets: under 5 ms p99,
// under 10 MB resident.
#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/bridge/monitor_state.h"
#include "bench/common/root_namespaces.h"
#include "host/divert/netns_support.h"
#include "host/helper/client.h"
#include "host/helper/paths.h"
#include "host/helper/protocol.h"

namespace {

using namespace khv;

std::string statusLine(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(name + ":")) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  return "?";
}

double percentileMs(std::vector<std::int64_t> ns, double p) {
  std::sort(ns.begin(), ns.end());
  return static_cast<double>(ns[static_cast<std::size_t>(p * static_cast<double>(ns.size() - 1))]) / 1e6;
}

bool lastErrorHas(const std::string& text) {
  auto& s = monitorState();
  std::lock_guard g(s.state_lock);
  return s.last_error.find(text) != std::string::npos;
}

}  // namespace

int main() {
  utsname u{};
  ::uname(&u);
  std::printf("machine: %s %s, %u hardware threads\n", u.sysname, u.release, std::thread::hardware_concurrency());
  const auto pair = khv::bench::rootNamespacePair("(network namespace, the helper's rights)");
  if (!pair) return 0;
  netns::Enter inside(pair->client());
  netns::Child helper({"/usr/bin/env", "-i", "PKEXEC_UID=0", KHV_PACKET_HELPER});
  if (!netns::eventually([] { return helper::attach(helper::kDefaultBase); }, 15000)) {
    std::printf("failed: the helper did not accept us\n");
    return 1;
  }

  // A refused message is the one change a peer can cause at will: the helper writes its
  // last_error and pushes. Timed from the send, so the figure holds both directions.
  constexpr int kRounds = 500;
  std::vector<std::int64_t> round_trips;
  for (int i = 0; i < kRounds; ++i) {
    const std::string type = "bench_" + std::to_string(i);
    const auto start = std::chrono::steady_clock::now();
    helper::sendRaw(helper::frame("{\"type\":\"" + type + "\"}"));
    while (!lastErrorHas("\"" + type + "\"")) std::this_thread::yield();
    round_trips.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  }
  std::printf("state change to snapshot, message to the helper and its push back: p50 %.3f ms, p99 %.3f ms, max %.3f ms "
              "(%d rounds; target p99 < 5 ms)\n",
              percentileMs(round_trips, 0.5), percentileMs(round_trips, 0.99), percentileMs(round_trips, 1.0), kRounds);

  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::printf("helper idle, monitor running, one peer: VmRSS %s, VmHWM %s (target < 10 MB)\n",
              statusLine(helper.pid(), "VmRSS").c_str(), statusLine(helper.pid(), "VmHWM").c_str());
  helper::detach();
  const auto left = std::chrono::steady_clock::now();
  const int code = helper.wait();
  std::printf("helper ended by itself %.1f s after its peer left (exit %d)\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - left).count(), code);
  return 0;
}
