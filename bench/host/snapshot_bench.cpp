// The game scan on the real system with about 400 processes running, as a busy desktop has:
// a full walk of /proc and the whole status snapshot with no game, then with a game running
// the check of its known process and the watcher's work for one received packet (that
// check, the parse, the lookups). The full walk is the system's, which keeps its comm files
// open from one walk to the next; the first walk of a new process table, and a walk that
// opens every file each time, are measured beside it.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/bridge/snapshot.h"
#include "host/game/game_probe.h"
#include "host/os/processes.h"
#include "host/os/processes_linux.h"
#include "host/router/region_catalogue.h"
#include "host/watcher/geolocation.h"
#include "host/watcher/udp_endpoint.h"

extern char** environ;

namespace {

constexpr int kProcesses = 400;

int countProcesses() {
  int n = 0;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* e = ::readdir(proc)) n += e->d_name[0] >= '1' && e->d_name[0] <= '9';
    ::closedir(proc);
  }
  return n;
}

std::vector<pid_t> spawnSleepers(int count) {
  std::vector<pid_t> pids;
  char program[] = "/bin/sleep";
  char seconds[] = "600";
  char* argv[] = {program, seconds, nullptr};
  for (int i = 0; i < count; ++i) {
    pid_t pid = 0;
    if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) == 0) pids.push_back(pid);
  }
  return pids;
}

// A child named as Proton names the game.
pid_t spawnGame() {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_NAME, "SoTGame.exe");
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) ::pause();
  }
  return pid;
}

void BM_FullScan(benchmark::State& state) {
  auto& processes = khv::os::current<khv::os::Processes>();
  for (auto _ : state) benchmark::DoNotOptimize(processes.findProcess(khv::isGameProcessName));
  state.counters["processes"] = countProcesses();
}
BENCHMARK(BM_FullScan)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_FirstFullScan(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(khv::os::processesKeepingOpen(4096)->findProcess(khv::isGameProcessName));
}
BENCHMARK(BM_FirstFullScan)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_FullScanOpeningEachFile(benchmark::State& state) {
  auto processes = khv::os::processesKeepingOpen(0);
  for (auto _ : state) benchmark::DoNotOptimize(processes->findProcess(khv::isGameProcessName));
}
BENCHMARK(BM_FullScanOpeningEachFile)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_BuildSnapshot(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(khv::buildSnapshot());
  state.counters["processes"] = countProcesses();
}
BENCHMARK(BM_BuildSnapshot)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);

pid_t g_game = 0;  // started once the benchmarks that want no game have run

// With the game child alive: isGameRunning answers from the known pid.
void BM_KnownGameCheck(benchmark::State& state) {
  if (!g_game) g_game = spawnGame();
  for (int i = 0; i < 100 && !khv::isGameRunning(); ++i) ::usleep(10000);
  if (!khv::isGameRunning()) state.SkipWithError("the game child is not found");
  for (auto _ : state) benchmark::DoNotOptimize(khv::isGameRunning());
}
BENCHMARK(BM_KnownGameCheck)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);

// One turn of the watcher's loop but the receive itself: the game check, then the packet's
// remote end, its place in the real database and the city key.
void BM_WatcherPerReceive(benchmark::State& state) {
  khv::watcher::GeoDatabase db;
  if (!khv::watcher::openGeoDatabase(db, KHV_GEOIP_DB)) {
    state.SkipWithError("no database at " KHV_GEOIP_DB);
    return;
  }
  std::vector<std::uint8_t> packet(20 + 8 + 32, 0);
  packet[0] = 0x45;
  packet[9] = 17;
  inet_pton(AF_INET, "20.50.2.1", &packet[12]);
  inet_pton(AF_INET, "192.168.1.5", &packet[16]);
  packet[20] = 0x79, packet[21] = 0x18;  // source port 30999
  packet[22] = 0xC3, packet[23] = 0x50;
  for (auto _ : state) {
    bool game = khv::isGameRunning();
    khv::watcher::UdpEndpoint remote;
    if (game && khv::watcher::parseUdpEndpoint(packet.data(), static_cast<std::uint32_t>(packet.size()), false, remote) &&
        !khv::watcher::isLocalAddress(remote.ip)) {
      auto city = khv::router::normalizeCityName(khv::watcher::lookupCityName(db, remote.ip));
      auto region = khv::watcher::lookupRegionName(db, remote.ip);
      benchmark::DoNotOptimize(city);
      benchmark::DoNotOptimize(region);
    }
  }
  khv::watcher::closeGeoDatabase(db);
}
BENCHMARK(BM_WatcherPerReceive)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  utsname machine{};
  ::uname(&machine);
  double load[3] = {};
  ::getloadavg(load, 3);
  std::printf("machine: %s %s %s, %ld cores, load %.2f %.2f %.2f; display: %s\n", machine.sysname, machine.release,
              machine.machine, ::sysconf(_SC_NPROCESSORS_ONLN), load[0], load[1], load[2],
              std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "none");
  std::vector<pid_t> sleepers = spawnSleepers(kProcesses - countProcesses());
  ::usleep(200000);  // let them all exec
  std::printf("processes running: %d\n", countProcesses());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_game) sleepers.push_back(g_game);
  for (pid_t pid : sleepers) ::kill(pid, SIGKILL);
  for (pid_t pid : sleepers) ::waitpid(pid, nullptr, 0);
  return 0;
}
