// End to end: keelhaven-server and two keelhaven programs, each on its own X display beside
// a window titled "Sea of Thieves". A person's keyboard and mouse (XTest) create a lobby on
// one, join it by its code on the other, get both ready and set sail; both game windows must
// receive the click, and the test prints how far apart the two clicks landed. The joiner
// keeps the always-on-top compact crew view open: the click must still reach the game.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "host/entry/e2e_focus.h"

namespace {

using namespace khv::e2e;

constexpr unsigned kGameWidth = 1920, kGameHeight = 1080;
constexpr int kButtonX = 700, kButtonY = 750;  // the Set Sail point of a 1920 x 1080 picture

struct Member {
  std::string name;
  std::filesystem::path home;
  std::unique_ptr<Xvfb> x;
  std::unique_ptr<Desk> desk;
  Window game = None;
  Window window = None;
  std::unique_ptr<FocusWatch> focus;
  Child app;  // last, so it ends before its display goes and its bus
};

std::string report(Child& server, std::vector<std::unique_ptr<Member>>& members) {
  std::string out = "\n--- server stderr ---\n" + server.readStderr();
  for (auto& m : members) out += "\n--- " + m->name + " stderr ---\n" + m->app.readStderr();
  return out;
}

TEST(EndToEnd, TwoCrewMembersSetSailTogether) {
  const auto started = Clock::now();
  TempDir tmp;
  Child server;
  server.start({KHV_SERVER_BIN, "--port", "0"}, environmentWith({}), tmp.path() / "server.out",
               tmp.path() / "server.err");
  auto url = waitFor<std::string>(milliseconds(5000), [&] { return afterMarker(server.readStdout(), "listening on "); });
  ASSERT_TRUE(url) << "keelhaven-server did not listen: " << server.readStderr();

  std::vector<std::unique_ptr<Member>> crew;
  for (const char* name : {"Anne", "Bonny"}) {
    auto m = std::make_unique<Member>();
    m->name = name;
    m->home = tmp.path() / name;
    std::filesystem::create_directories(m->home);
    m->x = std::make_unique<Xvfb>(m->home);
    m->desk = std::make_unique<Desk>(m->x->name());
    // Made before keelhaven starts, so it lies below its window until the click raises it.
    m->game = m->desk->createTitledWindow("Sea of Thieves", kGameWidth, kGameHeight);
    if (m->name == "Bonny") {
      // As the program writes its settings: a private folder and file, or it reads neither.
      const auto folder = m->home / "appdata" / "Keelhaven";  // APPDATA comes first, as on Windows
      std::filesystem::create_directories(folder);
      std::ofstream(folder / "settings.json") << R"({"compact_view":"on"})";
      std::filesystem::permissions(m->home / "appdata", std::filesystem::perms::owner_all);
      std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
      std::filesystem::permissions(folder / "settings.json",
                                   std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    m->focus = std::make_unique<FocusWatch>(m->home / "bus", m->x->name(), KHV_ATSPI_FOCUS_SCRIPT);
    m->app.start({KHV_KEELHAVEN_BIN, "--backend", *url, "--update-url", kNoUpdateUrl},
                 keelhavenEnvironment(m->home, m->x->name(), m->focus->programEnvironment()),
                 m->home / "keelhaven.out", m->home / "keelhaven.err");
    crew.push_back(std::move(m));
  }
  Member& owner = *crew[0];
  Member& joiner = *crew[1];

  for (auto& m : crew) {
    auto window = waitFor<Window>(milliseconds(15000), [&]() -> std::optional<Window> {
      Window w = m->desk->findViewable("Keelhaven", 1024);
      if (w == None || m->desk->opacity(w).value_or(1.0) == 0.0) return std::nullopt;
      return w;
    });
    ASSERT_TRUE(window) << m->name << "'s window was not shown" << report(server, crew);
    m->window = *window;
    ASSERT_TRUE(waitFor<std::string>(milliseconds(10000), [&] { return afterMarker(m->app.readStderr(), "] Connected."); }))
        << m->name << " did not connect" << report(server, crew);
    // An empty spot under the start page's panel.
    m->desk->activate(m->window, 640, 690);
    // Without administrator rights the first snapshot asks to restart as one: "Not now".
    if (::geteuid() != 0) m->desk->press(XK_Escape);
  }

  createLobbyByKeyboard(*owner.desk, owner.name);
  auto created = waitFor<std::string>(milliseconds(5000), [&] { return afterMarker(owner.app.readStderr(), "] lobby created "); });
  ASSERT_TRUE(created) << "no lobby was created" << report(server, crew);
  const std::string code = *created;
  ASSERT_FALSE(code.empty());

  // Tab presses until the control named `names` has the focus, as a screen reader user finds it.
  auto tabTo = [&](Member& m, const std::vector<std::string>& names) {
    std::string error;
    bool reached = m.focus->tabTo(*m.desk, names, &error).has_value();
    EXPECT_TRUE(reached) << m.name << ": " << error << report(server, crew);
    return reached;
  };

  // Name (focused at start), on to the code field, the code as a person types it (lower
  // case), and Enter there joins.
  joiner.desk->type(joiner.name);
  ASSERT_TRUE(tabTo(joiner, {"Lobby code"}));
  std::string typed;
  for (char c : code) typed += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  joiner.desk->type(typed);
  joiner.desk->press(XK_Return);
  ASSERT_TRUE(waitFor<std::string>(milliseconds(5000), [&]() -> std::optional<std::string> {
    auto joined = afterMarker(joiner.app.readStderr(), "] lobby joined ");
    return joined && *joined == code ? joined : std::nullopt;
  })) << "Bonny did not join " << code << report(server, crew);

  // Shown once the crew has a lobby; it floats above the game without taking the focus.
  auto compact = waitFor<Window>(milliseconds(5000), [&]() -> std::optional<Window> {
    Window w = joiner.desk->findViewable("Keelhaven crew");
    return w == None ? std::nullopt : std::optional<Window>(w);
  });
  ASSERT_TRUE(compact) << "Bonny's compact crew view was not shown" << report(server, crew);

  // The lobby page: on to the Ready toggle, and Set Sail after it.
  for (auto& m : crew) {
    ASSERT_TRUE(tabTo(*m, {"Not Ready"}));
    m->desk->press(XK_space);
  }
  // Set Sail takes the focus once it is enabled: when the owner's page shows the whole crew
  // ready. On a busy machine that may take a while; a person waits too.
  std::this_thread::sleep_for(milliseconds(1000));
  ASSERT_TRUE(tabTo(owner, {"Set Sail", "Set Sail anyway"}));
  // No game runs here, so Keelhaven cannot vouch for the crew's clicks: "Set Sail anyway",
  // the second press within 5 s sails.
  owner.desk->press(XK_space);
  std::this_thread::sleep_for(milliseconds(200));
  owner.desk->press(XK_space);
  auto sailPressed = Clock::now();
  auto refusals = [&] {
    std::size_t n = 0;
    const std::string log = owner.app.readStderr();
    for (auto at = log.find("not everyone is ready"); at != std::string::npos; at = log.find("not everyone is ready", at + 1)) ++n;
    return n;
  };
  for (std::size_t seen = 0; seen < 5;) {
    if (!waitFor<bool>(milliseconds(1000), [&]() -> std::optional<bool> {
          if (refusals() > seen) return true;
          return std::nullopt;
        }))
      break;
    ++seen;
    owner.desk->press(XK_space);
    sailPressed = Clock::now();
  }

  // The countdown runs 3 s on the server's clock, then each host clicks within ~0.4 s.
  auto gamePresses = [](Member& m) {
    std::vector<Desk::Press> out;
    for (const auto& p : m.desk->presses())
      if (p.window == m.game) out.push_back(p);
    return out;
  };
  const std::vector<Desk*> desks = {owner.desk.get(), joiner.desk.get()};
  auto deadline = Clock::now() + milliseconds(10000);
  while (Clock::now() < deadline && (gamePresses(owner).empty() || gamePresses(joiner).empty()))
    Desk::pumpAll(desks, milliseconds(50));
  // A second press would come within the click's own duration.
  for (auto until = Clock::now() + milliseconds(300); Clock::now() < until;) Desk::pumpAll(desks, milliseconds(20));

  for (auto& m : crew) {
    auto presses = gamePresses(*m);
    ASSERT_EQ(presses.size(), 1u) << m->name << "'s game window got " << presses.size() << " clicks"
                                  << report(server, crew);
    EXPECT_EQ(presses[0].x, kButtonX) << m->name;
    EXPECT_EQ(presses[0].y, kButtonY) << m->name;
    std::printf("%s's game window clicked %.0f ms after Set Sail was pressed\n", m->name.c_str(),
                msBetween(sailPressed, presses[0].at));
  }
  EXPECT_NE(joiner.desk->findViewable("Keelhaven crew"), static_cast<Window>(None))
      << "the compact crew view went away at the click";
  EXPECT_NE(joiner.desk->inputFocus(), *compact) << "the compact crew view took the focus";
  const double apart = std::abs(msBetween(gamePresses(owner)[0].at, gamePresses(joiner)[0].at));
  std::printf("the two clicks landed %.1f ms apart\n", apart);

  // A normal end: both programs leave on SIGTERM with exit code 0.
  for (auto& m : crew) {
    auto status = m->app.stop(SIGTERM, milliseconds(10000));
    ASSERT_TRUE(status) << m->name << "'s keelhaven did not end" << report(server, crew);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << m->name << " ended with status " << *status;
  }
  std::printf("end to end in %.1f s\n", msBetween(started, Clock::now()) / 1000);
}

}  // namespace
