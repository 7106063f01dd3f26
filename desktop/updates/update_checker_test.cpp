// The update checker on its own against a real HTTPS server on loopback with a certificate
// made here, and manifests signed by keelhaven-sign with keys made here.
#include "testing/fake_host.h"
#include "testing/https_server.h"
#include "updates/release_keys.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QRegularExpression>
#include <QTcpServer>

using namespace khv;
using namespace khv::testing;

namespace {

// Lowercase hex digest, the form fromJson leaves a manifest's sha256 in after lowering it.
QByteArray sha256(const QByteArray& bytes) { return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex(); }

// When the notes are omitted, the manifest has no "notes" member at all, which is not the same as
// an empty one.
QByteArray manifest(const QString& version, const QString& url, const QByteArray& sha, const QString& notes = {}) {
  Json j{{"version", version.toStdString()}, {"url", url.toStdString()}, {"sha256", sha.toStdString()}};
  if (!notes.isNull()) j["notes"] = notes.toStdString();
  return QByteArray::fromStdString(j.dump());
}

// keelhaven-sign run as a release manager would: its standard output, and whether it succeeded.
std::pair<QByteArray, bool> signTool(const QStringList& arguments) {
  QProcess tool;
  tool.start(QStringLiteral(KHV_SIGN_BIN), arguments);
  if (!tool.waitForFinished(15000)) return {{}, false};
  return {tool.readAllStandardOutput(), tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0};
}

// A signing key made by the tool, kept for the whole test program.
struct SigningKey {
  QString pem;
  TrustedKey trusted;

  // The static folder and map live as long as the test program, so each key file is made once per
  // `which` and reused by later tests.
  static const SigningKey& get(int which) {
    static QTemporaryDir dir;
    static std::map<int, SigningKey> keys;
    auto it = keys.find(which);
    if (it != keys.end()) return it->second;
    SigningKey k;
    k.pem = dir.path() + QStringLiteral("/key%1.pem").arg(which);
    auto [row, ok] = signTool({"keygen", k.pem});
    EXPECT_TRUE(ok) << row.toStdString();
    // Picks the id and the public point out of the row the keygen command prints. The test expects
    // that row, and a mismatch fails with the row shown.
    static const QRegularExpression pattern(QStringLiteral(R"re("([0-9a-f]{16})",\s*"([0-9a-f]{130})")re"));
    const auto match = pattern.match(QString::fromLatin1(row));
    EXPECT_TRUE(match.hasMatch()) << row.toStdString();
    // If the point does not parse, a default key is stored, so later signature checks against it
    // fail instead of crashing here.
    k.trusted = {match.captured(1), updates::pointFromHex(match.captured(2).toStdString()).value_or(runtime::P256PublicKey{})};
    return keys.emplace(which, k).first->second;
  }
  // The signed form of `bytes`.
  QByteArray sign(const QByteArray& bytes) const {
    // The tool signs a file by path, so the bytes go through a throwaway folder. Its standard
    // output is the signed envelope.
    QTemporaryDir dir;
    QFile file(dir.path() + QStringLiteral("/m.json"));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
    file.close();
    auto [out, ok] = signTool({"sign", pem, file.fileName()});
    EXPECT_TRUE(ok);
    return out;
  }
};

// The lines the platform's update path shows for a newer version.
QString availableLine(const QString& version) {
#ifdef Q_OS_WIN
  // Must match the status line the Windows update path sets.
  return QStringLiteral("Update %1 is available.").arg(version);
#else
  return QStringLiteral("Keelhaven %1 is available. Update it with your package manager.").arg(version);
#endif
}

// Every file under `folder`, as paths inside it.
QStringList filesUnder(const QString& folder) {
  // Paths are relative to `folder` and sorted, so two listings compare equal whatever order the
  // iterator walks. Hidden and system files count too.
  QStringList files;
  QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
  while (it.hasNext()) files << it.next().mid(folder.size());
  files.sort();
  return files;
}

TEST(UpdateVersions, PiecesAndComparisonWithTheOwnVersion) {
  // The table below assumes the built version is 0.1.2.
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
  // "v1.0" reads as {0,0} because "v1" is not a number, so it is older. The overflowing first
  // piece fails toLongLong, becomes 0 and is also older.
  for (const auto& row : rows) EXPECT_EQ(UpdateChecker::compareVersions(row.version), row.result) << row.version;
}

TEST(UpdateManifest, FromJsonTrimsLowersAndChecksTheRequiredFields) {
  // Extra members are ignored, and whitespace-only notes trim to empty, so notes stay unset.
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

// The dialog shows at most a few thousand characters of the notes, never half a character.
TEST(UpdateManifest, NotesAreCutForTheDialog) {
  // The smile takes two QChars, a surrogate pair, as the row sizes show. Its rows check that a cut
  // never separates the pair.
  const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80");
  const struct {
    QString notes, shown;
  } rows[] = {
      {QString(kMaxNotesShown, 'a'), QString(kMaxNotesShown, 'a')},
      {QString(kMaxNotesShown + 1, 'a'), QString(kMaxNotesShown, 'a') + QChar(0x2026)},
      {QString(kMaxNotesShown - 2, 'a') + smile, QString(kMaxNotesShown - 2, 'a') + smile},
      {QString(kMaxNotesShown - 1, 'a') + smile, QString(kMaxNotesShown - 1, 'a') + QChar(0x2026)},
  };
  for (const auto& row : rows) {
    const Json j{{"version", "1"}, {"url", "u"}, {"sha256", "s"}, {"notes", row.notes.toStdString()}};
    const auto m = UpdateManifest::fromJson(QByteArray::fromStdString(j.dump()));
    ASSERT_TRUE(m && m->notes);
    // Comparing sizes first gives a readable failure before the full strings are compared.
    EXPECT_EQ(m->notes->size(), row.shown.size());
    EXPECT_TRUE(*m->notes == row.shown) << m->notes->right(3).toStdString();
  }
}

TEST(UpdateManifest, InstallerNamesStayInTheirFolder) {
  EXPECT_EQ(installerFileName("0.2.0-rc+1_a"), "KeelhavenSetup-0.2.0-rc+1_a.exe");
  // Dots are kept but slashes become '_', so ".." can only appear inside the one file name.
  EXPECT_EQ(installerFileName("1.0/../../x"), "KeelhavenSetup-1.0_.._.._x.exe");
  EXPECT_EQ(installerFileName("..\\..\\evil"), "KeelhavenSetup-.._.._evil.exe");
  EXPECT_EQ(installerFileName("a b:c*é"), "KeelhavenSetup-a_b_c__.exe");
}

class Updates : public ::testing::Test {
 public:  // the failure rows arrange through the fixture
  // Each test trusts the test certificate authority and only signing key 1, so key 2 acts as a
  // stranger.
  void SetUp() override {
    updates.setTlsConfiguration(TestCertificate::get().trusting());
    updates.setTrustedKeys({SigningKey::get(1).trusted});
  }
  // Runs one check to its end.
  void check(const QString& url, bool silent = false) {
    updates.setUpdateUrlController(url);
    updates.checkForUpdates(silent);
    // Waits up to 15 s for the check to end, so a check that never finishes fails here instead of
    // hanging the run.
    ASSERT_TRUE(waitFor([&] { return !updates.checkingUpdates(); }, 15000)) << url.toStdString();
  }
  // A manifest on the server for `version`, offering `installer` at /setup.
  QString offer(const QString& version, const QByteArray& installer, const QByteArray& sha, const QString& notes = {}) {
    server.route("/setup", {200, installer, {}});
    // The installer's URL points at this same server, so the download step can be tested and
    // counted through server.requests("/setup").
    server.route("/update.json", {200, SigningKey::get(1).sign(manifest(version, server.url("/setup"), sha, notes)), {}});
    return server.url("/update.json");
  }
  // A manifest served as it is, signed or not.
  QString serve(const QByteArray& body) {
    server.route("/u.json", {200, body, {}});
    return server.url("/u.json");
  }
  QString closedPort() {
    // Listening on port 0 picks a free port. The probe closes when it goes out of scope, so
    // connecting there is refused.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return QStringLiteral("https://127.0.0.1:%1/update.json").arg(probe.serverPort());
  }

  // Where a download could go: the user's own folder on Windows; on Linux nothing is downloaded,
  // so the temporary folder stands for any place a download could land.
  QString downloadBase() const {
#ifdef Q_OS_WIN
    return localAppData.path();
#else
    return temp.path();
#endif
  }

  ScopedTempFolder temp;
#ifdef Q_OS_WIN
  ScopedFolderVariable localAppData{"LOCALAPPDATA"};
#endif
  HttpsServer server;
  ScriptedPresenter presenter;
  // Prepended, so logs.front() is always the latest line.
  QStringList logs;  // newest first
  std::vector<int> exits;
  // setState runs the change at once, attached reports a screen so the dialog and status lines are
  // used, and exitProcess only records the code so the test process keeps running.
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
      {"signed without sha256", [](Updates& t) {
         return t.serve(SigningKey::get(1).sign(R"({"version":"9.0","url":"https://127.0.0.1/x","sha256":"  "})"));
       }, "Update manifest is missing required fields.", true},
      {"no key id", [](Updates& t) {
         // The envelope is signed correctly, but with the member renamed no key_id is present, and
         // the lookup finds no matching id.
         return t.serve(SigningKey::get(1).sign(R"({"version":"9.0","url":"u","sha256":"s"})").replace("\"key_id\"", "\"kid\""));
       }, "Update manifest is signed with an unknown key.", true},
#ifdef Q_OS_WIN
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
         // A plain file where the folder must go makes creating the folder fail.
         QFile blocker(t.downloadBase() + "/Keelhaven");
         EXPECT_TRUE(blocker.open(QIODevice::WriteOnly));
         return t.offer("9.0", installer, sha256(installer));
       }, "Cannot create the folder ", false},
#endif
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row accepts the dialog, so on Windows the check goes on to the download wherever the
    // manifest allows it.
    presenter.answers = {true};
    check(row.arrange(*this));
    // Restores the test certificate authority, since the untrusted-certificate row replaced it.
    updates.setTlsConfiguration(TestCertificate::get().trusting());
    const QString line = updates.updateStatus();
    ASSERT_TRUE(line.startsWith("Update check failed: ")) << line.toStdString();
    const QString rest = line.mid(int(strlen("Update check failed: ")));
    if (row.exact) EXPECT_EQ(rest, row.expected);
    else EXPECT_TRUE(rest.contains(row.expected)) << rest.toStdString();
    EXPECT_EQ(logs.front(), line);
    // No failure may leave a download folder behind.
    EXPECT_FALSE(QFileInfo::exists(downloadBase() + "/Keelhaven/updates")) << "nothing may be written";
    EXPECT_TRUE(exits.empty());
    // Removes the blocker file so the next row starts with a free path.
    QFile::remove(downloadBase() + "/Keelhaven");
  }
}

TEST_F(Updates, SilentChecksKeepFailuresOutOfTheStatusLine) {
  // A silent check with no URL leaves the status line empty; the same empty URL checked aloud says
  // so.
  check("", true);
  EXPECT_EQ(updates.updateStatus(), "");
  check("  ", false);
  EXPECT_EQ(updates.updateStatus(), "No update URL configured.");
  EXPECT_TRUE(logs.filter("Update check").isEmpty()) << "the empty URL is not logged";

  // A silent network failure is still logged, yet the status line does not keep the "Checking for
  // updates..." text.
  check(closedPort(), true);
  EXPECT_EQ(updates.updateStatus(), "") << "no stale \"Checking for updates...\"";
  EXPECT_TRUE(logs.front().startsWith("Update check failed: "));

  presenter.answers = {true};
  // The digest is wrong on purpose. On Windows the accepted download fails, and on Linux nothing
  // is downloaded, so the mismatch is never seen.
  check(offer("9.0", "bytes", sha256("different")), true);
  EXPECT_EQ(presenter.questions.size(), 1u) << "the dialog shows in silent mode too";
#ifdef Q_OS_WIN
  // The user chose this download, so its failure replaces "Downloading update 9.0...".
  EXPECT_EQ(updates.updateStatus(), "Update check failed: Downloaded installer hash did not match.");
  EXPECT_EQ(logs.front(), "Update check failed: Downloaded installer hash did not match.");
#else
  EXPECT_EQ(updates.updateStatus(), availableLine("9.0"));
#endif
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
    // Declining keeps any download from happening, so only the offer itself is checked.
    presenter.answers = {false};  // "Not now"
    check(offer(row.version, "x", sha256("x")));
    if (row.offered) {
      EXPECT_EQ(updates.updateStatus(), availableLine(row.version));
      ASSERT_EQ(presenter.questions.size(), 1u);
#ifdef Q_OS_WIN
      EXPECT_EQ(presenter.questions[0].title, QStringLiteral("Update to %1?").arg(row.version));
#else
      EXPECT_EQ(presenter.questions[0].title, QStringLiteral("Keelhaven %1 is available").arg(row.version));
#endif
    } else {
      EXPECT_EQ(updates.updateStatus(), "Keelhaven is up to date.");
      EXPECT_TRUE(presenter.questions.empty());
    }
  }
  // No version in the table, offered or not, led to a download.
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
#ifdef Q_OS_WIN
    EXPECT_EQ(presenter.questions[0].reject, "Not now");
    EXPECT_EQ(presenter.questions[0].accept, "Update");
#else
    EXPECT_EQ(presenter.questions[0].reject, "Close");
    EXPECT_EQ(presenter.questions[0].accept, "Update with package manager");
#endif
    EXPECT_EQ(updates.updateStatus(), availableLine("0.2"));
  }
  EXPECT_EQ(server.requests("/setup"), 0);
}

// Each row is served in place of a good manifest; only the good one gets past the signature.
TEST_F(Updates, OnlyAManifestSignedByATrustedKeyIsRead) {
  const SigningKey& trusted = SigningKey::get(1);
  const SigningKey& stranger = SigningKey::get(2);
  const QByteArray offer9 = manifest("9.0", server.url("/setup"), sha256("x"));
  const QByteArray good = trusted.sign(offer9);
  // Replaces one top-level member of a signed envelope and leaves the other members as they were.
  auto member = [](const QByteArray& envelope, const char* key, const QString& value) {
    Json j = Json::parse(envelope.toStdString());
    j[key] = value.toStdString();
    return QByteArray::fromStdString(j.dump());
  };
  // Decodes the inner manifest bytes that the signature covers.
  auto inner = [](const QByteArray& envelope) {
    return QByteArray::fromBase64(QByteArray::fromStdString(Json::parse(envelope.toStdString())["manifest"].get<std::string>()));
  };
  QByteArray changed = inner(good);
  changed[changed.indexOf("9.0")] = '8';  // "8.0": still newer, still well-formed
  // A genuine signature from the trusted key, but over a different manifest, so it cannot verify
  // this one.
  const QByteArray otherSignature =
      QByteArray::fromStdString(Json::parse(trusted.sign(manifest("9.1", server.url("/setup"), sha256("x"))).toStdString())["signature"]);
  const struct {
    const char* name;
    QByteArray body;
    const char* status;
  } rows[] = {
      {"good", good, nullptr},
      {"unsigned", offer9, "Update check failed: Update manifest is not signed."},
      {"no signature member", QByteArray::fromStdString([&] {
         Json j = Json::parse(good.toStdString());
         j.erase("signature");
         return j.dump();
       }()), "Update check failed: Update manifest is not signed."},
      {"wrong key", stranger.sign(offer9), "Update check failed: Update manifest is signed with an unknown key."},
      {"trusted id, stranger's signature", member(stranger.sign(offer9), "key_id", trusted.trusted.id),
       "Update check failed: Update manifest signature is not valid."},
      {"one byte changed", member(good, "manifest", QString::fromLatin1(changed.toBase64())),
       "Update check failed: Update manifest signature is not valid."},
      {"signature over another manifest", member(good, "signature", QString::fromStdString(otherSignature.toStdString())),
       "Update check failed: Update manifest signature is not valid."},
      {"signature not base64", member(good, "signature", "!!"), "Update check failed: Update manifest signature is not valid."},
      {"signature cut short", member(good, "signature", QString::fromLatin1(QByteArray(63, 'a').toBase64())),
       "Update check failed: Update manifest signature is not valid."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    presenter.questions.clear();
    presenter.answers = {false};
    check(serve(row.body));
    if (!row.status) {
      EXPECT_EQ(updates.updateStatus(), availableLine("9.0"));
      EXPECT_EQ(presenter.questions.size(), 1u);
      continue;
    }
    EXPECT_EQ(updates.updateStatus(), row.status);
    EXPECT_EQ(logs.front(), row.status);
    EXPECT_TRUE(presenter.questions.empty()) << "nothing is offered from a manifest that is refused";
  }
  EXPECT_EQ(server.requests("/setup"), 0);
  // The top-level copies the tool writes for older programs are never what is read.
  check(serve(member(good, "version", "99.0")));
  EXPECT_EQ(updates.updateStatus(), availableLine("9.0"));
}

// The program's own keys: each id is its point's, so the tool's rows can be pasted in.
TEST(UpdateManifest, TheBuiltInKeysAreWellFormed) {
  const QList<TrustedKey> keys = releaseKeys();
  // Equal counts mean every built-in point parsed, since releaseKeys drops any that does not.
  ASSERT_EQ(keys.size(), qsizetype(std::size(updates::kReleaseKeys)));
  for (const TrustedKey& key : keys) EXPECT_EQ(key.id.toStdString(), updates::keyIdOf(key.point));
  QString error;
  EXPECT_FALSE(openSignedManifest(SigningKey::get(1).sign(manifest("9.0", "https://x/s.exe", "ab")), keys, &error))
      << "a key made here is not one of the program's";
  EXPECT_EQ(error, "Update manifest is signed with an unknown key.");
}

#ifndef Q_OS_WIN
// The package manager updates the program: whatever the user answers, nothing is fetched,
// written or started.
TEST_F(Updates, OnLinuxANewerVersionIsOnlyTold) {
  // If this script ever ran, it would leave a ".ran" file beside itself, which the file listing
  // would catch.
  const QByteArray script = "#!/bin/sh\ntouch \"$0.ran\"\n";
  // Accepting, declining and leaving the dialog all must lead to the same outcome.
  for (std::optional<bool> answer : {std::optional<bool>(true), std::optional<bool>(false), std::optional<bool>()}) {
    const QStringList before = filesUnder(temp.path());
    presenter.questions.clear();
    presenter.answers = {answer};
    check(offer("99.0", script, sha256(script), "Faster Set Sail."));
    EXPECT_EQ(updates.updateStatus(), "Keelhaven 99.0 is available. Update it with your package manager.");
    ASSERT_EQ(presenter.questions.size(), 1u);
    EXPECT_EQ(presenter.questions[0].title, "Keelhaven 99.0 is available");
    EXPECT_EQ(presenter.questions[0].text, "Faster Set Sail.");
    EXPECT_EQ(presenter.questions[0].accept, "Update with package manager");
    EXPECT_FALSE(updates.checkingUpdates());
    EXPECT_GT(server.requests("/update.json"), 0);
    EXPECT_EQ(server.requests("/setup"), 0) << "nothing is downloaded";
    EXPECT_EQ(filesUnder(temp.path()), before) << "nothing is written";
    EXPECT_FALSE(QFileInfo::exists(temp.updates()));
    EXPECT_TRUE(exits.empty()) << "the program keeps running";
  }
}
#endif

// A server cannot make the check hold more than the limit, or last longer than its deadline:
// a huge body (its length told or not) is cut one byte past the limit, a slow one at the
// deadline, and each says so in the usual failure line.
TEST_F(Updates, HugeAndDrippingManifestsAreCutShort) {
  // A short deadline lets the dripping row end quickly.
  updates.setCheckDeadline(std::chrono::seconds(2));
  const QByteArray good = SigningKey::get(1).sign(manifest("9.0", server.url("/setup"), sha256("x"), "Faster Set Sail."));
  // Space padding keeps the JSON valid and makes the body exactly kMaxManifestBytes long.
  const QByteArray full = good + QByteArray(kMaxManifestBytes - good.size(), ' ');
  const QString tooLarge = "Update check failed: Update manifest is too large.";
  const struct {
    const char* name;
    HttpsServer::Response response;
    QString status;
  } rows[] = {
      {"exactly the limit", {.body = full}, availableLine("9.0")},
      {"exactly the limit, its length untold", {.body = full, .announce = false}, availableLine("9.0")},
      {"one byte over", {.body = full + " "}, tooLarge},
      {"one byte over, its length untold", {.body = full + " ", .announce = false}, tooLarge},
      {"a gigabyte", {.body = good, .stream = qint64(1) << 30}, tooLarge},
      {"a gigabyte, its length untold", {.body = good, .announce = false, .stream = qint64(1) << 30}, tooLarge},
      {"a byte every 50 ms", {.body = good, .dripEveryMs = 50}, "Update check failed: Update manifest timed out after 2 s."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    presenter.questions.clear();
    presenter.answers = {false};
    server.route("/u.json", row.response);
    // The byte count is cumulative per route, so each row measures only its own bytes.
    const qint64 before = server.sent("/u.json");
    check(server.url("/u.json"));
    EXPECT_EQ(updates.updateStatus().toStdString(), row.status.toStdString());
    if (row.status != availableLine("9.0")) {
      EXPECT_EQ(logs.front().toStdString(), row.status.toStdString());
      EXPECT_TRUE(presenter.questions.empty());
    }
    // What the server wrote before the program let go: far less than a gigabyte.
    EXPECT_LT(server.sent("/u.json") - before, qint64(32) << 20);
  }
}

// Notes far longer than a dialog reach it cut, laid out as text whatever they hold.
TEST_F(Updates, LongNotesReachTheDialogCut) {
  // The markup should reach the dialog as plain characters, and the long tail forces the cut.
  const QString notes = QStringLiteral("<b>bold</b> ") + QString(20000, 'n');
  presenter.answers = {false};
  check(serve(SigningKey::get(1).sign(manifest("9.0", server.url("/setup"), sha256("x"), notes))));
  ASSERT_EQ(presenter.questions.size(), 1u);
  // kMaxNotesShown characters plus the ellipsis.
  EXPECT_EQ(presenter.questions[0].text.size(), kMaxNotesShown + 1);
  EXPECT_TRUE(presenter.questions[0].text == notes.left(kMaxNotesShown) + QChar(0x2026));
}

TEST_F(Updates, TwoQuickChecksRunOne) {
  // Holding the dialog keeps the first check open, so the later calls arrive while a check is
  // still running.
  presenter.hold = true;
  presenter.answers = {false};
  updates.setUpdateUrlController(offer("0.2", "x", sha256("x")));
  updates.checkForUpdates(false);
  // Arrives while the first check is still under way; only one manifest request may follow.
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
