// bench-monitor-start: how long a monitor start takes until the monitor answers (the watcher
// captures and the router diverts), with the database as the package installs it (or the build
// tree's copy): the runtime-files check, both threads' database opens and their packet handles.
// In a network namespace of its own (root only). Each run of the first table is the first start
// of a fresh process, as when keelhaven starts; the second table starts and stops one process's
// monitor again and again. Median, fastest and slowest of each.
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "host/bridge/monitor_state.h"
#include "bench/common/root_namespaces.h"
#include "host/divert/netns_support.h"
#include "host/runtime/test_support.h"
#include "host/watcher/monitor.h"

namespace {

using namespace khv;

constexpr int kRuns = 11;

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// From the start to both threads serving, in nanoseconds; -1 when it failed or took over 10 s.
std::int64_t timedStart() {
  auto& s = monitorState();
  const std::int64_t begin = nowNs();
  if (!startMonitor()) return -1;
  const std::int64_t give_up = begin + 10'000'000'000;
  while (!(s.packet_capture_active.load() && s.packet_policy_active.load())) {
    if (nowNs() > give_up) return -1;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return nowNs() - begin;
}

// One start in a child process of its own, which stops its monitor and ends.
std::int64_t startInFreshProcess() {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::int64_t ns = timedStart();
    stopMonitor();
    (void)!::write(fds[1], &ns, sizeof ns);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::int64_t ns = -1;
  if (pid < 0 || ::read(fds[0], &ns, sizeof ns) != sizeof ns) ns = -1;
  ::close(fds[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return ns;
}

void report(const char* what, std::vector<std::int64_t> ns) {
  if (std::find(ns.begin(), ns.end(), -1) != ns.end()) {
    std::printf("%-44s failed: %s\n", what, khv::testing::lastError().c_str());
    return;
  }
  const double first = static_cast<double>(ns.front()) / 1e6;
  std::sort(ns.begin(), ns.end());
  std::printf("%-44s median %7.2f ms   fastest %7.2f ms   slowest %7.2f ms   (first run %.2f ms)\n", what,
              static_cast<double>(ns[ns.size() / 2]) / 1e6, static_cast<double>(ns.front()) / 1e6,
              static_cast<double>(ns.back()) / 1e6, first);
}

double loadAverage() {
  double load = -1;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  return load;
}

}  // namespace

int main() {
  utsname u{};
  ::uname(&u);
  std::printf("machine: %s %s, %u hardware threads, load %.2f\n", u.sysname, u.release,
              std::thread::hardware_concurrency(), loadAverage());
  const auto pair = khv::bench::rootNamespacePair("for network namespaces and firewall rules");
  if (!pair) return 0;
  // One runtime folder for every run, as one user's program has.
  khv::testing::TempDir base;
  const khv::testing::OwnRuntimeBase as_root(base.path());
  netns::Enter client(pair->client());
  if (!client.ok()) {
    std::puts("failed: cannot enter the namespace");
    return 1;
  }
  {
    auto& s = monitorState();
    std::lock_guard g(s.state_lock);
    s.preferred_city = "London";
    s.routing_policy = "delay_non_preferred";
  }

  std::vector<std::int64_t> fresh, again;
  for (int i = 0; i < kRuns; ++i) fresh.push_back(startInFreshProcess());
  for (int i = 0; i < kRuns; ++i) {
    again.push_back(timedStart());
    stopMonitor();
  }
  report("first start of a fresh process", fresh);
  report("start again in the same process", again);
  std::printf("load %.2f\n", loadAverage());
  return 0;
}
