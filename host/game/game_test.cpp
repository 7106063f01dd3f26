// The game probe and the clicker over the fake system.
#include <gtest/gtest.h>

#include <future>

#include "host/game/game_probe.h"
#include "host/game/set_sail_clicker.h"
#include "host/os/fake_os.h"

namespace khv {
namespace {

using Calls = std::vector<std::string>;

TEST(GameProcessName, MatchesOnlyTheTwoNamesInAnyAsciiCase) {
  struct Case {
    const char* name;
    bool game;
  } cases[] = {
      {"sotgame.exe", true},      {"SoTGame.EXE", true},      {"sotgame", true},
      {"SOTGAME", true},          {"sotgame.exe.bak", false}, {"sotgame2.exe", false},
      {"xsotgame.exe", false},    {" sotgame.exe", false},    {"sotgame ", false},
      {"sotgame.ex", false},      {"", false},                {"C:\\Games\\sotgame.exe", false},
      {"sotgam\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isGameProcessName(c.name), c.game) << "'" << c.name << "'";
}

TEST(GameRunning, WalksUntilTheFirstGameProcess) {
  os::FakeOs fake;
  fake.processes.names = {"init", "SoTGame.exe", "sotgame", "bash"};
  EXPECT_TRUE(isGameRunning());
  EXPECT_EQ(fake.processes.visited, 2);

  fake.processes.names = {"init", "sotgame.exe.bak", "bash"};
  EXPECT_FALSE(isGameRunning());

  fake.processes.names = {"sotgame"};
  fake.processes.listable = false;
  EXPECT_FALSE(isGameRunning());
}

TEST(GameWindow, TriesTheFourTitlesInOrder) {
  os::FakeOs fake;
  EXPECT_EQ(findGameWindow(), os::kNoWindow);
  EXPECT_EQ(fake.log.calls(), (Calls{"findByTitle 'Sea of Thieves'", "findByTitle 'Sea Of Thieves'",
                                     "findByTitle 'Sea of Thieves '", "findByTitle 'Sea Of Thieves '"}));

  fake.windows.titles = {{"Sea Of Thieves ", 4}, {"Sea Of Thieves", 2}, {"Sea of Thieves - Beta", 9}};
  EXPECT_EQ(findGameWindow(), 2u);
  fake.windows.titles["Sea of Thieves"] = 1;
  EXPECT_EQ(findGameWindow(), 1u);
  fake.windows.titles.erase("Sea of Thieves");
  fake.windows.titles.erase("Sea Of Thieves");
  EXPECT_EQ(findGameWindow(), 4u);
}

class Clicker : public ::testing::Test {
 protected:
  static constexpr os::WindowId kGame = 7;
  void SetUp() override { fake.windows.titles["Sea of Thieves"] = kGame; }
  Calls callsAfterLookup() {
    Calls calls = fake.log.calls();
    calls.erase(calls.begin());  // the successful title lookup
    return calls;
  }
  os::FakeOs fake;
};

TEST_F(Clicker, ClicksTheButtonOfTheFittedPicture) {
  struct Case {
    std::int32_t w, h, x, y;
  } cases[] = {
      {1920, 1080, 700, 750}, {2560, 1440, 933, 1000}, {1280, 720, 466, 500}, {1920, 1200, 700, 810},
      {2560, 1080, 1020, 750}, {1600, 1200, 583, 775}, {800, 600, 291, 387},
  };
  fake.windows.screenOrigin = os::Point{100, 40};
  for (const auto& c : cases) {
    fake.log.clear();
    fake.windows.rects[kGame] = os::Rect{0, 0, c.w, c.h};
    EXPECT_TRUE(clickSetSailButton()) << c.w << "x" << c.h;
    std::string point = std::to_string(c.x) + "," + std::to_string(c.y);
    std::string screen = std::to_string(c.x + 100) + "," + std::to_string(c.y + 40);
    EXPECT_EQ(callsAfterLookup(),
              (Calls{"altDown", "setForeground 7", "altUp", "sleep 80", "clientRect 7",
                     "clientToScreen 7 " + point, "moveCursor " + screen, "sleep 60", "leftDown", "sleep 35",
                     "leftUp"}))
        << c.w << "x" << c.h;
  }
}

TEST_F(Clicker, AFailedForegroundRequestDoesNotStopTheClick) {
  fake.windows.foregroundResult = false;
  fake.windows.rects[kGame] = os::Rect{0, 0, 1920, 1080};
  EXPECT_TRUE(clickSetSailButton());
  EXPECT_EQ(fake.log.calls().back(), "leftUp");
}

TEST_F(Clicker, StopsEarlyWithoutClicking) {
  const Calls focusOnly{"altDown", "setForeground 7", "altUp", "sleep 80", "clientRect 7"};
  struct Case {
    const char* what;
    std::optional<os::Rect> rect;
    bool convertible;
    Calls expected;
  } cases[] = {
      {"unreadable client rect", std::nullopt, true, focusOnly},
      {"minimised", os::Rect{0, 0, 0, 0}, true, focusOnly},
      {"zero width", os::Rect{0, 0, 0, 600}, true, focusOnly},
      {"zero height", os::Rect{0, 0, 800, 0}, true, focusOnly},
      {"negative", os::Rect{10, 10, 5, 600}, true, focusOnly},
      {"no screen point", os::Rect{0, 0, 1920, 1080}, false, [&] {
         Calls calls = focusOnly;
         calls.push_back("clientToScreen 7 700,750");
         return calls;
       }()},
  };
  for (const auto& c : cases) {
    fake.log.clear();
    fake.windows.rects[kGame] = c.rect;
    fake.windows.screenOrigin = c.convertible ? std::optional<os::Point>(os::Point{}) : std::nullopt;
    EXPECT_FALSE(clickSetSailButton()) << c.what;
    EXPECT_EQ(callsAfterLookup(), c.expected) << c.what;
  }
}

TEST_F(Clicker, NoGameWindowSendsNothing) {
  fake.windows.titles.clear();
  EXPECT_FALSE(clickSetSailButton());
  for (const auto& call : fake.log.calls()) EXPECT_EQ(call.rfind("findByTitle", 0), 0u) << call;
  EXPECT_EQ(fake.log.calls().size(), 4u);
}

// The armed click: everything but the press happens before the instant, the press waits
// for it, and an instant too near for the 80 + 60 ms is pressed late and says by how much.
TEST_F(Clicker, AnArmedClickPressesAtTheInstant) {
  using Kind = ArmedClickOutcome::Kind;
  constexpr std::int64_t kMs = 1'000'000;
  fake.windows.rects[kGame] = os::Rect{0, 0, 1920, 1080};
  const Calls before{"altDown", "setForeground 7", "altUp", "sleep 80", "clientRect 7", "clientToScreen 7 700,750",
                     "moveCursor 700,750"};
  struct Case {
    std::int64_t pressAtMs;  // the clock starts at 1000 ms
    const char* wait;
    std::int64_t lateMs;
  } cases[] = {
      {1300, "sleepUntil 1300", 0},  // armed 300 ms ahead
      {1141, "sleepUntil 1141", 0},  // just room for both pauses
      {1140, "sleep 60", 0},         // exactly the pauses: on time
      {1100, "sleep 60", 40},
      {900, "sleep 60", 240},  // already past when armed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pressAtMs);
    fake.log.clear();
    fake.clock.now = 1000 * kMs;
    const ArmedClickOutcome outcome = clickSetSailButtonAt(c.pressAtMs * kMs);
    EXPECT_EQ(outcome.kind, Kind::Clicked);
    EXPECT_EQ(outcome.lateNs, c.lateMs * kMs);
    Calls expected = before;
    expected.insert(expected.end(), {c.wait, "leftDown", "sleep 35", "leftUp"});
    EXPECT_EQ(callsAfterLookup(), expected);
  }
}

TEST_F(Clicker, AnArmedClickThatCannotFocusOrIsReplacedPressesNothing) {
  using Kind = ArmedClickOutcome::Kind;
  fake.windows.rects[kGame] = os::Rect{0, 0, 1920, 1080};
  fake.windows.foregroundResult = false;
  EXPECT_EQ(clickSetSailButtonAt(0).kind, Kind::NotFocused);
  fake.windows.foregroundResult = true;
  EXPECT_EQ(clickSetSailButtonAt(fake.clock.now + 500'000'000, [] { return true; }).kind, Kind::Replaced);
  fake.windows.titles.clear();
  EXPECT_EQ(clickSetSailButtonAt(0).kind, Kind::NoWindow);
  for (const auto& call : fake.log.calls()) EXPECT_NE(call, "leftDown");
}

// The arm's own thread, on the real clock: a second arm before the press replaces the
// first, which presses nothing, and only the second clicks.
TEST_F(Clicker, ASecondArmReplacesTheFirst) {
  using Kind = ArmedClickOutcome::Kind;
  os::ScopedService<os::SteadyClock> realTime(os::systemService<os::SteadyClock>());
  fake.windows.rects[kGame] = os::Rect{0, 0, 1920, 1080};
  SetSailArm arm;
  std::promise<ArmedClickOutcome> first, second;
  const std::int64_t now = os::steadyNowNs();
  arm.arm(now + 2'000'000'000, [&](ArmedClickOutcome o) { first.set_value(o); });
  arm.arm(now + 600'000'000, [&](ArmedClickOutcome o) { second.set_value(o); });
  EXPECT_EQ(first.get_future().get().kind, Kind::Replaced);
  const ArmedClickOutcome clicked = second.get_future().get();
  EXPECT_EQ(clicked.kind, Kind::Clicked);
  EXPECT_EQ(clicked.lateNs, 0);
  const Calls calls = fake.log.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "leftDown"), 1);
  EXPECT_EQ(calls.back(), "leftUp");
}

// Stop reaching the host before the press: the armed click answers Cancelled and presses
// nothing, also 50 ms before the instant while it waits for it; the arm works on afterwards.
TEST_F(Clicker, ACancelledArmPressesNothingAndTheNextStillClicks) {
  using Kind = ArmedClickOutcome::Kind;
  os::ScopedService<os::SteadyClock> realTime(os::systemService<os::SteadyClock>());
  fake.windows.rects[kGame] = os::Rect{0, 0, 1920, 1080};
  SetSailArm arm;
  EXPECT_FALSE(arm.cancel()) << "nothing armed";
  for (const std::int64_t beforeMs : {380, 50}) {  // while it focuses; while it waits for the press
    SCOPED_TRACE(beforeMs);
    fake.log.clear();
    std::promise<ArmedClickOutcome> done;
    const std::int64_t instant = os::steadyNowNs() + 400'000'000;
    arm.arm(instant, [&](ArmedClickOutcome o) { done.set_value(o); });
    os::waitPreciselyUntilNs(instant - beforeMs * 1'000'000, {});
    EXPECT_TRUE(arm.cancel());
    EXPECT_EQ(done.get_future().get().kind, Kind::Cancelled);
    const Calls calls = fake.log.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "leftDown"), 0);
  }
  std::promise<ArmedClickOutcome> next;
  arm.arm(os::steadyNowNs() + 200'000'000, [&](ArmedClickOutcome o) { next.set_value(o); });
  EXPECT_EQ(next.get_future().get().kind, Kind::Clicked);
}

}  // namespace
}  // namespace khv
