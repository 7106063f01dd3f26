// The update checker on its own against a real HTTPS server on loopback with a certificate
// made here.
#include "testing/fake_host.h"
#include "testing/https_server.h"

#include <QCryptographicHash>
#include <QTcpServer>

using namespace khv;
using namespace khv::testing;

namespace {

QByteArray sha256(const QByteArray& bytes) { return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex(); }

QByteArray manifest(const QString& version, const QString& url, const QByteArray& sha, const QString& notes = {}) {
  Json j{{"version", version.toStdString()}, {"url", url.toStdString()}, {"sha256", sha.toStdString()}};
  if (!notes.isNull()) j["notes"] = notes.toStdString();
  return QByteArray::fromStdString(j.dump());
}

TEST(UpdateVersions, PiecesAndComparisonWithTheOwnVersion) {
  EXPECT_EQ(UpdateChecker::appVersion(), "0.1.2");
  EXPECT_EQ(parseVersion("0.1.2-beta"), (QList<qint64>{0, 1, 2, 0}));
  EXPECT_EQ(parseVersion("1..2+x"), (QList<qint64>{1, 0, 2, 0}));
  EXPECT_EQ(parseVersion(""), (QList<qint64>{0}));
  const struct {
    const char* version;
    int result;
  } rows[] = {{"0.1.2", 0},  {"0.1.2-beta", 0}, {"0.1", -1}, {"v1.0", -1},       {"0.1.10", 1},
              {"0.2", 1},    {"0.1.2+1", 1},    {"1", 1},    {"0.1.2.0.0", 0},   {"0.1.1.99", -1},
              {"0.1.3", 1},  {"99999999999999999999.0", -1}};
  for (const auto& row : rows) EXPECT_EQ(UpdateChecker::compareVersions(row.version), row.result) << row.version;
}

TEST(UpdateManifest, FromJsonTrimsLowersAndChecksTheRequiredFields) {
  auto m = UpdateManifest::fromJson(R"({"version":" 0.2.0 ","url":" https://x/y.exe ","sha256":" ABCdef ","notes":"  ","extra":1})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->version, "0.2.0");
  EXPECT_EQ(m->url, "https://x/y.exe");
  EXPECT_EQ(m->sha256, "abcdef");
  EXPECT_FALSE(m->notes);
  EXPECT_TRUE(m->isValid());
  auto numbers = UpdateManifest::fromJson(R"({"version":2,"url":null,"sha256":0.5,"notes":"Fixes"})");
  ASSERT_TRUE(numbers);
  EXPECT_EQ(numbers->version, "2");
  EXPECT_EQ(numbers->url, "");
  EXPECT_EQ(numbers->sha256, "0.5");
  EXPECT_EQ(numbers->notes, "Fixes");
  EXPECT_FALSE(numbers->isValid());
  QString error;
  EXPECT_FALSE(UpdateManifest::fromJson("[1]", &error));
  EXPECT_EQ(error, "Update manifest is not a JSON object.");
  EXPECT_FALSE(UpdateManifest::fromJson("{", &error));
  EXPECT_TRUE(error.startsWith("Update manifest is not valid JSON: "));
}

TEST(UpdateManifest, InstallerNamesStayInTheirFolder) {
  EXPECT_EQ(installerFileName("0.2.0-rc+1_a"), "KeelhavenSetup-0.2.0-rc+1_a.exe");
  EXPECT_EQ(installerFileName("1.0/../../x"), "KeelhavenSetup-1.0_.._.._x.exe");
  EXPECT_EQ(installerFileName("..\\..\\evil"), "KeelhavenSetup-.._.._evil.exe");
  EXPECT_EQ(installerFileName("a b:c*é"), "KeelhavenSetup-a_b_c__.exe");
}

class Updates : public ::testing::Test {
 public:  // the failure rows arrange through the fixture
  void SetUp() override { updates.setTlsConfiguration(TestCertificate::get().trusting()); }
  // Runs one check to its end.
  void check(const QString& url, bool silent = false) {
    updates.setUpdateUrlController(url);
    updates.checkForUpdates(silent);
    ASSERT_TRUE(waitFor([&] { return !updates.checkingUpdates(); }, 15000)) << url.toStdString();
  }
  // A manifest on the server for `version`, offering `installer` at /setup.
  QString offer(const QString& version, const QByteArray& installer, const QByteArray& sha, const QString& notes = {}) {
    server.route("/setup", {200, installer, {}});
    server.route("/update.json", {200, manifest(version, server.url("/setup"), sha, notes), {}});
    return server.url("/update.json");
  }
  QString closedPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return QStringLiteral("https://127.0.0.1:%1/update.json").arg(probe.serverPort());
  }

  ScopedTempFolder temp;
  HttpsServer server;
  ScriptedPresenter presenter;
  QStringList logs;  // newest first
  std::vector<int> exits;
  UpdateChecker updates{{
      .setState = [](const std::function<void()>& change) { change(); },
      .log = [this](const QString& text) { logs.prepend(text); },
      .attached = [] { return true; },
      .ask = [this](const QString& title, const QString& text, const QString& reject, const QString& accept,
                    DialogPresenter::Answer answer) { presenter.ask(title, text, reject, accept, std::move(answer)); },
      .exitProcess = [this](int code) { exits.push_back(code); },
  }};
};

TEST_F(Updates, EveryFailureEndsTheCheckWithOneLineAndNoFile) {
  const QByteArray installer = "installer bytes";
  const struct {
    const char* name;
    std::function<QString(Updates&)> arrange;
    const char* expected;  // the text after "Update check failed: ", or a part of it
    bool exact;
  } rows[] = {
      {"unparsable", [](Updates&) { return QStringLiteral("https://exa mple.com/u.json"); },
       "Invalid URL: https://exa mple.com/u.json", true},
      {"plain http", [](Updates&) { return QStringLiteral("http://127.0.0.1:9/u.json"); }, "Update URL must use HTTPS.", true},
      {"other scheme", [](Updates&) { return QStringLiteral("file:///etc/passwd"); }, "Update URL must use HTTPS.", true},
      {"refused", [](Updates& t) { return t.closedPort(); }, "Connection refused", false},
      {"untrusted certificate",
       [](Updates& t) {
         t.updates.setTlsConfiguration(QSslConfiguration::defaultConfiguration());
         return t.offer("9.0", "x", sha256("x"));
       },
       "SSL handshake failed", false},
      {"status 404", [](Updates& t) { return t.server.url("/nothing.json"); }, "HTTP 404", false},
      {"status 500", [](Updates& t) {
         t.server.route("/u.json", {500, "oops", {}});
         return t.server.url("/u.json");
       }, "HTTP 500", false},
      {"not json", [](Updates& t) {
         t.server.route("/u.json", {200, "<html>", {}});
         return t.server.url("/u.json");
       }, "Update manifest is not valid JSON: ", false},
      {"not an object", [](Updates& t) {
         t.server.route("/u.json", {200, R"(["9.0"])", {}});
         return t.server.url("/u.json");
       }, "Update manifest is not a JSON object.", true},
      {"no sha256", [](Updates& t) {
         t.server.route("/u.json", {200, R"({"version":"9.0","url":"https://127.0.0.1/x"})", {}});
         return t.server.url("/u.json");
       }, "Update manifest is missing required fields.", true},
      {"digest mismatch", [&](Updates& t) { return t.offer("9.0", installer, sha256("other bytes")); },
       "Downloaded installer hash did not match.", true},
      {"installer 404", [&](Updates& t) {
         QString url = t.offer("9.0", installer, sha256(installer));
         t.server.route("/update.json", {200, manifest("9.0", t.server.url("/gone"), sha256(installer)), {}});
         return url;
       }, "HTTP 404", false},
      {"installer over http", [&](Updates& t) {
         t.server.route("/update.json", {200, manifest("9.0", "http://127.0.0.1:9/setup", sha256(installer)), {}});
         return t.server.url("/update.json");
       }, "Update URL must use HTTPS.", true},
      {"folder not writable", [&](Updates& t) {
         QFile blocker(t.temp.path() + "/Keelhaven");
         EXPECT_TRUE(blocker.open(QIODevice::WriteOnly));
         return t.offer("9.0", installer, sha256(installer));
       }, "Cannot create the folder ", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    presenter.answers = {true};
    check(row.arrange(*this));
    updates.setTlsConfiguration(TestCertificate::get().trusting());
    const QString line = updates.updateStatus();
    ASSERT_TRUE(line.startsWith("Update check failed: ")) << line.toStdString();
    const QString rest = line.mid(int(strlen("Update check failed: ")));
    if (row.exact) EXPECT_EQ(rest, row.expected);
    else EXPECT_TRUE(rest.contains(row.expected)) << rest.toStdString();
    EXPECT_EQ(logs.front(), line);
    EXPECT_FALSE(QFileInfo::exists(temp.updates())) << "nothing may be written";
    EXPECT_TRUE(exits.empty());
    QFile::remove(temp.path() + "/Keelhaven");
  }
}

TEST_F(Updates, AnInstallerThatCannotStartIsAFailure) {
  const QByteArray notAProgram = "no interpreter line, no machine code";
  presenter.answers = {true};
  check(offer("9.0", notAProgram, sha256(notAProgram)));
  EXPECT_TRUE(updates.updateStatus().startsWith("Update check failed: Cannot start the installer ")) << updates.updateStatus().toStdString();
  EXPECT_TRUE(exits.empty());
}

TEST_F(Updates, SilentChecksKeepFailuresOutOfTheStatusLine) {
  check("", true);
  EXPECT_EQ(updates.updateStatus(), "");
  check("  ", false);
  EXPECT_EQ(updates.updateStatus(), "No update URL configured.");
  EXPECT_TRUE(logs.filter("Update check").isEmpty()) << "the empty URL is not logged";

  check(closedPort(), true);
  EXPECT_EQ(updates.updateStatus(), "") << "no stale \"Checking for updates...\"";
  EXPECT_TRUE(logs.front().startsWith("Update check failed: "));

  presenter.answers = {true};
  check(offer("9.0", "bytes", sha256("different")), true);
  EXPECT_EQ(presenter.questions.size(), 1u) << "the dialog shows in silent mode too";
  // The user chose this download, so its failure replaces "Downloading update 9.0...".
  EXPECT_EQ(updates.updateStatus(), "Update check failed: Downloaded installer hash did not match.");
  EXPECT_EQ(logs.front(), "Update check failed: Downloaded installer hash did not match.");
}

TEST_F(Updates, OnlyANewerVersionIsOffered) {
  const struct {
    const char* version;
    bool offered;
  } rows[] = {{"0.1.2", false}, {"0.1.2-beta", false}, {"0.1", false}, {"v1.0", false},
              {"0.1.10", true}, {"0.2", true},         {"0.1.2+1", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.version);
    presenter.questions.clear();
    presenter.answers = {false};  // "Not now"
    check(offer(row.version, "x", sha256("x")));
    if (row.offered) {
      EXPECT_EQ(updates.updateStatus(), QStringLiteral("Update %1 is available.").arg(row.version));
      ASSERT_EQ(presenter.questions.size(), 1u);
      EXPECT_EQ(presenter.questions[0].title, QStringLiteral("Update to %1?").arg(row.version));
    } else {
      EXPECT_EQ(updates.updateStatus(), "Keelhaven is up to date.");
      EXPECT_TRUE(presenter.questions.empty());
    }
  }
  EXPECT_EQ(server.requests("/setup"), 0);
}

TEST_F(Updates, TheDialogShowsTheNotesOrTheDefaultText) {
  const struct {
    QString notes;
    std::optional<bool> answer;
    const char* text;
  } rows[] = {{"", false, "A new Keelhaven update is available."},
              {QString(), std::nullopt, "A new Keelhaven update is available."},
              {"Faster Set Sail.", std::nullopt, "Faster Set Sail."}};
  for (const auto& row : rows) {
    presenter.questions.clear();
    presenter.answers = {row.answer};
    check(offer("0.2", "x", sha256("x"), row.notes));
    ASSERT_EQ(presenter.questions.size(), 1u);
    EXPECT_EQ(presenter.questions[0].text, row.text);
    EXPECT_EQ(presenter.questions[0].reject, "Not now");
    EXPECT_EQ(presenter.questions[0].accept, "Update");
    EXPECT_EQ(updates.updateStatus(), "Update 0.2 is available.");
  }
  EXPECT_EQ(server.requests("/setup"), 0);
}

TEST_F(Updates, ACheckedInstallerIsStartedWithTheFourSwitchesAndTheProgramEnds) {
  const QString record = temp.path() + "/arguments.txt";
  const QByteArray script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.toUtf8() + ".part' && mv '" +
                            record.toUtf8() + ".part' '" + record.toUtf8() + "'\n";
  presenter.answers = {true};
  updates.setUpdateUrlController(offer("9.0/../..\\evil", script, sha256(script).toUpper()));
  updates.checkForUpdates(false);
  ASSERT_TRUE(waitFor([&] { return !exits.empty(); }, 15000)) << updates.updateStatus().toStdString();
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_EQ(updates.updateStatus(), "Starting installer...");
  const QString installer = temp.updates() + "/KeelhavenSetup-9.0_.._.._evil.exe";
  EXPECT_EQ(QDir(temp.updates()).entryList(QDir::Files), QStringList{"KeelhavenSetup-9.0_.._.._evil.exe"});
  QFile written(installer);
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  EXPECT_EQ(written.readAll(), script);
  EXPECT_TRUE(written.permissions() & QFileDevice::ExeOwner);

  ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(record); }));
  QFile args(record);
  ASSERT_TRUE(args.open(QIODevice::ReadOnly));
  EXPECT_EQ(args.readAll(), "/SILENT\n/SUPPRESSMSGBOXES\n/NORESTART\n/CLOSEAPPLICATIONS\n");
}

TEST_F(Updates, TwoQuickChecksRunOne) {
  presenter.hold = true;
  presenter.answers = {false};
  updates.setUpdateUrlController(offer("0.2", "x", sha256("x")));
  updates.checkForUpdates(false);
  updates.checkForUpdates(false);
  EXPECT_TRUE(updates.checkingUpdates());
  ASSERT_TRUE(waitFor([&] { return !presenter.held.empty(); }));
  updates.checkForUpdates(false);  // with the dialog open
  presenter.release();
  ASSERT_TRUE(waitFor([&] { return !updates.checkingUpdates(); }));
  EXPECT_EQ(server.requests("/update.json"), 1);
  EXPECT_EQ(presenter.questions.size(), 1u);
}

}  // namespace
