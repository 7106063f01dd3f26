// The seat handed across a relaunch: the private file, read once, and the home state that
// leaves its seat when the program ends and resumes a handed one at start.
#include "state/session_handoff.h"
#include "testing/test_support.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

using namespace khv;
using namespace khv::testing;

namespace {

// The lobby handed across in the tests below, compared whole after the round trip.
const Json kLobby = Json::parse(R"({"code":"AB23CD","players":[{"id":"p1","username":"Ann"}]})");

TEST(SessionHandoff, PrivateFileReadOnceAndRemoved) {
  QTemporaryDir dir;
  // The Keelhaven folder does not exist yet, so the write must create it too.
  const QString path = dir.path() + QStringLiteral("/Keelhaven/session.json");
  ASSERT_TRUE(writeSessionHandoff(path, {QStringLiteral("tok-1"), QStringLiteral("p1"), kLobby}, 1000));
  // Neither group nor others may read the file, and others may neither list nor enter its folder.
  EXPECT_EQ(QFileInfo(path).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
  EXPECT_EQ(QFileInfo(QFileInfo(path).absolutePath()).permissions() & (QFileDevice::ExeOther | QFileDevice::ReadOther),
            QFileDevice::Permissions());
  const auto handed = takeSessionHandoff(path, 2000);
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->resumeToken, "tok-1");
  EXPECT_EQ(handed->playerId, QStringLiteral("p1"));
  EXPECT_EQ(handed->lobby, kLobby);
  EXPECT_FALSE(QFile::exists(path));
  // The first take removed the file, so a second one finds nothing.
  EXPECT_EQ(takeSessionHandoff(path, 2000), std::nullopt);
}

TEST(SessionHandoff, RefusesWhatItDidNotWriteAndWhatIsStale) {
  QTemporaryDir dir;
  const QString path = dir.path() + QStringLiteral("/session.json");
  // Too old: a relaunch that never came.
  ASSERT_TRUE(writeSessionHandoff(path, {QStringLiteral("tok"), std::nullopt, kLobby}, 0));
  // Six minutes after writing is past the five-minute window; the file is removed all the same.
  EXPECT_EQ(takeSessionHandoff(path, 6 * 60 * 1000), std::nullopt);
  EXPECT_FALSE(QFile::exists(path));
  // Readable by others: not ours to trust.
  ASSERT_TRUE(writeSessionHandoff(path, {QStringLiteral("tok"), std::nullopt, kLobby}, 0));
  ::chmod(QFile::encodeName(path).constData(), 0644);
  EXPECT_EQ(takeSessionHandoff(path, 0), std::nullopt);
  // Refused, and still removed.
  EXPECT_FALSE(QFile::exists(path));
  // A symlink to a file of ours is not followed.
  const QString target = dir.path() + QStringLiteral("/target.json");
  ASSERT_TRUE(writeSessionHandoff(target, {QStringLiteral("tok"), std::nullopt, kLobby}, 0));
  ASSERT_TRUE(QFile::link(target, path));
  EXPECT_EQ(takeSessionHandoff(path, 0), std::nullopt);
  // The link is refused, and its target, a well-formed handoff file, stays in place.
  EXPECT_TRUE(QFile::exists(target));
  // Malformed content, and no token.
  for (const QByteArray& bad : {QByteArray("{"), QByteArray(R"({"resume_token":"","written_ms":0})"),
                               QByteArray(R"({"resume_token":"t"})")}) {
    // The three cases are text that does not parse, an empty resume token, and a missing
    // written_ms.
    QFile f(path);
    QFile::remove(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Owner-only permissions, so each case is refused for its content and not for its mode.
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    f.write(bad);
    f.close();
    EXPECT_EQ(takeSessionHandoff(path, 0), std::nullopt) << bad.toStdString();
    EXPECT_FALSE(QFile::exists(path));
  }
}

// The home state against a scripted server, with its own handoff file.
struct Fixture {
  ScopedAppData appData;
  QTemporaryDir runtime;
  ScriptedServer server;
  // The handoff path sits in this fixture's own temporary folder, not the user's private folder.
  QString handoff = runtime.path() + QStringLiteral("/Keelhaven/session.json");
  std::unique_ptr<HomeScreenState> state = std::make_unique<HomeScreenState>();
  Fixture() {
    state->setSessionHandoffPath(handoff);
    state->setBackendController(server.url());
    // A do-nothing exit hook, so quitting ends in a call that does nothing here.
    state->setExitProcess([](int) {});
  }
  void start() {
    state->initState();
    state->firstFrameDrawn();
  }
  // True when the given connection, counted from 0 in arrival order, has sent a frame containing
  // the text; false while that connection has not opened.
  bool received(const QString& part, size_t connection = 0) {
    if (server.connections() <= connection) return false;
    for (const QString& f : server.received(connection)) if (f.contains(part)) return true;
    return false;
  }
};

const QString kJoined = QStringLiteral(
    R"({"protocol_version":2,"message":{"type":"lobby_joined","data":{"player_id":"p1","resume_token":"tok-9",)"
    R"("lobby":{"code":"AB23CD","players":[{"id":"p1","username":"Ann"}]}}}})");

TEST(QuitAndRelaunch, QuittingLeavesTheLobbyBeforeTheSocketCloses) {
  Fixture f;
  f.start();
  ASSERT_TRUE(waitFor([&] { return f.state->connection().connected(); }));
  f.server.say(kJoined);
  ASSERT_TRUE(waitFor([&] { return f.state->connection().lobby().has_value(); }));
  QElapsedTimer took;
  took.start();
  f.state->quit();
  // quit must return within 1.5 s even with a lobby to leave.
  EXPECT_LT(took.elapsed(), 1500) << "the end waits briefly, never long";
  // The leave went out before the close.
  ASSERT_TRUE(waitFor([&] { return f.received(QStringLiteral(R"("message":{"type":"leave_lobby"})")); }, 2000));
  ASSERT_TRUE(waitFor([&] { return f.server.last()->state() == QAbstractSocket::UnconnectedState; }, 2000));
  // Nothing reconnects after the end.
  QTest::qWait(300);
  // Still only the one connection made at the start.
  EXPECT_EQ(f.server.connections(), 1u);
}

TEST(QuitAndRelaunch, TheRelaunchedCopyResumesTheHandedSeat) {
  Fixture f;
  f.start();
  ASSERT_TRUE(waitFor([&] { return f.state->connection().connected(); }));
  f.server.say(kJoined);
  ASSERT_TRUE(waitFor([&] { return f.state->connection().lobby().has_value(); }));
  // The old copy hands the seat over on a successful relaunch and keeps it when it ends.
  ASSERT_TRUE(writeSessionHandoff(f.handoff, {QStringLiteral("tok-9"), QStringLiteral("p1"), *f.state->connection().lobby()},
                                  QDateTime::currentMSecsSinceEpoch()));
  // Destroying the first copy closes its socket; the file written above must survive that.
  f.state.reset();
  // The new copy: the file is read at start and gone; its first message resumes the seat.
  auto copy = std::make_unique<HomeScreenState>();
  copy->setSessionHandoffPath(f.handoff);
  copy->setBackendController(f.server.url());
  copy->initState();
  copy->firstFrameDrawn();
  EXPECT_FALSE(QFile::exists(f.handoff));
  // The lobby is known before any frame arrives, from the file alone.
  EXPECT_TRUE(copy->connection().lobby().has_value());
  // Connection index 1 belongs to the new copy, and its first frame must resume with the handed
  // token.
  ASSERT_TRUE(waitFor([&] { return f.server.connections() == 2 && !f.server.received(1).isEmpty(); }));
  EXPECT_TRUE(f.server.received(1).first().contains(R"("type":"resume_session","data":{"resume_token":"tok-9"})"))
      << f.server.received(1).first().toStdString();
}

TEST(QuitAndRelaunch, SessionExpiredEndsTheLobbyUnderTheNameAndClearsTheCode) {
  Fixture f;
  f.start();
  ASSERT_TRUE(waitFor([&] { return f.state->connection().connected(); }));
  // A code typed before joining, to show that the expiry clears it.
  f.state->connection().setCodeController(QStringLiteral("OLDCODE"));
  f.server.say(kJoined);
  ASSERT_TRUE(waitFor([&] { return f.state->connection().lobby().has_value(); }));
  // Every lobby entry carries the saved choices.
  ASSERT_TRUE(waitFor([&] { return f.received(QStringLiteral(R"("type":"update_selected_city","data":{"city":null})")); }));
  EXPECT_TRUE(f.received(QStringLiteral(R"("type":"update_routing_policy","data":{"policy":"off"})")));
  // The server restarted and no longer knows the seat; it closes as a restart (1012).
  f.server.say(QStringLiteral(R"({"protocol_version":2,"message":{"type":"error","data":{"message":"Session expired."}}})"));
  ASSERT_TRUE(waitFor([&] { return !f.state->connection().lobby().has_value(); }));
  // The expiry message goes under the name field, while both the code error and the code field are
  // emptied.
  EXPECT_EQ(f.state->connection().startErrors().name, "The lobby has ended (the server restarted).");
  EXPECT_EQ(f.state->connection().startErrors().code, "");
  EXPECT_EQ(f.state->connection().codeController(), "");
  // After this close the state reconnects, which makes a second connection, and it stays out of
  // any lobby.
  f.server.last()->close(QWebSocketProtocol::CloseCode(1012));
  ASSERT_TRUE(waitFor([&] { return f.server.connections() == 2; }));
  ASSERT_TRUE(waitFor([&] { return f.state->connection().connected(); }));
  EXPECT_FALSE(f.state->connection().lobby().has_value());
}

TEST(QuitAndRelaunch, AFailedFirstAttemptNamesTheUrlAndTheReason) {
  ScopedAppData appData;
  HomeScreenState state;
  // An empty path means there is no handoff file to read or write.
  state.setSessionHandoffPath(QString());
  // 50 ms between retries keeps this failing test quick.
  state.connection().setReconnectDelay(std::chrono::milliseconds(50));
  state.setBackendController(QStringLiteral("ws://127.0.0.1:9/ws"));
  state.initState();
  state.firstFrameDrawn();
  ASSERT_TRUE(waitFor([&] { return !state.connection().lastFailure().isEmpty(); }));
  // The failure text is the URL, a colon and a space, then a reason that is not empty.
  EXPECT_TRUE(state.connection().lastFailure().startsWith(QStringLiteral("ws://127.0.0.1:9/ws: ")))
      << state.connection().lastFailure().toStdString();
  EXPECT_GT(state.connection().lastFailure().size(), QStringLiteral("ws://127.0.0.1:9/ws: ").size());
}

}  // namespace
