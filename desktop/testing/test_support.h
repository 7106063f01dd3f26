#pragma once

#include "main/home_screen_state.h"

#include <QHostAddress>
#include <QTemporaryDir>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace khv::testing {

// Points the settings folder at a fresh temporary one for the test's lifetime.
class ScopedAppData {
 public:
  ScopedAppData() : old_(qgetenv("APPDATA")), had_(qEnvironmentVariableIsSet("APPDATA")) {
    qputenv("APPDATA", dir_.path().toLocal8Bit());
  }
  ~ScopedAppData() {
    if (had_) qputenv("APPDATA", old_); else qunsetenv("APPDATA");
  }
  QString path() const { return dir_.path(); }
  QString file() const { return dir_.path() + QStringLiteral("/Keelhaven/settings.json"); }

 private:
  QTemporaryDir dir_;
  QByteArray old_;
  bool had_;
};

// Log lines without their "[time] " prefix, newest first.
inline QStringList logTexts(const HomeScreenState& state) {
  QStringList out;
  for (const QString& line : state.logs()) out.append(line.section(QStringLiteral("] "), 1));
  return out;
}

// Records what reaches the seams of the later Parts, in order.
class RecordingState : public HomeScreenState {
 public:
  std::vector<QString> events;
  std::vector<qint64> countdowns;
  void refreshNativeSnapshot() override { events.push_back(QStringLiteral("refresh")); }
  void startMonitor(std::function<void()> done) override {
    events.push_back(QStringLiteral("startMonitor city=") + selectedCity() + QStringLiteral(" policy=") + routingPolicy());
    done();
  }
  void checkForUpdates(bool silent) override {
    events.push_back(QStringLiteral("checkForUpdates silent=") + (silent ? QStringLiteral("1") : QStringLiteral("0")));
  }
  void publishNativeSnapshot(const NativeSnapshot&) override { events.push_back(QStringLiteral("publish")); }
  void startCountdown(qint64 at) override {
    countdowns.push_back(at);
    if (realCountdown) HomeScreenState::startCountdown(at);
  }
  bool realCountdown = false;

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
  void stopListening() { server_.close(); }

 private:
  QWebSocketServer server_;
  std::vector<QWebSocket*> sockets_;
  std::vector<QStringList> received_;
};

}  // namespace khv::testing
