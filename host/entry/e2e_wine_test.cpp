// The Windows program under wine, driven from outside as a person would: its window at
// 144 DPI, its minimum size and its exit code, and a crew of two Windows copies (each its
// own wine prefix and display: its own machine) and one Linux copy that create, join, ready
// and set sail against keelhaven-server. Each copy's click must land on the Set Sail point
// of its stand-in game window; the test prints each click's lateness against the server's
// "execute_at_ms". scripts/windows-ci runs it with the Windows build given by:
//   KHV_WIN_DIST      the folder a user unzips (keelhaven.exe, its DLLs, data/)
//   KHV_WIN_STANDIN   khv_game_standin.exe
//   KHV_WINE_PREFIX   an initialised wine prefix, copied for each machine
//   KHV_WINE_SAILS    how many times the crew sets sail (default 1; the benchmark asks more)
//   KHV_WINE_SHOTS    a folder for the screenshots (default: none kept)
// Without them it skips.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "host/entry/e2e_focus.h"
#include "host/entry/wine_support.h"

namespace {

using namespace khv::e2e;
namespace fs = std::filesystem;

// One Windows machine: a copy of the wine prefix, its own display, a stand-in game.
struct WineMachine {
  WineMachine(const fs::path& folder, const std::string& screen, int dpi = 96) : home(folder) {
    fs::create_directories(home);
    prefix = home / "prefix";
    fs::copy(env("KHV_WINE_PREFIX"), prefix, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // A new machine: nothing an earlier run of the program left in the template.
    for (const auto& user : fs::directory_iterator(prefix / "drive_c" / "users"))
      for (const char* where : {"AppData/Roaming/Keelhaven", "AppData/Local/Keelhaven"})
        fs::remove_all(user.path() / where);
    x = std::make_unique<Xvfb>(home, screen);
    desk = std::make_unique<Desk>(x->name());
    environment = wineEnvironment(prefix, x->name());
    if (dpi != 96) {
      const std::string value = std::to_string(dpi);
      for (const char* key : {"HKCU\\Control Panel\\Desktop", "HKCC\\Software\\Fonts"})
        runToEnd({wine64(), "reg", "add", key, "/v", "LogPixels", "/t", "REG_DWORD", "/d", value, "/f"}, environment,
                 home);
    }
  }
  ~WineMachine() {
    app.stop(SIGKILL, milliseconds(5000));
    game.stop(SIGKILL, milliseconds(5000));
    runToEnd({"wineserver", "-k"}, environment, home);
  }

  void startGame(int width, int height, int top) {
    game.start({wine64(), env("KHV_WIN_STANDIN"), "game", (home / "clicks.txt").string(), std::to_string(width),
                std::to_string(height), std::to_string(top)},
               environment, home / "game.out", home / "game.err");
  }
  void startKeelhaven(const std::vector<std::string>& args) {
    std::vector<std::string> argv{wine64(), (fs::path(env("KHV_WIN_DIST")) / "keelhaven.exe").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    app.start(argv, environment, home / "keelhaven.out", home / "keelhaven.err");
  }
  // "X Y W H" of the window's client area through the stand-in's probe, device pixels.
  std::optional<std::array<int, 4>> clientRect(const std::string& title, const char* mode = "rect", int w = 0,
                                                int h = 0) {
    std::vector<std::string> argv{wine64(), env("KHV_WIN_STANDIN"), mode, title};
    if (w) argv.insert(argv.end(), {std::to_string(w), std::to_string(h)});
    int status = -1;
    std::istringstream in(runToEnd(argv, environment, home, &status));
    std::array<int, 4> r{};
    if (status != 0 || !(in >> r[0] >> r[1] >> r[2] >> r[3])) return std::nullopt;
    return r;
  }
  std::vector<double> clickTimes(int* x = nullptr, int* y = nullptr) {
    std::vector<double> out;
    std::istringstream in(Child::readAll(home / "clicks.txt"));
    std::string word;
    int cx = 0, cy = 0;
    double at = 0;
    while (in >> word)
      if (word == "click" && in >> cx >> cy >> at) {
        out.push_back(at);
        if (x) *x = cx;
        if (y) *y = cy;
      }
    return out;
  }

  fs::path home, prefix;
  std::unique_ptr<Xvfb> x;
  std::unique_ptr<Desk> desk;
  std::vector<std::string> environment;
  Child game, app;  // last, so they end before the display goes
};

class WineEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"KHV_WIN_DIST", "KHV_WIN_STANDIN", "KHV_WINE_PREFIX"})
      if (env(name).empty()) GTEST_SKIP() << name << " is not set (scripts/windows-ci sets it)";
  }
  TempDir tmp_;
};

TEST_F(WineEndToEnd, TheWindowAt144DpiItsMinimumAndItsExit) {
  WineMachine m(tmp_.path() / "dpi", "2560x1600x24", 144);
  m.startKeelhaven({"--backend", "ws://127.0.0.1:9/ws", "--update-url", kNoUpdateUrl});
  auto rect = waitFor<std::array<int, 4>>(milliseconds(60000), [&] { return m.clientRect("Keelhaven"); },
                                           milliseconds(500));
  ASSERT_TRUE(rect) << "no Keelhaven window:\n" << m.app.readStderr();
  // 1280 x 720 at (10, 10), times 1.5.
  EXPECT_EQ((*rect)[0], 15);
  EXPECT_EQ((*rect)[1], 15);
  EXPECT_EQ((*rect)[2], 1920);
  EXPECT_EQ((*rect)[3], 1080);
  std::this_thread::sleep_for(milliseconds(1500));
  screenshot(m.x->name(), "wine-start-page-144dpi");
  auto small = m.clientRect("Keelhaven", "resize", 600, 400);
  ASSERT_TRUE(small);
  EXPECT_GE((*small)[2], 1024) << "shrunk below the minimum";
  EXPECT_GE((*small)[3], 640) << "shrunk below the minimum";
  int status = -1;
  runToEnd({wine64(), env("KHV_WIN_STANDIN"), "close", "Keelhaven"}, m.environment, m.home, &status);
  EXPECT_EQ(status, 0);
  auto end = m.app.stop(0, milliseconds(20000));
  ASSERT_TRUE(end) << "keelhaven.exe did not end after its window closed";
  EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 0) << "exit status " << *end << "\n" << m.app.readStderr();
}

TEST_F(WineEndToEnd, TwoWindowsCopiesAndALinuxCopySetSailTogether) {
  Child server;
  // The base protocol: the crew stays ready from one sail to the next (KHV_WINE_SAILS).
  server.start({KHV_SERVER_BIN, "--port", "0", "--legacy-protocol"}, environmentWith({}), tmp_.path() / "server.out",
               tmp_.path() / "server.err");
  auto url = waitFor<std::string>(milliseconds(5000), [&] { return afterMarker(server.readStdout(), "listening on "); });
  ASSERT_TRUE(url) << server.readStderr();
  const std::vector<std::string> args{"--backend", *url, "--update-url", kNoUpdateUrl};

  // Two Windows machines and one Linux one. Each game window lies below the program's window
  // on the screen, not under it: on a display without a window manager wine raises no window
  // for SetForegroundWindow, so a click into an overlapped game would land on the program.
  constexpr int kGameW = 1280, kGameH = 720, kGameY = 760;
  const std::string kScreen = "1600x1500x24";
  std::vector<std::unique_ptr<WineMachine>> wine;
  for (const char* name : {"Anne", "Mary"}) {
    wine.push_back(std::make_unique<WineMachine>(tmp_.path() / name, kScreen));
    wine.back()->startGame(kGameW, kGameH, kGameY);
  }
  fs::path linuxHome = tmp_.path() / "Grace";
  fs::create_directories(linuxHome);
  Xvfb linuxX(linuxHome, kScreen);
  Desk linuxDesk(linuxX.name());
  Window linuxGame = linuxDesk.createTitledWindow("Sea of Thieves", kGameW, kGameH);
  // Only the Linux copy's focus can be read, over AT-SPI.
  FocusWatch linuxFocus(linuxHome / "bus", linuxX.name(), KHV_ATSPI_FOCUS_SCRIPT);
  for (auto& m : wine) {
    ASSERT_TRUE(waitFor<bool>(milliseconds(60000), [&]() -> std::optional<bool> {
      if (Child::readAll(m->home / "clicks.txt").find("ready") != std::string::npos) return true;
      return std::nullopt;
    })) << "the stand-in game did not start: " << m->game.readStderr();
    m->startKeelhaven(args);
  }
  Child linuxApp;
  linuxApp.start({KHV_KEELHAVEN_BIN, "--backend", *url, "--update-url", kNoUpdateUrl},
                 keelhavenEnvironment(linuxHome, linuxX.name(), linuxFocus.programEnvironment()),
                 linuxHome / "keelhaven.out", linuxHome / "keelhaven.err");

  struct Seat {
    std::string name;
    Desk* desk;
    std::function<std::string()> log;
    Window window = None;
  };
  std::vector<Seat> crew{{"Anne", wine[0]->desk.get(), [&] { return wine[0]->app.readStderr(); }},
                         {"Mary", wine[1]->desk.get(), [&] { return wine[1]->app.readStderr(); }},
                         {"Grace", &linuxDesk, [&] { return linuxApp.readStderr(); }}};
  auto report = [&] {
    std::string out = "\n--- server ---\n" + server.readStderr();
    for (auto& s : crew) out += "\n--- " + s.name + " ---\n" + s.log();
    return out;
  };
  for (auto& s : crew) {
    auto window = waitFor<Window>(milliseconds(90000), [&]() -> std::optional<Window> {
      Window w = s.desk->findViewable("Keelhaven", 1024);
      if (w == None || s.desk->opacity(w).value_or(1.0) == 0.0) return std::nullopt;
      return w;
    }, milliseconds(200));
    ASSERT_TRUE(window) << s.name << "'s window was not shown" << report();
    s.window = *window;
    ASSERT_TRUE(waitFor<std::string>(milliseconds(30000), [&] { return afterMarker(s.log(), "] Connected."); }))
        << s.name << " did not connect" << report();
    // An empty spot under the start page's panel.
    s.desk->activate(*window, 640, 690);
  }
  screenshot(wine[0]->x->name(), "wine-start-page");

  Seat& owner = crew[0];
  createLobbyByKeyboard(*owner.desk, owner.name);
  auto code = waitFor<std::string>(milliseconds(10000), [&] { return afterMarker(owner.log(), "] lobby created "); });
  // A Windows program's standard error ends its lines with CR LF.
  if (code && !code->empty() && code->back() == '\r') code->pop_back();
  ASSERT_TRUE(code && !code->empty()) << "no lobby was created" << report();
  for (std::size_t i = 1; i < crew.size(); ++i) {
    crew[i].desk->type(crew[i].name);
    if (i < wine.size()) {
      // The invite link opened on that machine: a second launch hands it to the running copy
      // over the pipe and ends, and the running copy joins with the name typed.
      int status = -1;
      runToEnd({wine64(), (fs::path(env("KHV_WIN_DIST")) / "keelhaven.exe").string(), "keelhaven://join/" + *code},
               wine[i]->environment, wine[i]->home, &status);
      EXPECT_EQ(status, 0) << "the second launch: " << Child::readAll(wine[i]->home / "run.err");
    } else {
      std::string error;
      ASSERT_TRUE(linuxFocus.tabTo(*crew[i].desk, {"Lobby code"}, &error)) << crew[i].name << ": " << error << report();
      crew[i].desk->type(*code);
      crew[i].desk->press(XK_Return);
    }
    ASSERT_TRUE(waitFor<std::string>(milliseconds(10000), [&] { return afterMarker(crew[i].log(), "] lobby joined "); }))
        << crew[i].name << " did not join " << *code << report();
  }
  // The Linux copy finds its Ready toggle by name; the Windows copies show the same page (the
  // base protocol: no owner's controls), so each takes as many Tab presses to reach theirs.
  Seat& linuxSeat = crew.back();
  std::string error;
  auto toReady = linuxFocus.tabTo(*linuxSeat.desk, {"Not Ready"}, &error);
  ASSERT_TRUE(toReady) << linuxSeat.name << ": " << error << report();
  for (auto& s : crew) {
    if (&s != &linuxSeat) s.desk->tab(*toReady);
    s.desk->press(XK_space);
  }
  std::this_thread::sleep_for(milliseconds(1500));
  screenshot(wine[0]->x->name(), "wine-lobby-page");
  // Set Sail follows Ready in the same row; the presses below go on until the server takes it.
  owner.desk->tab();

  const int sails = std::max(1, std::atoi(env("KHV_WINE_SAILS").c_str()));
  std::vector<double> lateness;
  std::size_t scheduled = 0;
  for (int sail = 0; sail < sails; ++sail) {
    // The click gave the game window the focus: the owner comes back to the program (an
    // empty spot left of the lobby's panels), where Set Sail still has the keyboard focus.
    if (sail > 0) owner.desk->activate(owner.window, 100, 400);
    // Pressed until the server takes it: the owner's page may not show the whole crew ready yet.
    std::optional<std::string> at;
    for (int tries = 0; tries < 10 && !at; ++tries) {
      owner.desk->press(XK_space);
      at = waitFor<std::string>(milliseconds(1000), [&]() -> std::optional<std::string> {
        std::string log = server.readStderr();
        std::size_t n = 0, pos = 0, last = std::string::npos;
        while ((pos = log.find("execute_at_ms=", pos)) != std::string::npos) last = pos, ++n, ++pos;
        if (n <= scheduled) return std::nullopt;
        return log.substr(last + 14, log.find_first_of(" \n", last) - last - 14);
      });
    }
    ASSERT_TRUE(at) << "Set Sail was not scheduled" << report();
    ++scheduled;
    const double executeAt = std::stod(*at);
    // Each copy clicks at that instant; its own clock sync decides how close.
    for (auto until = Clock::now() + milliseconds(5500); Clock::now() < until;) linuxDesk.pump(milliseconds(50));
    if (sail == 0) screenshot(wine[0]->x->name(), "wine-after-sail");
    for (auto& m : wine) {
      int x = 0, y = 0;
      auto clicks = m->clickTimes(&x, &y);
      ASSERT_EQ(clicks.size(), std::size_t(sail + 1)) << m->home.filename() << "'s game got " << clicks.size()
                                                       << " clicks" << report();
      // The Set Sail point of a 16:9 picture, 700 x 750 of 1920 x 1080.
      EXPECT_NEAR(x, 700.0 * kGameW / 1920, 2);
      EXPECT_NEAR(y, 750.0 * kGameH / 1080, 2);
      lateness.push_back(clicks.back() - executeAt);
      std::printf("%s clicked %.2f ms after execute_at_ms\n", m->home.filename().c_str(), clicks.back() - executeAt);
    }
    std::size_t linuxClicks = 0;
    for (const auto& p : linuxDesk.presses()) linuxClicks += p.window == linuxGame;
    EXPECT_EQ(linuxClicks, std::size_t(sail + 1)) << "the Linux copy's game window" << report();
    // The crew stays ready; the next sail after this one's countdown has ended.
  }
  std::sort(lateness.begin(), lateness.end());
  auto pct = [&](double p) { return lateness[std::min(lateness.size() - 1, std::size_t(p * (lateness.size() - 1) + 0.5))]; };
  std::printf("wine click lateness over %zu clicks: median %.2f ms, p99 %.2f ms, worst %.2f ms\n", lateness.size(),
              pct(0.5), pct(0.99), lateness.back());
}

}  // namespace
