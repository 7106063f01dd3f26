// Invites through the real program: "--join" at start, and a second launch that hands its
// link to the running copy and ends, against the real keelhaven-server.
#include "testing/real_server.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

using namespace khv;
using namespace khv::testing;

namespace {

// One user's machine: settings with a saved name, a runtime folder of its own.
struct UserFolders {
  explicit UserFolders(const QString& name) {
    QDir().mkpath(appData.path() + "/Keelhaven");
    QFile settings(appData.path() + "/Keelhaven/settings.json");
    EXPECT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write(QStringLiteral(R"({"username":"%1","admin_prompt":"never"})").arg(name).toUtf8());
  }
  QTemporaryDir appData, runtime, cache;
};

// The keelhaven program, its stderr (the activity log among it) gathered as it runs.
class Program {
 public:
  Program(const UserFolders& user, const QString& backend, const QStringList& extra) {
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QT_QUICK_BACKEND", "software");
    env.insert("APPDATA", user.appData.path());
    env.insert("LOCALAPPDATA", user.cache.path());
    env.insert("XDG_RUNTIME_DIR", user.runtime.path());
    process_.setProcessEnvironment(env);
    process_.setProgram(QStringLiteral(KHV_KEELHAVEN_BIN));
    process_.setArguments(QStringList{"--backend", backend, "--update-url", ""} + extra);
    QObject::connect(&process_, &QProcess::readyReadStandardError, [this] { err_ += process_.readAllStandardError(); });
    process_.start();
    EXPECT_TRUE(process_.waitForStarted());
  }
  ~Program() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    if (!waitFor([&] { return process_.state() == QProcess::NotRunning; }, 5000)) {
      process_.kill();
      process_.waitForFinished(2000);
    }
  }
  bool logged(const QString& text) const { return QString::fromUtf8(err_).contains(text); }
  QString output() const { return QString::fromUtf8(err_); }
  bool ended() const { return process_.state() == QProcess::NotRunning; }
  int exitCode() const { return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1; }

 private:
  QProcess process_;
  QByteArray err_;
};

class InviteLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    owner.setNativeChannelName(QStringLiteral("khv/native-owner"));
    owner.start(server.url());
    owner.connection().setNameController("Anne");
    ASSERT_TRUE(waitFor([&] { return owner.connection().connected(); }));
    owner.connection().createLobby();
    ASSERT_TRUE(waitFor([&] { return owner.connection().lobby().has_value(); }));
    code = QString::fromStdString(owner.connection().lobby()->value("code", ""));
  }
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
  Program program(bo, server.url(), {"--join", code.toLower()});
  EXPECT_TRUE(waitFor([&] { return crewHas("Bo"); }, 15000)) << program.output().toStdString();
  EXPECT_TRUE(waitFor([&] { return program.logged("lobby joined " + code); })) << program.output().toStdString();
}

TEST_F(InviteLaunch, ASecondLaunchHandsItsLinkToTheRunningCopyAndEnds) {
  UserFolders bo("Bo");
  Program running(bo, server.url(), {});
  ASSERT_TRUE(waitFor([&] { return running.logged("Connected."); }, 15000)) << running.output().toStdString();
  ASSERT_TRUE(QFile::exists(bo.runtime.path() + "/Keelhaven/instance.sock"));

  // A link with no valid code: refused by the running copy's status line, and it ends too.
  Program bad(bo, server.url(), {"keelhaven://join/NOT-A-CODE"});
  ASSERT_TRUE(waitFor([&] { return bad.ended(); }, 15000)) << bad.output().toStdString();
  EXPECT_EQ(bad.exitCode(), 0);
  EXPECT_TRUE(waitFor([&] { return running.logged("Invite link refused: it holds no valid lobby code."); }));

  Program second(bo, server.url(), {"keelhaven://join/" + code});
  ASSERT_TRUE(waitFor([&] { return second.ended(); }, 15000)) << second.output().toStdString();
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_TRUE(second.logged("the running Keelhaven took the invite"));
  EXPECT_FALSE(second.logged("Connected.")) << "the second launch connects nowhere";
  EXPECT_TRUE(waitFor([&] { return crewHas("Bo"); }, 10000)) << running.output().toStdString();
  EXPECT_TRUE(waitFor([&] { return running.logged("Invite to " + code + ": joining."); }));
  EXPECT_EQ(owner.connection().lobbyPlayers().size(), 2u);
}

}  // namespace
