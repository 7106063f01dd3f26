// The main window in this process over a stand-in UI module, and the keelhaven program
// itself run as a child with that stand-in beside it.
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#ifndef _WIN32
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#include <utility>

#include "host/entry/host_window.h"

namespace {

const QString kFakeUi = QStringLiteral(KHV_FAKE_UI_DIR);

TEST(HostWindow, MinimumSizeKeepsDevicePixels) {
  struct Case {
    qreal dpr;
    QSize logical;
  } cases[] = {{1.0, {1024, 640}}, {1.5, {683, 427}}, {2.0, {512, 320}}, {1.25, {820, 512}}};
  for (const auto& c : cases) {
    const QSize min = khv::HostWindow::minimumLogicalSize(c.dpr);
    EXPECT_EQ(min, c.logical) << c.dpr;
    EXPECT_GE(min.width() * c.dpr, 1024 - 1e-9);
    EXPECT_GE(min.height() * c.dpr, 640 - 1e-9);
  }
}

// A stand-in module folder: <dir>/Keelhaven/{qmldir,KhvApp.qml}.
void copyFakeUi(const QString& dataDir) {
  QDir().mkpath(dataDir + QStringLiteral("/Keelhaven"));
  for (const char* name : {"qmldir", "KhvApp.qml"}) {
    ASSERT_TRUE(QFile::copy(kFakeUi + QLatin1Char('/') + QLatin1String(name),
                            dataDir + QStringLiteral("/Keelhaven/") + QLatin1String(name)));
  }
}

TEST(HostWindow, HiddenUntilTheFirstFrameThenPlacedAndTitled) {
  QTemporaryDir dir;
  copyFakeUi(dir.path());
  khv::HostWindow window;
  QString error;
  const QStringList args = {QStringLiteral("--backend"), QStringLiteral("ws://x/ws")};
  ASSERT_TRUE(window.loadUi(dir.path(), QStringLiteral("Keelhaven"), QStringLiteral("KhvApp"), args, &error))
      << error.toStdString();
  EXPECT_EQ(window.rootItem()->property("arguments").toStringList(), args);
  EXPECT_FALSE(window.isVisible());
  EXPECT_FALSE(window.revealed());

  bool transparentWhenShown = false;
  QObject::connect(&window, &QWindow::visibleChanged, [&](bool visible) {
    if (visible) transparentWhenShown = window.opacity() == 0.0 || QGuiApplication::platformName() == "offscreen";
  });
  window.start();
  EXPECT_TRUE(transparentWhenShown);
  EXPECT_FALSE(window.revealed()) << "no frame can have been presented yet";
  ASSERT_TRUE(QTest::qWaitFor([&] { return window.revealed(); }, 5000));
  EXPECT_EQ(window.opacity(), 1.0);
  EXPECT_EQ(window.title(), QStringLiteral("Keelhaven"));
  EXPECT_EQ(window.position(), QPoint(10, 10));
  EXPECT_EQ(window.size(), QSize(1280, 720));
  EXPECT_EQ(window.minimumSize(), khv::HostWindow::minimumLogicalSize(window.devicePixelRatio()));
  EXPECT_EQ(window.rootItem()->size(), QSizeF(1280, 720));
  window.resize(1100, 700);
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.rootItem()->width() == 1100; }, 2000));
}

TEST(HostWindow, AModuleThatCannotBeFoundIsAnError) {
  QTemporaryDir dir;
  khv::HostWindow window;
  QString error;
  EXPECT_FALSE(window.loadUi(dir.path(), QStringLiteral("Keelhaven"), QStringLiteral("KhvApp"), {}, &error));
  EXPECT_TRUE(error.contains(QStringLiteral("Keelhaven"))) << error.toStdString();
  EXPECT_EQ(window.rootItem(), nullptr);
}

// ---- the program ----

struct ProgramRun {
  int exitCode = -1;
  QString out;
  QStringList stderrLines;
  QJsonObject report;
};

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    // A hard link keeps the big executable off the disk twice; a copy where that fails.
    // The channel library goes beside it, as installed: the program finds it by $ORIGIN alone.
    const std::filesystem::path from(KHV_KEELHAVEN_BIN);
    exe_ = dir_.path() + QStringLiteral("/keelhaven");
    const std::filesystem::path to(exe_.toStdString());
    for (const auto& [source, target] : {std::pair{from, to}, std::pair{from.parent_path() / "libkhv_channel.so",
                                                                          to.parent_path() / "libkhv_channel.so"}}) {
      std::error_code ec;
      std::filesystem::create_hard_link(source, target, ec);
      if (ec) std::filesystem::copy_file(source, target, ec);
      ASSERT_FALSE(ec) << source << ": " << ec.message();
    }
  }

  // `wrapper` runs the program (a private Xvfb, say): its words, then the program and `args`.
  ProgramRun run(const QStringList& args, const QStringList& extraEnv = {}, const QStringList& wrapper = {}) {
    QProcess p;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_.path());
    // The monitor's runtime files and the settings go to the test's own folders.
    env.insert(QStringLiteral("LOCALAPPDATA"), runtime_.path());
    env.insert(QStringLiteral("APPDATA"), runtime_.path());
    for (const QString& kv : extraEnv) env.insert(kv.section(QLatin1Char('='), 0, 0), kv.section(QLatin1Char('='), 1));
    p.setProcessEnvironment(env);
    if (wrapper.isEmpty()) p.start(exe_, args);
    else p.start(wrapper.first(), wrapper.mid(1) + QStringList{exe_} + args);
    ProgramRun r;
    if (!p.waitForFinished(30000)) {
      p.kill();
      p.waitForFinished();
      ADD_FAILURE() << "keelhaven did not end";
      return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    for (const QString& line : QString::fromUtf8(p.readAllStandardError()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
      const qsizetype at = line.indexOf(QStringLiteral("KHV-REPORT "));
      if (at >= 0) r.report = QJsonDocument::fromJson(line.mid(at + 11).toUtf8()).object();
      else r.stderrLines.append(line);
    }
    return r;
  }

  QString dataDir() const { return dir_.path() + QStringLiteral("/data"); }

  QTemporaryDir dir_;
  QTemporaryDir runtime_;
  QString exe_;
};

TEST_F(Program, WithoutItsUiModuleExitsOneWithOneLine) {
  const ProgramRun r = run({});
  EXPECT_EQ(r.exitCode, 1);
  ASSERT_EQ(r.stderrLines.size(), 1) << r.stderrLines.join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(r.stderrLines[0].startsWith(QStringLiteral("keelhaven: cannot load the UI module Keelhaven")))
      << r.stderrLines[0].toStdString();
}

TEST_F(Program, ArgumentsReachTheUiUnchangedAndACloseExitsZero) {
  copyFakeUi(dataDir());
  const QStringList args = {QStringLiteral("--backend"), QStringLiteral("ws://127.0.0.1:9/ws"),
                            QStringLiteral("Überfahrt – ⚓"), QStringLiteral("two words"), QString(),
                            QStringLiteral("-platform"), QStringLiteral("--flag=a=b")};
  const ProgramRun r = run(args);
  EXPECT_EQ(r.exitCode, 0) << r.stderrLines.join(QLatin1Char('\n')).toStdString();
  QStringList seen;
  for (const auto& v : r.report.value(QStringLiteral("arguments")).toArray()) seen.append(v.toString());
  EXPECT_EQ(seen, args);
  EXPECT_EQ(r.report.value(QStringLiteral("title")).toString(), QStringLiteral("Keelhaven"));
  EXPECT_EQ(r.report.value(QStringLiteral("x")).toInt(), 10);
  EXPECT_EQ(r.report.value(QStringLiteral("y")).toInt(), 10);
  EXPECT_EQ(r.report.value(QStringLiteral("width")).toInt(), 1280);
  EXPECT_EQ(r.report.value(QStringLiteral("height")).toInt(), 720);
}

TEST_F(Program, MinimumSizeAtScaleOneAndOneAndAHalf) {
  copyFakeUi(dataDir());
  struct Case {
    const char* scale;
    int minWidth, minHeight;
  } cases[] = {{"1", 1024, 640}, {"1.5", 683, 427}};
  for (const auto& c : cases) {
    const ProgramRun r = run({}, {QStringLiteral("QT_SCALE_FACTOR=") + QLatin1String(c.scale)});
    EXPECT_EQ(r.exitCode, 0) << c.scale;
    EXPECT_EQ(r.report.value(QStringLiteral("minimumWidth")).toInt(), c.minWidth) << c.scale;
    EXPECT_EQ(r.report.value(QStringLiteral("minimumHeight")).toInt(), c.minHeight) << c.scale;
    EXPECT_DOUBLE_EQ(r.report.value(QStringLiteral("devicePixelRatio")).toDouble(), QString::fromLatin1(c.scale).toDouble());
  }
}

// Answered before any platform or UI module: here there is neither (no data/, no such platform).
TEST_F(Program, HelpAndVersionNeedNoDisplayAndExitZero) {
  const QStringList noPlatform = {QStringLiteral("QT_QPA_PLATFORM=none-such")};
  const ProgramRun version = run({QStringLiteral("--version")}, noPlatform);
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, QStringLiteral("keelhaven " KHV_APP_VERSION "\n"));
  for (const QString& flag : {QStringLiteral("--help"), QStringLiteral("-h")}) {
    const ProgramRun help = run({QStringLiteral("--backend=ws://127.0.0.1:9/ws"), flag}, noPlatform);
    EXPECT_EQ(help.exitCode, 0) << flag.toStdString();
    EXPECT_TRUE(help.out.startsWith(QStringLiteral("usage: keelhaven "))) << help.out.toStdString();
    for (const char* listed : {"\n  --backend URL", "\n  --update-url URL", "-h, --help", "\n  --version"})
      EXPECT_TRUE(help.out.contains(QLatin1String(listed))) << listed;
    EXPECT_TRUE(help.stderrLines.isEmpty());
  }
}

TEST_F(Program, AUrlThatReadsLikeAnOptionStillReachesTheUi) {
  copyFakeUi(dataDir());
  const QStringList args = {QStringLiteral("--backend"), QStringLiteral("--help")};
  const ProgramRun r = run(args);
  EXPECT_EQ(r.exitCode, 0) << r.stderrLines.join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(r.out.isEmpty());
  QStringList seen;
  for (const auto& v : r.report.value(QStringLiteral("arguments")).toArray()) seen.append(v.toString());
  EXPECT_EQ(seen, args);
}

TEST_F(Program, WithoutADisplayExitsOneWithOneLine) {
  copyFakeUi(dataDir());
  const ProgramRun r = run({}, {QStringLiteral("QT_QPA_PLATFORM=xcb"), QStringLiteral("DISPLAY="),
                                QStringLiteral("WAYLAND_DISPLAY=")});
  EXPECT_EQ(r.exitCode, 1);
  ASSERT_EQ(r.stderrLines.size(), 1) << r.stderrLines.join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(r.stderrLines[0].startsWith(QStringLiteral("keelhaven: cannot open the display: "))) << r.stderrLines[0].toStdString();
}

// On a real (virtual) 1920x1080 screen at scale 2: the window fits, its place is kept for
// the next start, and its class and icon tie it to the desktop entry.
TEST_F(Program, AtScaleTwoTheWindowFitsItsScreenAndKeepsItsPlace) {
  copyFakeUi(dataDir());
  const QStringList env = {QStringLiteral("QT_QPA_PLATFORM=xcb"), QStringLiteral("QT_SCALE_FACTOR=2"),
                           QStringLiteral("KHV_XVFB_SCREEN=1920x1080x24"), QStringLiteral("QT_QUICK_BACKEND=software")};
  const QStringList xvfb = {QStringLiteral(KHV_WITH_XVFB)};
  const ProgramRun first = run({}, env, xvfb);
  ASSERT_EQ(first.exitCode, 0) << first.stderrLines.join(QLatin1Char('\n')).toStdString();
  EXPECT_LE(first.report.value(QStringLiteral("x")).toInt() + first.report.value(QStringLiteral("width")).toInt(), 960);
  EXPECT_LE(first.report.value(QStringLiteral("y")).toInt() + first.report.value(QStringLiteral("height")).toInt(), 540);
  EXPECT_EQ(first.report.value(QStringLiteral("width")).toInt(), 960);
  const QString saved = runtime_.path() + QStringLiteral("/Keelhaven/window.json");
  ASSERT_TRUE(QFile::exists(saved));

  QFile file(saved);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(R"({"x":100,"y":50,"width":700,"height":400})");
  file.close();
  const ProgramRun second = run({}, env, xvfb);
  EXPECT_EQ(second.report.value(QStringLiteral("x")).toInt(), 100);
  EXPECT_EQ(second.report.value(QStringLiteral("y")).toInt(), 50);
  EXPECT_EQ(second.report.value(QStringLiteral("width")).toInt(), 700);
  EXPECT_EQ(second.report.value(QStringLiteral("height")).toInt(), 400);

  const ProgramRun looked = run({QStringLiteral("--fake-linger")}, env,
                                xvfb + QStringList{QStringLiteral("sh"), QStringLiteral("-c"),
                                                   QStringLiteral("\"$@\" & sleep 2; xprop -name Keelhaven WM_CLASS; "
                                                                  "xprop -name Keelhaven -notype 32c _NET_WM_ICON | head -c 60; echo; wait"),
                                                   QStringLiteral("sh")});
  EXPECT_TRUE(looked.out.contains(QStringLiteral(R"(WM_CLASS(STRING) = "org.keelhaven.Keelhaven", "Keelhaven")")))
      << looked.out.toStdString();
  // Width and height first, then the pixels.
  EXPECT_TRUE(looked.out.contains(QStringLiteral("_NET_WM_ICON = 256, 256, "))) << looked.out.toStdString();
}

TEST_F(Program, TheUiEndingTheProgramSetsTheExitCode) {
  copyFakeUi(dataDir());
  const ProgramRun r = run({QStringLiteral("--fake-exit-3")});
  EXPECT_EQ(r.exitCode, 3) << r.stderrLines.join(QLatin1Char('\n')).toStdString();
}

// ---- root with a user's folders ----

#ifndef _WIN32
// Root started with another user's HOME, XDG folders and search paths kept (sudo -E), as that
// user would lay a trap: a forged QML cache, window.json as a link to a file of root's, a
// settings file, plugin and import folders. In a private mount namespace with its own empty
// home, runtime and cache folders for root, the real program runs on a display until SIGTERM:
// nothing of the user's is opened, read, written or made, and root's own folders get its files.
TEST(RootWithAUsersFolders, OpensNothingOfTheirsAndKeepsItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace and another user";
  namespace fs = std::filesystem;
  constexpr uid_t kUser = 65533;
  QTemporaryDir dir;
  fs::permissions(dir.path().toStdString(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path base = dir.path().toStdString(), home = base / "home", out = base / "out";
  const fs::path victim = base / "root-only";
  for (const char* folder : {".cache/Keelhaven/qmlcache", ".config/Keelhaven", ".local/share/fonts", ".local/state",
                             "run", "tmp", "plugins/platforms", "qml/Keelhaven"})
    fs::create_directories(home / folder);
  fs::create_directory(out);
  const auto write = [](const fs::path& path, const std::string& text) { std::ofstream(path) << text; };
  write(victim, "root's own\n");
  ::chmod(victim.c_str(), 0600);
  write(home / ".cache/Keelhaven/qmlcache/KhvApp.qmlc", "forged");
  write(home / ".config/Keelhaven/settings.json", R"({"username":"Planted","backend":"ws://127.0.0.1:9/planted"})");
  write(home / ".local/share/fonts/planted.ttf", "not a font");
  write(home / "plugins/platforms/libqxcb.so", "not a plugin");
  write(home / "qml/Keelhaven/qmldir", "module Keelhaven\n");
  fs::create_symlink(victim, home / ".config/Keelhaven/window.json");
  ::chmod((home / "run").c_str(), 0700);
  ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
  for (const auto& entry : fs::recursive_directory_iterator(home))
    ASSERT_EQ(::lchown(entry.path().c_str(), kUser, kUser), 0) << entry.path();
  const auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(home)) names.push_back(entry.path().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = listing();

  // Every open, read, write, attribute change or new name under the home, and on the victim.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  std::map<int, std::string> watched;
  const auto add = [&](const fs::path& path) { watched[::inotify_add_watch(watch, path.c_str(), IN_ALL_EVENTS & ~IN_CLOSE_NOWRITE)] = path; };
  std::vector<fs::path> folders{home};
  for (const auto& entry : fs::recursive_directory_iterator(home))
    if (!entry.is_symlink() && entry.is_directory()) folders.push_back(entry.path());
  for (const auto& folder : folders) add(folder);  // listed first: the listing opens them
  add(victim);

  const struct passwd* root = ::getpwuid(0);
  const std::string rootHome = root && root->pw_dir ? root->pw_dir : "/root";
  const std::string script =
      "mount -t tmpfs tmpfs \"$ROOT_HOME\" && mount -t tmpfs tmpfs /var/cache && mount -t tmpfs tmpfs /run && "
      "mkdir -m 0700 -p /run/user/0 || exit 9; "
      "\"$@\" & i=0; "
      "while [ $i -lt 600 ] && ! grep -q '^\\[' \"$OUT/err\" 2>/dev/null; do sleep 0.1; i=$((i+1)); done; sleep 1; "
      "kill -TERM \"$(cat \"$OUT/pid\")\"; wait $!; echo \"exit $?\"; "
      "ls -A \"$ROOT_HOME/.config/Keelhaven\" \"$ROOT_HOME/.cache/Keelhaven\"";
  const std::string h = home.string();
  const QStringList args = {
      "--mount", "--net", "--propagation", "private", "/usr/bin/env", "ROOT_HOME=" + QString::fromStdString(rootHome),
      "OUT=" + QString::fromStdString(out.string()), "/bin/sh", "-c", QString::fromStdString(script), "sh",
      QStringLiteral(KHV_WITH_XVFB), "/bin/sh", "-c", R"(echo $$ > "$OUT/pid"; exec "$@" 2> "$OUT/err")", "sh",
      "/usr/bin/env", "QT_QPA_PLATFORM=xcb", "QT_QUICK_BACKEND=software",
      QString::fromStdString("HOME=" + h), QString::fromStdString("XDG_CONFIG_HOME=" + h + "/.config"),
      QString::fromStdString("XDG_CACHE_HOME=" + h + "/.cache"), QString::fromStdString("XDG_DATA_HOME=" + h + "/.local/share"),
      QString::fromStdString("XDG_STATE_HOME=" + h + "/.local/state"), QString::fromStdString("XDG_RUNTIME_DIR=" + h + "/run"),
      QString::fromStdString("APPDATA=" + h + "/.config"), QString::fromStdString("LOCALAPPDATA=" + h + "/.cache"),
      QString::fromStdString("TMPDIR=" + h + "/tmp"), QString::fromStdString("QT_PLUGIN_PATH=" + h + "/plugins"),
      QString::fromStdString("QML2_IMPORT_PATH=" + h + "/qml"), QString::fromStdString("XDG_DATA_DIRS=" + h + "/.local/share:/usr/share"),
      QStringLiteral(KHV_KEELHAVEN_BIN), "--backend", "ws://127.0.0.1:9/ws", "--update-url", ""};
  QProcess run;
  run.start(QStringLiteral("/usr/bin/unshare"), args);
  ASSERT_TRUE(run.waitForFinished(90000)) << "it did not end";
  const QString said = QString::fromUtf8(run.readAllStandardOutput());
  std::ifstream errors(out / "err");
  const std::string log{std::istreambuf_iterator<char>(errors), {}};

  std::vector<std::string> events;
  alignas(inotify_event) char buffer[1 << 16];
  for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(at);
      if (!(e->mask & IN_IGNORED))
        events.push_back(watched[e->wd] + "/" + (e->len ? e->name : "") + " mask " + std::to_string(e->mask));
      at += sizeof(inotify_event) + e->len;
    }
  }
  ::close(watch);
  EXPECT_TRUE(said.startsWith("exit 0\n")) << said.toStdString() << log;
  EXPECT_TRUE(log.find("Connect failed") != std::string::npos) << "the page came up and tried to connect: " << log;
  EXPECT_TRUE(said.contains("\nwindow.json\n")) << "root's own window.json: " << said.toStdString();
  EXPECT_TRUE(said.contains("qmlcache")) << "root's own QML cache: " << said.toStdString();
  EXPECT_EQ(events, std::vector<std::string>()) << "the user's files were touched";
  EXPECT_EQ(listing(), before) << "something was made in the user's home";
  std::ifstream kept(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "root's own\n");
  EXPECT_TRUE(fs::is_symlink(home / ".config/Keelhaven/window.json"));
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
