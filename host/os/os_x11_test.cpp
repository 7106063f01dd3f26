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

// The test plays a window manager: it publishes its client list and support check on the
// root, and takes the focus requests that a manager receives.
TEST_F(X11Windows, WithAWindowManagerItsClientsAreTheTopLevels) {
  Display* display = client.display();
  Window root = DefaultRootWindow(display);
  Window frame = client.create(50, 60, 820, 640);
  Window managed = XCreateSimpleWindow(display, frame, 10, 30, 800, 600, 0, 0, 0);
  client.setNetWmName(managed, "Managed");
  Window stray = client.create(0, 0, 10, 10);
  client.setNetWmName(stray, "Stray");
  Atom clientList = XInternAtom(display, "_NET_CLIENT_LIST", False);
  Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  XChangeProperty(display, root, clientList, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&managed), 1);
  XChangeProperty(display, root, check, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&frame), 1);
  XSelectInput(display, root, SubstructureRedirectMask);
  XSync(display, False);

  EXPECT_EQ(windows.findByTitle("Managed"), managed);
  EXPECT_EQ(windows.findByTitle("Stray"), kNoWindow);  // not managed: an override-redirect popup, say

  EXPECT_TRUE(windows.setForeground(managed));
  auto request = client.waitFor(managed, ClientMessage);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->xclient.message_type, XInternAtom(display, "_NET_ACTIVE_WINDOW", False));
  EXPECT_EQ(request->xclient.data.l[0], 2);

  XSelectInput(display, root, NoEventMask);
  XDeleteProperty(display, root, clientList);
  XDeleteProperty(display, root, check);
  XSync(display, False);
}

}  // namespace
}  // namespace khv::os
