// Invites through the real program: "--join" at start, and a second launch that hands its
// link to the running copy and ends, against the real keelhaven-server.
#include "testing/real_program.h"
#include "testing/real_server.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

using namespace khv;
using namespace khv::testing;

namespace {

// Every launch points at the test's server and passes an empty value after --update-url.
// inviteFromArguments skips the value that follows each of these two flags, so neither URL is
// taken for an invite link.
QStringList inviteArguments(const QString& backend, const QStringList& extra) {
  return QStringList{"--backend", backend, "--update-url", ""} + extra;
}

class InviteLaunch : public ::testing::Test {
 protected:
  // The owner connects as Anne and opens a lobby. Its code is what each test hands to Bo's
  // launches, and owner.connection() is where the tests watch Bo arrive.
  void SetUp() override {
    owner.setNativeChannelName(QStringLiteral("khv/native-owner"));
    owner.start(server.url());
    owner.connection().setNameController("Anne");
    ASSERT_TRUE(waitFor([&] { return owner.connection().connected(); }));
    owner.connection().createLobby();
    ASSERT_TRUE(waitFor([&] { return owner.connection().lobby().has_value(); }));
    code = QString::fromStdString(owner.connection().lobby()->value("code", ""));
  }
  // Looks Bo up in the owner's own view of the lobby, so a match means the server has seated him.
  bool crewHas(const QString& name) const {
    for (const auto& p : owner.connection().lobbyPlayers())
      if (p.value("username", "") == name.toStdString()) return true;
    return false;
  }
  ScopedAppData ownerSettings;
  RealServer server;
  RecordingState owner;
  QString code;
};

TEST_F(InviteLaunch, JoinOnTheCommandLineJoinsAtOnceWithASavedName) {
  UserFolders bo("Bo");
  // The code goes in lower case. inviteCode upper-cases it, so the log line names the code as the
  // server made it.
  Program program(bo, inviteArguments(server.url(), {"--join", code.toLower()}));
  EXPECT_TRUE(waitFor([&] { return crewHas("Bo"); }, 15000)) << program.output().toStdString();
  EXPECT_TRUE(waitFor([&] { return program.logged("lobby joined " + code); })) << program.output().toStdString();
}

TEST_F(InviteLaunch, ASecondLaunchHandsItsLinkToTheRunningCopyAndEnds) {
  UserFolders bo("Bo");
  Program running(bo, inviteArguments(server.url(), {}));
  ASSERT_TRUE(waitFor([&] { return running.logged("Connected."); }, 15000)) << running.output().toStdString();
  // The running copy has bound its instance socket under Bo's runtime folder. Later launches with
  // the same folders find it there.
  ASSERT_TRUE(QFile::exists(bo.runtime.path() + "/Keelhaven/instance.sock"));

  // A link with no valid code: refused by the running copy's status line, and it ends too.
  Program bad(bo, inviteArguments(server.url(), {"keelhaven://join/NOT-A-CODE"}));
  // A link with no valid code is still handed off as a "refused" message. The running copy answers
  // it, so this launch ends with exit code 0.
  ASSERT_TRUE(waitFor([&] { return bad.ended(); }, 15000)) << bad.output().toStdString();
  EXPECT_EQ(bad.exitCode(), 0);
  EXPECT_TRUE(waitFor([&] { return running.logged("Invite link refused: it holds no valid lobby code."); }));

  Program second(bo, inviteArguments(server.url(), {"keelhaven://join/" + code}));
  ASSERT_TRUE(waitFor([&] { return second.ended(); }, 15000)) << second.output().toStdString();
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_TRUE(second.logged("the running Keelhaven took the invite"));
  // A launch whose handoff succeeds ends before it ever connects to the server.
  EXPECT_FALSE(second.logged("Connected.")) << "the second launch connects nowhere";
  EXPECT_TRUE(waitFor([&] { return crewHas("Bo"); }, 10000)) << running.output().toStdString();
  EXPECT_TRUE(waitFor([&] { return running.logged("Invite to " + code + ": joining."); }));
  // Exactly two seats: the running copy's join added Bo once, and the second launch took no seat
  // of its own.
  EXPECT_EQ(owner.connection().lobbyPlayers().size(), 2u);
}

}  // namespace
