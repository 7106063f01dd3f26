#include "state/home_screen_state.h"

#include "lobby/lobby_texts.h"
#include "state/activity_log.h"
#include "state/command_line.h"
#include "state/native_host.h"
#include "state/session_handoff.h"
#include "os/alert_outputs.h"

#include <QCborMap>
#include <QCoreApplication>
#include <QDateTime>
#include <QPointer>
#include <QTimer>
#include <QWebSocket>

#include <cstdio>
#include <utility>

namespace khv {
namespace {

template <typename Part>
Part* make(const std::function<Part*(typename Part::Links, QObject*)>& maker, typename Part::Links links,
           QObject* parent) {
  return maker ? maker(std::move(links), parent) : new Part(std::move(links), parent);
}

QVariant optionalText(const std::optional<QString>& v) { return v ? QVariant(*v) : QVariant(); }

// A log line is one line of text on standard error and on the page, whatever a server put in
// it: breaks and tabs become spaces; other control characters (a terminal's escape sequences)
// and direction overrides are shown as U+FFFD, never obeyed.
QString plainLine(QString text) {
  for (QChar& c : text) {
    const char16_t u = c.unicode();
    if (u == u'\n' || u == u'\r' || u == u'\t') c = QLatin1Char(' ');
    else if (c.category() == QChar::Other_Control || (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069))
      c = QChar(0xFFFD);
  }
  return text;
}

}  // namespace

HomeScreenState::HomeScreenState(QObject* parent) : HomeScreenState(PartMakers{}, parent) {}

HomeScreenState::HomeScreenState(const PartMakers& makers, QObject* parent)
    // The host's channel comes first, so it goes first: answers still due die with it
    // before they could reach a part.
    : QObject(parent), native_(new NativeHost(QStringLiteral("khv/native"), this)) {
  const SetState change = [this](const std::function<void()>& c) { setState(c); };
  const LogLine log = [this](const QString& text) { addLog(text); };
  const auto attached = [this] { return attached_; };
  const AskUser ask = [this](const QString& title, const QString& text, const QString& reject, const QString& accept,
                             DialogPresenter::Answer answer) { this->ask(title, text, reject, accept, std::move(answer)); };
  const auto exit = [this](int code) { exitProcess(code); };
  const HostCall host = [this](const QString& method, const QCborValue& argument, HostAnswerDone done) {
    native_->call(method, argument, std::move(done));
  };
  const auto saveSettings = [this] { settings_->saveSettings(); };
  handoffPath_ = sessionHandoffPath();
  instancePath_ = InstanceLink::defaultPath();

  countdown_ = make(makers.countdown,
                    {.setState = change,
                     .hostClick = [host](HostAnswerDone done) { host(QStringLiteral("setSailClick"), QCborValue(), std::move(done)); },
                     .hostArm =
                         [host](qint64 pressAtUs, HostAnswerDone done) {
                           host(QStringLiteral("armSetSailClick"), QCborMap{{QStringLiteral("press_at_us"), pressAtUs}},
                                std::move(done));
                         },
                     .hostCancel =
                         [host] { host(QStringLiteral("cancelSetSailClick"), QCborValue(), [](const HostAnswer&) {}); },
                     .result =
                         [this](qint64 at, const QString& outcome, std::optional<qint64> lateMs) {
                           if (!connection_->inLobby() || !connection_->serverHas(QStringLiteral("sail_results"))) return;
                           connection_->send(QStringLiteral("sail_result"),
                                             Json{{"execute_at_ms", at},
                                                  {"outcome", outcome.toStdString()},
                                                  {"late_ms", lateMs ? Json(*lateMs) : Json(nullptr)}});
                         },
                     .log = log,
                     .attached = attached,
                     .sendTimeSync =
                         [this](qint64 stamp) {
                           if (!connection_->connected()) return false;
                           connection_->send(QStringLiteral("time_sync"), Json{{"client_time_ms", stamp}});
                           return true;
                         }},
                    this);
  connection_ = new LobbyConnection({.setState = change,
                                     .log = log,
                                     .saveSettings = saveSettings,
                                     .enteredLobby =
                                         [this] {
                                           monitor_->publishNativeSnapshot(monitor_->snapshot());
                                           // The lobby hears the saved choices at every entry, not only
                                           // when they change while in it.
                                           const QString city = monitor_->selectedCity();
                                           connection_->send(QStringLiteral("update_routing_policy"),
                                                             Json{{"policy", monitor_->routingPolicy().toStdString()}});
                                           connection_->send(QStringLiteral("update_selected_city"),
                                                             Json{{"city", city == QLatin1String("Any Region")
                                                                               ? Json(nullptr)
                                                                               : Json(city.toStdString())}});
                                         },
                                     .serverTime = [this](qint64 ms) { countdown_->measureOffset(ms); },
                                     .sessionStarted =
                                         [this] {
                                           countdown_->clockSync().sessionStarted();
                                           joinPendingInvite();
                                         },
                                     .sessionEnded = [this] { countdown_->clockSync().sessionEnded(); },
                                     .timeSync = [this](qint64 client, qint64 server) { countdown_->clockSync().answer(client, server); },
                                     .refusedAsUnknown = [this] { return countdown_->clockSync().refusedAsUnknown(); },
                                     .actionScheduled =
                                         [this](qint64 at) {
                                           const qint64 serverNow =
                                               QDateTime::currentMSecsSinceEpoch() + countdown_->serverOffsetMs();
                                           history_->scheduled(std::chrono::milliseconds(at - serverNow), at);
                                           startCountdown(at);
                                         },
                                     .sailLine = [this](const QString& line) { countdown_->setSailStatus(line); },
                                     .closeSettings = [this] { setState([this] { showSettings_ = false; }); },
                                     .lobbyDropped = [this] { countdown_->stop(false); },
                                     .actionCancelled =
                                         [this](qint64 at, const QString& name, bool byMe) {
                                           history_->cancelled(at);
                                           countdown_->cancelledByServer(
                                               at, byMe ? QStringLiteral("Set Sail stopped by you.")
                                                        : QStringLiteral("Set Sail stopped by %1.").arg(name));
                                         },
                                     .stopTooLate = [this] { countdown_->stopRefused(); }},
                                    this);
  monitor_ = make(makers.monitor,
                  {.setState = change,
                   .host = host,
                   .log = log,
                   .attached = attached,
                   .ask = ask,
                   .exitProcess = exit,
                   .inLobby = [this] { return connection_->inLobby(); },
                   .send = [this](const QString& type, const Json& data) { connection_->send(type, data); },
                   .serverHas = [this](const QString& feature) { return connection_->serverHas(feature); },
                   .saveSettings = saveSettings,
                   .askWithOption =
                       [this](const QString& title, const QString& text, const QString& reject, const QString& accept,
                              const QString& option, DialogPresenter::OptionAnswer answer) {
                         if (!presenter_) {
                           QTimer::singleShot(0, this, [answer = std::move(answer)] { answer(std::nullopt, false); });
                           return;
                         }
                         presenter_->askWithOption(title, text, reject, accept, option, std::move(answer));
                       },
                   .adminQuestionWanted = [this] { return askAdmin_; },
                   .dontAskAdminAgain = [this] { setAskAdmin(false); },
                   .relaunchStarting =
                       [this] {
                         setNotice({});
                         const auto& token = connection_->resumeToken();
                         const auto& lobby = connection_->lobby();
                         if (token && lobby) {
                           writeSessionHandoff(handoffPath_, {*token, connection_->playerId(), *lobby},
                                               QDateTime::currentMSecsSinceEpoch());
                         }
                       },
                   .relaunchEnded =
                       [this](bool relaunched) {
                         if (relaunched) {
                           handingOver_ = true;
                           return;
                         }
                         dropSessionHandoff(handoffPath_);
                         const auto& error = monitor_->snapshot().lastError;
                         setNotice(QStringLiteral("Restart as admin failed: administrator rights were not granted "
                                                  "(the request was refused, or no authentication agent is running).") +
                                   (error && !error->isEmpty() ? QStringLiteral(" ") + *error : QString()));
                         addLog(QStringLiteral("Admin relaunch failed: the elevated copy did not start."));
                       }},
                  this);
  updates_ = make(makers.updates, {.setState = change, .log = log, .attached = attached, .ask = ask, .exitProcess = exit},
                  this);
  history_ = new SailHistory([this] { setState([] {}); }, this);
  // Each change may be a lobby update the open attempt waits for.
  QObject::connect(this, &HomeScreenState::changed, this,
                   [this] { history_->observe(connection_->lobby(), connection_->playerId()); });
  alerts_ = new CountdownAlerts({.setState = change, .log = log, .monotonicUs = [this] { return countdown_->monotonicUs(); }},
                                this);
  alerts_->setOutputs(systemAlertOutputs(this));
  QObject::connect(this, &HomeScreenState::changed, this,
                   [this] { alerts_->observe(countdownRunning(), countdownSeconds(), countdown_->deadlineMonotonicUs()); });
  compact_ = std::make_unique<CompactView>(CompactView::Links{.setState = change, .saveSettings = saveSettings});
  settings_ = std::make_unique<SettingsStore>(SettingsStore::Links{
      .setState = change,
      .current =
          [this] {
            return SettingsValues{connection_->nameController(), connection_->backendController(),
                                  updates_->updateUrlController(), monitor_->selectedCity(), monitor_->routingPolicy(),
                                  alerts_->soundOn(), alerts_->notificationOn(), askAdmin_,
                                  int(connection_->sailLeadMs() / 1000),
                                  compact_->shown(), placeText(compact_->place())};
          },
      .apply =
          [this](const SettingsValues& v) {
            connection_->setNameController(v.username);
            connection_->setBackendController(v.backend);
            updates_->setUpdateUrlController(v.updateManifest);
            monitor_->setChoices(v.selectedCity, v.routingPolicy);
            alerts_->setSoundOn(v.countdownSound);
            alerts_->setNotificationOn(v.countdownNotification);
            askAdmin_ = v.askAdmin;
            connection_->setSailLeadMs(qint64(v.sailLeadSeconds) * 1000);
            compact_->restore(v.compactView, parsePlace(v.compactViewPlace));
          },
  });
}

HomeScreenState::~HomeScreenState() {
  // Sockets are our parts' children; cut their signals first so none reaches a half-destroyed state.
  dispose();
}

void HomeScreenState::setNativeChannelName(const QString& name) { native_->setChannelName(name); }

// ---- lifecycle ----

void HomeScreenState::initState() {
  if (initialized_) return;
  initialized_ = true;
  if (!instancePath_.isEmpty()) {
    instance_ = new InstanceLink(instancePath_, this);
    if (startInvite_ && instance_->handOff(*startInvite_)) {
      // The running copy has it and comes to the front; this one starts nothing and ends.
      handedOff_ = true;
      std::fprintf(stderr, "keelhaven: the running Keelhaven took the invite\n");
      QTimer::singleShot(0, this, [this] { exitProcess(0); });
      return;
    }
    QObject::connect(instance_, &InstanceLink::inviteReceived, this, [this](const Invite& invite) {
      acceptInvite(invite);
      emit raiseRequested();
    });
    // A copy that is ending (a relaunch) may still hold the socket: try again for a minute.
    if (!instance_->listen()) {
      auto* retry = new QTimer(this);
      QObject::connect(retry, &QTimer::timeout, this, [this, retry, left = 12]() mutable {
        if (instance_->listen() || --left == 0) retry->deleteLater();
      });
      retry->start(5000);
    }
  }
  monitor_->startPoll();
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, this, &HomeScreenState::quit);
}

void HomeScreenState::quit() {
  if (quit_ || handedOff_) return;
  quit_ = true;
  // Briefly: the window is gone already, and the seat is the server's to free.
  connection_->quit(std::chrono::milliseconds(1000), handingOver_);
}

void HomeScreenState::firstFrameDrawn() {
  if (!initialized_ || attached_ || disposed_ || handedOff_) return;
  setState([this] { attached_ = true; });
  settings_->loadSettings();
  settings_->applyOverrides();
  setState([this] { settingsRead_ = true; });
  if (startInvite_) acceptInvite(*std::exchange(startInvite_, std::nullopt));
  // A seat the copy before this one handed over; the first connect resumes it.
  if (auto handed = takeSessionHandoff(handoffPath_, QDateTime::currentMSecsSinceEpoch()))
    connection_->adoptSession(handed->resumeToken, handed->playerId, handed->lobby);
  QPointer<HomeScreenState> self(this);
  monitor_->startMonitor([self] {
    if (!self || self->disposed_) return;
    self->startupDone_ = true;
    // No server built in and none saved: a page asks for one; nothing is tried meanwhile.
    if (self->serverNeeded()) return self->updates_->checkForUpdates(true);
    self->connection_->connect([self] {
      if (!self || self->disposed_) return;
      self->joinPendingInvite();
      self->updates_->checkForUpdates(true);
    });
  });
}

void HomeScreenState::setCommandLine(const QStringList& args) {
  settings_->setCommandLine(parseCommandLine(args));
  startInvite_ = inviteFromArguments(args);
}

void HomeScreenState::acceptInvite(const Invite& invite) {
  if (invite.refused()) {
    addLog(refusedInviteLine());
    setNotice(refusedInviteLine());
    return;
  }
  if (notice_ == refusedInviteLine()) setNotice({});
  if (connection_->lobby()) {
    // Leaving is the user's choice: the code waits in the field for after.
    connection_->setCodeController(invite.code);
    addLog(QStringLiteral("Invite to %1: leave this lobby to join it.").arg(invite.code));
    return;
  }
  setState([&] {
    connection_->setCodeController(invite.code);
    showSettings_ = false;
  });
  if (connection_->nameController().trimmed().isEmpty()) {
    addLog(QStringLiteral("Invite to %1: enter your name, then Join Lobby.").arg(invite.code));
    return;
  }
  addLog(QStringLiteral("Invite to %1: joining.").arg(invite.code));
  inviteJoinPending_ = true;
  joinPendingInvite();
}

void HomeScreenState::joinPendingInvite() {
  if (!inviteJoinPending_ || !connection_->connected()) return;
  inviteJoinPending_ = false;
  // A resumed seat came first: the code stays in the field.
  if (!connection_->lobby()) connection_->joinLobby();
}

void HomeScreenState::dispose() {
  if (disposed_) return;
  disposed_ = true;
  attached_ = false;
  // Answers still on their way (a Set Sail click, a snapshot) find the state detached.
  monitor_->dispose();
  countdown_->dispose();
  connection_->dispose();
}

void HomeScreenState::setState(const std::function<void()>& change) {
  ++changeDepth_;
  change();
  if (--changeDepth_ == 0) emit changed();
}

void HomeScreenState::addLog(const QString& text) {
  if (!attached_) return;
  const QString line = QLatin1Char('[') + formatLogTime(QTime::currentTime(), processUses24HourClock()) +
                       QStringLiteral("] ") + plainLine(text);
  std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
  setState([&] {
    logs_.prepend(line);
    if (logs_.size() > 200) logs_.resize(200);
  });
}

void HomeScreenState::ask(const QString& title, const QString& text, const QString& rejectLabel,
                          const QString& acceptLabel, DialogPresenter::Answer answer) {
  if (!presenter_) {
    // Nobody to ask: the dialog counts as closed without an answer.
    QTimer::singleShot(0, this, [answer = std::move(answer)] { answer(std::nullopt); });
    return;
  }
  presenter_->ask(title, text, rejectLabel, acceptLabel, std::move(answer));
}

void HomeScreenState::exitProcess(int code) {
  if (exitProcess_) {
    exitProcess_(code);
  } else {
    QCoreApplication::exit(code);
  }
}

// ---- fields of its own, and edits that reach two parts ----

void HomeScreenState::setShowSettings(bool on) {
  if (on != showSettings_) setState([&] { showSettings_ = on; });
}

void HomeScreenState::setDiagnosticsExpanded(bool on) {
  if (on != diagnosticsExpanded_) setState([&] { diagnosticsExpanded_ = on; });
  if (on && !diagnosticsClock_) {
    diagnosticsClock_ = new QTimer(this);
    QObject::connect(diagnosticsClock_, &QTimer::timeout, this, [this] { setState([] {}); });
    diagnosticsClock_->start(1000);
  } else if (!on && diagnosticsClock_) {
    delete diagnosticsClock_;
    diagnosticsClock_ = nullptr;
  }
}

void HomeScreenState::setNotice(const QString& line) {
  if (line != notice_) setState([&] { notice_ = line; });
}

bool HomeScreenState::countdownRunning() const {
  return countdown_->countdownTimer() != nullptr || countdown_->preciseTimer() != nullptr;
}

qint64 HomeScreenState::countdownSeconds() const {
  static const QString prefix = QStringLiteral("Set Sail in ");
  const QString& line = countdown_->sailStatus();
  if (!countdownRunning() || !line.startsWith(prefix)) return 0;
  return line.mid(prefix.size()).toLongLong();
}

void HomeScreenState::setAskAdmin(bool on) {
  if (on == askAdmin_) return;
  setState([&] { askAdmin_ = on; });
  settings_->saveSettings();
}

void HomeScreenState::setCountdownSound(bool on) {
  if (on == alerts_->soundOn()) return;
  setState([&] { alerts_->setSoundOn(on); });
  settings_->saveSettings();
}

void HomeScreenState::setCountdownNotification(bool on) {
  if (on == alerts_->notificationOn()) return;
  setState([&] { alerts_->setNotificationOn(on); });
  settings_->saveSettings();
}

// ---- what a server may serve beyond the base protocol ----

bool HomeScreenState::serverHas(const QString& feature) const { return connection_->serverHas(feature); }

void HomeScreenState::stopSail() {
  if (!countdown_->counting()) return;
  countdown_->stop(true);
  if (connection_->inLobby() && serverHas(QStringLiteral("sail_stop")))
    connection_->send(QStringLiteral("stop_action"), Json{{"action", "set_sail"}});
}

int HomeScreenState::sailLeadSeconds() const { return int(connection_->sailLeadMs() / 1000); }

void HomeScreenState::setSailLeadSeconds(int s) {
  if (!isSailLeadSeconds(s) || s == sailLeadSeconds()) return;
  setState([&] { connection_->setSailLeadMs(qint64(s) * 1000); });
  settings_->saveSettings();
}

void HomeScreenState::removeMember(const QString& playerId) {
  if (connection_->inLobby() && serverHas(QStringLiteral("crew_admin")))
    connection_->send(QStringLiteral("remove_member"), Json{{"player_id", playerId.toStdString()}});
}

void HomeScreenState::setLobbyOpen(bool open) {
  if (connection_->inLobby() && serverHas(QStringLiteral("crew_admin")))
    connection_->send(QStringLiteral("set_lobby_open"), Json{{"open", open}});
}

qint64 HomeScreenState::lobbyStampMs() const { return connection_->lobbyStampMs(); }
qint64 HomeScreenState::steadyNowMs() const { return connection_->steadyNowMs(); }
bool HomeScreenState::sailCounting() const { return countdown_->counting(); }

QString HomeScreenState::useServer(const QString& address) {
  const QString problem = serverAddressProblem(address);
  if (!problem.isEmpty()) return problem;
  setBackendController(address.trimmed());
  settings_->saveSettings();
  // Until the monitor's start the startup sequence is still to connect, now to this server.
  if (!startupDone_ || disposed_) return {};
  QPointer<HomeScreenState> self(this);
  connection_->connect([self] {
    if (self && !self->disposed_) self->joinPendingInvite();
  });
  return {};
}

void HomeScreenState::setBackendController(const QString& text) {
  if (text == connection_->backendController()) return;
  settings_->backendEdited();
  connection_->setBackendController(text);
}

void HomeScreenState::setUpdateUrlController(const QString& text) {
  if (text == updates_->updateUrlController()) return;
  settings_->updateUrlEdited();
  updates_->setUpdateUrlController(text);
}

// ---- what QML reads and writes ----

QString HomeScreenState::backendController() const { return connection_->backendController(); }
QString HomeScreenState::updateUrlController() const { return updates_->updateUrlController(); }
QString HomeScreenState::nameController() const { return connection_->nameController(); }
QString HomeScreenState::codeController() const { return connection_->codeController(); }
void HomeScreenState::setNameController(const QString& text) { connection_->setNameController(text); }
void HomeScreenState::setCodeController(const QString& text) { connection_->setCodeController(text); }
QObject* HomeScreenState::channelObject() const { return connection_->channel(); }
bool HomeScreenState::hasSubscription() const { return connection_->hasSubscription(); }
QObject* HomeScreenState::pollTimerObject() const { return monitor_->pollTimer(); }
QObject* HomeScreenState::countdownTimerObject() const { return countdown_->countdownTimer(); }
QObject* HomeScreenState::reconnectTimerObject() const { return connection_->reconnectTimer(); }
bool HomeScreenState::connected() const { return connection_->connected(); }
bool HomeScreenState::manualDisconnect() const { return connection_->manualDisconnect(); }
bool HomeScreenState::reconnecting() const { return connection_->reconnecting(); }
bool HomeScreenState::adminPrompted() const { return monitor_->adminPrompted(); }
bool HomeScreenState::checkingUpdates() const { return updates_->checkingUpdates(); }
qint64 HomeScreenState::nextSeq() const { return connection_->nextSeq(); }
qint64 HomeScreenState::serverOffsetMs() const { return countdown_->serverOffsetMs(); }
QString HomeScreenState::selectedCity() const { return monitor_->selectedCity(); }
QString HomeScreenState::routingPolicy() const { return monitor_->routingPolicy(); }
QVariant HomeScreenState::sidVariant() const { return optionalText(connection_->sid()); }
QVariant HomeScreenState::playerIdVariant() const { return optionalText(connection_->playerId()); }
QVariant HomeScreenState::resumeTokenVariant() const { return optionalText(connection_->resumeToken()); }
QVariant HomeScreenState::lastPublishKeyVariant() const { return optionalText(monitor_->lastPublishKey()); }
QVariant HomeScreenState::lobbyVariant() const {
  return connection_->lobby() ? toVariant(*connection_->lobby()) : QVariant();
}
QVariantMap HomeScreenState::snapshotVariant() const { return monitor_->snapshot().toVariantMap(); }
QString HomeScreenState::sailStatus() const { return countdown_->sailStatus(); }
QString HomeScreenState::updateStatus() const { return updates_->updateStatus(); }
QString HomeScreenState::settingsFile() const { return settings_->settingsFile(); }

}  // namespace khv
