// The client side of the lobby protocol, as operations on the home state.
#include "lobby/lobby_texts.h"
#include "state/home_screen_state.h"

#include <QDateTime>
#include <QLocale>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

namespace khv {

// ---- texts the pages show ----

QString startPageConnectionLine(bool connected, bool reconnecting) {
  if (connected) return QStringLiteral("Connected to server.");
  return reconnecting ? QStringLiteral("Reconnecting to server...") : QStringLiteral("Connecting to server...");
}

QString lobbyCode(const Json& lobby) {
  const Json& code = member(lobby, "code");
  return code.is_null() ? QString() : textForm(code);
}

qint64 lobbyMaxPlayers(const Json& lobby) {
  const Json& max = member(lobby, "max_players");
  return max.is_number_integer() ? max.get<qint64>() : 6;
}

QString formatLogTime(const QTime& time, bool use24HourClock) {
  static const QLocale us(QLocale::English, QLocale::UnitedStates);
  return us.toString(time, use24HourClock ? QStringLiteral("HH:mm") : QStringLiteral("h:mm AP"));
}

bool systemUses24HourClock(const std::function<QString(const QString&)>& env) {
#ifdef Q_OS_WIN
  Q_UNUSED(env);
  // Windows' system locale carries the user's own clock choice.
  return !QLocale::system().timeFormat(QLocale::ShortFormat).contains(QLatin1String("ap"), Qt::CaseInsensitive);
#else
  QString name;
  for (const char* var : {"LC_ALL", "LC_TIME", "LANG"}) {
    name = env(QString::fromLatin1(var));
    if (!name.isEmpty()) break;
  }
  name = name.section(QLatin1Char('.'), 0, 0).section(QLatin1Char('@'), 0, 0);
  if (name.isEmpty() || name == QLatin1String("C") || name == QLatin1String("POSIX")) return false;
  const QLocale locale(name);
  if (locale.language() == QLocale::C) return false;
  return !locale.timeFormat(QLocale::ShortFormat).contains(QLatin1String("ap"), Qt::CaseInsensitive);
#endif
}

// ---- connection ----

static std::optional<QString> optionalString(const Json& value, bool& ok) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) {
    ok = false;
    return std::nullopt;
  }
  return QString::fromStdString(value.get<std::string>());
}

void HomeScreenState::connect(std::function<void()> done) {
  if (disposed_ || connected_) {
    if (done) done();
    return;
  }
  manualDisconnect_ = false;
  cancelReconnectTimer();

  const QString text = backend_.trimmed();
  const QUrl url(text, QUrl::StrictMode);
  if (text.isEmpty() || !url.isValid()) {
    addLog(QStringLiteral("Invalid backend URL."));
    if (done) done();
    return;
  }

  // A second Connect while one attempt is still opening replaces that attempt.
  abandonAttempt();
  auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
  attempt_ = socket;
  attemptDone_ = std::move(done);
  QObject::connect(socket, &QWebSocket::connected, this, [this, socket] { onAttemptOpened(socket); });
  QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
                   [this, socket] { onAttemptFailed(socket, socket->errorString()); });
  QObject::connect(socket, &QWebSocket::disconnected, this, [this, socket] {
    const QString why = socket->errorString();
    onAttemptFailed(socket, why.isEmpty() ? QStringLiteral("Connection closed while opening.") : why);
  });
  socket->open(url);
}

void HomeScreenState::onAttemptOpened(QWebSocket* socket) {
  if (socket != attempt_) return;
  attempt_ = nullptr;
  socket->disconnect(this);

  // The old connection is dead by now; drop it and whatever it may still say.
  cancelSubscription();
  if (channel_) retire(channel_);

  subscription_ = {
      QObject::connect(socket, &QWebSocket::textMessageReceived, this,
                       [this](const QString& text) { handleServerPayload(text); }),
      QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [this, socket] { onSocketError(socket); }),
      QObject::connect(socket, &QWebSocket::disconnected, this, [this, socket] { onStreamEnd(socket); }),
  };
  setState([&] {
    channel_ = socket;
    connected_ = true;
    reconnecting_ = false;
  });
  addLog(QStringLiteral("Connected."));
  if (resumeToken_ && lobby_) {
    send(QStringLiteral("resume_session"), Json{{"resume_token", resumeToken_->toStdString()}});
  }
  finishAttempt();
}

void HomeScreenState::onAttemptFailed(QWebSocket* socket, const QString& error) {
  if (socket != attempt_) return;
  attempt_ = nullptr;
  retire(socket);
  addLog(QStringLiteral("Connect failed: ") + error);
  scheduleReconnect();
  finishAttempt();
}

void HomeScreenState::onSocketError(QWebSocket* socket) {
  if (socket != channel_) return;
  addLog(QStringLiteral("Socket error: ") + socket->errorString());
  setState([this] { connected_ = false; });
  scheduleReconnect();
}

void HomeScreenState::onStreamEnd(QWebSocket* socket) {
  if (socket != channel_) return;
  // The stream is over; nothing more comes from this socket.
  cancelSubscription();
  addLog(QStringLiteral("Disconnected from server."));
  setState([this] {
    connected_ = false;
    sid_.reset();
  });
  scheduleReconnect();
}

void HomeScreenState::finishAttempt() {
  if (auto done = std::exchange(attemptDone_, {})) done();
}

void HomeScreenState::abandonAttempt() {
  if (!attempt_) return;
  retire(std::exchange(attempt_, nullptr));
  finishAttempt();
}

void HomeScreenState::retire(QWebSocket* socket) {
  socket->disconnect(this);
  if (socket->state() == QAbstractSocket::UnconnectedState) {
    socket->deleteLater();
    return;
  }
  // Let a close handshake finish (a last "leave_lobby" must reach the server) before deleting.
  QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
  QTimer::singleShot(5000, socket, &QObject::deleteLater);
  if (socket->state() == QAbstractSocket::ConnectedState) {
    socket->close();
  } else {
    socket->abort();
  }
}

void HomeScreenState::cancelSubscription() {
  for (const auto& c : std::as_const(subscription_)) QObject::disconnect(c);
  subscription_.clear();
}

void HomeScreenState::cancelReconnectTimer() {
  if (!reconnectTimer_) return;
  reconnectTimer_->stop();
  reconnectTimer_->deleteLater();
  reconnectTimer_ = nullptr;
}

void HomeScreenState::scheduleReconnect() {
  if (disposed_ || manualDisconnect_ || reconnectTimer_) return;
  setState([this] { reconnecting_ = true; });
  reconnectTimer_ = new QTimer(this);
  reconnectTimer_->setSingleShot(true);
  reconnectTimer_->setInterval(reconnectDelay_);
  QObject::connect(reconnectTimer_, &QTimer::timeout, this, [this] {
    cancelReconnectTimer();
    if (!connected_) connect();
  });
  reconnectTimer_->start();
}

void HomeScreenState::disconnect() {
  manualDisconnect_ = true;
  cancelReconnectTimer();
  abandonAttempt();
  if (connected_ && lobby_) send(QStringLiteral("leave_lobby"));
  cancelSubscription();
  if (channel_) retire(channel_);
  setState([this] {
    channel_ = nullptr;
    connected_ = false;
    sid_.reset();
    lobby_.reset();
    playerId_.reset();
    resumeToken_.reset();
    sailStatus_.clear();
    reconnecting_ = false;
    showSettings_ = false;
  });
  addLog(QStringLiteral("Disconnected."));
}

void HomeScreenState::send(const QString& type, const std::optional<Json>& data) {
  if (!connected_ || !channel_) {
    addLog(QStringLiteral("Cannot send ") + type + QStringLiteral(": not connected."));
    return;
  }
  Json message{{"type", type.toStdString()}};
  if (data) message["data"] = *data;
  const Json envelope{{"protocol_version", 2}, {"seq", nextSeq_}, {"message", std::move(message)}};
  ++nextSeq_;
  const QString text = QString::fromStdString(envelope.dump(-1, ' ', false, Json::error_handler_t::replace));
  channel_->sendTextMessage(text);
  emit frameSent(text);
}

// ---- incoming ----

void HomeScreenState::handleServerPayload(const QString& text) {
  const Json root = Json::parse(text.toStdString(), nullptr, false);
  if (root.is_discarded() || !root.is_object()) return;
  const Json& message = member(root, "message");
  if (!message.is_object()) return;
  const Json& typeValue = member(message, "type");
  if (!typeValue.is_null() && !typeValue.is_string()) return;
  const QString type = typeValue.is_null() ? QStringLiteral("unknown") : QString::fromStdString(typeValue.get<std::string>());
  const Json data = asMap(member(message, "data"));

  if (type == QLatin1String("connected")) {
    bool ok = true;
    const auto sid = optionalString(member(data, "sid"), ok);
    if (!ok) return;
    const Json& serverTime = member(data, "server_time_ms");
    setState([&] {
      sid_ = sid;
      if (serverTime.is_number_integer() && !(serverTime.is_number_unsigned() && serverTime.get<quint64>() > quint64(INT64_MAX))) {
        serverOffsetMs_ = serverTime.get<qint64>() - wallClockMs();
      }
    });
  } else if (type == QLatin1String("error")) {
    const Json& value = member(data, "message");
    const QString line = value.is_null() ? QStringLiteral("unknown error") : textForm(value);
    addLog(QStringLiteral("Server error: ") + line);
    if (value.is_string() && line.contains(QLatin1String("not everyone is ready"))) {
      setState([&] { sailStatus_ = line; });
    }
  } else if (type == QLatin1String("lobby_created") || type == QLatin1String("lobby_joined") ||
             type == QLatin1String("session_resumed")) {
    enterLobby(type, data);
  } else if (type == QLatin1String("lobby_updated")) {
    setState([&] { lobby_ = asMap(member(data, "lobby")); });
  } else if (type == QLatin1String("action_scheduled")) {
    const Json& at = member(data, "execute_at_ms");
    if (at.is_number_integer() && !(at.is_number_unsigned() && at.get<quint64>() > quint64(INT64_MAX))) {
      startCountdown(at.get<qint64>());
    }
  }
}

void HomeScreenState::enterLobby(const QString& type, const Json& data) {
  bool ok = true;
  const auto player = optionalString(member(data, "player_id"), ok);
  const auto token = optionalString(member(data, "resume_token"), ok);
  if (!ok) return;
  setState([&] {
    showSettings_ = false;
    playerId_ = player;
    resumeToken_ = token;
    lobby_ = asMap(member(data, "lobby"));
  });
  publishNativeSnapshot(snapshot_);
  QString what = type;
  what.replace(QLatin1Char('_'), QLatin1Char(' '));
  addLog(what + QLatin1Char(' ') + lobbyCode(lobby_ ? *lobby_ : Json()));
}

// ---- lobby operations ----

void HomeScreenState::createLobby() {
  const auto name = cleanUsername();
  if (!name) return;
  saveSettings();
  send(QStringLiteral("create_lobby"), Json{{"username", name->toStdString()}});
}

void HomeScreenState::joinLobby() {
  const auto name = cleanUsername();
  if (!name) return;
  const QString code = code_.trimmed().toUpper();
  if (code.isEmpty()) {
    addLog(QStringLiteral("Enter a lobby code."));
    return;
  }
  saveSettings();
  send(QStringLiteral("join_lobby"), Json{{"code", code.toStdString()}, {"username", name->toStdString()}});
}

void HomeScreenState::leaveLobby() {
  send(QStringLiteral("leave_lobby"));
  setState([this] {
    lobby_.reset();
    playerId_.reset();
    resumeToken_.reset();
    sailStatus_.clear();
    showSettings_ = false;
  });
}

void HomeScreenState::toggleReady() {
  const auto mine = me();
  if (!mine) return;
  const Json& ready = member(*mine, "is_ready");
  send(QStringLiteral("set_ready"), Json{{"ready", !(ready.is_boolean() && ready.get<bool>())}});
}

void HomeScreenState::triggerSetSail() {
  send(QStringLiteral("trigger_action"), Json{{"action", "set_sail"}});
}

}  // namespace khv
