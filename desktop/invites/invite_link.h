#pragma once
// Invite links: "keelhaven://join/<CODE>" and "--join CODE" on the command line, the
// https link "Copy Invite" makes, and the local socket through which a second launch hands
// its invite to the copy already running.
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

class QLocalServer;

namespace khv {

// What the command line asks: join this code, or a link that holds no valid code.
struct Invite {
  QString code;  // upper case; empty when refused
  bool refused() const { return code.isEmpty(); }
  bool operator==(const Invite&) const = default;
};

// A lobby code as the server makes them: 4 to 10 of its symbols (no I, O, 0 or 1), any case.
std::optional<QString> inviteCode(const QString& text);

// The last "--join CODE", "--join=CODE" or "keelhaven:" link among the arguments; none
// when there is none. A link is "keelhaven://join/<CODE>" (a trailing slash allowed).
std::optional<Invite> inviteFromArguments(const QStringList& args);

// "https://<server host>/join/<CODE>" for a wss backend (http for ws), the port kept when
// it is not the scheme's own; empty when the backend URL has no host.
QString inviteLink(const QString& backendUrl, const QString& code);

// The line a refused link shows.
QString refusedInviteLine();

// One running copy per user takes invites from later launches. The socket lives in a
// folder of this user's only (a pipe only this user may open, on Windows), and a peer of
// another user is refused even so, on either end.
class InstanceLink : public QObject {
  Q_OBJECT
 public:
  // os::instanceLinkPath(); empty when there is no private folder.
  static QString defaultPath();

  explicit InstanceLink(QString path, QObject* parent = nullptr);
  ~InstanceLink() override;

  // Gives the invite to a running copy; true once that copy has taken it.
  bool handOff(const Invite& invite, int timeoutMs = 2000);
  // Serves later launches; false when another copy already does, or the folder is unsafe.
  bool listen();
  bool listening() const;

 signals:
  void inviteReceived(const khv::Invite& invite);

 private:
  void onConnection();
  bool folderIsPrivate() const;

  QString path_;
  QLocalServer* server_ = nullptr;
};

}  // namespace khv
