#pragma once
// A home state connected to a scripted lobby server: the test writes each frame the server
// sends, and waits until the client has handled it.
#include "testing/test_support.h"

#include <chrono>
#include <string>

namespace khv::testing {

using namespace std::chrono_literals;

class ScriptedLobby : public ::testing::Test {
 protected:
  void SetUp() override {
    s.connection().setReconnectDelay(50ms);
    s.start(server.url());
    ASSERT_TRUE(waitFor([&] { return s.connection().connected() && server.connections() == 1; }));
  }

  // Delivers `payload`, then a marker error, and returns once the client handled both.
  void deliver(const QString& payload) {
    const QString marker = QStringLiteral("sync %1").arg(++markers_);
    server.say(payload);
    server.say(QStringLiteral(R"({"message":{"type":"error","data":{"message":"%1"}}})").arg(marker));
    ASSERT_TRUE(waitFor([&] { return s.logged("Server error: " + marker); })) << payload.toStdString();
  }

  // Everything a payload could touch, with the marker lines left out.
  std::string picture() const {
    QStringList lines;
    for (const QString& t : s.texts()) {
      if (!t.startsWith("Server error: sync ")) lines.append(t);
    }
    const LobbyConnection& lobby = s.connection();
    return (QStringList{lines.join('|'), lobby.lobby() ? QString::fromStdString(lobby.lobby()->dump()) : "none",
                        lobby.playerId().value_or("none"), lobby.resumeToken().value_or("none"), lobby.sid().value_or("none"),
                        s.countdown().sailStatus(), QString::number(s.countdown().serverOffsetMs()),
                        QString::number(s.showSettings()), QString::number(s.countdowns.size()),
                        QString::number(s.events.size())})
        .join('\n')
        .toStdString();
  }

  ScopedAppData appData;
  ScriptedServer server;
  RecordingState s;
  int markers_ = 0;
};

}  // namespace khv::testing
