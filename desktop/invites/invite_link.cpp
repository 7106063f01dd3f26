/*
 * Parses invites from the command line, builds the https link that others can open, and carries an
 * invite from a later launch to the running copy over a local socket. A serving copy calls listen;
 * a later launch calls handOff, which returns false when nobody answers. Each message is one line,
 * "join CODE" or "refused", and the reply is "ok" or "refused". Both ends check that the socket's
 * folder is private and that the peer is the same user.
 */
#include "invites/invite_link.h"
#include "os/instance_link_place.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>

namespace khv {
namespace {

// The cap on one message in either direction; "join " plus a ten-symbol code and a newline takes
// 16 bytes.
constexpr qsizetype kMaxMessage = 64;

QByteArray messageOf(const Invite& invite) {
  return invite.refused() ? QByteArrayLiteral("refused\n") : "join " + invite.code.toLatin1() + '\n';
}

// The inverse of messageOf. The code is checked again with inviteCode, so any other text yields
// nullopt and the reply "refused". A "refused" message parses to an empty Invite, which is
// answered "ok" and emitted, so the running copy can show the refusal.
std::optional<Invite> parseMessage(const QByteArray& line) {
  if (line == "refused") return Invite{};
  if (!line.startsWith("join ")) return std::nullopt;
  auto code = inviteCode(QString::fromLatin1(line.mid(5)));
  if (!code) return std::nullopt;
  return Invite{*code};
}

}  // namespace

std::optional<QString> inviteCode(const QString& text) {
  // Four to ten symbols from A to Z and 2 to 9, with no I, O, 0 or 1. For example, " kh7qx " trims
  // and upper-cases to "KH7QX" and matches, while "AB10CD" fails.
  static const QRegularExpression shape(QStringLiteral("^[A-HJ-NP-Z2-9]{4,10}$"));
  const QString code = text.trimmed().toUpper();
  if (!shape.match(code).hasMatch()) return std::nullopt;
  return code;
}

std::optional<Invite> inviteFromArguments(const QStringList& args) {
  std::optional<Invite> out;
  auto fromCode = [](const QString& text) { return Invite{inviteCode(text).value_or(QString())}; };
  // Each invite argument overwrites out, so the last one given wins. A bare "--join" at the end,
  // or a keelhaven: argument that is not a join link, gives a refused Invite rather than none.
  for (qsizetype i = 0; i < args.size(); ++i) {
    const QString& arg = args[i];
    if (arg == QLatin1String("--join")) {
      out = i + 1 < args.size() ? fromCode(args[++i]) : Invite{};
    } else if (arg.startsWith(QLatin1String("--join="))) {
      out = fromCode(arg.mid(7));
    } else if (arg.startsWith(QLatin1String("--backend")) || arg.startsWith(QLatin1String("--update-url"))) {
      if (!arg.contains(QLatin1Char('='))) ++i;  // its URL, which is no link of ours
    } else if (arg.startsWith(QLatin1String("keelhaven:"), Qt::CaseInsensitive)) {
      // The capture stops at "/", "?" or "#", and only an optional slash may follow. So
      // "join/KH7QX?x=1" fails to match and is refused.
      static const QRegularExpression link(QStringLiteral("^keelhaven://join/([^/?#]*)/?$"),
                                           QRegularExpression::CaseInsensitiveOption);
      const auto m = link.match(arg);
      out = m.hasMatch() ? fromCode(m.captured(1)) : Invite{};
    }
  }
  return out;
}

QString inviteLink(const QString& backendUrl, const QString& code) {
  const QUrl backend(backendUrl.trimmed());
  if (!backend.isValid() || backend.host().isEmpty()) return {};
  const bool secure = backend.scheme() != QLatin1String("ws") && backend.scheme() != QLatin1String("http");
  QUrl link;
  link.setScheme(secure ? QStringLiteral("https") : QStringLiteral("http"));
  link.setHost(backend.host());
  const int port = backend.port();
  if (port > 0 && port != (secure ? 443 : 80)) link.setPort(port);
  link.setPath(QStringLiteral("/join/") + code);
  return link.toString();
}

QString refusedInviteLine() {
  return QStringLiteral("Invite link refused: it holds no valid lobby code.");
}

QString InstanceLink::defaultPath() { return os::instanceLinkPath(); }

InstanceLink::InstanceLink(QString path, QObject* parent) : QObject(parent), path_(std::move(path)) {}

InstanceLink::~InstanceLink() {
  if (server_) server_->close();
}

bool InstanceLink::folderIsPrivate() const { return os::instanceLinkPlaceIsPrivate(path_); }

// Each wait has its own timeout. Reading stops at a newline or 64 bytes, and only an exact "ok\n"
// counts as taken, so "refused\n", silence or a closed socket all return false.
bool InstanceLink::handOff(const Invite& invite, int timeoutMs) {
  if (path_.isEmpty() || !folderIsPrivate()) return false;
  QLocalSocket socket;
  socket.connectToServer(path_);
  if (!socket.waitForConnected(timeoutMs)) return false;
  if (!os::linkPeerIsUs(socket.socketDescriptor(), true)) return false;
  socket.write(messageOf(invite));
  if (!socket.waitForBytesWritten(timeoutMs)) return false;
  QByteArray answer;
  while (!answer.contains('\n') && answer.size() < kMaxMessage) {
    if (!socket.waitForReadyRead(timeoutMs)) break;
    answer += socket.readAll();
  }
  return answer == "ok\n";
}

bool InstanceLink::listen() {
  if (server_) return true;
  if (path_.isEmpty() || !folderIsPrivate()) return false;
  // A private socket is bound elsewhere and renamed into place, which would replace a live
  // copy's: ask first. A socket nobody answers on is a copy that died; take its place.
  {
    QLocalSocket probe;
    probe.connectToServer(path_);
    // A live copy answers within 500 ms, and its socket must not be replaced. Only a file that
    // nobody answers on is removed below.
    if (probe.waitForConnected(500)) return false;
  }
  QLocalServer::removeServer(path_);
  auto* server = new QLocalServer(this);
  server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server->listen(path_)) {
    delete server;
    return false;
  }
  // server_ is set only after listen succeeds, so listening() stays false on failure. The server
  // is a child of this object.
  server_ = server;
  QObject::connect(server_, &QLocalServer::newConnection, this, &InstanceLink::onConnection);
  return true;
}

bool InstanceLink::listening() const { return server_ && server_->isListening(); }

void InstanceLink::onConnection() {
  // Drains every pending connection. Each socket is parented to this, so sockets still open are
  // freed with the link.
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    socket->setParent(this);
    if (!os::linkPeerIsUs(socket->socketDescriptor(), false)) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // A launch that says nothing for long is dropped.
    QPointer<QLocalSocket> guard(socket);
    // The QPointer guard keeps the timer from touching a socket already deleted after its
    // disconnect.
    QTimer::singleShot(5000, socket, [guard] { if (guard) guard->abort(); });
    QObject::connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      // Drops a peer that sends more than 64 bytes, or 64 bytes without a newline, rather than
      // buffering it.
      if (socket->bytesAvailable() > kMaxMessage || (!socket->canReadLine() && socket->bytesAvailable() >= kMaxMessage)) {
        socket->abort();
        return;
      }
      if (!socket->canReadLine()) return;
      const QByteArray line = socket->readLine(kMaxMessage).trimmed();
      const auto invite = parseMessage(line);
      socket->write(invite ? "ok\n" : "refused\n");
      socket->flush();
      socket->disconnectFromServer();
      // The answer is flushed before the signal, so listeners of inviteReceived run only after the
      // waiting launch has its reply.
      if (invite) emit inviteReceived(*invite);
    });
  }
}

}  // namespace khv
