// The Windows installer under wine64, each test in a fresh prefix with its own display:
// a silent install with the updater's switches (files, Start menu entry, Uninstall and
// protocol keys, the program it starts, an invite through the registered command), the
// Authenticode signatures, the silent uninstall against a listing taken before, and an update
// of a running program from a local HTTPS server whose certificate authority the prefix trusts.
// The installers are made here by scripts/windows-installer from the Windows build's folder;
// scripts/windows-ci runs it with:
//   KHV_WIN_BUILD     the Windows build (dist/Keelhaven, host/windows/keelhaven.ico)
//   KHV_WIN_STANDIN   khv_game_standin.exe (finds and closes the program's window)
//   KHV_WINE_PREFIX   an initialised wine prefix, copied for each test
//   KHV_WINE_SHOTS    a folder for the screenshots (default: none kept)
// Without them it skips.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <regex>
#include <set>

#include "host/entry/wine_support.h"
#include "updates/release_keys.h"

namespace {

using namespace khv::e2e;
namespace fs = std::filesystem;

const char* const kUninstallKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Keelhaven";
const char* const kProtocolKey = "HKCU\\Software\\Classes\\keelhaven";
const std::vector<std::string> kUpdaterSwitches{"/SILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CLOSEAPPLICATIONS"};

std::string readFile(const fs::path& p) { return Child::readAll(p); }
void writeFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A Linux command to its end; fails the test with its output when it fails.
std::string sh(const std::vector<std::string>& argv, const fs::path& folder,
               const std::map<std::string, std::string>& changes = {}) {
  int status = -1;
  std::string out = runToEnd(argv, environmentWith(changes), folder, &status, milliseconds(300000));
  EXPECT_EQ(status, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ":\n" << readFile(folder / "run.err");
  return out;
}

std::string sha256Of(const fs::path& file, const fs::path& folder) {
  return sh({"sha256sum", file.string()}, folder).substr(0, 64);
}

// Replaces the one place `from` stands in `file` with `to` (same length).
void patchUnique(const fs::path& file, const std::string& from, const std::string& to) {
  ASSERT_EQ(from.size(), to.size());
  std::string bytes = readFile(file);
  const auto at = bytes.find(from);
  ASSERT_NE(at, std::string::npos) << "not in " << file;
  ASSERT_EQ(bytes.find(from, at + 1), std::string::npos) << "more than once in " << file;
  bytes.replace(at, from.size(), to);
  writeFile(file, bytes);
}

std::string utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) out += {c, '\0'};
  return out;
}

// What every installer here is made of, made once: throw-away signing certificate and
// update keys, the build's program signed, and two versions that trust the test's key.
struct Fixture {
  fs::path dir;
  fs::path cert, key;           // code signing
  fs::path ca, serverCert, serverKey;  // HTTPS
  fs::path updateKey, strangerKey;     // manifests
  std::string versionA = KHV_APP_VERSION, versionB;
  fs::path signedSetup, setupA, setupB, distB;

  explicit Fixture(const fs::path& folder) : dir(folder) {
    fs::create_directories(dir);
    cert = dir / "sign.crt";
    key = dir / "sign.key";
    sh({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-out", cert.string(),
        "-days", "2", "-subj", "/CN=Keelhaven test signing", "-addext", "extendedKeyUsage=codeSigning"}, dir);
    ca = dir / "ca.crt";
    serverCert = dir / "server.crt";
    serverKey = dir / "server.key";
    const fs::path caKey = dir / "ca.key", csr = dir / "server.csr", ext = dir / "server.ext";
    sh({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", caKey.string(), "-out", ca.string(),
        "-days", "2", "-subj", "/CN=Keelhaven test CA"}, dir);
    sh({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", serverKey.string(), "-out", csr.string(), "-subj",
        "/CN=127.0.0.1"}, dir);
    writeFile(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n");
    sh({"openssl", "x509", "-req", "-in", csr.string(), "-CA", ca.string(), "-CAkey", caKey.string(),
        "-CAcreateserial", "-out", serverCert.string(), "-days", "2", "-extfile", ext.string()}, dir);
    updateKey = dir / "update.pem";
    strangerKey = dir / "stranger.pem";
    const std::string row = sh({KHV_SIGN_BIN, "keygen", updateKey.string()}, dir);
    sh({KHV_SIGN_BIN, "keygen", strangerKey.string()}, dir);

    const fs::path build = env("KHV_WIN_BUILD"), dist = build / "dist" / "Keelhaven";
    const std::string installer = std::string(KHV_SOURCE_DIR) + "/scripts/windows-installer";
    // The program as released: signed, packed by the installer that is signed too.
    const fs::path signedDist = dir / "signed" / "Keelhaven";
    fs::create_directories(signedDist.parent_path());
    fs::copy(dist, signedDist, fs::copy_options::recursive);
    const std::map<std::string, std::string> signing{{"KHV_SIGN_CERT", cert.string()}, {"KHV_SIGN_KEY", key.string()},
                                                     {"KHV_NSIS_COMPRESSOR", "zlib"}};
    sh({std::string(KHV_SOURCE_DIR) + "/scripts/windows-sign", (signedDist / "keelhaven.exe").string()}, dir, signing);
    signedSetup = dir / "signed" / ("KeelhavenSetup-" + versionA + ".exe");
    sh({installer, build.string(), "--dist", signedDist.string(), "--version", versionA, "--out", signedSetup.string()},
       dir, signing);
    makeVersions(row, dist, build, installer);
  }

  void makeVersions(const std::string& row, const fs::path& dist, const fs::path& build, const std::string& installer) {
    // Versions A and B: the program with the test's key in place of the release key, B also
    // with a greater version of the same length (the test cannot hold the release key).
    std::smatch m;
    ASSERT_TRUE(std::regex_search(row, m, std::regex("\\{\"([0-9a-f]{16})\",\\s*\"([0-9a-f]{130})\"\\}"))) << row;
    const auto& release = khv::updates::kReleaseKeys[0];
    const fs::path distA = dir / "a" / "Keelhaven";
    distB = dir / "b" / "Keelhaven";
    fs::create_directories(distA.parent_path());
    fs::copy(dist, distA, fs::copy_options::recursive);
    patchUnique(distA / "khv_ui.dll", release.id, m[1].str());
    patchUnique(distA / "khv_ui.dll", release.point, m[2].str());
    versionB = (versionA[0] == '9' ? "8" : "9") + versionA.substr(1);
    fs::create_directories(distB.parent_path());
    fs::copy(distA, distB, fs::copy_options::recursive);
    patchUnique(distB / "khv_ui.dll", utf16(versionA), utf16(versionB));
    const std::map<std::string, std::string> plain{{"KHV_NSIS_COMPRESSOR", "zlib"}, {"KHV_SIGN_CERT", ""}, {"KHV_SIGN_KEY", ""}};
    setupA = dir / "a" / ("KeelhavenSetup-" + versionA + ".exe");
    setupB = dir / "b" / ("KeelhavenSetup-" + versionB + ".exe");
    sh({installer, build.string(), "--dist", distA.string(), "--version", versionA, "--out", setupA.string()}, dir, plain);
    sh({installer, build.string(), "--dist", distB.string(), "--version", versionB, "--out", setupB.string()}, dir, plain);
  }
};

// One Windows machine: a copy of the prefix, its own display; wine makes no menu entries
// or file associations of the desktop outside the prefix.
struct Machine {
  explicit Machine(const fs::path& folder) : home(folder) {
    fs::create_directories(home);
    prefix = home / "prefix";
    fs::copy(env("KHV_WINE_PREFIX"), prefix, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    for (const auto& u : fs::directory_iterator(prefix / "drive_c" / "users"))
      if (u.path().filename() != "Public") user = u.path();
    for (const char* where : {"AppData/Roaming/Keelhaven", "AppData/Local/Keelhaven"}) fs::remove_all(user / where);
    x = std::make_unique<Xvfb>(home, "1600x1000x24");
    desk = std::make_unique<Desk>(x->name());
    environment = wineEnvironment(prefix, x->name(), "mscoree,mshtml=;winemenubuilder.exe=d");
  }
  ~Machine() {
    app.stop(SIGKILL, milliseconds(5000));
    runToEnd({"wineserver", "-k"}, environment, home);
  }

  fs::path installDir() const { return user / "AppData" / "Local" / "Programs" / "Keelhaven"; }
  fs::path startMenuEntry() const {
    return user / "AppData" / "Roaming" / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Keelhaven.lnk";
  }

  std::string wine(std::vector<std::string> args, int* status = nullptr) {
    args.insert(args.begin(), wine64());
    return runToEnd(args, environment, home, status, milliseconds(120000));
  }
  // The Windows path of a file in the prefix.
  std::string windowsPath(const fs::path& p) const {
    std::string rel = fs::relative(p, prefix / "drive_c").string();
    std::replace(rel.begin(), rel.end(), '/', '\\');
    return "C:\\" + rel;
  }
  int install(const fs::path& setup, const std::vector<std::string>& switches) {
    std::vector<std::string> args{setup.string()};
    args.insert(args.end(), switches.begin(), switches.end());
    int status = -1;
    wine(args, &status);
    return status;
  }
  // A value under `key`, as reg prints it, or nothing.
  std::optional<std::string> regValue(const std::string& key, const std::string& name) {
    int status = -1;
    const std::string out = name.empty() ? wine({"reg", "query", key, "/ve"}, &status)
                                         : wine({"reg", "query", key, "/v", name}, &status);
    if (status != 0) return std::nullopt;
    std::smatch m;
    const std::string label = name.empty() ? "\\(Default\\)" : std::regex_replace(name, std::regex("[ ]"), "\\ ");
    if (!std::regex_search(out, m, std::regex("\\n\\s+" + label + "\\s+REG_[A-Z_]+\\s+([^\\r\\n]*)"))) return std::nullopt;
    return m[1].str();
  }
  // Every line of the user's registry that names Keelhaven.
  std::vector<std::string> registryLines() {
    std::vector<std::string> out;
    std::istringstream in(wine({"reg", "query", "HKCU", "/s"}));
    for (std::string line; std::getline(in, line);) {
      std::string lower = line;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      if (lower.find("keelhaven") != std::string::npos) out.push_back(line);
    }
    return out;
  }
  std::set<std::string> files() const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(prefix / "drive_c", fs::directory_options::skip_permission_denied))
      out.insert(fs::relative(e.path(), prefix).string());
    return out;
  }
  // Makes the prefix trust `caPem` as a root, as an administrator's certificate import does.
  void trust(const fs::path& caPem) {
    const fs::path der = home / "ca.der";
    sh({"openssl", "x509", "-in", caPem.string(), "-outform", "DER", "-out", der.string()}, home);
    std::string thumb = sh({"openssl", "x509", "-in", caPem.string(), "-noout", "-fingerprint", "-sha1"}, home);
    thumb = std::regex_replace(thumb.substr(thumb.find('=') + 1), std::regex("[^0-9A-Fa-f]"), "");
    // The registry store's blob: property 32 (the certificate), then its DER bytes.
    const std::string bytes = readFile(der);
    std::string blob = std::string("\x20\0\0\0\x01\0\0\0", 8);
    for (int i = 0; i < 4; ++i) blob += char((bytes.size() >> (8 * i)) & 0xff);
    blob += bytes;
    std::string hex;
    char two[4];
    for (unsigned char c : blob) {
      std::snprintf(two, sizeof two, "%02x,", c);
      hex += two;
    }
    hex.pop_back();
    writeFile(home / "ca.reg", "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\" +
                                   thumb + "]\n\"Blob\"=hex:" + hex + "\n");
    int status = -1;
    wine({"reg", "import", "Z:" + (home / "ca.reg").string()}, &status);
    ASSERT_EQ(status, 0) << readFile(home / "run.err");
  }
  // The program's main window on this display, once it is shown.
  std::optional<Window> window(milliseconds timeout = milliseconds(90000)) {
    return waitFor<Window>(timeout, [&]() -> std::optional<Window> {
      Window w = desk->findViewable("Keelhaven", 1024);
      if (w == None || desk->opacity(w).value_or(1.0) == 0.0) return std::nullopt;
      return w;
    }, milliseconds(250));
  }
  // Asks the program's window to close and waits until the program's file is free.
  bool closeProgram() {
    int status = -1;
    wine({env("KHV_WIN_STANDIN"), "close", "Keelhaven"}, &status);
    runToEnd({"wineserver", "-w"}, environment, home, &status, milliseconds(30000));
    return status == 0;
  }
  void startProgram(const std::vector<std::string>& args) {
    std::vector<std::string> argv{wine64(), (installDir() / "keelhaven.exe").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    app.start(argv, environment, home / "keelhaven.out", home / "keelhaven.err");
  }

  fs::path home, prefix, user;
  std::unique_ptr<Xvfb> x;
  std::unique_ptr<Desk> desk;
  std::vector<std::string> environment;
  std::optional<Window> shown;
  Child app;
};

class Installer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* name : {"KHV_WIN_BUILD", "KHV_WIN_STANDIN", "KHV_WINE_PREFIX"})
      if (env(name).empty()) return;
    tmp_ = new khv::testing::TempDir;
    const auto started = Clock::now();
    fixture_ = new Fixture(tmp_->path() / "fixture");
    std::printf("installers made in %.1f s\n", msBetween(started, Clock::now()) / 1000);
  }
  static void TearDownTestSuite() {
    delete fixture_;
    delete tmp_;
    fixture_ = nullptr;
    tmp_ = nullptr;
  }
  void SetUp() override {
    for (const char* name : {"KHV_WIN_BUILD", "KHV_WIN_STANDIN", "KHV_WINE_PREFIX"})
      if (env(name).empty()) GTEST_SKIP() << name << " is not set (scripts/windows-ci sets it)";
    ASSERT_FALSE(HasFatalFailure());
  }
  const Fixture& f() const { return *fixture_; }
  fs::path folder(const std::string& name) const { return tmp_->path() / name; }

  static khv::testing::TempDir* tmp_;
  static Fixture* fixture_;
};
khv::testing::TempDir* Installer::tmp_ = nullptr;
Fixture* Installer::fixture_ = nullptr;

TEST_F(Installer, SilentInstallRegistersStartsSignsAndUninstallsLeavingNothing) {
  Machine m(folder("install"));
  const auto filesBefore = m.files();
  const auto registryBefore = m.registryLines();

  const auto started = Clock::now();
  ASSERT_EQ(m.install(f().signedSetup, kUpdaterSwitches), 0) << readFile(m.home / "run.err");
  std::printf("silent install: %.1f s\n", msBetween(started, Clock::now()) / 1000);
  const fs::path dir = m.installDir();
  for (const char* file : {"keelhaven.exe", "khv_ui.dll", "uninstall.exe", "qt.conf", "data/Keelhaven/qmldir"})
    EXPECT_TRUE(fs::exists(dir / file)) << file;
  EXPECT_TRUE(fs::exists(m.startMenuEntry()));
  const std::string win = m.windowsPath(dir);
  const std::map<std::string, std::string> uninstall{
      {"DisplayName", "Keelhaven"},
      {"DisplayVersion", f().versionA},
      {"Publisher", "The Keelhaven crew"},
      {"DisplayIcon", "\"" + win + "\\keelhaven.exe\",0"},
      {"InstallLocation", win},
      {"UninstallString", "\"" + win + "\\uninstall.exe\""},
      {"QuietUninstallString", "\"" + win + "\\uninstall.exe\" /S"}};
  for (const auto& [name, value] : uninstall) EXPECT_EQ(m.regValue(kUninstallKey, name).value_or("(none)"), value) << name;
  const auto size = m.regValue(kUninstallKey, "EstimatedSize");
  ASSERT_TRUE(size);
  EXPECT_GT(std::stoul(*size, nullptr, 16), 10000u) << "EstimatedSize is in KB: " << *size;
  EXPECT_EQ(m.regValue(kProtocolKey, "URL Protocol").value_or("(none)"), "");
  const auto command = m.regValue(std::string(kProtocolKey) + "\\shell\\open\\command", "");
  EXPECT_EQ(command.value_or("(none)"), "\"" + win + "\\keelhaven.exe\" \"%1\"");

  // The updater's switches start the program once it is installed.
  ASSERT_TRUE(m.window()) << "the installed program showed no window";
  std::this_thread::sleep_for(milliseconds(2000));
  screenshot(m.x->name(), "installer-installed-program");

  // An invite link opened through the registered command reaches the running copy.
  if (command) {
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(*command, parts, std::regex("\"([^\"]+)\" \"%1\"")));
    int status = -1;
    m.wine({parts[1].str(), "keelhaven://join/ABCD2345"}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(readFile(m.home / "run.err").find("the running Keelhaven took the invite"), std::string::npos)
        << readFile(m.home / "run.err");
    std::this_thread::sleep_for(milliseconds(1500));
    screenshot(m.x->name(), "installer-invite-handed-over");
  }

  // Signed: the program, the uninstaller the installer wrote and the installer; one changed
  // byte breaks each signature.
  for (const fs::path& file : {dir / "keelhaven.exe", dir / "uninstall.exe", f().signedSetup}) {
    int status = -1;
    const std::vector<std::string> verify{"osslsigncode", "verify", "-CAfile", f().cert.string(), "-in"};
    auto args = verify;
    args.push_back(file.string());
    runToEnd(args, environmentWith({}), m.home, &status);
    EXPECT_EQ(status, 0) << file.filename() << ":\n" << readFile(m.home / "run.out");
    std::string bytes = readFile(file);
    bytes[bytes.size() / 2] ^= 1;
    const fs::path changed = m.home / ("changed-" + file.filename().string());
    writeFile(changed, bytes);
    args = verify;
    args.push_back(changed.string());
    runToEnd(args, environmentWith({}), m.home, &status);
    EXPECT_NE(status, 0) << changed.filename() << " still verifies";
  }

  ASSERT_TRUE(m.closeProgram());
  int status = -1;
  const auto quiet = m.regValue(kUninstallKey, "QuietUninstallString");
  ASSERT_TRUE(quiet);
  const auto uninstallStarted = Clock::now();
  m.wine({m.windowsPath(dir / "uninstall.exe"), "/S"}, &status);
  EXPECT_EQ(status, 0);
  runToEnd({"wineserver", "-w"}, m.environment, m.home, &status, milliseconds(60000));
  std::printf("silent uninstall: %.1f s\n", msBetween(uninstallStarted, Clock::now()) / 1000);
  // The uninstaller ran from a copy in the temporary folder, which goes at the next start of
  // Windows: one here.
  m.wine({"wineboot", "-r"}, &status);
  runToEnd({"wineserver", "-w"}, m.environment, m.home, &status, milliseconds(60000));

  // Nothing of Keelhaven's is left but the settings, which stay unless the user asks, and Qt's
  // shader cache, which every Qt program of the user shares.
  std::vector<std::string> left;
  const std::string settings = fs::relative(m.user / "AppData" / "Roaming" / "Keelhaven", m.prefix).string();
  const std::string shaders = fs::relative(m.user / "AppData" / "Local" / "cache", m.prefix).string();
  for (const auto& p : m.files()) {
    const fs::path full = m.prefix / p;
    // The temporary folder NSIS ran the uninstaller from; its file went at the restart.
    const bool emptyNsisFolder = full.parent_path().filename() == "Temp" && full.filename().string().rfind("~nsu", 0) == 0 &&
                                 fs::is_empty(full);
    if (!filesBefore.count(p) && p.rfind(settings, 0) != 0 && p.rfind(shaders, 0) != 0 && !emptyNsisFolder)
      left.push_back(p);
  }
  EXPECT_TRUE(left.empty()) << "left behind: " << ::testing::PrintToString(left);
  EXPECT_EQ(m.registryLines(), registryBefore);
  EXPECT_FALSE(fs::exists(m.user / "AppData" / "Local" / "Keelhaven"));
}

// The running version A checks a manifest on a local HTTPS server; only one signed by the
// key it trusts, naming an installer with the right digest, replaces it with version B.
TEST_F(Installer, UpdateReplacesTheRunningProgramOnlyWithTheSignedInstaller) {
  // The server: the installer and three manifests.
  const fs::path www = folder("www");
  const std::string setupName = f().setupB.filename().string();
  fs::create_directories(www);
  fs::copy_file(f().setupB, www / setupName);
  // Python's threaded file server behind TLS, keeping each connection after its response.
  Child server;
  server.start({"python3", "-c",
                "import http.server, ssl, sys\n"
                "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
                "ctx.maximum_version = ssl.TLSVersion.TLSv1_2\n"
                "ctx.load_cert_chain(sys.argv[1], sys.argv[2])\n"
                "class Files(http.server.SimpleHTTPRequestHandler):\n"
                "    protocol_version = 'HTTP/1.1'\n"
                "    def __init__(self, *a):\n"
                "        super().__init__(*a, directory=sys.argv[3])\n"
                "srv = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Files)\n"
                "srv.socket = ctx.wrap_socket(srv.socket, server_side=True)\n"
                "print(srv.server_address[1], flush=True)\n"
                "srv.serve_forever()\n",
                f().serverCert.string(), f().serverKey.string(), www.string()},
               environmentWith({}), folder("server.out"), folder("server.err"));
  auto port = waitFor<std::string>(milliseconds(10000), [&]() -> std::optional<std::string> {
    const std::string out = server.readStdout();
    if (out.find('\n') == std::string::npos) return std::nullopt;
    return out.substr(0, out.find('\n'));
  });
  ASSERT_TRUE(port) << readFile(folder("server.err"));
  const std::string base = "https://127.0.0.1:" + *port + "/";
  auto manifest = [&](const std::string& name, const fs::path& key, const std::string& sha256) {
    const fs::path plain = folder(name + ".plain.json");
    writeFile(plain, "{\"version\":\"" + f().versionB + "\",\"url\":\"" + base + setupName + "\",\"sha256\":\"" + sha256 +
                         "\",\"notes\":\"Test update.\"}");
    writeFile(www / name, sh({KHV_SIGN_BIN, "sign", key.string(), plain.string()}, www.parent_path()));
  };
  const std::string digest = sha256Of(f().setupB, www.parent_path());
  manifest("stranger.json", f().strangerKey, digest);
  manifest("wrong-digest.json", f().updateKey, std::string(64, '0'));
  manifest("update.json", f().updateKey, digest);

  // Each case on its own machine with A installed and running against one manifest.
  auto machineRunningA = [&](const std::string& name, const std::string& manifestName) {
    auto m = std::make_unique<Machine>(folder(name));
    m->trust(f().ca);
    EXPECT_EQ(m->install(f().setupA, {"/VERYSILENT"}), 0) << readFile(m->home / "run.err");
    EXPECT_EQ(m->regValue(kUninstallKey, "DisplayVersion").value_or(""), f().versionA);
    m->startProgram({"--backend", "ws://127.0.0.1:9/ws", "--update-url", base + manifestName});
    m->shown = m->window();
    EXPECT_TRUE(m->shown) << "version A showed no window\n" << m->app.readStderr();
    return m;
  };
  auto logLine = [&](Machine& m, const std::string& text) {
    return waitFor<std::string>(milliseconds(60000), [&] { return afterMarker(m.app.readStderr(), "] " + text); },
                                milliseconds(250));
  };
  // Once A has read the manifest, its dialog asks; its Update button has the keyboard focus.
  auto answerUpdate = [&](Machine& m, const std::string& manifestName, const std::string& shot) {
    ASSERT_TRUE(waitFor<bool>(milliseconds(60000), [&]() -> std::optional<bool> {
      if (server.readStderr().find("GET /" + manifestName + " ") == std::string::npos) return std::nullopt;
      return true;
    }, milliseconds(250))) << "A did not read " << manifestName << "\n" << m.app.readStderr();
    std::this_thread::sleep_for(milliseconds(3000));
    screenshot(m.x->name(), shot);
    m.desk->focus(*m.shown);
    m.desk->press(XK_space);
  };
  auto downloads = [](Machine& m) { return m.user / "AppData" / "Local" / "Keelhaven" / "updates"; };

  struct Refusal {
    const char* name;
    const char* manifest;
    bool offered;  // the dialog comes, and the user says Update
    const char* line;
  };
  for (const Refusal& r : {Refusal{"unknown-key", "stranger.json", false, "Update manifest is signed with an unknown key."},
                           Refusal{"wrong-digest", "wrong-digest.json", true, "Downloaded installer hash did not match."}}) {
    SCOPED_TRACE(r.name);
    auto m = machineRunningA(r.name, r.manifest);
    if (!m->shown) continue;
    const std::string installedUi = sha256Of(m->installDir() / "khv_ui.dll", m->home);
    if (r.offered) answerUpdate(*m, r.manifest, "installer-update-offered");
    EXPECT_TRUE(logLine(*m, std::string("Update check failed: ") + r.line)) << m->app.readStderr();
    std::this_thread::sleep_for(milliseconds(1000));
    screenshot(m->x->name(), std::string("installer-update-refused-") + r.name);
    EXPECT_TRUE(m->app.running()) << "A ended after a refused update";
    EXPECT_FALSE(fs::exists(downloads(*m) / setupName)) << "a refused installer was written";
    EXPECT_EQ(m->regValue(kUninstallKey, "DisplayVersion").value_or(""), f().versionA);
    EXPECT_EQ(sha256Of(m->installDir() / "khv_ui.dll", m->home), installedUi);
    EXPECT_TRUE(m->closeProgram());
  }

  // The good one: A downloads, checks, starts the installer and ends with 0; the installer
  // waits for it, replaces it and starts B.
  auto m = machineRunningA("update", "update.json");
  ASSERT_TRUE(m->shown);
  answerUpdate(*m, "update.json", "installer-update-accepted");
  const auto updateStarted = Clock::now();
  auto end = m->app.stop(0, milliseconds(60000));
  ASSERT_TRUE(end) << "A did not end after starting the installer\n" << m->app.readStderr();
  EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 0) << "exit status " << *end << "\n" << m->app.readStderr();
  EXPECT_TRUE(fs::exists(downloads(*m) / setupName));
  ASSERT_TRUE(waitFor<bool>(milliseconds(90000), [&]() -> std::optional<bool> {
    if (m->regValue(kUninstallKey, "DisplayVersion").value_or("") != f().versionB) return std::nullopt;
    return true;
  }, milliseconds(500))) << "B was not installed\n" << m->app.readStderr() << "\nprocesses:\n"
                         << sh({"sh", "-c", "ps -eo pid,ppid,stat,args | grep -ai '[.]exe'"}, m->home);
  EXPECT_EQ(sha256Of(m->installDir() / "khv_ui.dll", m->home), sha256Of(f().distB / "khv_ui.dll", m->home));
  auto b = m->window();
  ASSERT_TRUE(b) << "B was not started after the update";
  std::printf("update from the answer to B's window: %.1f s\n", msBetween(updateStarted, Clock::now()) / 1000);
  std::this_thread::sleep_for(milliseconds(2000));
  screenshot(m->x->name(), "installer-updated-program");
  // B on its settings page, the diagnostics open, scrolled to its update line and activity log.
  // A had its server on the command line, so none is saved and B asks for one: its header
  // holds the compact-view and settings buttons, settings at the right edge.
  XWindowAttributes shown{};
  XGetWindowAttributes(m->desk->display(), *b, &shown);
  m->desk->activate(*b, shown.width - 43, 36);
  std::this_thread::sleep_for(milliseconds(1500));
  m->desk->activate(*b, 635, 656);  // "Show diagnostics"
  m->desk->scrollDown(1);  // to its version line
  std::this_thread::sleep_for(milliseconds(1500));
  screenshot(m->x->name(), "installer-updated-settings");
  EXPECT_TRUE(m->closeProgram());
}

}  // namespace
