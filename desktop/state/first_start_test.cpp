// A first start as a new user meets it: no settings at all, `make run`'s command line against
// the local server, and "--backend URL" over a file an earlier build wrote with its example
// addresses. Nothing that leads nowhere is saved, and nothing on standard error or in the
// activity log says anything went wrong.
#include "testing/real_program.h"
#include "testing/real_server.h"

#include <QRegularExpression>

using namespace khv;
using namespace khv::testing;

namespace {

const char* kOldServer = "wss://lobby.keelhaven.example/ws";
const char* kOldManifest = "https://updates.keelhaven.example/Keelhaven/update.json";

void writeSettings(const QString& path, const QByteArray& content) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(content);
}

QByteArray readSettings(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Each line the program wrote that is not an activity-log line, and each activity line that
// reports a failure.
QStringList complaints(const QString& output) {
  static const QRegularExpression activity(R"(^\[(1[0-2]|[1-9]):[0-5]\d (AM|PM)\] |^\[\d\d:\d\d\] )");
  static const QRegularExpression bad(R"(fail|error|invalid|cannot|warning|not found)",
                                      QRegularExpression::CaseInsensitiveOption);
  QStringList out;
  for (const QString& line : output.split('\n', Qt::SkipEmptyParts))
    if (!activity.match(line).hasMatch() || bad.match(line).hasMatch()) out << line;
  return out;
}

struct Start {
  const char* name;
  const char* arguments;  // after the local server's "--backend URL"; null: no arguments at all
  bool oldFile;           // settings an earlier build wrote, with its example addresses
  bool runtimeFolder;     // XDG_RUNTIME_DIR set (a session with logind); else unset
  bool server() const { return arguments != nullptr; }
  QStringList commandLine(const QString& url) const {
    if (!arguments) return {};
    QStringList out{"--backend", url};
    if (*arguments) out << QString::fromUtf8(arguments);
    return out;
  }
};

const Start kStarts[] = {
    {"empty configuration, no runtime folder", nullptr, false, false},
    {"empty configuration", nullptr, false, true},
    {"make run's command line", "--update-url=", false, false},
    {"--backend URL over an earlier build's file", "", true, true},
};

TEST(FirstStart, TheRealProgramSaysNothingIsWrongAndSavesNothingInvalid) {
  RealServer server;
  for (const Start& c : kStarts) {
    SCOPED_TRACE(c.name);
    UserFolders user;
    const QByteArray old = QStringLiteral(R"({"username":"Ann","backend":"%1","update_manifest":"%2"})")
                               .arg(kOldServer, kOldManifest)
                               .toUtf8();
    if (c.oldFile) writeSettings(user.settingsFile(), old);
    Program program(user, c.commandLine(server.url()),
                    [&](QProcessEnvironment& env) {
                      env.remove("XDG_CONFIG_HOME");
                      env.insert("XDG_CACHE_HOME", user.cache.path());
                      if (!c.runtimeFolder) env.remove("XDG_RUNTIME_DIR");
                    });
    if (c.server()) {
      EXPECT_TRUE(waitFor([&] { return program.logged("] Connected."); }, 15000)) << program.output().toStdString();
    }
    // Past the first frame, the monitor's start and the update check.
    waitFor([&] { return program.ended(); }, 3000);
    EXPECT_FALSE(program.ended()) << program.output().toStdString();
    program.stop();
    EXPECT_EQ(complaints(program.output()), QStringList{}) << program.output().toStdString();
    // The program wrote nothing, or nothing that leads nowhere.
    const QByteArray saved = readSettings(user.settingsFile());
    if (!(c.oldFile && saved == old)) {
      EXPECT_FALSE(saved.contains("keelhaven.example")) << saved.toStdString();
    }
  }
}

// The same starts inside the state, with the save a first edit makes: the fields hold what
// the build, the file and the command line give, and the file keeps only real addresses.
TEST(FirstStart, TheFirstSaveKeepsOnlyRealAddresses) {
  RealServer server;
  for (const Start& c : kStarts) {
    SCOPED_TRACE(c.name);
    ScopedAppData appData;
    if (c.oldFile)
      writeSettings(appData.file(), QStringLiteral(R"({"backend":"%1","update_manifest":"%2"})").arg(kOldServer, kOldManifest).toUtf8());
    RecordingState s;
    s.setCommandLine(QStringList{"keelhaven"} + c.commandLine(server.url()));
    s.initState();
    s.firstFrameDrawn();
    if (c.server()) {
      EXPECT_TRUE(waitFor([&] { return s.connection().connected(); }));
      EXPECT_FALSE(s.serverNeeded());
    } else {
      EXPECT_EQ(s.serverNeeded(), QStringLiteral(KHV_DEFAULT_BACKEND).isEmpty());
    }
    s.connection().setNameController("Ann");
    s.settings().saveSettings();
    const QByteArray saved = readSettings(appData.file());
    EXPECT_FALSE(saved.contains("keelhaven.example")) << saved.toStdString();
    // A command-line URL is this run's only: the file keeps what it had, here nothing.
    EXPECT_TRUE(saved.contains(R"("backend":")" KHV_DEFAULT_BACKEND R"(")")) << saved.toStdString();
    EXPECT_EQ(s.texts().filter(QRegularExpression("fail|error|invalid", QRegularExpression::CaseInsensitiveOption)),
              QStringList{});
    s.dispose();
  }
}

}  // namespace
