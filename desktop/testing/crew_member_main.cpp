// One crew member for tests across processes: the program's home state with the real host
// bridge in this process (its snapshot and its click on this display's game window), without
// the pages. The test drives it by lines on standard input and reads what it sees, one line
// per event, on standard output, each stamped with the wall clock in milliseconds. The
// commands are the lines the test appends to the file "--commands" names:
//
//   create | join CODE | ready | sail | stop | stop_before MS | leave | drop | quit
//   remove NAME | close | open
//
// Events: "features LIST", "lobby JSON", "instant MS", "status LINE", "start_error LINE",
// "will_stop MS" (a stop_before taken), "stopping US" (how long before the instant).
#include "host/bridge/native_bridge.h"
#include "state/home_screen_state.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebSocket>

#include <cstdio>

namespace {

using namespace khv;

void say(const QString& event) {
  std::printf("%lld %s\n", static_cast<long long>(QDateTime::currentMSecsSinceEpoch()), event.toUtf8().constData());
  std::fflush(stdout);
}

// The countdown that also tells the test its instant.
class ToldCountdown : public SailCountdown {
 public:
  ToldCountdown(Links links, QObject* parent, std::function<void(qint64)> told)
      : SailCountdown(std::move(links), parent), told_(std::move(told)) {}
  void startCountdown(qint64 at) override {
    SailCountdown::startCountdown(at);
    told_(at);
  }

 private:
  std::function<void(qint64)> told_;
};

class Member : public HomeScreenState {
 public:
  Member()
      : HomeScreenState(
            {.countdown = [this](SailCountdown::Links links, QObject* parent) -> SailCountdown* {
               return new ToldCountdown(std::move(links), parent, [this](qint64 at) { instant(at); });
             },
             .monitor = {},
             .updates = {}},
            nullptr) {
    QObject::connect(this, &HomeScreenState::changed, this, [this] { report(); });
  }

  void command(const QString& line) {
    const QString verb = line.section(QLatin1Char(' '), 0, 0);
    const QString rest = line.section(QLatin1Char(' '), 1);
    LobbyConnection& c = connection();
    if (verb == QLatin1String("create")) c.createLobby();
    else if (verb == QLatin1String("join")) {
      c.setCodeController(rest);
      c.joinLobby();
    } else if (verb == QLatin1String("ready")) c.toggleReady();
    else if (verb == QLatin1String("sail")) c.triggerSetSail();
    else if (verb == QLatin1String("stop")) stopSail();
    else if (verb == QLatin1String("stop_before")) {
      stopBeforeMs_ = rest.toLongLong();
      say(QStringLiteral("will_stop ") + rest);
    }
    else if (verb == QLatin1String("leave")) c.leaveLobby();
    else if (verb == QLatin1String("drop") && c.channel()) c.channel()->abort();
    else if (verb == QLatin1String("close")) setLobbyOpen(false);
    else if (verb == QLatin1String("open")) setLobbyOpen(true);
    else if (verb == QLatin1String("remove")) {
      for (const Json& p : c.lobbyPlayers())
        if (p.value("username", "") == rest.toStdString()) removeMember(QString::fromStdString(p.value("id", "")));
    } else if (verb == QLatin1String("quit")) QCoreApplication::quit();
  }

 private:
  void instant(qint64 at) {
    say(QStringLiteral("instant %1").arg(at));
    if (!stopBeforeMs_) return;
    // On the server's clock as the countdown reads it.
    const qint64 leftMs = (at * 1000 - countdown().serverNowUs()) / 1000 - *std::exchange(stopBeforeMs_, std::nullopt);
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, this, [this, timer, at] {
      timer->deleteLater();
      say(QStringLiteral("stopping %1").arg(at * 1000 - countdown().serverNowUs()));
      stopSail();
    });
    timer->start(int(std::max<qint64>(0, leftMs)));
  }

  void report() {
    QStringList features;
    for (const char* f : {"preflight", "sail_stop", "sail_lead", "ready_reset", "sail_results", "crew_admin", "seat_timers"})
      if (serverHas(QString::fromLatin1(f))) features.append(QString::fromLatin1(f));
    // Once per session, when the server's greeting has come.
    const QString sid = connection().sid().value_or(QString());
    if (sid != sid_ && !sid.isEmpty()) say(QStringLiteral("features ") + features.join(QLatin1Char(',')));
    sid_ = sid;
    const QString lobby = connection().lobby() ? QString::fromStdString(connection().lobby()->dump()) : QStringLiteral("none");
    if (lobby != lobby_) say(QStringLiteral("lobby ") + (lobby_ = lobby));
    if (countdown().sailStatus() != status_) say(QStringLiteral("status ") + (status_ = countdown().sailStatus()));
    const auto& errors = connection().startErrors();
    const QString error = errors.code.isEmpty() ? errors.name : errors.code;
    if (error != error_) say(QStringLiteral("start_error ") + (error_ = error));
  }

  std::optional<qint64> stopBeforeMs_;
  QString sid_, lobby_, status_, error_;
};

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir runtime;  // the instance socket and the seat handoff stay this member's
  qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  const qsizetype at = args.indexOf(QStringLiteral("--name"));
  const QString name = at > 0 && at + 1 < args.size() ? args[at + 1] : QStringLiteral("Member");

  MethodChannel channel(QString::fromLatin1(NativeBridge::kChannelName));
  NativeBridge::attach(channel);
  Member member;
  member.setInstanceLinkPath({});
  member.setSessionHandoffPath(runtime.filePath(QStringLiteral("handoff")));
  member.setCommandLine([&] {
    QStringList out;
    for (qsizetype i = 1; i + 1 < args.size(); ++i)
      if (args[i] == QLatin1String("--backend") || args[i] == QLatin1String("--update-url")) out << args[i] << args[i + 1];
    return out;
  }());
  member.initState();
  member.firstFrameDrawn();
  member.connection().setNameController(name);

  const qsizetype c = args.indexOf(QStringLiteral("--commands"));
  QFile commands(c > 0 && c + 1 < args.size() ? args[c + 1] : QString());
  QByteArray pending;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (!commands.isOpen() && !commands.open(QIODevice::ReadOnly)) return;
    pending += commands.readAll();
    for (qsizetype end; (end = pending.indexOf('\n')) >= 0; pending.remove(0, end + 1))
      member.command(QString::fromUtf8(pending.left(end)).trimmed());
  });
  poll.start(10);
  return app.exec();
}
