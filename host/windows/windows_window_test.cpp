// Finding the game window and clicking it with real Win32 windows and input (run under wine
// with a display, no window manager; geometry kept within wine's smallest screen, 1024x768).
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "host/game/game_probe.h"
#include "host/game/set_sail_clicker.h"
#include "host/os/steady_clock.h"
#include "host/os/top_windows.h"

namespace khv {
namespace {

struct Click {
  UINT message;
  POINT client;
};

std::vector<Click> g_clicks;

LRESULT CALLBACK record(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_LBUTTONDOWN || message == WM_LBUTTONUP)
    g_clicks.push_back({message, {static_cast<short>(LOWORD(l)), static_cast<short>(HIWORD(l))}});
  return DefWindowProcW(window, message, w, l);
}

class GameOnWin32 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) == 0)
      GTEST_SKIP() << "needs a display (scripts/windows-ci runs the tests under Xvfb)";
  }
  static void SetUpTestSuite() {
    WNDCLASSW c{};
    c.lpfnWndProc = record;
    c.hInstance = GetModuleHandleW(nullptr);
    c.lpszClassName = L"KhvTestGame";
    c.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    RegisterClassW(&c);
  }
  void TearDown() override {
    for (HWND w : windows_) DestroyWindow(w);
    pump(std::chrono::milliseconds(0));
  }
  // A borderless top-level window, so that its client area is the whole window.
  HWND create(const wchar_t* title, int x, int y, int w, int h, bool show = false) {
    HWND window = CreateWindowExW(0, L"KhvTestGame", title, WS_POPUP, x, y, w, h, nullptr,
                                  nullptr, GetModuleHandleW(nullptr), nullptr);
    if (window) windows_.push_back(window);
    if (window && show) {
      ShowWindow(window, SW_SHOW);
      UpdateWindow(window);
      pump(std::chrono::milliseconds(200));
    }
    return window;
  }
  static void pump(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    do {
      MSG m;
      while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
      }
      Sleep(5);
    } while (std::chrono::steady_clock::now() < end);
  }
  static os::WindowId id(HWND window) { return reinterpret_cast<os::WindowId>(window); }

  std::vector<HWND> windows_;
};

TEST_F(GameOnWin32, FindsTheWindowByTheFirstTitleThatExists) {
  ASSERT_NE(create(L"Sea of Thieves - Beta", 0, 0, 100, 100), nullptr);
  EXPECT_EQ(findGameWindow(), os::kNoWindow);

  HWND lastTitle = create(L"Sea Of Thieves ", 0, 0, 100, 100);
  EXPECT_EQ(findGameWindow(), id(lastTitle));
  HWND second = create(L"Sea Of Thieves", 0, 0, 100, 100);
  HWND first = create(L"Sea of Thieves", 0, 0, 100, 100);
  EXPECT_EQ(findGameWindow(), id(first));
  DestroyWindow(first);
  EXPECT_EQ(findGameWindow(), id(second));
}

TEST_F(GameOnWin32, ClientRectAndScreenPointAsTheClickerComputesThem) {
  HWND game = create(L"Sea of Thieves", 100, 80, 800, 600, true);
  ASSERT_NE(game, nullptr);
  auto& windows = os::current<os::TopWindows>();
  ASSERT_EQ(findGameWindow(), id(game));

  const auto rect = windows.clientRect(id(game));
  ASSERT_TRUE(rect.has_value());
  EXPECT_EQ(rect->left, 0);
  EXPECT_EQ(rect->top, 0);
  EXPECT_EQ(rect->right, 800);
  EXPECT_EQ(rect->bottom, 600);
  // 800 by 600: an 800 by 450 picture 75 down, the button at (291, 387).
  EXPECT_EQ(windows.clientToScreen(id(game), {291, 387}), (os::Point{391, 467}));

  g_clicks.clear();
  ASSERT_TRUE(clickSetSailButton());
  pump(std::chrono::milliseconds(500));

  POINT cursor{};
  ASSERT_TRUE(GetCursorPos(&cursor));
  EXPECT_EQ(cursor.x, 391);
  EXPECT_EQ(cursor.y, 467);
  ASSERT_EQ(g_clicks.size(), 2u) << "exactly one click";
  EXPECT_EQ(g_clicks[0].message, static_cast<UINT>(WM_LBUTTONDOWN));
  EXPECT_EQ(g_clicks[1].message, static_cast<UINT>(WM_LBUTTONUP));
  for (const Click& c : g_clicks) {
    EXPECT_EQ(c.client.x, 291);
    EXPECT_EQ(c.client.y, 387);
  }
}

TEST_F(GameOnWin32, AHiddenMinimisedWindowHasNoClickPoint) {
  HWND game = create(L"Sea of Thieves", 0, 0, 800, 600, true);
  ASSERT_NE(game, nullptr);
  ShowWindow(game, SW_MINIMIZE);
  pump(std::chrono::milliseconds(200));
  const auto rect = os::current<os::TopWindows>().clientRect(id(game));
  ASSERT_TRUE(rect.has_value());
  EXPECT_TRUE(rect->right - rect->left <= 0 || rect->bottom - rect->top <= 0);
  EXPECT_FALSE(clickSetSailButton());
}

TEST_F(GameOnWin32, NoWindowNoAnswers) {
  auto& windows = os::current<os::TopWindows>();
  EXPECT_EQ(windows.findByTitle("Sea of Thieves"), os::kNoWindow);
  EXPECT_FALSE(windows.clientRect(os::kNoWindow).has_value());
  EXPECT_FALSE(windows.clientToScreen(os::kNoWindow, {}).has_value());
  EXPECT_FALSE(clickSetSailButton());
}

// The precise wait on the system's timers: never before its deadline, and a stop ends it.
TEST(PreciseWaitOnWin32, ReturnsAtItsDeadlineNeverBeforeAndStopsWhenAsked) {
  auto& clock = os::current<os::SteadyClock>();
  for (std::int64_t aheadMs : {0, 1, 3, 20}) {
    const std::int64_t deadline = clock.nowNs() + aheadMs * 1'000'000;
    EXPECT_TRUE(clock.waitPreciselyUntilNs(deadline, {}));
    EXPECT_GE(clock.nowNs(), deadline) << aheadMs;
  }
  int asked = 0;
  EXPECT_FALSE(clock.waitPreciselyUntilNs(clock.nowNs() + 10'000'000'000, [&] { return ++asked > 2; }));
}

TEST_F(GameOnWin32, AnArmedClickPressesOnceAfterItsInstant) {
  HWND game = create(L"Sea of Thieves", 100, 80, 800, 600, true);
  ASSERT_NE(game, nullptr);
  auto& clock = os::current<os::SteadyClock>();
  g_clicks.clear();
  const std::int64_t instant = clock.nowNs() + 300'000'000;
  const ArmedClickOutcome outcome = clickSetSailButtonAt(instant);
  EXPECT_GE(clock.nowNs(), instant + 35'000'000) << "returns once the button is up";
  EXPECT_EQ(outcome.kind, ArmedClickOutcome::Kind::Clicked);
  EXPECT_EQ(outcome.lateNs, 0);
  pump(std::chrono::milliseconds(500));
  ASSERT_EQ(g_clicks.size(), 2u) << "exactly one click";
  EXPECT_EQ(g_clicks[0].message, static_cast<UINT>(WM_LBUTTONDOWN));
  EXPECT_EQ(g_clicks[1].message, static_cast<UINT>(WM_LBUTTONUP));
  EXPECT_EQ(g_clicks[0].client.x, 291);
  EXPECT_EQ(g_clicks[0].client.y, 387);
}

}  // namespace
}  // namespace khv
