#pragma once
// The real keelhaven-server as a child process on a free loopback port, for tests that
// meet it through real sockets.
#include "testing/test_support.h"

#include <QProcess>
#include <QRegularExpression>

namespace khv::testing {

class RealServer {
 public:
  explicit RealServer(const QStringList& extra = {}) {
    process_.setProgram(QStringLiteral(KHV_SERVER_BIN));
    process_.setArguments(QStringList{"--bind", "127.0.0.1", "--port", "0"} + extra);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start();
    static const QRegularExpression ready(R"(listening on (ws://\S+/ws))");
    QByteArray out;
    const bool up = waitFor([&] {
      out += process_.readAllStandardOutput();
      auto m = ready.match(QString::fromUtf8(out));
      if (m.hasMatch()) url_ = m.captured(1);
      return m.hasMatch() || process_.state() == QProcess::NotRunning;
    }, 10000);
    EXPECT_TRUE(up && !url_.isEmpty()) << out.toStdString();
  }
  ~RealServer() { stop(); }
  void stop() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    // Keep the event loop turning so our clients can answer the server's closing handshake.
    if (!waitFor([&] { return process_.state() == QProcess::NotRunning; })) {
      process_.kill();
      process_.waitForFinished(2000);
    }
  }
  QString url() const { return url_; }

 private:
  QProcess process_;
  QString url_;
};

}  // namespace khv::testing
