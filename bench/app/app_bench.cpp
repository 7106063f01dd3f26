// bench-app: keelhaven as a user meets it, on a private Xvfb display.
//  1. Start-up: from the moment the process is spawned to its first frame on the screen. The
//     window is mapped transparent and made opaque once its first frame has been presented,
//     so the frame is seen from outside as the opacity property going away.
//  2. Memory: resident set (VmRSS) after the program has sat idle in a lobby for a minute.
//     usage: bench-app [--runs N] [--idle-s S] [--renderer default|software|both]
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

struct StartTimes {
  double mapped = -1;     // ms from spawn to the window being mapped (still transparent)
  double firstFrame = -1;  // ms from spawn to the window turning opaque
};

// Follows the display's top-level windows from the moment they are created, so no
// property change of the new window is missed.
StartTimes watchStart(Desk& desk, Child& app, Clock::time_point spawned, milliseconds timeout) {
  Display* d = desk.display();
  StartTimes t;
  std::set<Window> watched;
  Window main = None;
  bool sawTransparent = false;
  auto deadline = Clock::now() + timeout;
  auto check = [&](Window w, Clock::time_point at) {
    if (w != main) return;
    auto opacity = desk.opacity(w);
    if (opacity && *opacity == 0.0) {
      sawTransparent = true;
    } else if (t.mapped >= 0 && t.firstFrame < 0) {
      t.firstFrame = msBetween(spawned, at);
      if (!sawTransparent) std::printf("  (note: the window was never seen transparent)\n");
    }
  };
  while (t.firstFrame < 0 && Clock::now() < deadline && app.running()) {
    pollfd p{desk.fd(), POLLIN, 0};
    if (!XPending(d)) ::poll(&p, 1, 50);
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      const auto at = Clock::now();
      if (e.type == CreateNotify && e.xcreatewindow.parent == desk.root()) {
        XSelectInput(d, e.xcreatewindow.window, PropertyChangeMask | StructureNotifyMask);
        watched.insert(e.xcreatewindow.window);
        // Properties set before our selection took effect.
        if (main == None && e.xcreatewindow.width >= 1024) main = e.xcreatewindow.window;
        check(e.xcreatewindow.window, at);
      } else if (e.type == ConfigureNotify && watched.count(e.xconfigure.window) && main == None &&
                 e.xconfigure.width >= 1024 && desk.title(e.xconfigure.window) == "Keelhaven") {
        main = e.xconfigure.window;
        check(main, at);
      } else if (e.type == MapNotify && e.xmap.window == main && t.mapped < 0) {
        t.mapped = msBetween(spawned, at);
        check(main, at);
      } else if (e.type == PropertyNotify && e.xproperty.window == main && e.xproperty.atom == desk.opacityAtom()) {
        check(main, at);
      }
    }
  }
  return t;
}

long statusKb(pid_t pid, const char* field) {
  std::string status = Child::readAll("/proc/" + std::to_string(pid) + "/status");
  auto value = afterMarker(status, std::string(field) + ":");
  return value ? std::atol(value->c_str()) : -1;
}

// Resident kB of the mappings that belong to the OpenGL driver (Mesa: libLLVM, *_dri.so,
// libgallium), which the process only carries when Qt Quick draws through OpenGL.
long glDriverKb(pid_t pid) {
  std::istringstream smaps(Child::readAll("/proc/" + std::to_string(pid) + "/smaps"));
  std::string line;
  bool driver = false;
  long kb = 0;
  while (std::getline(smaps, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17) {
      driver = line.find("libLLVM") != std::string::npos || line.find("_dri.so") != std::string::npos ||
               line.find("libgallium") != std::string::npos || line.find("libGLX_mesa") != std::string::npos;
    } else if (driver && line.rfind("Rss:", 0) == 0) {
      kb += std::atol(line.c_str() + 4);
    }
  }
  return kb;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

struct Setup {
  Desk& desk;
  std::vector<std::string> command;
  std::filesystem::path folder;
  int runs;
  int idleSeconds;
};

// `runs` starts for the start-up figure, then one more that creates a lobby and idles.
void benchRenderer(const Setup& setup, const std::string& label, const std::map<std::string, std::string>& extra) {
  Desk& desk = setup.desk;
  const std::filesystem::path home = setup.folder / label;
  auto env = keelhavenEnvironment(home, DisplayString(desk.display()));
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  std::printf("\n== Qt Quick renderer: %s ==\n", label.c_str());

  std::vector<double> frames;
  for (int run = 1; run <= setup.runs + 1; ++run) {
    const bool last = run == setup.runs + 1;  // the memory run, not counted in the start figures
    Child app;
    XSync(desk.display(), True);  // nothing left over from the previous run
    const auto spawned = Clock::now();
    app.start(setup.command, env, home / "keelhaven.out", home / "keelhaven.err");
    StartTimes t = watchStart(desk, app, spawned, milliseconds(30000));
    if (t.firstFrame < 0) throw std::runtime_error("no first frame; keelhaven said:\n" + app.readStderr());
    if (!last) {
      frames.push_back(t.firstFrame);
      std::printf("start %d%s: window mapped %.0f ms, first frame %.0f ms after spawn\n", run,
                  run == 1 ? " (empty caches)" : "", t.mapped, t.firstFrame);
      app.stop(SIGTERM, milliseconds(10000));
      continue;
    }
    std::printf("first frame after spawn over %d starts: median %.0f ms, min %.0f ms, max %.0f ms  [target < 1000 ms]\n",
                setup.runs, median(frames), *std::min_element(frames.begin(), frames.end()),
                *std::max_element(frames.begin(), frames.end()));

    // Memory: connected, in a lobby it created itself, then left alone.
    if (!waitFor<std::string>(milliseconds(10000), [&] { return afterMarker(app.readStderr(), "] Connected."); }))
      throw std::runtime_error("keelhaven did not connect:\n" + app.readStderr());
    desk.activate(desk.findViewable("Keelhaven", 1024), 640, 690);
    if (::geteuid() != 0) desk.press(XK_Escape);  // "Run as Administrator?": not now
    createLobbyByKeyboard(desk, "Bench");
    auto code = waitFor<std::string>(milliseconds(5000), [&] { return afterMarker(app.readStderr(), "] lobby created "); });
    if (!code) throw std::runtime_error("no lobby was created:\n" + app.readStderr());
    std::printf("in lobby %s, idling %d s ...\n", code->c_str(), setup.idleSeconds);
    std::fflush(stdout);
    for (int s = 0; s < setup.idleSeconds && app.running(); ++s) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      XSync(desk.display(), True);
    }
    if (!app.running()) throw std::runtime_error("keelhaven ended while idle:\n" + app.readStderr());
    const pid_t pid = app.pid();
    std::printf("idle in a lobby for %d s: VmRSS %.1f MB  [target < 120 MB]\n"
                "  anonymous %.1f MB, file-backed %.1f MB, of which the OpenGL driver %.1f MB; peak VmHWM %.1f MB\n",
                setup.idleSeconds, statusKb(pid, "VmRSS") / 1024.0, statusKb(pid, "RssAnon") / 1024.0,
                statusKb(pid, "RssFile") / 1024.0, glDriverKb(pid) / 1024.0, statusKb(pid, "VmHWM") / 1024.0);
    app.stop(SIGTERM, milliseconds(10000));
  }
}

int main(int argc, char** argv) {
  int runs = 5, idleSeconds = 60;
  std::string renderer = "both";
  if (!khv::bench::readFlags(argc, argv,
                             {{"--runs", [&](const std::string& v) { runs = std::max(1, std::atoi(v.c_str())); }},
                              {"--idle-s", [&](const std::string& v) { idleSeconds = std::max(0, std::atoi(v.c_str())); }},
                              {"--renderer", [&](const std::string& v) { renderer = v; }}},
                             "usage: bench-app [--runs N] [--idle-s S] [--renderer default|software|both]\n"))
    return 2;
  try {
    khv::bench::printMachineLine();
    TempDir tmp;
    khv::bench::LocalServer server(KHV_SERVER_BIN, {}, tmp.path() / "server.err");
    Xvfb x(tmp.path());
    Desk desk(x.name());
    XSelectInput(desk.display(), desk.root(), SubstructureNotifyMask);
    std::printf("keelhaven: %s on Xvfb %s (1920x1200x24), server %s\n", KHV_KEELHAVEN_BIN, x.name().c_str(),
                server.url().c_str());
    Setup setup{desk, {KHV_KEELHAVEN_BIN, "--backend", server.url(), "--update-url", kNoUpdateUrl}, tmp.path(), runs, idleSeconds};
    // Xvfb has no GPU: Qt's default OpenGL path runs on Mesa's llvmpipe; the software
    // renderer draws with the CPU and loads no OpenGL driver at all.
    if (renderer == "default" || renderer == "both") benchRenderer(setup, "default", {});
    if (renderer == "software" || renderer == "both") benchRenderer(setup, "software", {{"QT_QUICK_BACKEND", "software"}});
    server.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench-app: %s\n", e.what());
    return 1;
  }
  return 0;
}
