// The Set Sail press against the instant, end to end: the real countdown, the real channel,
// the real NativeBridge and its armed click, XTest input, and a real X window (the stand-in
// game) that notes when its ButtonPress arrives. Run under scripts/with-xvfb. Instants are
// spread over the 200 ms tick so every phase is sampled.
#include "../common/machine.h"
#include "channel/method_channel.h"
#include "host/bridge/native_bridge.h"
#include "state/home_screen_state.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSysInfo>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

// Last: Xlib's macros (None, Bool, ...) would clash with Qt's names.
#include <X11/Xlib.h>
#include <poll.h>

namespace {

using khv::bench::cpuModel;
constexpr auto percentile = khv::bench::percentileOfSorted;

qint64 wallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
qint64 steadyMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The stand-in game: a window titled as the game, on its own connection and thread, that
// stamps each ButtonPress the moment it is read (its wake-up is part of the figure, as a
// game's would be).
class GameWindow {
 public:
  GameWindow() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    XSetWindowAttributes attributes{};
    attributes.event_mask = ButtonPressMask | StructureNotifyMask;
    window_ = XCreateWindow(display_, DefaultRootWindow(display_), 100, 60, 1600, 900, 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWEventMask, &attributes);
    XStoreName(display_, window_, "Sea of Thieves");
    XMapRaised(display_, window_);
    XSync(display_, False);
    for (XEvent e; XNextEvent(display_, &e), e.type != MapNotify;) {
    }
    reader_ = std::thread([this] { read(); });
  }
  ~GameWindow() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  // Steady-clock microseconds of the last press read, 0 before the first.
  qint64 lastPressUs() const { return lastPress_.load(); }
  // The server's own stamp of that press: milliseconds of its monotonic clock, 32 bits.
  unsigned long lastPressServerMs() const { return lastServerMs_.load(); }

 private:
  void read() {
    while (!stop_) {
      while (XPending(display_)) {
        XEvent e;
        XNextEvent(display_, &e);
        if (e.type == ButtonPress) {
          lastServerMs_ = e.xbutton.time;
          lastPress_ = steadyMicros();
        }
      }
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&fd, 1, 20);
    }
  }
  Display* display_;
  Window window_ = 0;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<qint64> lastPress_{0};
  std::atomic<unsigned long> lastServerMs_{0};
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  constexpr int kInstants = 50;
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "bench-ui: needs an X display (scripts/with-xvfb build/bin/bench-ui)\n");
    return 2;
  }
  GameWindow game;
  if (!game.ok()) {
    std::fprintf(stderr, "bench-ui: cannot open the display\n");
    return 1;
  }

  khv::MethodChannel host(QStringLiteral("khv/bench-host"));
  khv::NativeBridge::attach(host);
  khv::HomeScreenState state;
  state.setNativeChannelName(host.name());

  std::vector<double> offMs;
  std::vector<double> serverMs;
  for (int i = 0; i < kInstants; ++i) {
    const qint64 before = game.lastPressUs();
    // 600 ms ahead plus a step that walks the instant across the 200 ms tick.
    const qint64 instantMs = wallMicros() / 1000 + 600 + (i * 37) % 200;
    const qint64 instantSteadyUs = steadyMicros() + (instantMs * 1000 - wallMicros());
    state.countdown().startCountdown(instantMs);
    QDeadlineTimer deadline(3000);
    while (game.lastPressUs() == before && !deadline.hasExpired())
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (game.lastPressUs() == before) {
      std::fprintf(stderr, "instant %d: no press within 3 s (%s)\n", i, qPrintable(state.countdown().sailStatus()));
      return 1;
    }
    offMs.push_back(double(game.lastPressUs() - instantSteadyUs) / 1000.0);
    // Without the wake-up of this reader: the X server's stamp, whole milliseconds.
    serverMs.push_back(double(std::int32_t(std::uint32_t(game.lastPressServerMs()) - std::uint32_t(instantSteadyUs / 1000))));
    // The release and the answer, before the next instant.
    QDeadlineTimer settle(200);
    while (!settle.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  std::vector<double> absMs;
  for (double v : offMs) absMs.push_back(std::abs(v));
  std::sort(offMs.begin(), offMs.end());
  std::sort(serverMs.begin(), serverMs.end());
  std::sort(absMs.begin(), absMs.end());
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 0) load[0] = load[1] = load[2] = -1;
  std::printf("machine: %s, %d cores, %s, Qt %s, load average %.2f %.2f %.2f\n", qPrintable(cpuModel()),
              QThread::idealThreadCount(), qPrintable(QSysInfo::prettyProductName()), qVersion(), load[0], load[1], load[2]);
  std::printf("set sail press against the instant over %d instants (ms; ButtonPress read by an X window):\n", kInstants);
  std::printf("  press - instant: min %.2f  median %.2f  p99 %.2f  max %.2f\n", offMs.front(), percentile(offMs, 0.5),
              percentile(offMs, 0.99), offMs.back());
  std::printf("  |press - instant|: median %.2f  p99 %.2f  max %.2f\n", percentile(absMs, 0.5), percentile(absMs, 0.99),
              absMs.back());
  std::printf("  X server's stamp - instant (whole ms, floor): min %.0f  median %.0f  p99 %.0f  max %.0f\n",
              serverMs.front(), percentile(serverMs, 0.5), percentile(serverMs, 0.99), serverMs.back());
  state.dispose();
  return 0;
}
