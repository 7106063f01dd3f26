#pragma once

#include "state/home_screen_state.h"

#include <QHostAddress>
#include <QTemporaryDir>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace khv::testing {

// Points the folder an environment variable names at a fresh temporary one for the test's lifetime.
class ScopedFolderVariable {
 public:
  explicit ScopedFolderVariable(const char* name) : name_(name), old_(qgetenv(name)), had_(qEnvironmentVariableIsSet(name)) {
    qputenv(name_, dir_.path().toLocal8Bit());
  }
  ~ScopedFolderVariable() {
    if (had_) qputenv(name_, old_); else qunsetenv(name_);
  }
  QString path() const { return dir_.path(); }

 private:
  const char* name_;
  QTemporaryDir dir_;
  QByteArray old_;
  bool had_;
};

// The settings folder.
class ScopedAppData : public ScopedFolderVariable {
 public:
  ScopedAppData() : ScopedFolderVariable("APPDATA") {}
  QString file() const { return path() + QStringLiteral("/Keelhaven/settings.json"); }
};

// Log lines without their "[time] " prefix, newest first.
inline QStringList logTexts(const HomeScreenState& state) {
  QStringList out;
  for (const QString& line : state.logs()) out.append(line.section(QStringLiteral("] "), 1));
  return out;
}

// Parts that record what reaches them instead of calling the host or the network.
class RecordingMonitor : public MonitorClient {
 public:
  RecordingMonitor(Links links, QObject* parent, std::vector<QString>& events)
      : MonitorClient(std::move(links), parent), events_(events) {}
  void refreshNativeSnapshot() override { events_.push_back(QStringLiteral("refresh")); }
  void startMonitor(std::function<void()> done) override {
    events_.push_back(QStringLiteral("startMonitor city=") + selectedCity() + QStringLiteral(" policy=") + routingPolicy());
    done();
  }
  void publishNativeSnapshot(const NativeSnapshot&) override { events_.push_back(QStringLiteral("publish")); }

 private:
  std::vector<QString>& events_;
};

class RecordingUpdates : public UpdateChecker {
 public:
  RecordingUpdates(Links links, QObject* parent, std::vector<QString>& events)
      : UpdateChecker(std::move(links), parent), events_(events) {}
  void checkForUpdates(bool silent) override {
    events_.push_back(QStringLiteral("checkForUpdates silent=") + (silent ? QStringLiteral("1") : QStringLiteral("0")));
  }

 private:
  std::vector<QString>& events_;
};

class RecordingCountdown : public SailCountdown {
 public:
  RecordingCountdown(Links links, QObject* parent, std::vector<qint64>& countdowns, const bool& realCountdown)
      : SailCountdown(std::move(links), parent), countdowns_(countdowns), realCountdown_(realCountdown) {}
  void startCountdown(qint64 at) override {
    countdowns_.push_back(at);
    if (realCountdown_) SailCountdown::startCountdown(at);
  }

 private:
  std::vector<qint64>& countdowns_;
  const bool& realCountdown_;
};

// What the recording parts write to; a base of its own, so it is built before the parts are.
struct RecordedByParts {
  std::vector<QString> events;
  std::vector<qint64> countdowns;
  bool realCountdown = false;
};

// The home state with the recording parts, which note in order what reaches them.
class RecordingState : public RecordedByParts, public HomeScreenState {
 public:
  RecordingState()
      : HomeScreenState(
            {.countdown = [this](SailCountdown::Links links, QObject* parent) -> SailCountdown* {
               return new RecordingCountdown(std::move(links), parent, countdowns, realCountdown);
             },
             .monitor = [this](MonitorClient::Links links, QObject* parent) -> MonitorClient* {
               return new RecordingMonitor(std::move(links), parent, events);
             },
             .updates = [this](UpdateChecker::Links links, QObject* parent) -> UpdateChecker* {
               return new RecordingUpdates(std::move(links), parent, events);
             }},
            nullptr) {}

  // Lines without their "[time] " prefix, newest first.
  QStringList texts() const { return logTexts(*this); }
  bool logged(const QString& text) const { return texts().contains(text); }
  qsizetype countStartingWith(const QString& prefix) const {
    qsizetype n = 0;
    for (const QString& t : texts()) n += t.startsWith(prefix) ? 1 : 0;
    return n;
  }
  // Attaches the state and runs the startup sequence against `backend`.
  void start(const QString& backend) {
    setCommandLine({QStringLiteral("--backend"), backend});
    initState();
    firstFrameDrawn();
  }
};

inline bool waitFor(const std::function<bool()>& pred, int ms = 5000) { return QTest::qWaitFor(pred, ms); }

// A WebSocket server whose every frame the test writes by hand.
class ScriptedServer : public QObject {
 public:
  ScriptedServer() : server_(QStringLiteral("scripted"), QWebSocketServer::NonSecureMode) {
    EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&server_, &QWebSocketServer::newConnection, this, [this] {
      while (QWebSocket* socket = server_.nextPendingConnection()) {
        socket->setParent(this);
        auto index = sockets_.size();
        sockets_.push_back(socket);
        received_.emplace_back();
        QObject::connect(socket, &QWebSocket::textMessageReceived, this,
                         [this, index](const QString& text) { received_[index].append(text); });
      }
    });
  }
  QString url() const { return QStringLiteral("ws://127.0.0.1:%1/ws").arg(server_.serverPort()); }
  size_t connections() const { return sockets_.size(); }
  const QStringList& received(size_t connection) const { return received_.at(connection); }
  QWebSocket* socket(size_t connection) const { return sockets_.at(connection); }
  QWebSocket* last() const { return sockets_.back(); }
  void say(const QString& text) { last()->sendTextMessage(text); }
  void stopListening() {
    port_ = server_.serverPort();
    server_.close();
  }
  // Back on the same port after stopListening.
  void listenAgain() { EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, port_)); }

 private:
  QWebSocketServer server_;
  std::vector<QWebSocket*> sockets_;
  std::vector<QStringList> received_;
  quint16 port_ = 0;
};

}  // namespace khv::testing
