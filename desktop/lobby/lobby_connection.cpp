/*
 * Runs the client side of the lobby protocol over a WebSocket. connect checks the backend URL and
 * opens an attempt socket held in attempt_. If the attempt opens, that socket becomes channel_ and
 * its text frames go to handleServerPayload; if it fails or the stream ends, a single-shot
 * reconnect is scheduled unless the user disconnected or the object was disposed. Outgoing
 * messages are wrapped in a numbered envelope by send, and incoming ones are sorted by type into
 * session, lobby and start-page state and the Links callbacks. Every visible state change goes
 * through links_.setState.
 */
#include "lobby/lobby_connection.h"

#include "lobby/lobby_texts.h"

#include <QEventLoop>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#ifndef KHV_DEFAULT_BACKEND
#error "KHV_DEFAULT_BACKEND must come from the build"
#endif

namespace khv {
namespace {

// A null value gives none and leaves ok alone; any other non-string gives none and sets ok to
// false. The caller must start ok as true, and it can share one ok across several fields so that
// one bad field spoils them all.
std::optional<QString> optionalString(const Json& value, bool& ok) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) {
    ok = false;
    return std::nullopt;
  }
  return QString::fromStdString(value.get<std::string>());
}

// Accepts signed integers, and unsigned ones only up to INT64_MAX, so that a later get<qint64>
// cannot wrap; an unsigned 2^63 or a float such as 1.5 is rejected.
bool isInt64(const Json& value) {
  return value.is_number_integer() && !(value.is_number_unsigned() && value.get<quint64>() > quint64(INT64_MAX));
}

}  // namespace

// The backend text starts from the build-time KHV_DEFAULT_BACKEND; the name and code start empty.
LobbyConnection::LobbyConnection(Links links, QObject* parent)
    : QObject(parent), links_(std::move(links)), backend_(QStringLiteral(KHV_DEFAULT_BACKEND)) {}

// ---- fields ----

void LobbyConnection::setBackendController(const QString& text) {
  // Each field setter calls setState only when the text really changes, so an unchanged edit does
  // not trigger a state update.
  if (text != backend_) links_.setState([&] { backend_ = text; });
}

void LobbyConnection::setNameController(const QString& text) {
  if (text != name_) links_.setState([&] { name_ = text; });
}

void LobbyConnection::setCodeController(const QString& text) {
  if (text != code_) links_.setState([&] { code_ = text; });
}

// Returns copies of only the object entries in the lobby's "players"; the result is empty when
// there is no lobby or "players" is not an array.
std::vector<Json> LobbyConnection::lobbyPlayers() const {
  std::vector<Json> players;
  if (!lobby_) return players;
  const Json& list = member(*lobby_, "players");
  if (!list.is_array()) return players;
  for (const auto& item : list) {
    if (item.is_object()) players.push_back(item);
  }
  return players;
}

// Finds the first player whose string "id" equals playerId_ and returns a copy; there is none
// without a player id or a match.
std::optional<Json> LobbyConnection::me() const {
  if (!playerId_) return std::nullopt;
  const std::string id = playerId_->toStdString();
  for (const auto& player : lobbyPlayers()) {
    const Json& pid = member(player, "id");
    if (pid.is_string() && pid.get<std::string>() == id) return player;
  }
  return std::nullopt;
}

QVariantList LobbyConnection::lobbyPlayersVariant() const {
  QVariantList out;
  for (const auto& player : lobbyPlayers()) out.append(toVariant(player));
  return out;
}

QVariant LobbyConnection::meVariant() const {
  auto mine = me();
  return mine ? toVariant(*mine) : QVariant();
}

// The length is QString::size, which counts UTF-16 units after trimming, so " a " becomes "a", has
// size 1 and is refused. The refusal replaces both start errors, so any code error is cleared.
std::optional<QString> LobbyConnection::cleanUsername() {
  const QString name = name_.trimmed();
  if (name.size() >= 2 && name.size() <= 20) return name;
  const QString why = QStringLiteral("Name must be 2-20 characters.");
  links_.log(why);
  setStartErrors({why, {}});
  return std::nullopt;
}

// ---- connection ----

void LobbyConnection::connect(std::function<void()> done) {
  // On every early return, done runs at once; otherwise it is kept in attemptDone_ and run when
  // the attempt opens, fails or is abandoned.
  if (disposed_ || connected_) {
    if (done) done();
    return;
  }
  // Clearing manualDisconnect_ lets scheduleReconnect work again after disconnect(). The pending
  // timer is cancelled so it cannot start a second attempt.
  manualDisconnect_ = false;
  cancelReconnectTimer();
  if (!stopReason_.isEmpty()) links_.setState([this] { stopReason_.clear(); });

  const QString text = backend_.trimmed();
  const QUrl url(text, QUrl::StrictMode);
  // Neither refusal schedules a reconnect: stopConnecting clears reconnecting_ and no timer is
  // made.
  if (text.isEmpty() || !url.isValid()) {
    links_.log(QStringLiteral("Invalid backend URL."));
    stopConnecting(QStringLiteral("Invalid backend URL."));
    if (done) done();
    return;
  }
  // Another scheme fails the same way at every attempt: retrying cannot help.
  const QString scheme = url.scheme().toLower();
  if (scheme != QLatin1String("ws") && scheme != QLatin1String("wss")) {
    const QString why = QStringLiteral("Invalid backend URL: it must start with ws:// or wss://.");
    links_.log(why);
    stopConnecting(why);
    if (done) done();
    return;
  }

  // A second Connect while one attempt is still opening replaces that attempt.
  abandonAttempt();
  // The socket is a child of this object. Each handler captures its own socket and compares it
  // with attempt_, so signals from a replaced attempt are ignored.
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

void LobbyConnection::stopConnecting(const QString& reason) {
  links_.setState([&] {
    reconnecting_ = false;
    stopReason_ = reason;
  });
}

void LobbyConnection::onAttemptOpened(QWebSocket* socket) {
  // The attempt's three handlers are removed before the session handlers are attached, so the
  // attempt's error and disconnected handlers cannot call onAttemptFailed on a live channel.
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
  links_.setState([&] {
    channel_ = socket;
    connected_ = true;
    reconnecting_ = false;
  });
  links_.log(QStringLiteral("Connected."));
  if (!lastFailure_.isEmpty()) links_.setState([this] { lastFailure_.clear(); });
  resumePending_ = false;
  // A resume is only sent when a token and a lobby are both held, for example after adoptSession.
  // resumePending_ makes onServerError treat the next server error as a refusal of the resume.
  if (resumeToken_ && lobby_) {
    send(QStringLiteral("resume_session"), Json{{"resume_token", resumeToken_->toStdString()}});
    resumePending_ = true;
  }
  // Runs last, so the done callback already sees connected_ as true.
  finishAttempt();
}

void LobbyConnection::onAttemptFailed(QWebSocket* socket, const QString& error) {
  if (socket != attempt_) return;
  attempt_ = nullptr;
  // The URL is read before the socket is retired. lastFailure_ becomes that URL, ": " and then the
  // error text.
  const QString url = socket->requestUrl().toString();
  retire(socket);
  links_.log(QStringLiteral("Connect failed: ") + error);
  links_.setState([&] { lastFailure_ = url + QStringLiteral(": ") + error; });
  scheduleReconnect();
  finishAttempt();
}

// Marks the connection lost but keeps lobby_, playerId_, resumeToken_ and sid_, so the next open
// can resume. The subscription stays, so a later disconnected signal from the same socket still
// reaches onStreamEnd.
void LobbyConnection::onSocketError(QWebSocket* socket) {
  if (socket != channel_) return;
  links_.log(QStringLiteral("Socket error: ") + socket->errorString());
  links_.setState([this] {
    connected_ = false;
    endSession();
  });
  scheduleReconnect();
}

// Unlike onSocketError, this also forgets sid_. If a reconnect timer already exists,
// scheduleReconnect adds none.
void LobbyConnection::onStreamEnd(QWebSocket* socket) {
  if (socket != channel_) return;
  // The stream is over; nothing more comes from this socket.
  cancelSubscription();
  links_.log(QStringLiteral("Disconnected from server."));
  links_.setState([this] {
    connected_ = false;
    sid_.reset();
    endSession();
  });
  scheduleReconnect();
}

void LobbyConnection::finishAttempt() {
  // std::exchange empties attemptDone_ before the callback runs, so a callback that calls connect
  // again can store its own done without that one being cleared.
  if (auto done = std::exchange(attemptDone_, {})) done();
}

void LobbyConnection::abandonAttempt() {
  if (!attempt_) return;
  retire(std::exchange(attempt_, nullptr));
  finishAttempt();
}

// An unconnected socket is only queued for deletion. A connected or opening one is deleted when it
// reports disconnected or after 5000 ms, whichever comes first, so a close handshake has time to
// finish.
void LobbyConnection::retire(QWebSocket* socket) {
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

void LobbyConnection::cancelSubscription() {
  // std::as_const keeps the QList from detaching while it is iterated.
  for (const auto& c : std::as_const(subscription_)) QObject::disconnect(c);
  subscription_.clear();
}

void LobbyConnection::cancelReconnectTimer() {
  if (!reconnectTimer_) return;
  reconnectTimer_->stop();
  reconnectTimer_->deleteLater();
  reconnectTimer_ = nullptr;
}

void LobbyConnection::scheduleReconnect() {
  // Only one timer exists at a time, so a second failure during the wait does not restart it.
  if (disposed_ || manualDisconnect_ || reconnectTimer_) return;
  links_.setState([this] { reconnecting_ = true; });
  reconnectTimer_ = new QTimer(this);
  reconnectTimer_->setSingleShot(true);
  reconnectTimer_->setInterval(reconnectDelay_);
  // The timer cancels itself first, so connect's own cancel and any new schedule see no timer. It
  // does not connect if a connection came up meanwhile.
  QObject::connect(reconnectTimer_, &QTimer::timeout, this, [this] {
    cancelReconnectTimer();
    if (!connected_) connect();
  });
  reconnectTimer_->start();
}

void LobbyConnection::disconnect() {
  manualDisconnect_ = true;
  resumePending_ = false;
  attemptOpen_ = false;
  cancelReconnectTimer();
  abandonAttempt();
  // "leave_lobby" is written before the subscription is cancelled and the channel is retired, so
  // it goes out ahead of the close frame.
  if (connected_ && lobby_) send(QStringLiteral("leave_lobby"));
  cancelSubscription();
  if (channel_) retire(channel_);
  if (lobby_ && links_.lobbyDropped) links_.lobbyDropped();
  // The resume token is cleared too, so after a manual disconnect the next connect never resumes
  // the old seat.
  links_.setState([this] {
    channel_ = nullptr;
    connected_ = false;
    sid_.reset();
    lobby_.reset();
    playerId_.reset();
    resumeToken_.reset();
    links_.sailLine(QString());
    reconnecting_ = false;
    links_.closeSettings();
    endSession();
  });
  links_.log(QStringLiteral("Disconnected."));
}

// Unlike retire, this closes the channel and queues it for deletion at once, without waiting for a
// close handshake. disposed_ makes later connect and scheduleReconnect calls do nothing.
void LobbyConnection::dispose() {
  disposed_ = true;
  cancelReconnectTimer();
  abandonAttempt();
  cancelSubscription();
  if (channel_) {
    QWebSocket* socket = channel_;
    channel_ = nullptr;
    socket->disconnect(this);
    socket->close();
    socket->deleteLater();
  }
}

void LobbyConnection::quit(std::chrono::milliseconds wait, bool keepSeat) {
  if (disposed_) return;
  manualDisconnect_ = true;
  cancelReconnectTimer();
  abandonAttempt();
  if (!keepSeat && connected_ && lobby_) send(QStringLiteral("leave_lobby"));
  // Whether the seat is given up or handed over, this copy clicks for nobody any more.
  if (lobby_ && links_.lobbyDropped) links_.lobbyDropped();
  cancelSubscription();
  QWebSocket* socket = std::exchange(channel_, nullptr);
  // disposed_ is set before the wait, so nothing reconnects while the local event loop runs.
  disposed_ = true;
  if (!socket) return;
  socket->disconnect(this);
  if (socket->state() != QAbstractSocket::ConnectedState) return;
  // The close frame follows the leave frame; the server's answer to it means both arrived.
  QEventLoop loop;
  QTimer::singleShot(wait, &loop, &QEventLoop::quit);
  QObject::connect(socket, &QWebSocket::disconnected, &loop, &QEventLoop::quit);
  socket->flush();
  socket->close();
  // The loop runs until the socket disconnects or wait elapses, unless close() has already left it
  // unconnected. Other queued events are also processed during the loop.
  if (socket->state() != QAbstractSocket::UnconnectedState) loop.exec();
}

void LobbyConnection::adoptSession(const QString& resumeToken, const std::optional<QString>& playerId,
                                   const Json& lobby) {
  // Ignored while connected or when the token is empty.
  if (connected_ || resumeToken.isEmpty()) return;
  links_.setState([&] {
    resumeToken_ = resumeToken;
    playerId_ = playerId;
    setLobby(lobby);
  });
}

void LobbyConnection::send(const QString& type, const std::optional<Json>& data) {
  // When not connected, this only logs, and the sequence number stays unused.
  if (!connected_ || !channel_) {
    links_.log(QStringLiteral("Cannot send ") + type + QStringLiteral(": not connected."));
    return;
  }
  Json message{{"type", type.toStdString()}};
  if (data) message["data"] = *data;
  const Json envelope{{"protocol_version", 2}, {"seq", nextSeq_}, {"message", std::move(message)}};
  // nextSeq_ starts at 1, grows only for frames that are written, and is never reset in this code,
  // so numbering continues across reconnects.
  ++nextSeq_;
  // The JSON is dumped compactly (indent -1), and invalid UTF-8 is replaced rather than throwing.
  const QString text = QString::fromStdString(envelope.dump(-1, ' ', false, Json::error_handler_t::replace));
  channel_->sendTextMessage(text);
  emit frameSent(text);
}

// ---- incoming ----

void LobbyConnection::handleServerPayload(const QString& text) {
  const Json root = parseJson(text.toStdString());
  // Frames that are not JSON objects, that lack an object "message", or whose type is neither null
  // nor a string are dropped silently. A null type becomes "unknown", which matches no branch.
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
    // A sid that is neither a string nor null drops the whole "connected" message, so no state
    // changes.
    if (!ok) return;
    const Json& serverTime = member(data, "server_time_ms");
    // What the server serves beyond the base protocol; anything but a list of words is none.
    QStringList features;
    if (const Json& list = member(data, "features"); list.is_array())
      for (const auto& item : list)
        if (item.is_string()) features.append(QString::fromStdString(item.get<std::string>()));
    const Json& lead = member(data, "sail_lead_ms");
    links_.setState([&] {
      sid_ = sid;
      features_ = features;
      // A lead that does not fit in int64 clears any earlier value instead of keeping it.
      serverSailLeadMs_ = isInt64(lead) ? std::optional(lead.get<qint64>()) : std::nullopt;
      if (isInt64(serverTime)) links_.serverTime(serverTime.get<qint64>());
      if (links_.sessionStarted) links_.sessionStarted();
    });
  } else if (type == QLatin1String("time_sync")) {
    const Json& client = member(data, "client_time_ms");
    const Json& serverUs = member(data, "server_time_us");
    const Json& serverMs = member(data, "server_time_ms");
    // Microseconds when the server sends them; else the middle of its whole millisecond.
    std::optional<qint64> server;
    if (isInt64(serverUs)) {
      server = serverUs.get<qint64>();
    } else if (isInt64(serverMs)) {
      qint64 us = 0;
      // For example, server_time_ms 1000 becomes 1000500 µs. If the multiply or the add overflows,
      // server stays empty and timeSync is not called.
      if (!__builtin_mul_overflow(serverMs.get<qint64>(), qint64{1000}, &us) && !__builtin_add_overflow(us, qint64{500}, &us))
        server = us;
    }
    if (isInt64(client) && server && links_.timeSync) links_.timeSync(client.get<qint64>(), *server);
  } else if (type == QLatin1String("error")) {
    const Json& value = member(data, "message");
    const QString line = value.is_null() ? QStringLiteral("unknown error") : textForm(value);
    links_.log(QStringLiteral("Server error: ") + line);
    // A server without clock sync refuses it; that answer is no create or join refusal.
    if (value.is_string() && line == QLatin1String("Unknown message type.") && links_.refusedAsUnknown &&
        links_.refusedAsUnknown())
      return;
    // A not-ready refusal is shown on the Set Sail line and still goes on to onServerError.
    if (value.is_string() && line.contains(QLatin1String("not everyone is ready"))) links_.sailLine(line);
    if (value.is_string() && line == QLatin1String("There is no Set Sail to stop.") && links_.stopTooLate) {
      links_.stopTooLate();
      return;
    }
    onServerError(line);
  } else if (type == QLatin1String("lobby_created") || type == QLatin1String("lobby_joined") ||
             type == QLatin1String("session_resumed")) {
    enterLobby(type, data);
  } else if (type == QLatin1String("lobby_updated")) {
    links_.setState([&] { setLobby(member(data, "lobby")); });
  } else if (type == QLatin1String("action_scheduled")) {
    const Json& at = member(data, "execute_at_ms");
    if (isInt64(at)) links_.actionScheduled(at.get<qint64>());
  } else if (type == QLatin1String("action_cancelled")) {
    const Json& at = member(data, "execute_at_ms");
    const Json& by = member(data, "by_player_id");
    const Json& name = member(data, "by_username");
    // byMe needs both our player id and a string by_player_id that matches it.
    const bool byMe = playerId_ && by.is_string() && by.get<std::string>() == playerId_->toStdString();
    if (isInt64(at) && links_.actionCancelled)
      links_.actionCancelled(at.get<qint64>(), name.is_string() ? QString::fromStdString(name.get<std::string>()) : QString(), byMe);
  } else if (type == QLatin1String("removed")) {
    const Json& value = member(data, "message");
    const QString line = value.is_string() ? textForm(value) : QStringLiteral("You were removed from the lobby.");
    links_.log(line);
    // The seat is gone on the server already: nothing to send, and the token is dead.
    resumePending_ = false;
    // The removal text always becomes the code-field error, whether or not a lobby was held.
    if (lobby_) dropLobby();
    setStartErrors({{}, line});
  }
}

void LobbyConnection::enterLobby(const QString& type, const Json& data) {
  bool ok = true;
  const auto player = optionalString(member(data, "player_id"), ok);
  const auto token = optionalString(member(data, "resume_token"), ok);
  // Either id field being malformed aborts before any state changes. Null fields reset playerId_
  // or resumeToken_ to none.
  if (!ok) return;
  resumePending_ = false;
  attemptOpen_ = false;
  links_.setState([&] {
    links_.closeSettings();
    startErrors_ = {};
    playerId_ = player;
    resumeToken_ = token;
    setLobby(member(data, "lobby"));
  });
  links_.enteredLobby();
  QString what = type;
  what.replace(QLatin1Char('_'), QLatin1Char(' '));
  // For example, "lobby_joined" logs as "lobby joined " followed by the lobby's code.
  links_.log(what + QLatin1Char(' ') + lobbyCode(lobby_ ? *lobby_ : Json()));
}

// ---- lobby operations ----

void LobbyConnection::setStartErrors(StartErrors errors) {
  // Equal errors skip setState, so repeated refusals cause no update.
  if (errors != startErrors_) links_.setState([&] { startErrors_ = std::move(errors); });
}

void LobbyConnection::beginAttempt(bool join) {
  lastAttemptJoin_ = join;
  attemptOpen_ = false;
  setStartErrors({});
}

void LobbyConnection::onServerError(const QString& line) {
  // The checks go in order: an expired session with a lobby, then a refused resume, then the
  // answer to a create or join. The last only counts while there is no lobby and attemptOpen_ is
  // set.
  if (lobby_ && line == QLatin1String("Session expired.")) {
    // The server no longer knows the seat (it restarted, or its store lost the lobby): the
    // lobby is over, and its code is no use any more.
    resumePending_ = false;
    dropLobby();
    links_.setState([this] {
      code_.clear();
      startErrors_ = {QStringLiteral("The lobby has ended (the server restarted)."), {}};
    });
    return;
  }
  if (resumePending_) {
    // The seat is gone: a lobby page whose every action fails helps no one.
    resumePending_ = false;
    if (lobby_) {
      dropLobby();
      setStartErrors({{}, line});
    }
    return;
  }
  if (lobby_ || !attemptOpen_) return;
  // The answer to the last create or join (one answer per attempt): under the name when it
  // is about the name.
  attemptOpen_ = false;
  // A create refusal always goes under the name. A join refusal goes under the name only when its
  // text mentions "name", in any case; any other join refusal goes under the code.
  if (line.contains(QLatin1String("name"), Qt::CaseInsensitive) || !lastAttemptJoin_) setStartErrors({line, {}});
  else setStartErrors({{}, line});
}

void LobbyConnection::createLobby() {
  beginAttempt(false);
  const auto name = cleanUsername();
  if (!name) return;
  links_.saveSettings();
  // When not connected, send only logs, so no server answer is awaited.
  attemptOpen_ = connected_;
  send(QStringLiteral("create_lobby"), Json{{"username", name->toStdString()}});
}

void LobbyConnection::joinLobby() {
  beginAttempt(true);
  const auto name = cleanUsername();
  if (!name) return;
  // " ab12 " becomes "AB12" before it is checked and sent.
  const QString code = code_.trimmed().toUpper();
  if (code.isEmpty()) {
    const QString why = QStringLiteral("Enter a lobby code.");
    links_.log(why);
    setStartErrors({{}, why});
    return;
  }
  links_.saveSettings();
  attemptOpen_ = connected_;
  send(QStringLiteral("join_lobby"), Json{{"code", code.toStdString()}, {"username", name->toStdString()}});
}

void LobbyConnection::leaveLobby() {
  send(QStringLiteral("leave_lobby"));
  // The lobby is dropped locally even when send refused because there was no connection.
  dropLobby();
}

void LobbyConnection::setLobby(const Json& lobby) {
  // The stamp uses steadyNowMs, which a test can override with setSteadyClock.
  lobby_ = asMap(lobby);
  lobbyStampMs_ = steadyNowMs();
}

qint64 LobbyConnection::steadyNowMs() const {
  if (steadyClock_) return steadyClock_();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void LobbyConnection::endSession() {
  features_.clear();
  serverSailLeadMs_.reset();
  if (links_.sessionEnded) links_.sessionEnded();
}

void LobbyConnection::dropLobby() {
  // lobbyDropped fires only when a lobby was held, and before the state is cleared.
  if (lobby_ && links_.lobbyDropped) links_.lobbyDropped();
  links_.setState([this] {
    lobby_.reset();
    playerId_.reset();
    resumeToken_.reset();
    links_.sailLine(QString());
    links_.closeSettings();
  });
}

void LobbyConnection::toggleReady() {
  const auto mine = me();
  if (!mine) return;
  const Json& ready = member(*mine, "is_ready");
  // A missing or non-boolean is_ready counts as false, so the request asks for ready = true.
  send(QStringLiteral("set_ready"), Json{{"ready", !(ready.is_boolean() && ready.get<bool>())}});
}

void LobbyConnection::triggerSetSail() {
  Json data{{"action", "set_sail"}};
  // lead_ms is sent only when the server announced "sail_lead"; sailLeadMs_ starts at 3000.
  if (serverHas(QStringLiteral("sail_lead"))) data["lead_ms"] = sailLeadMs_;
  send(QStringLiteral("trigger_action"), data);
}

}  // namespace khv
