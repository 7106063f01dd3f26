#include "host/probe/monitor_command.h"

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/bridge/monitor_control.h"
#include "host/bridge/monitor_state.h"
#include "host/bridge/snapshot.h"
#include "host/os/embedded_resources.h"
#include "host/runtime/runtime_files.h"
#include "host/watcher/monitor.h"

#ifndef _WIN32
#include <signal.h>
#include <time.h>
#endif

namespace khv::probe {
namespace {

constexpr int kUsageError = 2;
constexpr auto kSnapshotEvery = std::chrono::seconds(2);

nlohmann::ordered_json toJson(const SnapshotValue& value) {
  return std::visit([](const auto& v) { return nlohmann::ordered_json(v); }, value);
}

// Files given on the command line stand in for the ones this executable carries.
struct Replacement {
  int id;
  std::vector<std::uint8_t> bytes;
};

bool readFile(const std::string& path, std::vector<std::uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !out.empty();
}

void replaceRuntimeFiles(const std::vector<Replacement>& replacements) {
  // Kept for the life of the process: the resource table points into them.
  static std::vector<os::EmbeddedFile> table;
  auto& resources = os::current<os::EmbeddedResources>();
  for (const RuntimeFile& file : runtimeFileTable()) {
    const Replacement* given = nullptr;
    for (const auto& r : replacements)
      if (r.id == file.id) given = &r;
    if (given) {
      table.push_back({file.id, given->bytes.data(), given->bytes.data() + given->bytes.size(), nullptr});
      continue;
    }
    const os::ResourceLookup carried = resources.find(file.id);
    if (carried.status != os::ResourceLookup::Status::Found) continue;
    if (carried.place_count > 0)
      table.push_back({file.id, nullptr, nullptr, carried.sha256, carried.size, carried.places, carried.place_count});
    else
      table.push_back({file.id, carried.data, carried.data + carried.size, carried.sha256});
  }
  os::registerEmbeddedFiles(table.data(), table.size());
}

// Waits until `until` or a stop signal; false when a signal came.
bool waitUntil(std::chrono::steady_clock::time_point until) {
#ifndef _WIN32
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  for (;;) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    const int sig = ::sigtimedwait(&stop, nullptr, &timeout);
    if (sig == SIGINT || sig == SIGTERM) return false;
  }
#else
  std::this_thread::sleep_until(until);
  return true;
#endif
}

}  // namespace

void printSnapshotLine() {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  for (const auto& entry : buildSnapshot()) json[std::string(entry.key)] = toJson(entry.value);
  // Database names are UTF-8 but not checked as such; replace what is not.
  std::puts(json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  std::fflush(stdout);
}

int monitor(Args args) {
  std::string city, policy;
  bool have_city = false, have_policy = false;
  long seconds = -1;  // until a stop signal
  std::vector<Replacement> replacements;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (i + 1 >= args.size()) return kUsageError;
    const char* value = args[++i];
    if (a == "--city" && !have_city) {
      city = value;
      have_city = true;
    } else if (a == "--policy" && !have_policy) {
      policy = value;
      have_policy = true;
    } else if (a == "--seconds" && seconds < 0) {
      char* end = nullptr;
      seconds = std::strtol(value, &end, 10);
      if (end == value || *end != '\0' || seconds <= 0) return kUsageError;
    } else if (a == "--library" || a == "--db") {
      Replacement r{a == "--library" ? kLibraryResource : kDatabaseResource, {}};
      if (!readFile(value, r.bytes)) {
        std::fprintf(stderr, "cannot read %s\n", value);
        return 1;
      }
      replacements.push_back(std::move(r));
    } else {
      return kUsageError;
    }
  }
  if (!replacements.empty()) replaceRuntimeFiles(replacements);

#ifndef _WIN32
  // Blocked before the threads start, so they inherit the mask and only waitUntil takes
  // the signals: a stop by signal still stops the monitor, which releases held packets
  // and removes the firewall rules.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
#endif

  installMonitor();
  {
    auto& s = monitorState();
    std::lock_guard g(s.state_lock);
    if (have_city) s.preferred_city = city;
    if (have_policy) s.routing_policy = policy;
  }
  if (!runMonitorStart()) {
    printSnapshotLine();  // shows why in last_error
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto end = seconds > 0 ? start + std::chrono::seconds(seconds)
                               : std::chrono::steady_clock::time_point::max();
  auto next = start + kSnapshotEvery;
  for (;;) {
    const auto until = std::min(next, end);
    const bool in_time = waitUntil(until);
    printSnapshotLine();
    if (!in_time || until == end) break;
    next += kSnapshotEvery;
  }
  runMonitorStop();
  return 0;
}

}  // namespace khv::probe
