#pragma once
// The one state object of the home screen. It composes the parts, each of which owns its
// fields and timers, and it is the object the pages bind to: every field they show is a
// property here with the single `changed` notification. A change made through setState
// emits it once, however many parts the change touches.
#include "alerts/countdown_alerts.h"
#include "crew/compact_view.h"
#include "crew/sail_history.h"
#include "invites/invite_link.h"
#include "lobby/lobby_connection.h"
#include "monitor/monitor_client.h"
#include "sail/sail_countdown.h"
#include "settings/settings_store.h"
#include "state/dialog_presenter.h"
#include "updates/update_checker.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>

namespace khv {

class NativeHost;

class HomeScreenState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString backendController READ backendController WRITE setBackendController NOTIFY changed)
  Q_PROPERTY(QString updateUrlController READ updateUrlController WRITE setUpdateUrlController NOTIFY changed)
  Q_PROPERTY(QString nameController READ nameController WRITE setNameController NOTIFY changed)
  Q_PROPERTY(QString codeController READ codeController WRITE setCodeController NOTIFY changed)
  Q_PROPERTY(QObject* channel READ channelObject NOTIFY changed)
  Q_PROPERTY(bool subscription READ hasSubscription NOTIFY changed)
  Q_PROPERTY(QObject* pollTimer READ pollTimerObject NOTIFY changed)
  Q_PROPERTY(QObject* countdownTimer READ countdownTimerObject NOTIFY changed)
  Q_PROPERTY(QObject* reconnectTimer READ reconnectTimerObject NOTIFY changed)
  Q_PROPERTY(bool connected READ connected NOTIFY changed)
  Q_PROPERTY(bool manualDisconnect READ manualDisconnect NOTIFY changed)
  Q_PROPERTY(bool reconnecting READ reconnecting NOTIFY changed)
  Q_PROPERTY(bool showSettings READ showSettings WRITE setShowSettings NOTIFY changed)
  Q_PROPERTY(bool diagnosticsExpanded READ diagnosticsExpanded WRITE setDiagnosticsExpanded NOTIFY changed)
  Q_PROPERTY(bool adminPrompted READ adminPrompted NOTIFY changed)
  Q_PROPERTY(bool checkingUpdates READ checkingUpdates NOTIFY changed)
  Q_PROPERTY(qint64 nextSeq READ nextSeq NOTIFY changed)
  Q_PROPERTY(qint64 serverOffsetMs READ serverOffsetMs NOTIFY changed)
  Q_PROPERTY(QString selectedCity READ selectedCity NOTIFY changed)
  Q_PROPERTY(QString routingPolicy READ routingPolicy NOTIFY changed)
  Q_PROPERTY(QVariant sid READ sidVariant NOTIFY changed)
  Q_PROPERTY(QVariant playerId READ playerIdVariant NOTIFY changed)
  Q_PROPERTY(QVariant resumeToken READ resumeTokenVariant NOTIFY changed)
  Q_PROPERTY(QVariant lastPublishKey READ lastPublishKeyVariant NOTIFY changed)
  Q_PROPERTY(QVariant lobby READ lobbyVariant NOTIFY changed)
  Q_PROPERTY(QVariantMap snapshot READ snapshotVariant NOTIFY changed)
  Q_PROPERTY(QString sailStatus READ sailStatus NOTIFY changed)
  Q_PROPERTY(QString updateStatus READ updateStatus NOTIFY changed)
  Q_PROPERTY(QStringList logs READ logs NOTIFY changed)
  Q_PROPERTY(QString settingsFile READ settingsFile CONSTANT)
  Q_PROPERTY(bool attached READ attached NOTIFY changed)
  Q_PROPERTY(int sailLeadSeconds READ sailLeadSeconds WRITE setSailLeadSeconds NOTIFY changed)
  Q_PROPERTY(bool sailCounting READ sailCounting NOTIFY changed)
  Q_PROPERTY(qint64 lobbyStampMs READ lobbyStampMs NOTIFY changed)
  Q_PROPERTY(bool serverNeeded READ serverNeeded NOTIFY changed)

 public:
  explicit HomeScreenState(QObject* parent = nullptr);
  ~HomeScreenState() override;

  // ---- the parts ----
  LobbyConnection& connection() const { return *connection_; }
  SailCountdown& countdown() const { return *countdown_; }
  MonitorClient& monitor() const { return *monitor_; }
  UpdateChecker& updates() const { return *updates_; }
  SettingsStore& settings() const { return *settings_; }
  CountdownAlerts& alerts() const { return *alerts_; }
  SailHistory& sailHistory() const { return *history_; }
  CompactView& compactView() const { return *compact_; }

  // ---- lifecycle ----
  // Starts the poll and arms the startup sequence; call once.
  Q_INVOKABLE void initState();
  // The screen's first frame is up: the state counts as attached from here on, and the
  // startup sequence (settings, monitor, connect, silent update check) runs.
  Q_INVOKABLE void firstFrameDrawn();
  // Stops timers and the connection; log lines from here on are dropped.
  Q_INVOKABLE void dispose();
  // The arguments the host handed over; applied after loadSettings.
  void setCommandLine(const QStringList& args);
  // The program ends (window closed, SIGTERM, session end): the lobby seat is given up,
  // unless it was handed to a relaunched copy. Runs on the application's aboutToQuit.
  void quit();
  // Where the seat goes to and comes from across a relaunch; tests use their own file.
  void setSessionHandoffPath(const QString& path) { handoffPath_ = path; }
  // The socket later launches hand their invites through; empty turns it off. Set before
  // initState.
  void setInstanceLinkPath(const QString& path) { instancePath_ = path; }
  // An invite from a link or "--join": the start page with the code, joined at once when a
  // name is saved; a link without a valid code is refused with the notice line.
  void acceptInvite(const Invite& invite);
  // This launch gave its invite to the copy already running and ends.
  bool handedOff() const { return handedOff_; }

  // Runs `change`, then emits `changed` once; changes made inside it emit nothing of their own.
  void setState(const std::function<void()>& change);
  Q_INVOKABLE void addLog(const QString& text);
  // The server's Set Sail instant, as the lobby hands it to the countdown.
  void startCountdown(qint64 executeAtMs) { countdown_->startCountdown(executeAtMs); }

  // ---- fields of its own, and edits that reach two parts ----
  bool showSettings() const { return showSettings_; }
  void setShowSettings(bool on);
  bool diagnosticsExpanded() const { return diagnosticsExpanded_; }
  void setDiagnosticsExpanded(bool on);
  QStringList logs() const { return logs_; }
  bool attached() const { return attached_; }
  // The saved settings and the command line are in the fields (from the first frame on).
  bool settingsRead() const { return settingsRead_; }
  // The server field is empty (none built in, none saved, none given): the start page asks.
  bool serverNeeded() const { return connection_->backendController().trimmed().isEmpty(); }
  // The answer to the start page's question for the crew's server: an address that can work
  // is saved and connected to; otherwise nothing changes and the reason comes back.
  QString useServer(const QString& address);
  // The user's own edit of a URL field; it also replaces a command-line URL for saving.
  void setBackendController(const QString& text);
  void setUpdateUrlController(const QString& text);

  // ---- seams ----
  // A line that every page shows above its panels (a relaunch that failed, and why);
  // empty hides it.
  const QString& notice() const { return notice_; }
  void setNotice(const QString& line);
  // The countdown as it stands: counting, and the whole seconds left ("Set Sail in N").
  bool countdownRunning() const;
  qint64 countdownSeconds() const;
  // The saved choices of the settings page.
  bool askAdmin() const { return askAdmin_; }
  void setAskAdmin(bool on);
  void setCountdownSound(bool on);
  void setCountdownNotification(bool on);

  // ---- what a server may serve beyond the base protocol ----
  // Whether the last "connected" announced `feature` in its "features"; false without a
  // session, and for every feature when the list was absent.
  Q_INVOKABLE bool serverHas(const QString& feature) const;
  // Stop: this machine's click is disarmed at once (the host's armed click and the local
  // timers); the server hears "stop_action" when it serves `sail_stop`.
  Q_INVOKABLE void stopSail();
  // The owner's lead before the instant: 3, 5 or 10 seconds, saved with the settings, and
  // sent with Set Sail as "lead_ms" when the server serves `sail_lead`.
  int sailLeadSeconds() const;
  void setSailLeadSeconds(int s);
  // The owner's crew (`crew_admin`): remove a member, close or open the lobby to new members.
  Q_INVOKABLE void removeMember(const QString& playerId);
  Q_INVOKABLE void setLobbyOpen(bool open);
  // Steady-clock milliseconds at which the lobby object last arrived: a seat's
  // "seat_kept_ms" counts down from there.
  qint64 lobbyStampMs() const;
  // A countdown runs and this machine's click is still armed (Stop not pressed).
  bool sailCounting() const;
  // The steady clock lobbyStampMs is on, now, in milliseconds.
  Q_INVOKABLE qint64 steadyNowMs() const;

  // Where modal questions go; none answers every question with none.
  void setDialogPresenter(DialogPresenter* presenter) { presenter_ = presenter; }
  // Ends the process; by default the event loop returns 0 so the host can shut down in order.
  void setExitProcess(std::function<void(int)> exitProcess) { exitProcess_ = std::move(exitProcess); }
  // The host's channel; "khv/native" unless a test runs several states in one process.
  void setNativeChannelName(const QString& name);

 signals:
  void changed();
  // The window should come to the front: a later launch brought an invite.
  void raiseRequested();

 protected:
  // Tests stand a recording part in for a real one; an empty maker makes the real part.
  struct PartMakers {
    std::function<SailCountdown*(SailCountdown::Links, QObject* parent)> countdown;
    std::function<MonitorClient*(MonitorClient::Links, QObject* parent)> monitor;
    std::function<UpdateChecker*(UpdateChecker::Links, QObject* parent)> updates;
  };
  HomeScreenState(const PartMakers& makers, QObject* parent);

 private:
  void ask(const QString& title, const QString& text, const QString& rejectLabel, const QString& acceptLabel,
           DialogPresenter::Answer answer);
  void exitProcess(int code);
  void joinPendingInvite();

  // What QML reads and writes, each from the part that owns the field.
  QString backendController() const;
  QString updateUrlController() const;
  QString nameController() const;
  QString codeController() const;
  void setNameController(const QString& text);
  void setCodeController(const QString& text);
  QObject* channelObject() const;
  bool hasSubscription() const;
  QObject* pollTimerObject() const;
  QObject* countdownTimerObject() const;
  QObject* reconnectTimerObject() const;
  bool connected() const;
  bool manualDisconnect() const;
  bool reconnecting() const;
  bool adminPrompted() const;
  bool checkingUpdates() const;
  qint64 nextSeq() const;
  qint64 serverOffsetMs() const;
  QString selectedCity() const;
  QString routingPolicy() const;
  QVariant sidVariant() const;
  QVariant playerIdVariant() const;
  QVariant resumeTokenVariant() const;
  QVariant lastPublishKeyVariant() const;
  QVariant lobbyVariant() const;
  QVariantMap snapshotVariant() const;
  QString sailStatus() const;
  QString updateStatus() const;
  QString settingsFile() const;

  NativeHost* native_ = nullptr;
  LobbyConnection* connection_ = nullptr;
  SailCountdown* countdown_ = nullptr;
  MonitorClient* monitor_ = nullptr;
  UpdateChecker* updates_ = nullptr;
  std::unique_ptr<SettingsStore> settings_;
  CountdownAlerts* alerts_ = nullptr;
  SailHistory* history_ = nullptr;
  std::unique_ptr<CompactView> compact_;
  InstanceLink* instance_ = nullptr;
  QString instancePath_;
  std::optional<Invite> startInvite_;  // from the command line, applied after the settings
  bool inviteJoinPending_ = false;
  bool handedOff_ = false;

  bool showSettings_ = false;
  bool diagnosticsExpanded_ = false;
  // While the diagnostics show, the page is redrawn each second so ages stay true.
  QTimer* diagnosticsClock_ = nullptr;
  QStringList logs_;

  QString notice_;
  bool askAdmin_ = true;
  QString handoffPath_;
  bool handingOver_ = false;  // the seat goes to the relaunched copy
  bool quit_ = false;

  bool attached_ = false;
  bool settingsRead_ = false;
  bool startupDone_ = false;  // the monitor has started and the first connect was decided
  bool initialized_ = false;
  bool disposed_ = false;
  int changeDepth_ = 0;  // setState calls under way
  DialogPresenter* presenter_ = nullptr;
  std::function<void(int)> exitProcess_;
};

}  // namespace khv
