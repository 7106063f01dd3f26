// bench-frames: the longest gap between two frames of a Qt Quick window (a spinning square,
// so every frame is drawn) while the host does something slow through khv/native:
//   (a) "relaunchAsAdmin" waiting 10 s on a stand-in for pkexec (a child that sleeps),
//   (b) "setSailClick" with a stand-in game window (the real clicker, XTest),
//   (c) "startMonitor" whose start writes and syncs 58 MB, as the first start writes the
//       geolocation database.
// Each runs once through the channel (as the program does now) and once called directly on
// the window's thread (as every method ran before). Run under scripts/with-xvfb.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QQuickView>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "../common/machine.h"
#include "channel/method_channel.h"
#include "host/bridge/monitor_control.h"
#include "host/bridge/native_bridge.h"
#include "host/game/set_sail_clicker.h"

// Last: Xlib's macros (None, Bool, ...) would clash with Qt's names.
#include <X11/Xlib.h>

extern char** environ;

namespace {

std::string g_scratch;  // where the stand-in start writes

// A child that ends on its own after 10 s, waited for as the relaunch waits for pkexec.
bool standInPkexec() {
  pid_t pid = 0;
  char sleepPath[] = "/bin/sleep";
  char ten[] = "10";
  char* argv[] = {sleepPath, ten, nullptr};
  if (posix_spawn(&pid, sleepPath, nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return false;  // declined
}

bool standInFirstStart() {
  const std::string path = g_scratch + "/GeoLite2-City.mmdb";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<char> chunk(1 << 20, '\x5a');
  bool ok = true;
  for (int i = 0; i < 58 && ok; ++i) ok = ::write(fd, chunk.data(), chunk.size()) == ssize_t(chunk.size());
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  return ok;
}

void noStop() {}

// Stamps every frame the window presents, and every 16 ms tick of the window's thread (the
// frame clock a render loop without a screen to pace it may not keep).
class FrameClock {
 public:
  explicit FrameClock(QQuickView& view) : view_(view) {
    QObject::connect(&view, &QQuickWindow::frameSwapped, &view, [this] {
      if (recording_) ++frames_;
    });
    tick_.setTimerType(Qt::PreciseTimer);
    tick_.setInterval(16);
    QObject::connect(&tick_, &QTimer::timeout, &view, [this] {
      if (recording_) stamps_.push_back(clock_.nsecsElapsed());
      view_.update();
    });
    tick_.start();
    clock_.start();
  }
  void begin() {
    stamps_.clear();
    frames_ = 0;
    stamps_.push_back(clock_.nsecsElapsed());
    recording_ = true;
  }
  // The longest interval between two ticks (or the start and the first, or the last and
  // now), in milliseconds.
  double end() {
    recording_ = false;
    stamps_.push_back(clock_.nsecsElapsed());
    double longest = 0;
    for (size_t i = 1; i < stamps_.size(); ++i) longest = std::max(longest, double(stamps_[i] - stamps_[i - 1]) / 1e6);
    return longest;
  }
  int frames() const { return frames_; }

 private:
  QQuickView& view_;
  QTimer tick_;
  QElapsedTimer clock_;
  std::vector<qint64> stamps_;
  int frames_ = 0;
  bool recording_ = false;
};

void pumpFor(int ms) {
  QDeadlineTimer t(ms);
  while (!t.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "bench-frames: needs an X display (scripts/with-xvfb build/bin/bench-frames)\n");
    return 2;
  }
  QGuiApplication app(argc, argv);
  QTemporaryDir scratch;
  g_scratch = scratch.path().toStdString();

  // The stand-in game for the click.
  Display* x = XOpenDisplay(nullptr);
  Window game = XCreateSimpleWindow(x, DefaultRootWindow(x), 900, 100, 640, 360, 0, 0, 0);
  XStoreName(x, game, "Sea of Thieves");
  XMapRaised(x, game);
  XSync(x, False);

  QQuickView view;
  view.setColor(Qt::black);
  view.resize(480, 320);
  QTemporaryDir qmlDir;
  const QString qml = qmlDir.filePath(QStringLiteral("spin.qml"));
  {
    QFile f(qml);
    if (!f.open(QIODevice::WriteOnly)) return 1;
    f.write("import QtQuick\nItem { Rectangle { x: 200; y: 120; width: 80; height: 80; color: 'teal';\n"
            "  NumberAnimation on rotation { from: 0; to: 360; duration: 1000; loops: Animation.Infinite } } }\n");
  }
  view.setSource(QUrl::fromLocalFile(qml));
  view.show();
  FrameClock frames(view);
  pumpFor(1000);

  khv::MethodChannel host(QString::fromLatin1(khv::NativeBridge::kChannelName));
  khv::NativeBridge::attach(host);
  khv::MethodChannelClient client(host.name());
  khv::setMonitorControl({&standInFirstStart, &noStop, nullptr, &standInPkexec});

  struct Phase {
    const char* what;
    const char* method;
    std::function<void()> direct;
  } phases[] = {
      {"(a) relaunchAsAdmin, 10 s stand-in pkexec", "relaunchAsAdmin", [] { khv::runMonitorRelaunch(); }},
      {"(b) setSailClick", "setSailClick", [] { khv::clickSetSailButton(); }},
      {"(c) startMonitor, first write of 58 MB", "startMonitor", [] { khv::runMonitorStart(); }},
  };
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 0) load[0] = load[1] = load[2] = -1;
  std::printf("machine: %s, %d cores, Qt %s, load average at start %.2f %.2f %.2f\n", qPrintable(khv::bench::cpuModel()),
              QThread::idealThreadCount(), qVersion(), load[0], load[1], load[2]);
  std::printf("longest gap between two 16 ms ticks of the window's thread, each asking for a frame (ms; about 16 when nothing stalls):\n");
  std::printf("  %-44s %14s %18s\n", "", "now (channel)", "before (UI thread)");
  for (const Phase& p : phases) {
    frames.begin();
    pumpFor(100);
    bool answered = false;
    client.invoke(QString::fromLatin1(p.method), {}, [&](const khv::MethodResult&) { answered = true; });
    QDeadlineTimer deadline(30000);
    while (!answered && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    pumpFor(100);
    const double now = frames.end();
    const int nowFrames = frames.frames();

    frames.begin();
    pumpFor(100);
    p.direct();
    pumpFor(100);
    const double before = frames.end();
    std::printf("  %-44s %14.1f %18.1f   (frames drawn: %d, %d)\n", p.what, now, before, nowFrames, frames.frames());
    std::fflush(stdout);
  }
  if (getloadavg(load, 3) < 0) load[0] = load[1] = load[2] = -1;
  std::printf("load average at the end %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  XCloseDisplay(x);
  return 0;
}
