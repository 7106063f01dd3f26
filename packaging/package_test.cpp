// The Debian package as a user gets it: unpacked into a temporary root, its programs run from
// there (so their paths and RPATHs are the installed ones), its metadata checked by Debian's
// own validators. Skipped until `make package` has built the .deb.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "prometheus_text.h"
#include "test_client.h"
#include "test_process.h"

namespace {

namespace fs = std::filesystem;
using khv::server::testing::Json;
using khv::server::testing::WsClient;

struct CommandRun {
  int status = -1;
  std::string output;  // standard output, and standard error too when asked
};

std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

CommandRun run(const std::string& command, bool with_stderr = true) {
  CommandRun r;
  FILE* pipe = ::popen((command + (with_stderr ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
  if (!pipe) return r;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) r.output.append(buffer, n);
  int status = ::pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class Package : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fs::exists(KHV_DEB)) return;
    char dir[] = "/tmp/khv-package-XXXXXX";
    if (!::mkdtemp(dir)) return;
    root_ = dir;
    unpacked_ = run("dpkg-deb -x " + shellQuoted(KHV_DEB) + " " + shellQuoted(root_));
  }
  static void TearDownTestSuite() {
    if (!root_.empty()) fs::remove_all(root_);
    root_.clear();
  }
  void SetUp() override {
    if (root_.empty()) GTEST_SKIP() << "no " KHV_DEB "; run make package";
    ASSERT_EQ(unpacked_.status, 0) << unpacked_.output;
  }

  static std::string path(const std::string& inside) { return root_ + inside; }

  static inline std::string root_;
  static inline CommandRun unpacked_;
};

TEST_F(Package, HoldsTheProgramsTheirDataAndTheirMetadata) {
  for (const char* file :
       {"/usr/bin/keelhaven-probe", "/usr/bin/keelhaven-server", "/usr/lib/keelhaven/keelhaven",
        "/usr/lib/keelhaven/libkhv_channel.so", "/usr/lib/keelhaven/data/libkhv_ui.so",
        "/usr/lib/keelhaven/data/Keelhaven/qmldir", "/usr/lib/keelhaven/data/Keelhaven/libkhv_uiplugin.so",
        "/usr/share/applications/org.keelhaven.Keelhaven.desktop",
        "/usr/share/metainfo/org.keelhaven.Keelhaven.metainfo.xml",
        "/usr/share/icons/hicolor/scalable/apps/org.keelhaven.Keelhaven.svg",
        "/lib/systemd/system/keelhaven-server.service", "/etc/default/keelhaven-server",
        "/usr/share/man/man1/keelhaven.1.gz", "/usr/share/man/man1/keelhaven-probe.1.gz",
        "/usr/share/man/man1/keelhaven-server.1.gz", "/usr/share/doc/keelhaven/copyright",
        "/usr/share/doc/keelhaven/changelog.gz"})
    EXPECT_TRUE(fs::is_regular_file(path(file))) << file;
#ifdef KHV_WITH_PACKET_HELPER
  // pkexec runs the helper by the path its polkit action names.
  EXPECT_TRUE(fs::is_regular_file(path("/usr/lib/keelhaven/keelhaven-packet-helper")));
  std::ifstream policy(path("/usr/share/polkit-1/actions/org.keelhaven.packet-helper.policy"));
  std::string actions((std::istreambuf_iterator<char>(policy)), std::istreambuf_iterator<char>());
  EXPECT_NE(actions.find("/usr/lib/keelhaven/keelhaven-packet-helper"), std::string::npos);
#endif
  EXPECT_TRUE(fs::is_symlink(path("/usr/bin/keelhaven")));
  EXPECT_EQ(fs::read_symlink(path("/usr/bin/keelhaven")), "../lib/keelhaven/keelhaven");
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    std::string png = path("/usr/share/icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) +
                           "/apps/org.keelhaven.Keelhaven.png");
    // The PNG signature, then the IHDR chunk with width and height as big-endian 32-bit numbers.
    std::ifstream in(png, std::ios::binary);
    unsigned char head[24] = {};
    in.read(reinterpret_cast<char*>(head), sizeof head);
    auto at = [&](int i) { return head[i] << 24 | head[i + 1] << 16 | head[i + 2] << 8 | head[i + 3]; };
    EXPECT_EQ(std::string(reinterpret_cast<char*>(head + 1), 3), "PNG") << png;
    EXPECT_EQ(at(16), size) << png;
    EXPECT_EQ(at(20), size) << png;
  }
  // Each manual page is the program's own help.
  CommandRun page = run("zcat " + shellQuoted(path("/usr/share/man/man1/keelhaven-server.1.gz")));
  EXPECT_NE(page.output.find(".TH KEELHAVEN-SERVER \"1\""), std::string::npos) << page.output.substr(0, 300);
  EXPECT_NE(page.output.find("metrics\\-bind"), std::string::npos);
  // dpkg-shlibdeps wrote the libraries' packages; the QML modules are listed by hand.
  CommandRun depends = run("dpkg-deb -f " + shellQuoted(KHV_DEB) + " Depends");
  for (const char* needed : {"libc6", "libqt6core6", "libssl3", "libmaxminddb0", "qml6-module-qtquick-controls"})
    EXPECT_NE(depends.output.find(needed), std::string::npos) << needed << " in " << depends.output;
}

// Every binary and module finds its libraries from where it is installed, none from the build tree.
TEST_F(Package, EveryBinaryResolvesItsLibrariesInPlace) {
  int checked = 0;
  for (const auto& entry : fs::recursive_directory_iterator(path("/usr"))) {
    // A symlink's libraries are its target's (ldd would take $ORIGIN from the link itself).
    if (entry.is_symlink() || !entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    char magic[4] = {};
    in.read(magic, 4);
    if (std::string(magic, 4) != "\x7f" "ELF") continue;
    ++checked;
    CommandRun ldd = run("ldd " + shellQuoted(entry.path()));
    EXPECT_EQ(ldd.output.find("not found"), std::string::npos) << entry.path() << ":\n" << ldd.output;
    CommandRun dynamic = run("readelf -d " + shellQuoted(entry.path()));
    EXPECT_EQ(dynamic.output.find(KHV_BUILD_DIR), std::string::npos) << entry.path() << " names the build tree";
  }
  EXPECT_GE(checked, 6);
}

struct ProgramCase {
  const char* binary;
  const char* name;
};

TEST_F(Package, EachProgramAnswersHelpAndVersionFromItsInstalledPlace) {
  for (const ProgramCase& c : {ProgramCase{"/usr/bin/keelhaven", "keelhaven"},
                               ProgramCase{"/usr/bin/keelhaven-probe", "keelhaven-probe"},
                               ProgramCase{"/usr/bin/keelhaven-server", "keelhaven-server"}}) {
    SCOPED_TRACE(c.name);
    CommandRun version = run(shellQuoted(path(c.binary)) + " --version", false);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output, std::string(c.name) + " " KHV_APP_VERSION "\n");
    CommandRun help = run(shellQuoted(path(c.binary)) + " --help", false);
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.output.starts_with(std::string("usage: ") + c.name + " ")) << help.output;
  }
  CommandRun city = run(shellQuoted(path("/usr/bin/keelhaven-probe")) + " city London");
  EXPECT_EQ(city.status, 0);
  EXPECT_EQ(city.output, "london\n");
}

TEST_F(Package, TheServerServesHealthAndCountsALobbyLife) {
  khv::server::testing::Process server(path("/usr/bin/keelhaven-server"), {"--port", "0"});
  std::uint16_t port = khv::server::testing::readyPort(server.firstLine());
  auto health = khv::server::testing::httpGet(port, "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");
  auto scrape = [&] {
    auto reply = khv::server::testing::httpGet(port, "/metrics");
    EXPECT_EQ(reply.status, 200);
    return khv::server::testing::parsePrometheusText(reply.body);
  };
  auto before = scrape();
  {
    WsClient anne(port), bob(port);
    anne.expect("connected");
    bob.expect("connected");
    anne.send("create_lobby", {{"username", "Anne"}});
    std::string code = anne.expect("lobby_created")["lobby"]["code"];
    bob.send("join_lobby", {{"code", code}, {"username", "Bob"}});
    bob.expect("lobby_joined");
    anne.expect("lobby_updated");
    auto during = scrape();
    EXPECT_EQ(during.value("keelhaven_lobbies"), 1);
    EXPECT_EQ(during.value("keelhaven_players_seated"), 2);
    bob.send("leave_lobby");
    anne.expect("lobby_updated");
    anne.send("leave_lobby");
    anne.send("time_sync", {{"client_time_ms", 1}});  // answered once the leave is done
    anne.expect("time_sync");
  }
  auto after = scrape();
  EXPECT_EQ(after.value("keelhaven_lobbies"), 0);
  EXPECT_EQ(after.value("keelhaven_players_seated"), 0);
  for (const char* type : {"create_lobby", "join_lobby", "time_sync"})
    EXPECT_EQ(after.value("keelhaven_messages_received_total", {{"type", type}}) -
                  before.value("keelhaven_messages_received_total", {{"type", type}}),
              1)
        << type;
  EXPECT_EQ(after.value("keelhaven_messages_received_total", {{"type", "leave_lobby"}}), 2);
  EXPECT_GT(after.value("keelhaven_fanout_latency_seconds_count"), before.value("keelhaven_fanout_latency_seconds_count"));
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0);
}

// Each validator passes the packaged file and fails a broken copy, so a pass means something.
TEST_F(Package, DesktopEntryMetainfoAndUnitPassDebiansValidators) {
  // systemd-analyze looks for the targets the unit is ordered against inside the root.
  for (const auto& entry : fs::directory_iterator("/lib/systemd/system"))
    if (entry.path().extension() == ".target")
      fs::copy_file(entry.path(), path("/lib/systemd/system/") + entry.path().filename().string(),
                    fs::copy_options::skip_existing);
  struct Check {
    std::string file, command, breaks, broken;
  };
  const std::vector<Check> checks = {
      {"/usr/share/applications/org.keelhaven.Keelhaven.desktop", "desktop-file-validate", "Type=Application",
       "Type=Programme"},
      {"/usr/share/metainfo/org.keelhaven.Keelhaven.metainfo.xml", "appstreamcli validate --no-net --explain",
       "<id>org.keelhaven.Keelhaven</id>", "<id>org keelhaven</id>"},
      {"/lib/systemd/system/keelhaven-server.service", "systemd-analyze verify --man=no --root=" + shellQuoted(root_),
       "DynamicUser=yes", "DynamicUser=sometimes"},
  };
  for (const Check& c : checks) {
    SCOPED_TRACE(c.file);
    CommandRun good = run(c.command + " " + shellQuoted(path(c.file)));
    EXPECT_EQ(good.status, 0) << good.output;
    std::ifstream in(path(c.file));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto at = text.find(c.breaks);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, c.breaks.size(), c.broken);
    fs::path copy = fs::path(path(c.file)).parent_path() / ("broken-" + fs::path(c.file).filename().string());
    std::ofstream(copy) << text;
    CommandRun bad = run(c.command + " " + shellQuoted(copy.string()));
    EXPECT_NE(bad.status, 0) << "the validator passed a broken file:\n" << bad.output;
    fs::remove(copy);
  }
  std::ifstream unit(path("/lib/systemd/system/keelhaven-server.service"));
  std::string text((std::istreambuf_iterator<char>(unit)), std::istreambuf_iterator<char>());
  for (const char* line : {"DynamicUser=yes", "NoNewPrivileges=yes", "ProtectSystem=strict", "PrivateTmp=yes",
                           "RestrictAddressFamilies=", "EnvironmentFile=-/etc/default/keelhaven-server"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
}

}  // namespace
