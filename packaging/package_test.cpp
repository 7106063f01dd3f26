// The Debian package as a user gets it: unpacked into a temporary root, its programs run from
// there (so their paths and RPATHs are the installed ones), its metadata checked by Debian's
// own validators. Skipped until `make package` has built the .deb.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_client.h"
#include "test_process.h"
#include "test_prometheus.h"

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
    // An empty run path entry is the current folder.
    CommandRun runPath = run(shellQuoted(KHV_SOURCE_DIR "/packaging/linux/check-run-paths") + " " + shellQuoted(entry.path()));
    EXPECT_EQ(runPath.status, 0) << runPath.output;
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

std::string readAll(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return {(std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()};
}

std::vector<std::string> elfFiles(const std::string& root) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_symlink() || !entry.is_regular_file()) continue;
    if (readAll(entry.path()).compare(0, 4, "\x7f" "ELF") == 0) files.push_back(entry.path());
  }
  return files;
}

// The files under `root` that hold a MaxMind DB (its metadata marker), in name order.
std::vector<std::string> databaseCarriers(const std::string& root) {
  const std::string marker = "\xab\xcd\xefMaxMind.com";
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_symlink() || !entry.is_regular_file()) continue;
    if (readAll(entry.path()).find(marker) != std::string::npos) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// systemd-analyze's "Overall exposure level for U: 1.2 OK" as a number, -1 when missing.
double exposure(const std::string& output) {
  const auto at = output.find("Overall exposure level for ");
  if (at == std::string::npos) return -1;
  const auto colon = output.find(": ", at);
  return colon == std::string::npos ? -1 : std::atof(output.c_str() + colon + 2);
}

// The service's sandbox as an admin's check scores it, and the score of the same unit without
// its sandboxing lines, so the check is seen to measure something.
TEST_F(Package, TheServiceIsSandboxedAndTakesItsTlsFilesAsCredentials) {
  const std::string unit = path("/lib/systemd/system/keelhaven-server.service");
  CommandRun score = run("systemd-analyze security --offline=true --threshold=20 --root=" + shellQuoted(root_) +
                         " keelhaven-server.service");
  EXPECT_EQ(score.status, 0) << score.output;
  const double level = exposure(score.output);
  EXPECT_GE(level, 0) << score.output;
  EXPECT_LE(level, 2.0) << score.output;
  EXPECT_EQ(score.output.find("Invalid syntax"), std::string::npos) << score.output;

  std::string text = readAll(unit);
  std::string bare;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const bool sandboxing = line.starts_with("Protect") || line.starts_with("Private") ||
                            line.starts_with("Restrict") || line.starts_with("SystemCall") ||
                            line.starts_with("Capability") || line.starts_with("DynamicUser") ||
                            line.starts_with("NoNewPrivileges") || line.starts_with("Lock") ||
                            line.starts_with("MemoryDeny") || line.starts_with("UMask");
    if (!sandboxing) bare += line + "\n";
  }
  const std::string copy = path("/lib/systemd/system/keelhaven-bare.service");
  std::ofstream(copy) << bare;
  CommandRun bareScore = run("systemd-analyze security --offline=true " + shellQuoted(copy));
  EXPECT_GT(exposure(bareScore.output), 5.0) << bareScore.output;
  fs::remove(copy);

  // The key reaches the service as a credential only it can read; nothing asks for a key
  // readable by any user.
  for (const char* line : {"LoadCredential=tls.crt:/etc/keelhaven-server/tls.crt",
                           "LoadCredential=tls.key:/etc/keelhaven-server/tls.key"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  const std::string options = readAll(path("/etc/default/keelhaven-server"));
  EXPECT_NE(options.find("--tls-key /run/credentials/keelhaven-server.service/tls.key"), std::string::npos) << options;
  EXPECT_EQ(options.find("readable by any user"), std::string::npos) << options;
}

// Debian's own check of the build flags, on every ELF file the package holds. Control-flow
// protection is not among Debian 12's build flags and its own programs fail that check too
// (/usr/bin/ls does: the startup files carry no CET note); ours are built with it all the same.
TEST_F(Package, EveryProgramAndLibraryIsHardened) {
  const auto files = elfFiles(path("/usr"));
  EXPECT_GE(files.size(), 6u);
  for (const std::string& file : files) {
    CommandRun check = run("hardening-check --nocfprotection " + shellQuoted(file));
    EXPECT_EQ(check.status, 0) << check.output;
  }
  for (const char* program : {"/usr/lib/keelhaven/keelhaven", "/usr/bin/keelhaven-probe", "/usr/bin/keelhaven-server"}) {
    CommandRun check = run("hardening-check --nocfprotection " + shellQuoted(path(program)));
    for (const char* feature : {"Position Independent Executable: yes", "Stack protected: yes",
                                "Read-only relocations: yes", "Immediate binding: yes"})
      EXPECT_NE(check.output.find(feature), std::string::npos) << program << ": " << feature << "\n" << check.output;
  }
}

// The geolocation database's licence as its npm package declares it, for exactly the files that
// carry the database (found by the MaxMind DB metadata marker); the project's own line unchanged.
TEST_F(Package, TheCopyrightFileListsTheDatabaseLicenceForEveryFileThatCarriesIt) {
  const std::string copyright = readAll(path("/usr/share/doc/keelhaven/copyright"));
  EXPECT_NE(copyright.find("Files: *\nCopyright: 2026 The Keelhaven crew\nLicense: proprietary\n"), std::string::npos);
  const auto stanza = copyright.find("License: CC-BY-NC-SA-4.0\n");
  ASSERT_NE(stanza, std::string::npos) << copyright;
  EXPECT_EQ(copyright.find("CC-BY-SA"), std::string::npos);
  const auto files = copyright.rfind("Files: ", stanza);
  const std::string listed = copyright.substr(files, copyright.find("\nCopyright: ", files) - files);
  int carriers = 0;
  for (const std::string& file : databaseCarriers(path("/usr"))) {
    const std::string inside = file.substr(root_.size() + 1);
    ++carriers;
    EXPECT_TRUE(listed.find(" " + inside + "\n") != std::string::npos || listed.ends_with(" " + inside))
        << inside << " carries the database but is not listed";
  }
  EXPECT_EQ(carriers, 1);
}

// The database is installed once, root's as dpkg makes it, and read there by every program;
// none carries a copy, and the whole install stays small.
TEST_F(Package, HoldsOneDatabaseAndStaysSmall) {
  EXPECT_EQ(databaseCarriers(path("/")), std::vector<std::string>{path("/usr/share/keelhaven/GeoLite2-City.mmdb")});
  std::uintmax_t installed = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root_))
    if (!entry.is_symlink() && entry.is_regular_file()) installed += entry.file_size();
  EXPECT_LT(installed, 120u * 1000 * 1000) << installed << " bytes installed";
  CommandRun field = run("dpkg-deb -f " + shellQuoted(KHV_DEB) + " Installed-Size");
  EXPECT_LT(std::atol(field.output.c_str()), 120 * 1000) << "Installed-Size (KiB): " << field.output;
}

#ifdef KHV_WITH_PACKET_HELPER
// The one program with packet rights links only the packet side of the host core.
TEST_F(Package, ThePacketHelperLinksNoWindowSystemGlOrQt) {
  CommandRun ldd = run("ldd " + shellQuoted(path("/usr/lib/keelhaven/keelhaven-packet-helper")));
  ASSERT_EQ(ldd.status, 0) << ldd.output;
  for (const char* library : {"libX11", "libXtst", "libXext", "libxcb", "libGL", "libEGL", "libOpenGL", "libQt"})
    EXPECT_EQ(ldd.output.find(library), std::string::npos) << library << " in\n" << ldd.output;
}
#endif

// The installed programs look for the database where the package puts it: here a private mount
// namespace shows them the unpacked one there, or one altered by a byte, and hides the build
// tree's. The altered one is refused before the monitor starts (root only: the mounts).
TEST_F(Package, TheProgramsReadTheInstalledDatabaseAndRefuseOneThatDoesNotMatchItsDigest) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  char dir[] = "/tmp/khv-package-db-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  const std::string altered = std::string(dir) + "/GeoLite2-City.mmdb";
  fs::copy_file(path("/usr/share/keelhaven/GeoLite2-City.mmdb"), altered);
  {
    std::fstream f(altered, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1000);
    f.put('\x55');
  }
  const std::string geoDir = fs::path(KHV_GEOIP_DB).parent_path();
  // A tmpfs over /usr/share with only our folder in it, one over the build tree's copy and one
  // over /var/cache, where root's runtime folder is; after the command, whether a copy is there.
  auto inNamespace = [&](const std::string& database, const std::string& command) {
    const std::string script =
        "mount -t tmpfs tmpfs /usr/share && mkdir /usr/share/keelhaven && "
        "touch /usr/share/keelhaven/GeoLite2-City.mmdb && "
        "mount --bind \"$1\" /usr/share/keelhaven/GeoLite2-City.mmdb && "
        "{ ! test -d \"$2\" || mount -t tmpfs tmpfs \"$2\"; } && mount -t tmpfs tmpfs /var/cache || exit 9; "
        "shift 2; \"$@\"; status=$?; "
        "! find /var/cache -name GeoLite2-City.mmdb | grep . || echo 'a copy was written'; exit $status";
    return run("unshare --mount --net --propagation private sh -c " + shellQuoted(script) + " sh " +
               shellQuoted(database) + " " + shellQuoted(geoDir) + " " + command);
  };
  const std::string probe = shellQuoted(path("/usr/bin/keelhaven-probe"));
  CommandRun good = inNamespace(path("/usr/share/keelhaven/GeoLite2-City.mmdb"), probe + " geo 81.2.69.160");
  EXPECT_EQ(good.status, 0) << good.output;
  EXPECT_NE(good.output.find("\"city\":"), std::string::npos) << good.output;
  EXPECT_EQ(good.output.find("a copy was written"), std::string::npos) << good.output;
  CommandRun bad = inNamespace(altered, probe + " monitor --seconds 1");
  EXPECT_EQ(bad.status, 1) << bad.output;
  EXPECT_NE(bad.output.find("GeoLite2-City.mmdb does not match its digest: /usr/share/keelhaven/GeoLite2-City.mmdb"),
            std::string::npos) << bad.output;
  EXPECT_NE(bad.output.find("\"packet_capture_active\":false"), std::string::npos) << bad.output;
  fs::remove_all(dir);
}

// dpkg installs, removes and purges the package in a throw-away root (its scripts run there,
// DPKG_ROOT set): only purge removes what the packet helper left outside the package's files,
// and nothing else goes.
TEST_F(Package, PurgeRemovesTheHelpersCacheAndRuntimeFolders) {
  char dir[] = "/tmp/khv-purge-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  const std::string root = dir;
  fs::create_directories(root + "/var/lib/dpkg/info");
  fs::create_directories(root + "/var/lib/dpkg/updates");
  std::ofstream(root + "/var/lib/dpkg/status");
  const std::string dpkg = "dpkg --root=" + shellQuoted(root) + " --force-depends --force-script-chrootless ";
  CommandRun installed = run(dpkg + "-i " + shellQuoted(KHV_DEB));
  ASSERT_EQ(installed.status, 0) << installed.output;
  ASSERT_TRUE(fs::exists(root + "/usr/bin/keelhaven-server"));
  // What a helper run leaves: its runtime files and a user's socket folder.
  const std::vector<std::string> helperFiles = {
      "/var/cache/keelhaven-packet-helper/Keelhaven/runtime/GeoLite2-City.mmdb", "/run/keelhaven-packet-helper/1000/socket"};
  const std::vector<std::string> others = {"/var/cache/keelhaven-packet-helper-other/keep", "/run/other/keep", "/etc/keep"};
  for (const auto* list : {&helperFiles, &others})
    for (const std::string& f : *list) {
      fs::create_directories(fs::path(root + f).parent_path());
      std::ofstream(root + f) << "x";
    }
  CommandRun removed = run(dpkg + "-r keelhaven");
  EXPECT_EQ(removed.status, 0) << removed.output;
  EXPECT_FALSE(fs::exists(root + "/usr/bin/keelhaven-server"));
  for (const std::string& f : helperFiles) EXPECT_TRUE(fs::exists(root + f)) << "remove keeps " << f;
  EXPECT_TRUE(fs::exists(root + "/etc/default/keelhaven-server")) << "remove keeps the conffile";
  CommandRun purged = run(dpkg + "-P keelhaven");
  EXPECT_EQ(purged.status, 0) << purged.output;
  EXPECT_FALSE(fs::exists(root + "/var/cache/keelhaven-packet-helper"));
  EXPECT_FALSE(fs::exists(root + "/run/keelhaven-packet-helper"));
  EXPECT_FALSE(fs::exists(root + "/etc/default/keelhaven-server"));
  for (const std::string& f : others) EXPECT_TRUE(fs::exists(root + f)) << f;
  fs::remove_all(root);
}

// The manual pages as man-db reads them: no formatting warnings, a whatis line, and the
// sections a reader looks for.
TEST_F(Package, TheManualPagesAreWrittenForPeople) {
  for (const char* name : {"keelhaven", "keelhaven-probe", "keelhaven-server"}) {
    SCOPED_TRACE(name);
    const std::string page = path(std::string("/usr/share/man/man1/") + name + ".1.gz");
    CommandRun whatis = run("lexgrog " + shellQuoted(page));
    EXPECT_EQ(whatis.status, 0) << whatis.output;
    EXPECT_NE(whatis.output.find(std::string("\"") + name + " - "), std::string::npos) << whatis.output;
    CommandRun warnings = run("LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l " + shellQuoted(page) + " 2>&1 >/dev/null");
    EXPECT_EQ(warnings.output, "");
    CommandRun text = run("LC_ALL=C.UTF-8 MANWIDTH=80 man -E UTF-8 -l " + shellQuoted(page) + " | col -b", false);
    for (const char* section : {"\nNAME\n", "\nSYNOPSIS\n", "\nOPTIONS\n", "\nFILES\n", "\nENVIRONMENT\n",
                                "\nEXIT STATUS\n", "\nSEE ALSO\n"})
      EXPECT_NE(text.output.find(section), std::string::npos) << section;
    EXPECT_NE(text.output.find("Keelhaven " KHV_APP_VERSION), std::string::npos);
    EXPECT_EQ(text.output.find("keelhaven.example"), std::string::npos);
  }
  CommandRun server = run("zcat " + shellQuoted(path("/usr/share/man/man1/keelhaven-server.1.gz")));
  for (const char* option : {"\\-\\-metrics\\-bind", "\\-\\-tls\\-key", "\\-\\-redis", "/run/credentials/"})
    EXPECT_NE(server.output.find(option), std::string::npos) << option;
  CommandRun probe = run("zcat " + shellQuoted(path("/usr/share/man/man1/keelhaven-probe.1.gz")));
  for (const char* value : {".B delay_non_preferred", ".B off"}) EXPECT_NE(probe.output.find(value), std::string::npos) << value;
  CommandRun program = run("zcat " + shellQuoted(path("/usr/share/man/man1/keelhaven.1.gz")));
  for (const char* word : {"settings.json", "pkexec", "keelhaven\\-packet\\-helper", "XDG_CACHE_HOME"})
    EXPECT_NE(program.output.find(word), std::string::npos) << word;
}

// The changelog is the release notes, dated by the last commit; no address in the package
// points at a placeholder host.
TEST_F(Package, TheChangelogComesFromTheReleaseNotesDatedByTheLastCommit) {
  const std::string changelog = path("/usr/share/doc/keelhaven/changelog.gz");
  CommandRun parsed = run("zcat " + shellQuoted(changelog) + " | dpkg-parsechangelog -l - -S Version");
  EXPECT_EQ(parsed.output, KHV_APP_VERSION "\n");
  CommandRun stamp = run("zcat " + shellQuoted(changelog) + " | dpkg-parsechangelog -l - -S Timestamp");
  EXPECT_EQ(stamp.output, std::to_string(KHV_SOURCE_DATE_EPOCH) + "\n");
  CommandRun text = run("zcat " + shellQuoted(changelog));
  const std::string notes = readAll(KHV_SOURCE_DIR "/packaging/release-notes.md");
  const auto first = notes.find("\n- ");
  ASSERT_NE(first, std::string::npos);
  const std::string item = notes.substr(first + 3, notes.find('\n', first + 3) - first - 3);
  EXPECT_NE(text.output.find("  * " + item + "\n"), std::string::npos) << text.output;
  for (const char* file : {"/usr/share/doc/keelhaven/copyright", "/usr/share/metainfo/org.keelhaven.Keelhaven.metainfo.xml"}) {
    std::string content = readAll(path(file));
    EXPECT_EQ(content.find("keelhaven.example"), std::string::npos) << file;
  }
  EXPECT_EQ(text.output.find("keelhaven.example/"), std::string::npos);
}

// Two packagings of one build give the same bytes, and the changelog made again later is the
// same file: nothing in the package is dated at build time.
TEST_F(Package, IsReproducible) {
  char dir[] = "/tmp/khv-repro-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  const std::string top = dir;
  ::sleep(1);  // a packaging that takes the clock differs by now
  CommandRun again = run("cd " + shellQuoted(top) + " && cpack --config " + shellQuoted(KHV_BUILD_DIR "/CPackConfig.cmake") +
                         " -B " + shellQuoted(top));
  ASSERT_EQ(again.status, 0) << again.output;
  const std::string second = top + "/" + fs::path(KHV_DEB).filename().string();
  ASSERT_TRUE(fs::exists(second)) << again.output;
  CommandRun sums = run("sha256sum " + shellQuoted(KHV_DEB) + " " + shellQuoted(second) + " | cut -d' ' -f1 | uniq | wc -l");
  EXPECT_EQ(sums.output, "1\n") << "the two packages differ; diffoscope " << KHV_DEB << " " << second;

  CommandRun remade = run(std::string("cmake -DNOTES=" KHV_SOURCE_DIR "/packaging/release-notes.md -DOUT=") + top +
                          "/changelog -DVERSION=" KHV_APP_VERSION " '-DMAINTAINER=" KHV_MAINTAINER "' -DEPOCH=" +
                          std::to_string(KHV_SOURCE_DATE_EPOCH) + " -P " KHV_SOURCE_DIR "/packaging/linux/changelog.cmake");
  ASSERT_EQ(remade.status, 0) << remade.output;
  CommandRun packaged = run("zcat " + shellQuoted(path("/usr/share/doc/keelhaven/changelog.gz")));
  EXPECT_EQ(packaged.output, readAll(top + "/changelog"));
  fs::remove_all(top);
}

}  // namespace
