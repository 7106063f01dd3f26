// Lateness of the Set Sail request: the real countdown, the real channel, a host that notes
// when the call reaches it. Instants are spread over the tick so every phase is sampled.
#include "../common/machine.h"
#include "channel/method_channel.h"
#include "state/home_screen_state.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSysInfo>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using khv::bench::cpuModel;
constexpr auto percentile = khv::bench::percentileOfSorted;

qint64 wallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  constexpr int kInstants = 50;

  khv::MethodChannel host(QStringLiteral("khv/bench-host"));
  qint64 reachedUs = 0;
  host.setHandler([&](const khv::MethodCall& call, khv::MethodReply& reply) {
    if (call.method == QLatin1String("setSailClick")) reachedUs = wallMicros();
    reply.success(true);
  });
  khv::HomeScreenState state;
  state.setNativeChannelName(host.name());

  std::vector<double> lateMs;
  for (int i = 0; i < kInstants; ++i) {
    reachedUs = 0;
    // 300 ms ahead plus a step that walks the instant across the 200 ms tick.
    const qint64 instantMs = wallMicros() / 1000 + 300 + (i * 37) % 200;
    state.countdown().startCountdown(instantMs);
    QDeadlineTimer deadline(3000);
    while (reachedUs == 0 && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    if (reachedUs == 0) {
      std::fprintf(stderr, "instant %d: no click within 3 s\n", i);
      return 1;
    }
    lateMs.push_back(double(reachedUs - instantMs * 1000) / 1000.0);
  }
  std::sort(lateMs.begin(), lateMs.end());
  std::printf("machine: %s, %d cores, %s, Qt %s\n", qPrintable(cpuModel()), QThread::idealThreadCount(),
              qPrintable(QSysInfo::prettyProductName()), qVersion());
  std::printf("set sail lateness over %d instants (ms after the instant; 200 ms ticks, a precise timer within the last):\n", kInstants);
  std::printf("  min %.1f  median %.1f  p99 %.1f  max %.1f\n", lateMs.front(), percentile(lateMs, 0.5),
              percentile(lateMs, 0.99), lateMs.back());
  return 0;
}
