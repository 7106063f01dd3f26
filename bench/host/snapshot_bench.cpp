// buildSnapshot on the real system with 300 extra processes running, as a busy desktop has.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "host/bridge/snapshot.h"
#include "host/os/processes.h"

extern char** environ;

namespace {

constexpr int kExtraProcesses = 300;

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

void BM_BuildSnapshot(benchmark::State& state) {
  int processes = 0;
  khv::os::current<khv::os::Processes>().forEachExecutableName([&](std::string_view) { return ++processes > 0; });
  for (auto _ : state) benchmark::DoNotOptimize(khv::buildSnapshot());
  state.counters["processes"] = processes;
}
BENCHMARK(BM_BuildSnapshot)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  utsname machine{};
  ::uname(&machine);
  std::printf("machine: %s %s %s, %ld cores; display: %s\n", machine.sysname, machine.release, machine.machine,
              ::sysconf(_SC_NPROCESSORS_ONLN), std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "none");
  std::vector<pid_t> sleepers = spawnSleepers(kExtraProcesses);
  std::printf("extra processes running: %zu\n", sleepers.size());
  ::usleep(200000);  // let them all exec
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (pid_t pid : sleepers) ::kill(pid, SIGKILL);
  for (pid_t pid : sleepers) ::waitpid(pid, nullptr, 0);
  return 0;
}
