// bench-idle: what keelhaven costs the machine while nothing happens. The program starts as
// `make run` starts it (its command line, its monitor started at the first frame) on a private
// Xvfb display against a keelhaven-server on loopback, with no game. Over a window of W
// seconds, first out of a lobby, then in a lobby it created, it counts every thread's context
// switches (voluntary and involuntary, /proc/PID/task/*/status) and the CPU time used, of
// keelhaven and of the processes that serve it (its children and a packet helper).
// Targets: at most 5 wake-ups a second and 0.2% of one core, in and out of a lobby.
//     usage: bench-idle [--window-s W] [--settle-s S] [--runs N]
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "bench/common/flags.h"
#include "bench/common/local_server.h"
#include "bench/common/machine_line.h"
#include "host/entry/e2e_support.h"

namespace {

using namespace khv::e2e;

std::string procFile(pid_t pid, const std::string& rest) {
  return Child::readAll("/proc/" + std::to_string(pid) + "/" + rest);
}

std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::isdigit(static_cast<unsigned char>(e->d_name[0]))) out.push_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

long field(const std::string& status, const std::string& name) {
  auto v = afterMarker(status, "\n" + name + ":");
  return v ? std::atol(v->c_str()) : 0;
}

std::string trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// keelhaven and what serves it: its descendants, and a packet helper (started through pkexec,
// so no descendant).
std::vector<pid_t> servedBy(pid_t root) {
  std::vector<pid_t> out{root};
  std::map<pid_t, pid_t> parent;
  std::vector<pid_t> helpers;
  for (const auto& e : entries("/proc")) {
    const pid_t pid = std::atoi(e.c_str());
    const std::string stat = procFile(pid, "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    parent[pid] = std::atoi(stat.c_str() + close + 4);  // ") S PPID"
    if (trimmed(procFile(pid, "comm")) == "keelhaven-packe") helpers.push_back(pid);
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent)
      if (std::count(out.begin(), out.end(), ppid) && !std::count(out.begin(), out.end(), pid)) {
        out.push_back(pid);
        grew = true;
      }
  }
  for (pid_t h : helpers)
    if (!std::count(out.begin(), out.end(), h)) out.push_back(h);
  return out;
}

// One thread as seen at one moment.
struct ThreadCount {
  std::string name;
  long switches = 0;    // voluntary + involuntary
  long involuntary = 0;  // of which the thread was preempted (a busy machine's share)
  double cpuMs = 0;     // time on a processor (schedstat)
};

using Sample = std::map<std::string, ThreadCount>;  // "pid/tid" -> count

Sample sample(const std::vector<pid_t>& processes) {
  Sample out;
  for (pid_t pid : processes) {
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& tid : entries(task)) {
      const std::string status = Child::readAll(task + "/" + tid + "/status");
      if (status.empty()) continue;
      ThreadCount t;
      t.name = trimmed(Child::readAll(task + "/" + tid + "/comm"));
      t.involuntary = field(status, "nonvoluntary_ctxt_switches");
      t.switches = field(status, "voluntary_ctxt_switches") + t.involuntary;
      t.cpuMs = std::atof(Child::readAll(task + "/" + tid + "/schedstat").c_str()) / 1e6;
      out[std::to_string(pid) + "/" + tid] = t;
    }
  }
  return out;
}

// utime + stime of whole processes in ms, the threads that ended included.
double processCpuMs(const std::vector<pid_t>& processes) {
  const double tick = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  double ms = 0;
  for (pid_t pid : processes) {
    const std::string stat = procFile(pid, "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream in(stat.substr(close + 2));
    std::string f;
    std::vector<std::string> fields;
    while (in >> f) fields.push_back(f);
    if (fields.size() > 12) ms += (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) * tick;
  }
  return ms;
}

struct Figure {
  double wakeupsPerS = 0;
  double corePercent = 0;
};

Figure measure(const char* label, pid_t app, int seconds) {
  std::printf("%s: %d s ...\n", label, seconds);
  std::fflush(stdout);
  const auto processes = servedBy(app);
  const Sample before = sample(processes);
  const double cpuBefore = processCpuMs(processes);
  const auto from = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const Sample after = sample(processes);
  const double cpuAfter = processCpuMs(processes);
  const double s = msBetween(from, Clock::now()) / 1000.0;

  // Per thread, busiest first: what wakes.
  std::map<std::string, std::pair<long, double>> byName;
  long switches = 0, involuntary = 0;
  double threadCpu = 0;
  for (const auto& [id, t] : after) {
    auto was = before.find(id);
    const long n = t.switches - (was == before.end() ? 0 : was->second.switches);
    const double ms = t.cpuMs - (was == before.end() ? 0 : was->second.cpuMs);
    switches += n;
    involuntary += t.involuntary - (was == before.end() ? 0 : was->second.involuntary);
    threadCpu += ms;
    // Threads that share a name stay apart; another process's are bracketed.
    const std::string tid = id.substr(id.find('/') + 1);
    auto& b = byName[(id.substr(0, id.find('/')) == std::to_string(app) ? t.name : "[" + t.name + "]") + " " + tid];
    b.first += n;
    b.second += ms;
  }
  std::vector<std::pair<std::string, std::pair<long, double>>> rows(byName.begin(), byName.end());
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
  Figure f;
  f.wakeupsPerS = double(switches) / s;
  f.corePercent = std::max(threadCpu, cpuAfter - cpuBefore) / (s * 1000.0) * 100.0;
  std::printf("  %zu processes, %zu threads; %ld context switches (%ld involuntary): %.2f wake-ups/s  [target <= 5]\n",
              processes.size(), after.size(), switches, involuntary, f.wakeupsPerS);
  std::printf("  CPU %.0f ms (threads now alive), %.0f ms (whole processes): %.3f%% of a core  [target <= 0.2%%]\n",
              threadCpu, cpuAfter - cpuBefore, f.corePercent);
  for (const auto& [name, c] : rows)
    if (c.first > 0) std::printf("    %-26s %7.2f /s  %8.1f ms\n", name.c_str(), double(c.first) / s, c.second);
  std::fflush(stdout);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int window = 60, settle = 10, runs = 1;
  if (!khv::bench::readFlags(argc, argv,
                             {{"--window-s", [&](const std::string& v) { window = std::max(1, std::atoi(v.c_str())); }},
                              {"--settle-s", [&](const std::string& v) { settle = std::max(0, std::atoi(v.c_str())); }},
                              {"--runs", [&](const std::string& v) { runs = std::max(1, std::atoi(v.c_str())); }}},
                             "usage: bench-idle [--window-s W] [--settle-s S] [--runs N]\n"))
    return 2;
  try {
    khv::bench::printMachineLine();
    TempDir tmp;
    khv::bench::LocalServer server(KHV_SERVER_BIN, {"--bind", "127.0.0.1"}, tmp.path() / "server.err");
    Xvfb x(tmp.path());
    Desk desk(x.name());
    std::printf("keelhaven: %s --backend %s --update-url= on Xvfb %s, %s\n", KHV_KEELHAVEN_BIN, server.url().c_str(),
                x.name().c_str(),
                ::geteuid() == 0 ? "as root (the monitor captures in-process)" : "as a user (the monitor without rights)");
    std::vector<Figure> out, in;
    for (int run = 1; run <= runs; ++run) {
      const auto home = tmp.path() / ("run" + std::to_string(run));
      Child app;
      // scripts/run's command line.
      app.start({KHV_KEELHAVEN_BIN, "--backend", server.url(), "--update-url="},
                keelhavenEnvironment(home, DisplayString(desk.display())), home / "keelhaven.out",
                home / "keelhaven.err");
      if (!waitFor<std::string>(milliseconds(20000), [&] { return afterMarker(app.readStderr(), "] Connected."); }))
        throw std::runtime_error("keelhaven did not connect:\n" + app.readStderr());
      std::this_thread::sleep_for(std::chrono::seconds(settle));
      out.push_back(measure("out of a lobby", app.pid(), window));

      desk.activate(desk.findViewable("Keelhaven", 1024), 640, 690);
      if (::geteuid() != 0) desk.press(XK_Escape);  // "Run as Administrator?": not now
      createLobbyByKeyboard(desk, "Bench");
      if (!waitFor<std::string>(milliseconds(5000), [&] { return afterMarker(app.readStderr(), "] lobby created "); }))
        throw std::runtime_error("no lobby was created:\n" + app.readStderr());
      std::this_thread::sleep_for(std::chrono::seconds(settle));
      in.push_back(measure("in a lobby", app.pid(), window));
      if (!app.running()) throw std::runtime_error("keelhaven ended while idle:\n" + app.readStderr());
      app.stop(SIGTERM, milliseconds(10000));
    }
    auto line = [](const char* label, std::vector<Figure> f) {
      std::sort(f.begin(), f.end(), [](auto& a, auto& b) { return a.wakeupsPerS < b.wakeupsPerS; });
      const Figure& w = f[f.size() / 2];
      std::sort(f.begin(), f.end(), [](auto& a, auto& b) { return a.corePercent < b.corePercent; });
      std::printf("%s: median %.2f wake-ups/s, %.3f%% of a core over %zu run(s)\n", label, w.wakeupsPerS,
                  f[f.size() / 2].corePercent, f.size());
    };
    line("out of a lobby", out);
    line("in a lobby", in);
    server.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench-idle: %s\n", e.what());
    return 1;
  }
  return 0;
}
