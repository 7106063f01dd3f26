#pragma once

#include "monitor/native_snapshot.h"
#include "updates/update_manifest.h"
#include "state/command_line.h"
#include "state/dialog_presenter.h"
#include "state/json_map.h"

#include <QCborValue>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;
class QWebSocket;

namespace khv {

class MethodChannelClient;

// The one state object of the home screen. Every field the pages show is a property
// with the single `changed` notification: setState() makes a change and emits it once,
// and the pages re-derive themselves from the fields.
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

 public:
  explicit HomeScreenState(QObject* parent = nullptr);
  ~HomeScreenState() override;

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

  // Runs `change`, then emits `changed` once.
  void setState(const std::function<void()>& change);
  Q_INVOKABLE void addLog(const QString& text);

  // ---- lobby protocol ----
  // Opens the connection; `done` runs when this attempt has finished either way.
  void connect(std::function<void()> done = {});
  Q_INVOKABLE void connectToServer() { connect(); }
  Q_INVOKABLE void disconnect();
  void scheduleReconnect();
  void send(const QString& type, const std::optional<Json>& data = std::nullopt);
  Q_INVOKABLE void handleServerPayload(const QString& text);
  Q_INVOKABLE void createLobby();
  Q_INVOKABLE void joinLobby();
  Q_INVOKABLE void leaveLobby();
  Q_INVOKABLE void toggleReady();
  Q_INVOKABLE void triggerSetSail();

  // ---- settings ----
  Q_INVOKABLE void loadSettings();
  Q_INVOKABLE void saveSettings();
  std::optional<QString> cleanUsername();
  QString settingsFile() const;

  // ---- derived ----
  std::vector<Json> lobbyPlayers() const;
  std::optional<Json> me() const;
  Q_INVOKABLE QVariantList lobbyPlayersVariant() const;
  Q_INVOKABLE QVariant meVariant() const;

  // ---- countdown and synchronized Set Sail ----
  // Starts or restarts the countdown to `executeAtMs` on the server's clock.
  virtual void startCountdown(qint64 executeAtMs);
  // Asks the host to click Set Sail; `done` gets true only when it says it clicked.
  void clickSetSail(std::function<void(bool)> done);

  // ---- native monitor client ----
  // Asynchronous: `done` runs when the host has been told everything (or a step failed).
  virtual void startMonitor(std::function<void()> done);
  // One poll of the host's snapshot, not waited for.
  virtual void refreshNativeSnapshot();
  virtual void publishNativeSnapshot(const NativeSnapshot& snapshot);
  void maybePromptForAdmin(const NativeSnapshot& snapshot);
  void relaunchAsAdmin(std::function<void(bool)> done);
  // The drop-downs' choices, carried to the host, the settings file and the lobby.
  Q_INVOKABLE virtual void updateSelectedCity(const QString& city);
  Q_INVOKABLE virtual void updateRoutingPolicy(const QString& policy);

  // ---- update checker ----
  // The program's own version, from the build's project version.
  static QString appVersion();
  static int compareVersions(const QString& version) { return khv::compareVersions(version, appVersion()); }
  Q_INVOKABLE virtual void checkForUpdates(bool silent);
  // `done` gets the manifest, or none with the failure's text.
  void fetchUpdateManifest(const QString& url, std::function<void(std::optional<UpdateManifest>, QString)> done);
  // On success the process ends and `done` is not called; otherwise it gets the failure's text.
  void downloadAndRunUpdate(const UpdateManifest& manifest, std::function<void(QString)> done);

  // ---- seams ----
  // Where modal questions go; none answers every question with none.
  void setDialogPresenter(DialogPresenter* presenter) { presenter_ = presenter; }
  // The local wall clock in microseconds since the Unix epoch.
  void setWallClock(std::function<qint64()> clock) { wallClock_ = std::move(clock); }
  qint64 wallClockMs() const;
  // Ends the process; by default the event loop returns 0 so the host can shut down in order.
  void setExitProcess(std::function<void(int)> exitProcess) { exitProcess_ = std::move(exitProcess); }
  // The host's channel; "khv/native" unless a test runs several states in one process.
  void setNativeChannelName(const QString& name);
  // TLS for the update checker (tests add their own certificate authority).
  void setTlsConfiguration(const QSslConfiguration& tls) { tls_ = tls; }

  // Timer periods; tests shorten them instead of sleeping.
  void setPollInterval(std::chrono::milliseconds interval) { pollInterval_ = interval; }
  void setReconnectDelay(std::chrono::milliseconds delay) { reconnectDelay_ = delay; }
  void setCountdownTick(std::chrono::milliseconds tick) { countdownTick_ = tick; }

  // ---- field access ----
  QString backendController() const { return backend_; }
  QString updateUrlController() const { return updateUrl_; }
  QString nameController() const { return name_; }
  QString codeController() const { return code_; }
  void setBackendController(const QString& text);
  void setUpdateUrlController(const QString& text);
  void setNameController(const QString& text);
  void setCodeController(const QString& text);
  QWebSocket* channel() const { return channel_; }
  bool hasSubscription() const { return !subscription_.isEmpty(); }
  QTimer* pollTimer() const { return pollTimer_; }
  QTimer* countdownTimer() const { return countdownTimer_; }
  QTimer* reconnectTimer() const { return reconnectTimer_; }
  bool connected() const { return connected_; }
  bool manualDisconnect() const { return manualDisconnect_; }
  bool reconnecting() const { return reconnecting_; }
  bool showSettings() const { return showSettings_; }
  void setShowSettings(bool on);
  bool diagnosticsExpanded() const { return diagnosticsExpanded_; }
  void setDiagnosticsExpanded(bool on);
  bool adminPrompted() const { return adminPrompted_; }
  bool checkingUpdates() const { return checkingUpdates_; }
  qint64 nextSeq() const { return nextSeq_; }
  qint64 serverOffsetMs() const { return serverOffsetMs_; }
  QString selectedCity() const { return selectedCity_; }
  QString routingPolicy() const { return routingPolicy_; }
  const std::optional<QString>& sid() const { return sid_; }
  const std::optional<QString>& playerId() const { return playerId_; }
  const std::optional<QString>& resumeToken() const { return resumeToken_; }
  const std::optional<QString>& lastPublishKey() const { return lastPublishKey_; }
  const std::optional<Json>& lobby() const { return lobby_; }
  const NativeSnapshot& snapshot() const { return snapshot_; }
  QString sailStatus() const { return sailStatus_; }
  QString updateStatus() const { return updateStatus_; }
  QStringList logs() const { return logs_; }
  bool attached() const { return attached_; }

 signals:
  void changed();
  // One outgoing lobby frame, as written to the socket.
  void frameSent(const QString& text);

 protected:
  // For the Parts that build on this state (monitor client, countdown, updater).
  QTimer* countdownTimer_ = nullptr;
  bool adminPrompted_ = false;
  bool checkingUpdates_ = false;
  QString selectedCity_ = QStringLiteral("Any Region");
  QString routingPolicy_ = QStringLiteral("off");
  std::optional<QString> lastPublishKey_;
  NativeSnapshot snapshot_;
  QString sailStatus_;
  QString updateStatus_;

 private:
  void onAttemptOpened(QWebSocket* socket);
  void onAttemptFailed(QWebSocket* socket, const QString& error);
  void onSocketError(QWebSocket* socket);
  void onStreamEnd(QWebSocket* socket);
  void cancelReconnectTimer();
  void cancelSubscription();
  void abandonAttempt();
  void finishAttempt();
  void retire(QWebSocket* socket);
  void enterLobby(const QString& type, const Json& data);
  void applyOverrides();

  // One host call's outcome: the value, or the failure's text.
  struct NativeAnswer {
    bool ok = false;
    QCborValue value;
    QString error;
  };
  void callNative(const QString& method, const QCborValue& argument, std::function<void(const NativeAnswer&)> done);
  void pollSnapshot(std::function<void()> done);
  // True when this tick requested the click.
  bool tick(qint64 executeAtMs);
  void cancelCountdownTimer();
  void ask(const QString& title, const QString& text, const QString& rejectLabel, const QString& acceptLabel,
           DialogPresenter::Answer answer);
  void finishUpdateCheck(bool silent, const std::optional<QString>& failure);
  // GET over HTTPS into memory; `done` gets the body, or none with the failure's text.
  void httpsGet(const QString& url, std::function<void(std::optional<QByteArray>, QString)> done);
  void exitProcess(int code);

  QObject* channelObject() const;
  QObject* pollTimerObject() const;
  QObject* countdownTimerObject() const;
  QObject* reconnectTimerObject() const;
  QVariant sidVariant() const;
  QVariant playerIdVariant() const;
  QVariant resumeTokenVariant() const;
  QVariant lastPublishKeyVariant() const;
  QVariant lobbyVariant() const;
  QVariantMap snapshotVariant() const { return snapshot_.toVariantMap(); }

  // Fields, in the order of the home state.
  QString backend_;
  QString updateUrl_;
  QString name_;
  QString code_;
  QWebSocket* channel_ = nullptr;
  QList<QMetaObject::Connection> subscription_;
  QTimer* pollTimer_ = nullptr;
  // countdownTimer_ is protected above.
  QTimer* reconnectTimer_ = nullptr;
  bool connected_ = false;
  bool manualDisconnect_ = false;
  bool reconnecting_ = false;
  bool showSettings_ = false;
  bool diagnosticsExpanded_ = false;
  qint64 nextSeq_ = 1;
  qint64 serverOffsetMs_ = 0;
  std::optional<QString> sid_;
  std::optional<QString> playerId_;
  std::optional<QString> resumeToken_;
  std::optional<Json> lobby_;
  QStringList logs_;

  // Bookkeeping that is not a field of the home state.
  bool attached_ = false;
  bool initialized_ = false;
  bool disposed_ = false;
  QWebSocket* attempt_ = nullptr;  // the connection being opened, not yet usable
  std::function<void()> attemptDone_;
  CommandLineOverrides overrides_;
  // Values the file held before a command-line override, so a save keeps them.
  std::optional<QString> backendBeforeOverride_;
  std::optional<QString> updateUrlBeforeOverride_;
  std::chrono::milliseconds pollInterval_{2000};
  std::chrono::milliseconds reconnectDelay_{2000};
  std::chrono::milliseconds countdownTick_{200};
  MethodChannelClient* native_ = nullptr;
  DialogPresenter* presenter_ = nullptr;
  std::function<qint64()> wallClock_;
  std::function<void(int)> exitProcess_;
  std::optional<QSslConfiguration> tls_;
};

}  // namespace khv
