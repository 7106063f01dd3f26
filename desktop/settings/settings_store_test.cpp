/*
 * Tests the settings code at two levels. The pure functions get table-driven cases with a fake
 * environment and a fixed starting value. The store gets real files under the path a ScopedAppData
 * gives, driven through RecordingState or HomeScreenState. The file tests cover loads that must
 * change nothing, the exact bytes of a save, placeholder URLs under command-line overrides, rapid
 * repeated saves, a blocked folder and, off Windows, a link standing in for the file.
 */
#include "settings/settings_store.h"
#include "testing/test_support.h"

#include <QDir>
#include <QFile>

#include <map>

using namespace khv;
using namespace khv::testing;

namespace {

QByteArray readAll(const QString& path) {
  QFile f(path);
  // A missing file reads as the marker text rather than as empty, so it can never equal expected
  // empty or real content.
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

void writeFile(const QString& path, const QByteArray& content) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(content);
}

TEST(SettingsFile, WindowsAndLinuxRules) {
  using P = SettingsPlatform;
  struct Case {
    P platform;
    std::map<QString, QString> env;
    QString want;
  };
  // Each case lists only the variables that are set, and the lookup below returns an empty string
  // for the rest. D:\work stands as the current folder, which is why the last Windows and Linux
  // rows end up under it.
  const std::vector<Case> cases = {
      {P::Windows, {{"APPDATA", "C:\\Users\\a\\AppData\\Roaming"}, {"LOCALAPPDATA", "C:\\L"}},
       "C:\\Users\\a\\AppData\\Roaming\\Keelhaven\\settings.json"},
      {P::Windows, {{"LOCALAPPDATA", "C:\\L"}}, "C:\\L\\Keelhaven\\settings.json"},
      {P::Windows, {{"APPDATA", ""}, {"LOCALAPPDATA", "C:\\L"}}, "C:\\L\\Keelhaven\\settings.json"},
      {P::Windows, {{"XDG_CONFIG_HOME", "/x"}}, "D:\\work\\Keelhaven\\settings.json"},
      {P::Linux, {{"APPDATA", "/a"}, {"LOCALAPPDATA", "/l"}, {"XDG_CONFIG_HOME", "/x"}}, "/a/Keelhaven/settings.json"},
      {P::Linux, {{"LOCALAPPDATA", "/l"}, {"XDG_CONFIG_HOME", "/x"}}, "/l/Keelhaven/settings.json"},
      {P::Linux, {{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/home/ann"}}, "/x/Keelhaven/settings.json"},
      {P::Linux, {{"HOME", "/home/ann"}}, "/home/ann/.config/Keelhaven/settings.json"},
      {P::Linux, {}, "D:\\work/Keelhaven/settings.json"},
  };
  for (const auto& c : cases) {
    auto env = [&](const QString& name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? QString() : it->second;
    };
    EXPECT_EQ(settingsFilePath(c.platform, env, "D:\\work"), c.want);
  }
}

struct LoadRow {
  const char* name;
  QByteArray content;
  SettingsValues want;
};

// Fields before the load, as at startup.
const SettingsValues kStart{"Old Name", "wss://default.example/ws", "https://default.example/Keelhaven/update.json",
                            "Any Region", "off"};

TEST(SettingsStore, DecodeAppliesEachRow) {
  const std::vector<LoadRow> rows = {
      {"all five", R"({"username":"Ann","backend":"ws://b/ws","update_manifest":"https://u/x.json","selected_city":"Paris","routing_policy":"delay_non_preferred"})",
       {"Ann", "ws://b/ws", "https://u/x.json", "Paris", "delay_non_preferred"}},
      {"only backend empties the name", R"({"backend":"ws://b/ws"})",
       {"", "ws://b/ws", kStart.updateManifest, "Any Region", "off"}},
      {"nulls keep the fields, a null name empties it",
       R"({"username":null,"backend":null,"update_manifest":null,"selected_city":null,"routing_policy":null})",
       {"", kStart.backend, kStart.updateManifest, "Any Region", "off"}},
      {"number as text", R"({"username":42,"selected_city":1.5,"routing_policy":true})",
       {"42", kStart.backend, kStart.updateManifest, "1.5", "true"}},
      {"empty string is a value", R"({"update_manifest":""})", {"", kStart.backend, "", "Any Region", "off"}},
      {"unchecked values and other keys", R"({"selected_city":"Atlantis","routing_policy":"always","theme":"dark"})",
       {"", kStart.backend, kStart.updateManifest, "Atlantis", "always"}},
      {"alerts off, question silenced", R"({"countdown_sound":"off","countdown_notification":"off","admin_prompt":"never"})",
       {"", kStart.backend, kStart.updateManifest, "Any Region", "off", false, false, false}},
      {"earlier builds' example defaults are not taken",
       R"({"backend":"wss://lobby.keelhaven.example/ws","update_manifest":"https://UPDATES.Keelhaven.example/Keelhaven/update.json"})",
       {"", kStart.backend, kStart.updateManifest, "Any Region", "off"}},
      {"look-alike hosts are values", R"({"backend":"ws://keelhaven.example.org/ws","update_manifest":"https://notkeelhaven.example/u.json"})",
       {"", "ws://keelhaven.example.org/ws", "https://notkeelhaven.example/u.json", "Any Region", "off"}},
      {"only the one word switches a default", R"({"countdown_sound":false,"countdown_notification":"no","admin_prompt":0})",
       {"", kStart.backend, kStart.updateManifest, "Any Region", "off", true, true, true}},
      {"a lead of the three choices, as text or number", R"({"sail_lead":10})",
       {"", kStart.backend, kStart.updateManifest, "Any Region", "off", true, true, true, 10}},
      {"any other lead keeps the default", R"({"sail_lead":"7"})",
       {"", kStart.backend, kStart.updateManifest, "Any Region", "off", true, true, true, 3}},
  };
  for (const auto& row : rows) {
    SettingsValues values = kStart;
    EXPECT_TRUE(decodeSettings(row.content, values)) << row.name;
    EXPECT_EQ(values, row.want) << row.name;
  }
  // Each refused input must also leave the fields equal to kStart. The inputs are plain text, a
  // top-level array, a top-level string, a truncated object, an invalid UTF-8 byte inside a
  // string, and empty content.
  for (const QByteArray& bad : {QByteArray("not json"), QByteArray("[1,2]"), QByteArray("\"text\""),
                               QByteArray(R"({"username":"Ann")"), QByteArray("{\"username\":\"\xff\"}"),
                               QByteArray()}) {
    SettingsValues values = kStart;
    EXPECT_FALSE(decodeSettings(bad, values)) << bad.toStdString();
    EXPECT_EQ(values, kStart);
  }
}

TEST(SettingsStore, DeepNestingIsRefusedLikeAnyUnreadableFile) {
  // Reading a value as text recurses once per level: a damaged file a million levels deep
  // overflowed the stack at every start.
  for (const char* key : {"username", "theme"}) {
    // Builds the key followed by a million opening and a million closing brackets. theme is a key
    // decodeSettings never reads, yet it is refused too, so the refusal happens at the parse step.
    const QByteArray deep = "{\"" + QByteArray(key) + "\":" + QByteArray(1'000'000, '[') + QByteArray(1'000'000, ']') + "}";
    SettingsValues values = kStart;
    EXPECT_FALSE(decodeSettings(deep, values)) << key;
    EXPECT_EQ(values, kStart) << key;
  }
  SettingsValues values = kStart;
  // A few levels of nesting still decode, and the name takes the compact JSON text of the array.
  ASSERT_TRUE(decodeSettings(R"({"username":[[[{"a":[1]}]]]})", values));
  EXPECT_EQ(values.username, R"([[[{"a":[1]}]]])");
}

TEST(SettingsStore, LoadIgnoresMissingUnreadableAndInvalidFilesSilently) {
  ScopedAppData appData;
  RecordingState s;
  s.setBackendController("ws://keep/ws");
  s.connection().setNameController("Keep");
  s.initState();
  // No command-line URLs are given, so every load and save here runs without overrides.
  s.setCommandLine({});

  s.settings().loadSettings();  // no file yet
  EXPECT_EQ(s.connection().nameController(), "Keep");

  writeFile(appData.file(), "{broken");
  s.settings().loadSettings();
  EXPECT_EQ(s.connection().nameController(), "Keep");

  // A folder where the file should be cannot be read as one.
  QFile::remove(appData.file());
  QDir().mkpath(appData.file());
  s.settings().loadSettings();
  EXPECT_EQ(s.connection().nameController(), "Keep");
  EXPECT_EQ(s.connection().backendController(), "ws://keep/ws");
  // None of the failed loads may write to the activity log.
  EXPECT_TRUE(s.logs().isEmpty());

  QDir(appData.file()).removeRecursively();
  // Once a readable file appears, only the name changes. The backend is absent from this file, so
  // it keeps its value.
  writeFile(appData.file(), R"({"username":"Bo"})");
  s.settings().loadSettings();
  EXPECT_EQ(s.connection().nameController(), "Bo");
  EXPECT_EQ(s.connection().backendController(), "ws://keep/ws");
}

TEST(SettingsStore, SaveCreatesTheFolderAndWritesCompactTrimmedValues) {
  ScopedAppData appData;
  ASSERT_FALSE(QDir(appData.path() + "/Keelhaven").exists());
  HomeScreenState s;
  // The spaces around the name and backend test the trimming in saveSettings. The empty update URL
  // must be written as an empty string, not dropped.
  s.connection().setNameController("  Ann  ");
  s.setBackendController(" ws://b/ws ");
  s.setUpdateUrlController("");
  s.settings().saveSettings();
  // The expected bytes also pin down key order, compactness and the default word for every other
  // field.
  EXPECT_EQ(readAll(appData.file()),
            R"({"username":"Ann","backend":"ws://b/ws","update_manifest":"","selected_city":"Any Region","routing_policy":"off","countdown_sound":"on","countdown_notification":"on","admin_prompt":"ask","sail_lead":"3","compact_view":"off","compact_view_place":""})");

  // Round trip, including the empty update URL.
  HomeScreenState t;
  t.settings().loadSettings();
  EXPECT_EQ(t.connection().nameController(), "Ann");
  EXPECT_EQ(t.connection().backendController(), "ws://b/ws");
  EXPECT_EQ(t.updates().updateUrlController(), "");
}

// Whether typed, built in or kept from the file under a command-line URL, an example default
// of earlier builds is saved as an empty field.
TEST(SettingsStore, PlaceholdersAreNeverSaved) {
  ScopedAppData appData;
  const QString server = "wss://lobby.keelhaven.example/ws";
  const QString manifest = "https://updates.keelhaven.example/Keelhaven/update.json";
  const QByteArray empty = R"("backend":"","update_manifest":"")";
  {
    HomeScreenState s;
    s.setBackendController(server);
    // The leading space checks that the placeholder test trims before reading the host.
    s.setUpdateUrlController(" " + manifest);
    s.settings().saveSettings();
    EXPECT_TRUE(readAll(appData.file()).contains(empty)) << readAll(appData.file()).toStdString();
  }
  {
    HomeScreenState s;
    s.setBackendController(server);
    s.setUpdateUrlController(manifest);
    // The placeholder is already in the field when the overrides arrive, so it becomes the
    // remembered value the save writes back. That value must still come out empty.
    s.settings().setCommandLine({QString("ws://127.0.0.1:7420/ws"), QString("https://127.0.0.1:9/u.json")});
    s.settings().applyOverrides();
    s.connection().setNameController("Ann");
    s.settings().saveSettings();
    EXPECT_TRUE(readAll(appData.file()).contains(empty)) << readAll(appData.file()).toStdString();
    // The field itself keeps the command-line URL; only what is written to the file differs.
    EXPECT_EQ(s.connection().backendController(), "ws://127.0.0.1:7420/ws");
  }
}

TEST(SettingsStore, ManyQuickSavesEndWithTheLastValues) {
  ScopedAppData appData;
  HomeScreenState s;
  QString name;
  // Each pass appends one letter, cycling from a to z, so the final name is 300 characters long
  // and differs from every earlier save.
  for (int i = 0; i < 300; ++i) {
    name += QChar('a' + i % 26);
    s.connection().setNameController(name);  // what every keystroke does
    s.settings().saveSettings();
  }
  HomeScreenState t;
  t.settings().loadSettings();
  EXPECT_EQ(t.connection().nameController(), name);
  // Nothing is left behind beside the file.
  EXPECT_EQ(QDir(appData.path() + "/Keelhaven").entryList(QDir::Files | QDir::Hidden), QStringList{"settings.json"});
}

TEST(SettingsStore, SaveFailureIsSilentAndKeepsTheOldFile) {
  ScopedAppData appData;
  // A file where the folder should be: the folder cannot be created.
  writeFile(appData.path() + "/Keelhaven", "in the way");
  HomeScreenState s;
  s.initState();
  // saveSettings discards the false from writeSettingsFile, so nothing is thrown and nothing is
  // logged.
  s.settings().saveSettings();
  EXPECT_EQ(readAll(appData.path() + "/Keelhaven"), "in the way");
  EXPECT_TRUE(s.logs().isEmpty());
}

#ifndef Q_OS_WIN
// A link under the file's name, to another file or to nothing yet, is replaced by the saved
// file: what it pointed to is neither written nor made.
TEST(SettingsStore, ALinkInPlaceOfTheFileIsReplacedNeverWrittenThrough) {
  ScopedAppData appData;
  // victim is an existing file the link can point to, and missing is a target that does not exist.
  // The loop saves once through each.
  const QString victim = appData.path() + "/root-only", missing = appData.path() + "/missing";
  writeFile(victim, "root's\n");
  HomeScreenState s;
  s.connection().setNameController("Ann");
  for (const QString& target : {victim, missing}) {
    QFile::remove(appData.file());
    QDir().mkpath(QFileInfo(appData.file()).absolutePath());
    // The link is recreated on each pass because the previous save replaced it with a regular
    // file.
    ASSERT_TRUE(QFile::link(target, appData.file()));
    s.settings().saveSettings();
    EXPECT_FALSE(QFileInfo(appData.file()).isSymLink()) << target.toStdString();
    EXPECT_TRUE(readAll(appData.file()).startsWith(R"({"username":"Ann",)")) << target.toStdString();
    // Masking with the group and other read bits must leave nothing, so neither group nor others
    // can read the saved file.
    EXPECT_EQ(QFileInfo(appData.file()).permissions() & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions());
    EXPECT_EQ(readAll(victim), "root's\n");
    EXPECT_FALSE(QFileInfo::exists(missing));
  }
  // After both saves, settings.json is the only entry in the folder, hidden files included, so no
  // temporary file is left behind.
  EXPECT_EQ(QDir(appData.path() + "/Keelhaven").entryList(QDir::Files | QDir::Hidden), QStringList{"settings.json"});
}
#endif

}  // namespace
