// The packet path under test: fakes for the system, the simulated packet library carried as
// the embedded library and extracted into a private runtime folder, the geolocation fixture
// as the database, and a steady clock the test moves.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/bridge/monitor_state.h"
#include "host/divert/sim_divert.h"
#include "host/os/fake_packet_os.h"
#include "host/runtime/packet_driver.h"
#include "host/runtime/runtime_files.h"
#include "host/runtime/test_support.h"
#include "host/watcher/monitor.h"
#include "host/watcher/test_packets.h"

namespace khv::testing {

inline std::vector<std::uint8_t> readBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The test's way into the simulated library the host loaded (same path, same module).
struct Sim {
  os::Module module = nullptr;
  template <class Fn>
  Fn fn(const char* name) const {
    return reinterpret_cast<Fn>(os::systemService<os::DynamicLibraries>().resolve(module, name));
  }
  void reset() const { fn<KhvSimResetFn>("KhvSimReset")(); }
  void inject(const char* filter, const Bytes& p, bool outbound) const {
    fn<KhvSimInjectFn>("KhvSimInject")(filter, p.data(), static_cast<std::uint32_t>(p.size()),
                                       outbound ? 1 : 0);
  }
  void recvError(const char* filter, std::uint32_t code) const {
    fn<KhvSimInjectRecvErrorFn>("KhvSimInjectRecvError")(filter, code);
  }
  void failOpen(const char* filter, std::uint32_t code, int times, bool all_ones = false) const {
    fn<KhvSimFailOpenFn>("KhvSimFailOpen")(filter, code, times, all_ones ? 1 : 0);
  }
  void shutdownError(std::uint32_t code) const {
    fn<KhvSimSetShutdownErrorFn>("KhvSimSetShutdownError")(code);
  }
  std::vector<KhvSimRecord> records(int kind = 0) const {
    std::vector<KhvSimRecord> out;
    const std::size_t n = fn<KhvSimRecordCountFn>("KhvSimRecordCount")();
    for (std::size_t i = 0; i < n; ++i) {
      KhvSimRecord r{};
      if (fn<KhvSimRecordAtFn>("KhvSimRecordAt")(i, &r) && (kind == 0 || r.kind == kind))
        out.push_back(r);
    }
    return out;
  }
  bool waitRecords(int kind, std::size_t count, int timeout_ms = 5000) const {
    return fn<KhvSimWaitRecordsFn>("KhvSimWaitRecords")(kind, count, timeout_ms) != 0;
  }
  // The host took every packet fed so far and waits in a receive again.
  bool waitBlocked(const char* filter, int timeout_ms = 5000) const {
    return fn<KhvSimWaitBlockedFn>("KhvSimWaitBlocked")(filter, timeout_ms) != 0;
  }
};

inline const char* kWatch = divert::kWatcherFilter.text;
inline const char* kRoute = divert::kRouterFilter.text;

// Members are public: tables of cases arrange them through lambdas.
class PacketPath : public ::testing::Test {
 public:
  explicit PacketPath(const char* library = KHV_SIM_LIBRARY) : library_(library) {}

  void SetUp() override {
    resetMonitorState();
    runtime::forgetRuntimeDir();
    os_.environment.variables["LOCALAPPDATA"] = base_.path().string();
    os_.resources.files[kLibraryResource].bytes = readBytes(library_);
    os_.resources.files[kDatabaseResource].bytes = readBytes(KHV_GEO_FIXTURE);
    os_.resources.files[kDriverResource].bytes = {'s', 'y', 's'};  // extracted on Windows only
    ASSERT_TRUE(ensureRuntimeFiles());
    sim_.module = os::systemService<os::DynamicLibraries>().load(
        runtimeFilePath(divert::kLibraryFile));
    ASSERT_NE(sim_.module, nullptr);
    sim_.reset();
    sim_.fn<KhvSimSetClockFn>("KhvSimSetClock")(+[] { return os::steadyNowNs(); });
  }

  void TearDown() override {
    // Let every sleeping thread through, then stop whatever still runs.
    os_.clock.setRunning(true);
    stopMonitor();
    if (sim_.module) {
      sim_.reset();
      os::systemService<os::DynamicLibraries>().release(sim_.module);
    }
    runtime::forgetRuntimeDir();
  }

  // A runtime folder without files: the library is not there to load. (Removing the file
  // would not do: the test itself keeps that module loaded.)
  void useEmptyRuntimeFolder() {
    runtime::forgetRuntimeDir();
    os_.environment.variables["LOCALAPPDATA"] = (base_.path() / "empty").string();
  }
  void useOwnRuntimeFolder() {
    runtime::forgetRuntimeDir();
    os_.environment.variables["LOCALAPPDATA"] = base_.path().string();
    ASSERT_TRUE(ensureRuntimeFiles());
  }

  void setSettings(const std::string& policy, const std::string& city) {
    auto& s = monitorState();
    std::lock_guard g(s.state_lock);
    s.routing_policy = policy;
    s.preferred_city = city;
  }

  struct Server {
    std::string ip, city, region;
    std::uint16_t port;
    std::int64_t seen_at;
  };
  static Server server() {
    auto& s = monitorState();
    std::lock_guard g(s.state_lock);
    return {s.server_ip, s.server_city, s.server_region, s.server_port, s.server_seen_at};
  }
  static std::vector<std::string> events() {
    auto& s = monitorState();
    std::lock_guard g(s.router_lock);
    return {s.router_events.begin(), s.router_events.end()};
  }
  static std::size_t heldCount() {
    auto& s = monitorState();
    std::lock_guard g(s.router_lock);
    return s.delayed_packets.size();
  }

  // Waits (real time) for a condition that another thread brings about.
  template <class F>
  static bool eventually(F condition, int timeout_ms = 5000) {
    for (int i = 0; i < timeout_ms; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
  }

  const char* library_;
  TempDir base_;
  os::FakePacketOs os_;
  Sim sim_;
};

// Strips the "HH:MM:SS " time from an event line.
inline std::string eventText(const std::string& line) { return line.size() > 9 ? line.substr(9) : ""; }

}  // namespace khv::testing
