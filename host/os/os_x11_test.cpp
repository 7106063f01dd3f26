// The Linux window seam against a real X server (run under scripts/with-xvfb, no window manager).
#include <gtest/gtest.h>

#include "host/os/top_windows.h"
#include "host/os/x11_test_window.h"

namespace khv::os {
namespace {

class X11Windows : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(client.display(), nullptr) << "needs a display (scripts/with-xvfb)"; }
  testing::X11Client client;
  TopWindows& windows = current<TopWindows>();
};

TEST_F(X11Windows, TitleIsNetWmNameElseWmName) {
  Window both = client.create(0, 0, 50, 50);
  client.setNetWmName(both, "Modern");
  client.setWmName(both, "Legacy");
  Window legacy = client.create(0, 0, 50, 50);
  client.setWmName(legacy, "Caf\xe9");  // Latin-1 é

  EXPECT_EQ(windows.findByTitle("Modern"), both);
  EXPECT_EQ(windows.findByTitle("Legacy"), kNoWindow);  // hidden behind _NET_WM_NAME
  EXPECT_EQ(windows.findByTitle("Caf\xc3\xa9"), legacy);
  EXPECT_EQ(windows.findByTitle("Caf"), kNoWindow);
  EXPECT_EQ(windows.findByTitle("Modern "), kNoWindow);

  XDestroyWindow(client.display(), both);
  XSync(client.display(), False);
  EXPECT_EQ(windows.findByTitle("Modern"), kNoWindow);
  EXPECT_FALSE(windows.clientRect(both).has_value());  // a vanished window is an error, not a crash
}

TEST_F(X11Windows, ClientAreaAndScreenPointOfAMappedWindow) {
  Window window = client.create(300, 200, 1280, 720);
  client.setNetWmName(window, "Geometry");
  client.mapAndWait(window);

  auto rect = windows.clientRect(window);
  ASSERT_TRUE(rect.has_value());
  EXPECT_EQ(rect->left, 0);
  EXPECT_EQ(rect->top, 0);
  EXPECT_EQ(rect->right, 1280);
  EXPECT_EQ(rect->bottom, 720);
  EXPECT_EQ(windows.clientToScreen(window, {466, 500}), (Point{766, 700}));

  EXPECT_TRUE(windows.setForeground(window));
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(client.display(), &focus, &revert);
  EXPECT_EQ(focus, window);
}

TEST_F(X11Windows, UnmappedWindowHasAnEmptyClientArea) {
  Window window = client.create(0, 0, 800, 600);
  auto rect = windows.clientRect(window);
  ASSERT_TRUE(rect.has_value());
  EXPECT_EQ(rect->right - rect->left, 0);
  EXPECT_EQ(rect->bottom - rect->top, 0);
  EXPECT_FALSE(windows.setForeground(window));  // no focus for a window that is not shown
}

}  // namespace
}  // namespace khv::os
