// Finding the game window and clicking it on a real X server (run under scripts/with-xvfb).
#include <gtest/gtest.h>

#include <future>

#include "host/game/game_probe.h"
#include "host/game/set_sail_clicker.h"
#include "host/os/steady_clock.h"
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "host/os/x11_test_window.h"

namespace khv {
namespace {

class GameOnX11 : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(client.display(), nullptr) << "needs a display (scripts/with-xvfb)"; }
  Window titled(const std::string& title) {
    Window window = client.create(0, 0, 100, 100);
    client.setNetWmName(window, title);
    return window;
  }
  // The game's window, mapped, larger than nothing else on the screen.
  Window mappedGame() {
    Window game = client.create(200, 150, 1920, 1200);
    client.setNetWmName(game, "Sea of Thieves");
    client.mapAndWait(game);
    client.drain();
    return game;
  }
  void destroy(Window window) {
    XDestroyWindow(client.display(), window);
    XSync(client.display(), False);
  }
  os::testing::X11Client client;
};

TEST_F(GameOnX11, FindsTheWindowByTheFirstTitleThatExists) {
  Window beta = titled("Sea of Thieves - Beta");
  EXPECT_EQ(findGameWindow(), os::kNoWindow);

  Window lastTitle = titled("Sea Of Thieves ");
  EXPECT_EQ(findGameWindow(), lastTitle);

  Window second = titled("Sea Of Thieves");
  Window first = titled("Sea of Thieves");
  EXPECT_EQ(findGameWindow(), first);
  destroy(first);
  EXPECT_EQ(findGameWindow(), second);
  destroy(second);
  destroy(lastTitle);
  destroy(beta);
}

// As Wine and Proton make it: both title properties set, the class named after the
// executable, and a second unnamed top-level window of the same class beside it.
TEST_F(GameOnX11, FindsAWineWindowByItsTitle) {
  Window helper = client.create(0, 0, 1, 1);
  Window game = client.create(0, 0, 800, 600);
  char name[] = "sotgame.exe";
  XClassHint hint{name, name};
  XSetClassHint(client.display(), helper, &hint);
  XSetClassHint(client.display(), game, &hint);
  client.setWmName(game, "Sea of Thieves");
  client.setNetWmName(game, "Sea of Thieves");
  client.mapAndWait(game);
  EXPECT_EQ(findGameWindow(), game);
  destroy(game);
  destroy(helper);
}

TEST_F(GameOnX11, ClickReachesTheWindowAtTheSetSailPoint) {
  // The screen is larger than the window so that the client-to-screen step is exercised.
  Window game = client.create(200, 150, 1920, 1200);
  client.setNetWmName(game, "Sea of Thieves");
  client.mapAndWait(game);
  client.drain();

  ASSERT_TRUE(clickSetSailButton());

  auto press = client.waitFor(game, ButtonPress);
  auto release = client.waitFor(game, ButtonRelease);
  ASSERT_TRUE(press && release);
  EXPECT_EQ(press->xbutton.button, static_cast<unsigned>(Button1));
  EXPECT_EQ(press->xbutton.x, 700);
  EXPECT_EQ(press->xbutton.y, 810);
  EXPECT_EQ(press->xbutton.x_root, 900);
  EXPECT_EQ(press->xbutton.y_root, 960);
  EXPECT_EQ(release->xbutton.button, static_cast<unsigned>(Button1));
  EXPECT_EQ(release->xbutton.x, 700);
  EXPECT_EQ(release->xbutton.y, 810);
  int buttonEvents = 0;
  for (const XEvent& event : client.drain())
    if (event.type == ButtonPress || event.type == ButtonRelease) ++buttonEvents;
  EXPECT_EQ(buttonEvents, 0) << "exactly one click";

  // With no window manager the host focuses the window itself; the cursor stays on the button.
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(client.display(), &focus, &revert);
  EXPECT_EQ(focus, game);
  Window root = 0, child = 0;
  int rootX = 0, rootY = 0, x = 0, y = 0;
  unsigned mask = 0;
  XQueryPointer(client.display(), game, &root, &child, &rootX, &rootY, &x, &y, &mask);
  EXPECT_EQ(x, 700);
  EXPECT_EQ(y, 810);
}

// The armed click on a real server: one press at the button's point, held 35 ms, and the
// call returns only after the release (the press waited for the instant).
TEST_F(GameOnX11, AnArmedClickPressesAtTheInstantNotBefore) {
  Window game = client.create(200, 150, 1920, 1200);
  client.setNetWmName(game, "Sea of Thieves");
  client.mapAndWait(game);
  client.drain();

  auto& clock = os::current<os::SteadyClock>();
  const std::int64_t instant = clock.nowNs() + 300'000'000;
  const ArmedClickOutcome outcome = clickSetSailButtonAt(instant);
  const std::int64_t returned = clock.nowNs();
  EXPECT_EQ(outcome.kind, ArmedClickOutcome::Kind::Clicked);
  EXPECT_EQ(outcome.lateNs, 0);
  EXPECT_GE(returned, instant + 35'000'000) << "the release comes 35 ms after the press";

  auto press = client.waitFor(game, ButtonPress);
  auto release = client.waitFor(game, ButtonRelease);
  ASSERT_TRUE(press && release);
  EXPECT_EQ(press->xbutton.x, 700);
  EXPECT_EQ(press->xbutton.y, 810);
  // The server's own stamps (whole milliseconds): the button was held 35 ms.
  EXPECT_GE(static_cast<std::int32_t>(release->xbutton.time - press->xbutton.time), 34);
  XDestroyWindow(client.display(), game);
  XSync(client.display(), False);
}

// Stop reaching the host 50 ms before the instant, on a real server: the cursor may have
// moved, but no button goes down.
TEST_F(GameOnX11, AnArmedClickCancelledBeforeTheInstantPressesNothing) {
  Window game = mappedGame();

  auto& clock = os::current<os::SteadyClock>();
  SetSailArm arm;
  std::promise<ArmedClickOutcome> done;
  const std::int64_t instant = clock.nowNs() + 300'000'000;
  arm.arm(instant, [&](ArmedClickOutcome o) { done.set_value(o); });
  clock.waitPreciselyUntilNs(instant - 50'000'000, {});
  EXPECT_TRUE(arm.cancel());
  EXPECT_EQ(done.get_future().get().kind, ArmedClickOutcome::Kind::Cancelled);
  EXPECT_FALSE(client.waitFor(game, ButtonPress, std::chrono::milliseconds(300))) << "pressed after all";
  destroy(game);
}

}  // namespace
}  // namespace khv
