#pragma once
// The client side of the lobby protocol: the connection and its reconnect, the numbered
// envelope, the session and the lobby this client is in, the name and code it enters with,
// and the log lines the protocol writes.
#include "state/json_map.h"
#include "state/part_links.h"

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

class QTimer;
class QWebSocket;

namespace khv {

class LobbyConnection : public QObject {
  Q_OBJECT
 public:
  // What the lobby needs from the rest of the program.
  struct Links {
    SetState setState;
    LogLine log;
    // Creating or joining a lobby saves the settings (the name) first.
    std::function<void()> saveSettings;
    // A lobby was entered: the game state goes out to it.
    std::function<void()> enteredLobby;
    // The server's clock as "connected" gives it, in milliseconds since the Unix epoch.
    std::function<void(qint64 serverTimeMs)> serverTime;
    // A session with the server began ("connected") or the connection is gone.
    std::function<void()> sessionStarted;
    std::function<void()> sessionEnded;
    // A "time_sync" answer: our stamp back, and the server's clock in microseconds.
    std::function<void(qint64 clientTimeMs, qint64 serverTimeUs)> timeSync;
    // The server did not know a message; true when clock sync takes it as its answer.
    std::function<bool()> refusedAsUnknown;
    // The server's Set Sail instant, on its clock.
    std::function<void(qint64 executeAtMs)> actionScheduled;
    // The lobby page's Set Sail line; empty clears it.
    std::function<void(const QString& line)> sailLine;
    // Back from the settings page to the start or lobby page.
    std::function<void()> closeSettings;
    // The lobby is gone from this client (left, removed, disconnected, expired): a running
    // countdown must not click for it.
    std::function<void()> lobbyDropped;
    // A member stopped the Set Sail counting down to `executeAtMs`; `byMe` when it was us.
    std::function<void(qint64 executeAtMs, const QString& byUsername, bool byMe)> actionCancelled;
    // The server answered a stop with "nothing to stop": the instant came before the stop.
    std::function<void()> stopTooLate;
  };

  explicit LobbyConnection(Links links, QObject* parent = nullptr);

  // Opens the connection; `done` runs when this attempt has finished either way.
  void connect(std::function<void()> done = {});
  void disconnect();
  void scheduleReconnect();
  void send(const QString& type, const std::optional<Json>& data = std::nullopt);
  void handleServerPayload(const QString& text);
  void createLobby();
  void joinLobby();
  void leaveLobby();
  void toggleReady();
  // Set Sail; the chosen lead goes along when the server serves a lead of the owner's choice.
  void triggerSetSail();
  void setSailLeadMs(qint64 ms) { sailLeadMs_ = ms; }
  qint64 sailLeadMs() const { return sailLeadMs_; }
  // The trimmed name when it has 2 to 20 characters; otherwise none, and a log line says why.
  std::optional<QString> cleanUsername();
  // Closes everything for good; nothing reconnects afterwards.
  void dispose();
  // The program ends: a lobby seat is given up with "leave_lobby", and the close waits up
  // to `wait` for it to reach the server (the event loop runs meanwhile). Handing the seat
  // over to a relaunched copy keeps it: the socket closes without a word.
  void quit(std::chrono::milliseconds wait, bool keepSeat);
  // A session a previous copy of the program handed over: the next connect resumes it.
  void adoptSession(const QString& resumeToken, const std::optional<QString>& playerId, const Json& lobby);

  std::vector<Json> lobbyPlayers() const;
  std::optional<Json> me() const;
  QVariantList lobbyPlayersVariant() const;
  QVariant meVariant() const;
  // Connected and in a lobby: lobby updates have somewhere to go.
  bool inLobby() const { return connected_ && lobby_.has_value(); }

  // The reconnect wait; tests shorten it instead of sleeping.
  void setReconnectDelay(std::chrono::milliseconds delay) { reconnectDelay_ = delay; }

  QString backendController() const { return backend_; }
  QString nameController() const { return name_; }
  QString codeController() const { return code_; }
  void setBackendController(const QString& text);
  void setNameController(const QString& text);
  void setCodeController(const QString& text);
  QWebSocket* channel() const { return channel_; }
  bool hasSubscription() const { return !subscription_.isEmpty(); }
  QTimer* reconnectTimer() const { return reconnectTimer_; }
  bool connected() const { return connected_; }
  bool manualDisconnect() const { return manualDisconnect_; }
  bool reconnecting() const { return reconnecting_; }
  qint64 nextSeq() const { return nextSeq_; }
  const std::optional<QString>& sid() const { return sid_; }
  const std::optional<QString>& playerId() const { return playerId_; }
  const std::optional<QString>& resumeToken() const { return resumeToken_; }
  const std::optional<Json>& lobby() const { return lobby_; }
  // The extensions the server's last "connected" announced; empty when it named none, and
  // cleared when the connection ends.
  bool serverHas(const QString& feature) const { return features_.contains(feature); }
  const QStringList& features() const { return features_; }
  // The server's own lead, from "connected"; none when it did not say.
  std::optional<qint64> serverSailLeadMs() const { return serverSailLeadMs_; }
  // Steady-clock milliseconds at which the lobby object last arrived; 0 before any.
  qint64 lobbyStampMs() const { return lobbyStampMs_; }
  // The steady clock of lobbyStampMs; tests set their own.
  void setSteadyClock(std::function<qint64()> clock) { steadyClock_ = std::move(clock); }
  qint64 steadyNowMs() const;
  // Why no attempt is under way and none will come by itself (a URL that cannot work);
  // empty otherwise. Cleared by the next connect.
  const QString& stopReason() const { return stopReason_; }
  // The last failed attempt since the last success: the URL it tried and why it failed;
  // empty after a success.
  const QString& lastFailure() const { return lastFailure_; }

  // The start page's last refusal of a create or join, by the field it concerns; cleared
  // by the next attempt and by entering a lobby.
  struct StartErrors {
    QString name;
    QString code;
    bool operator==(const StartErrors&) const = default;
  };
  const StartErrors& startErrors() const { return startErrors_; }

 signals:
  // One outgoing lobby frame, as written to the socket.
  void frameSent(const QString& text);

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
  void stopConnecting(const QString& reason);
  void beginAttempt(bool join);
  void setStartErrors(StartErrors errors);
  void onServerError(const QString& line);
  void dropLobby();
  void setLobby(const Json& lobby);
  void endSession();

  Links links_;
  QString backend_;
  QString name_;
  QString code_;
  QWebSocket* channel_ = nullptr;
  QList<QMetaObject::Connection> subscription_;
  QTimer* reconnectTimer_ = nullptr;
  bool connected_ = false;
  bool manualDisconnect_ = false;
  bool reconnecting_ = false;
  qint64 nextSeq_ = 1;
  std::optional<QString> sid_;
  std::optional<QString> playerId_;
  std::optional<QString> resumeToken_;
  std::optional<Json> lobby_;
  qint64 lobbyStampMs_ = 0;
  QStringList features_;
  std::optional<qint64> serverSailLeadMs_;
  qint64 sailLeadMs_ = 3000;
  std::function<qint64()> steadyClock_;

  QString stopReason_;
  QString lastFailure_;
  StartErrors startErrors_;
  bool lastAttemptJoin_ = false;
  bool attemptOpen_ = false;  // a create or join went out, no lobby yet
  bool resumePending_ = false;  // "resume_session" sent, no answer yet

  bool disposed_ = false;
  QWebSocket* attempt_ = nullptr;  // the connection being opened, not yet usable
  std::function<void()> attemptDone_;
  std::chrono::milliseconds reconnectDelay_{2000};
};

}  // namespace khv
