// Invites on the command line, the link "Copy Invite" makes, and the instance socket between
// two links in this process and against another user.
#include "invites/invite_link.h"
#include "testing/test_support.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QTemporaryDir>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>

#include <unistd.h>

#include <thread>

using namespace khv;
using namespace khv::testing;

namespace {

TEST(Invites, FromTheCommandLine) {
  struct Case {
    QStringList args;
    std::optional<Invite> invite;
  } cases[] = {
      {{}, std::nullopt},
      {{"--backend", "ws://127.0.0.1:1/ws"}, std::nullopt},
      {{"--join", "ab23cd"}, Invite{"AB23CD"}},
      {{"--join=KH7QX"}, Invite{"KH7QX"}},
      {{"keelhaven://join/KH7QX"}, Invite{"KH7QX"}},
      {{"KEELHAVEN://join/kh7qx/"}, Invite{"KH7QX"}},
      {{"--backend", "keelhaven://join/ZZZZ"}, std::nullopt},  // a URL argument is no link
      // Anything but a valid code is refused.
      {{"--join"}, Invite{}},
      {{"--join", "AB10CD"}, Invite{}},
      {{"--join", "A"}, Invite{}},
      {{"keelhaven://join/"}, Invite{}},
      {{"keelhaven://join/KH7QX?x=1"}, Invite{}},
      {{"keelhaven://join/KH7QX/extra"}, Invite{}},
      {{"keelhaven://settings"}, Invite{}},
      {{"keelhaven://join/..%2F..%2Fetc"}, Invite{}},
      {{"keelhaven://join/ABCDEFGHJKLMN"}, Invite{}},
      // The last one given wins.
      {{"--join", "KH7QX", "keelhaven://join/AB23CD"}, Invite{"AB23CD"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    EXPECT_EQ(inviteFromArguments(c.args), c.invite);
  }
}

TEST(Invites, LinkOnTheLobbysServer) {
  EXPECT_EQ(inviteLink("wss://lobby.keelhaven.example/ws", "KH7QX"), "https://lobby.keelhaven.example/join/KH7QX");
  EXPECT_EQ(inviteLink(" wss://lobby.example:8443/ws ", "KH7QX"), "https://lobby.example:8443/join/KH7QX");
  EXPECT_EQ(inviteLink("wss://lobby.example:443/ws", "KH7QX"), "https://lobby.example/join/KH7QX");
  EXPECT_EQ(inviteLink("ws://127.0.0.1:7420/ws", "KH7QX"), "http://127.0.0.1:7420/join/KH7QX");
  EXPECT_EQ(inviteLink("ws://[::1]:7420/ws", "KH7QX"), "http://[::1]:7420/join/KH7QX");
  EXPECT_EQ(inviteLink("not a url", "KH7QX"), "");
}

class InstanceSocket : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  QString path() const { return dir.path() + "/Keelhaven/instance.sock"; }
};

TEST_F(InstanceSocket, ASecondLaunchHandsItsInviteToTheFirst) {
  InstanceLink first(path());
  QSignalSpy received(&first, &InstanceLink::inviteReceived);
  // Nobody there yet: nothing to hand to, and the first one serves.
  EXPECT_FALSE(InstanceLink(path()).handOff(Invite{"KH7QX"}, 300));
  ASSERT_TRUE(first.listen());
  EXPECT_EQ(QFileInfo(QFileInfo(path()).absolutePath()).permissions() & 0x0077, 0) << "the folder is the user's only";
  // Another copy cannot take its place while it lives.
  EXPECT_FALSE(InstanceLink(path()).listen());

  // The handoff waits for the answer, so the first copy's loop must turn meanwhile: the
  // second launch is a thread of its own here.
  bool handed = false;
  std::thread second([&] { handed = InstanceLink(path()).handOff(Invite{"KH7QX"}); });
  ASSERT_TRUE(waitFor([&] { return received.count() == 1; }));
  second.join();
  EXPECT_TRUE(handed);
  EXPECT_EQ(received.at(0).at(0).value<Invite>(), Invite{"KH7QX"});

  std::thread refused([&] { handed = InstanceLink(path()).handOff(Invite{}); });
  ASSERT_TRUE(waitFor([&] { return received.count() == 2; }));
  refused.join();
  EXPECT_TRUE(received.at(1).at(0).value<Invite>().refused());
}

TEST_F(InstanceSocket, ASocketLeftByADeadCopyIsTakenOver) {
  ASSERT_TRUE(QDir().mkpath(QFileInfo(path()).absolutePath()));
  // A crashed copy leaves its socket file with nobody serving it.
  ASSERT_EQ(QProcess::execute("python3", {"-c", "import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])", path()}), 0);
  ASSERT_TRUE(QFileInfo::exists(path()));
  EXPECT_FALSE(InstanceLink(path()).handOff(Invite{"KH7QX"}, 300));
  InstanceLink next(path());
  EXPECT_TRUE(next.listen());
}

// Another user of the machine tries to hand an invite in: the private folder keeps it out,
// and a connection that gets through all the same is refused by its peer's uid.
TEST_F(InstanceSocket, AnotherUserCannotHandAnInvite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  InstanceLink first(path());
  QSignalSpy received(&first, &InstanceLink::inviteReceived);
  ASSERT_TRUE(first.listen());
  const QString folder = QFileInfo(path()).absolutePath();
  auto attack = [&] {
    QProcess attacker;
    attacker.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                               "import socket,sys\n"
                               "s=socket.socket(socket.AF_UNIX)\n"
                               "try:\n"
                               "  s.connect(sys.argv[1]); s.sendall(b'join KH7QX\\n'); print('answer', s.recv(64))\n"
                               "except OSError as e: print('error', e.errno)\n",
                               path()});
    EXPECT_TRUE(attacker.waitForStarted());
    EXPECT_TRUE(waitFor([&] { return attacker.state() == QProcess::NotRunning; }));
    return QString::fromUtf8(attacker.readAllStandardOutput()).trimmed();
  };
  const auto open = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ExeOther;
  // The way to the folder open, the folder itself the user's only.
  QFile::setPermissions(dir.path(), open);
  EXPECT_EQ(attack(), "error 13");
  // Folder and socket opened wide, as a careless umask would: the uid check ends it unanswered.
  QFile::setPermissions(folder, open);
  QFile::setPermissions(path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther |
                                    QFileDevice::WriteOther);
  const QString out = attack();
  EXPECT_TRUE(out == "answer b''" || out == "error 104" || out == "error 32") << out.toStdString();
  QTest::qWait(100);
  EXPECT_EQ(received.count(), 0);
}

}  // namespace

namespace {

// The home state given an invite on its command line, against a scripted server.
TEST(InviteStart, JoinsAtOnceWithASavedNameElseWaitsAndRefusesABadLink) {
  struct Case {
    const char* name;
    QString link;
    bool joins;
    QString line;
  } cases[] = {
      {"Anne", "keelhaven://join/kh7qx", true, "Invite to KH7QX: joining."},
      {"", "--join=KH7QX", false, "Invite to KH7QX: enter your name, then Join Lobby."},
      {"Anne", "keelhaven://join/KH7QX;rm", false, "Invite link refused: it holds no valid lobby code."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link.toStdString());
    ScopedAppData appData;
    QDir().mkpath(appData.path() + "/Keelhaven");
    QFile settings(appData.file());
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write(QStringLiteral(R"({"username":"%1"})").arg(c.name).toUtf8());
    settings.close();
    ScriptedServer server;
    RecordingState s;
    s.setInstanceLinkPath({});
    s.setCommandLine({"--backend", server.url(), c.link});
    s.initState();
    s.firstFrameDrawn();
    ASSERT_TRUE(waitFor([&] { return s.connection().connected() && server.connections() == 1; }));
    EXPECT_TRUE(s.logged(c.line)) << s.texts().join('\n').toStdString();
    const bool refused = c.line.startsWith("Invite link refused");
    EXPECT_EQ(s.notice(), refused ? c.line : QString());
    EXPECT_EQ(s.connection().codeController(), refused ? QString() : QStringLiteral("KH7QX"));
    const QString join = QStringLiteral(R"("type":"join_lobby","data":{"code":"KH7QX","username":"Anne"})");
    if (c.joins) {
      EXPECT_TRUE(waitFor([&] { return server.received(0).join('\n').contains(join); }));
    } else {
      QTest::qWait(100);
      EXPECT_FALSE(server.received(0).join('\n').contains("join_lobby"));
    }
  }
}

}  // namespace
