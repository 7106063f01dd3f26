// How close together a crew presses Set Sail: the real server, four home states behind
// delaying relays (5 ms; 75 ms with a wall clock 5 s fast; 40 ms with 15 ms of jitter; 40 ms
// with exponential queueing of mean 15 ms), and a host per member that notes the instant the
// armed click will press at, on the true clock (bench-ui measures the press against it).
// Thirty Set Sails with clock sync off, then thirty with it on.
#include "../common/machine.h"
#include "channel/method_channel.h"
#include "delay_relay.h"
#include "state/home_screen_state.h"

#include <QCborMap>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

using namespace std::chrono_literals;

namespace {

qint64 trueWallUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

qint64 steadyUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

using khv::bench::cpuModel;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return khv::bench::percentileOfSorted(v, p);
}

bool waitUntil(const std::function<bool()>& done, int ms = 10000) {
  QDeadlineTimer deadline(ms);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  }
  return true;
}

QProcess* theServer = nullptr;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "bench-crew-sync: %s\n", what);
  if (theServer) {
    theServer->kill();
    theServer->waitForFinished(2000);
  }
  std::exit(1);
}

// The countdown, noting each instant the server schedules.
class NotingCountdown : public khv::SailCountdown {
 public:
  NotingCountdown(Links links, QObject* parent, std::vector<qint64>* instants)
      : SailCountdown(std::move(links), parent), instants_(instants) {}
  void startCountdown(qint64 at) override {
    instants_->push_back(at);
    SailCountdown::startCountdown(at);
  }

 private:
  std::vector<qint64>* instants_;
};

class MemberState : public khv::HomeScreenState {
 public:
  explicit MemberState(std::vector<qint64>* instants)
      : HomeScreenState({.countdown = [instants](khv::SailCountdown::Links links, QObject* parent) -> khv::SailCountdown* {
                           return new NotingCountdown(std::move(links), parent, instants);
                         },
                         .monitor = {},
                         .updates = {}},
                        nullptr) {}
};

struct Member {
  Member(const char* name, const char* username, std::uint16_t serverPort, khv::bench::DelayRelay::Path path, qint64 wallShiftUs, unsigned seed)
      : name(name), relay(serverPort, path, seed), host(QStringLiteral("khv/crew-") + QString::fromLatin1(name)),
        state(&instants) {
    host.setHandler([this](const khv::MethodCall& call, khv::MethodReply& reply) {
      if (call.method == QLatin1String("setSailClick")) {
        clicksUs.push_back(trueWallUs());
        reply.success(true);
      } else if (call.method == QLatin1String("armSetSailClick")) {
        // The press instant, from the monotonic clock to the true wall clock.
        const qint64 pressAt = call.argument.toMap().value(QStringLiteral("press_at_us")).toInteger();
        clicksUs.push_back(trueWallUs() + (pressAt - steadyUs()));
        reply.success(QCborMap{{QStringLiteral("outcome"), QStringLiteral("clicked")}, {QStringLiteral("late_ms"), 0}});
      } else {
        reply.success(true);
      }
    });
    state.setNativeChannelName(host.name());
    if (wallShiftUs != 0) state.countdown().setWallClock([wallShiftUs] { return trueWallUs() + wallShiftUs; });
    state.connection().setBackendController(QStringLiteral("ws://127.0.0.1:%1/ws").arg(relay.port()));
    state.connection().setNameController(QString::fromLatin1(username));
  }
  bool ready(const std::string& who) const {
    for (const auto& p : state.connection().lobbyPlayers())
      if (p.value("username", "") == who) return p.value("is_ready", false);
    return false;
  }

  const char* name;
  khv::bench::DelayRelay relay;
  khv::MethodChannel host;
  std::vector<qint64> instants;
  std::vector<qint64> clicksUs;
  MemberState state;
};

struct Table {
  std::vector<std::vector<double>> errorsMs;  // per member
  std::vector<double> spreadMs;
};

void syncAll(std::vector<std::unique_ptr<Member>>& crew) {
  for (auto& m : crew) m->state.countdown().clockSync().sessionStarted();
  if (!waitUntil([&] {
        return std::all_of(crew.begin(), crew.end(), [](const auto& m) {
          return m->state.countdown().clockSync().status() == khv::ClockSync::Status::Synced;
        });
      }, 30000))
    die("clock sync did not finish");
}

// With `resync`, each Set Sail follows a fresh quick round of samples.
Table sailThirtyTimes(std::vector<std::unique_ptr<Member>>& crew, bool resync) {
  Table t;
  t.errorsMs.resize(crew.size());
  for (int run = 0; run < 30; ++run) {
    if (resync) syncAll(crew);
    for (auto& m : crew) {
      m->instants.clear();
      m->clicksUs.clear();
    }
    crew[0]->state.connection().triggerSetSail();
    if (!waitUntil([&] {
          return std::all_of(crew.begin(), crew.end(), [](const auto& m) { return !m->clicksUs.empty(); });
        }))
      die("a member did not click within 10 s");
    double lo = 1e18, hi = -1e18;
    for (size_t i = 0; i < crew.size(); ++i) {
      const Member& m = *crew[i];
      if (m.instants.size() != 1 || m.clicksUs.size() != 1 || m.instants[0] != crew[0]->instants[0])
        die("not exactly one instant and one click per member");
      const double error = double(m.clicksUs[0] - m.instants[0] * 1000) / 1000.0;
      t.errorsMs[i].push_back(error);
      lo = std::min(lo, error);
      hi = std::max(hi, error);
    }
    t.spreadMs.push_back(hi - lo);
    // A member whose clock runs fast clicks before the true instant, and the server refuses a
    // new Set Sail while one is scheduled: wait for the instant itself, then let late frames
    // settle so each Set Sail starts from quiet.
    const qint64 instantUs = crew[0]->instants[0] * 1000;
    waitUntil([instantUs] { return trueWallUs() > instantUs; }, 15000);
    waitUntil([] { return false; }, 150);
  }
  return t;
}

void print(const char* title, const Table& t, const std::vector<std::unique_ptr<Member>>& crew) {
  std::printf("\n%s (ms from the true instant; negative is early)\n", title);
  std::printf("  %-28s %8s %8s %8s %8s\n", "", "min", "median", "p99", "max");
  for (size_t i = 0; i < crew.size(); ++i) {
    const auto& e = t.errorsMs[i];
    std::printf("  %-28s %8.2f %8.2f %8.2f %8.2f\n", crew[i]->name, *std::min_element(e.begin(), e.end()),
                percentile(e, 0.5), percentile(e, 0.99), *std::max_element(e.begin(), e.end()));
  }
  const auto& s = t.spreadMs;
  std::printf("  %-28s %8.2f %8.2f %8.2f %8.2f\n", "crew spread (max - min)", *std::min_element(s.begin(), s.end()),
              percentile(s, 0.5), percentile(s, 0.99), *std::max_element(s.begin(), s.end()));
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir appData;
  qputenv("APPDATA", appData.path().toLocal8Bit());  // the members' settings stay out of the user's

  QProcess server;
  server.setProgram(QStringLiteral(KHV_SERVER_BIN));
  // The base protocol: the crew, ready once, stays ready through all thirty sails.
  server.setArguments({"--bind", "127.0.0.1", "--port", "0", "--sail-lead-ms", "1000", "--legacy-protocol"});
  server.setStandardErrorFile(QProcess::nullDevice());  // its event log is not the figures
  server.start();
  theServer = &server;
  std::uint16_t port = 0;
  QByteArray out;
  static const QRegularExpression ready(R"(listening on ws://127\.0\.0\.1:(\d+)/ws)");
  waitUntil([&] {
    out += server.readAllStandardOutput();
    const auto m = ready.match(QString::fromUtf8(out));
    if (m.hasMatch()) port = std::uint16_t(m.captured(1).toUInt());
    return port != 0 || server.state() == QProcess::NotRunning;
  });
  if (port == 0) die("the server did not start");

  std::vector<std::unique_ptr<Member>> crew;
  crew.push_back(std::make_unique<Member>("A (5 ms)", "Anne", port, khv::bench::DelayRelay::Path{5ms, 5ms}, 0, 1));
  crew.push_back(std::make_unique<Member>("B (75 ms, clock +5 s)", "Bonny", port, khv::bench::DelayRelay::Path{75ms, 75ms}, 5'000'000, 2));
  crew.push_back(std::make_unique<Member>("C (40 ms +-15 ms)", "Calico", port, khv::bench::DelayRelay::Path{40ms, 40ms, 15ms}, 0, 3));
  crew.push_back(std::make_unique<Member>("D (40 ms + exp. 15 ms)", "Davy", port,
                                          khv::bench::DelayRelay::Path{40ms, 40ms, 0ms, 15ms}, 0, 4));

  for (auto& m : crew) {
    m->state.countdown().clockSync().setEnabled(false);
    m->state.connection().connect();
  }
  if (!waitUntil([&] {
        return std::all_of(crew.begin(), crew.end(), [](const auto& m) { return m->state.connection().sid().has_value(); });
      }))
    die("a member did not connect");
  crew[0]->state.connection().createLobby();
  if (!waitUntil([&] { return crew[0]->state.connection().lobby().has_value(); })) die("no lobby");
  const QString code = QString::fromStdString(crew[0]->state.connection().lobby()->value("code", ""));
  for (size_t i = 1; i < crew.size(); ++i) {
    crew[i]->state.connection().setCodeController(code);
    crew[i]->state.connection().joinLobby();
  }
  if (!waitUntil([&] {
        return std::all_of(crew.begin(), crew.end(),
                           [&](const auto& m) { return m->state.connection().lobbyPlayers().size() == crew.size(); });
      }))
    die("no crew");
  for (auto& m : crew) m->state.connection().toggleReady();
  if (!waitUntil([&] {
        for (auto& m : crew)
          if (!crew[0]->ready(m->state.connection().nameController().toStdString())) return false;
        return true;
      }))
    die("the crew is not ready");

  std::printf("machine: %s, %d cores, %s, Qt %s\n", qPrintable(cpuModel()), QThread::idealThreadCount(),
              qPrintable(QSysInfo::prettyProductName()), qVersion());
  std::printf("crew: four home states in one process, each behind a delaying TCP relay; 30 Set Sails each way\n");
  const Table off = sailThirtyTimes(crew, false);
  for (auto& m : crew) m->state.countdown().clockSync().setEnabled(true);
  // The client's own pace: a quick round, then a sample every few seconds until the window
  // is full; it keeps sliding through the thirty Set Sails.
  syncAll(crew);
  std::printf("filling the clock-sync windows (about 75 s)...\n");
  std::fflush(stdout);
  if (!waitUntil([&] {
        return std::all_of(crew.begin(), crew.end(), [](const auto& m) { return m->state.countdown().clockSync().windowSize() >= 32; });
      }, 150000))
    die("the clock-sync windows did not fill");
  const Table on = sailThirtyTimes(crew, false);

  print("clock sync off (offset of \"connected\" only)", off, crew);
  print("clock sync on (separate minima over the last 32 samples, one every 3 s)", on, crew);

  for (auto& m : crew) m->state.dispose();
  server.terminate();
  server.waitForFinished(5000);
  return 0;
}
