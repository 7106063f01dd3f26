// The main window's title counts the last seconds of a real countdown and comes back after
// it; the compact view's choice and place outlive the program in the settings.
#include "screens/sail_overlay.h"
#include "state/home_screen_state.h"
#include "testing/test_support.h"

#include <QDateTime>
#include <QFile>
#include <QWindow>

#include <gtest/gtest.h>

namespace khv {
namespace {

using testing::ScopedAppData;
using testing::waitFor;

TEST(SailOverlay, TitleCountsTheLastSecondsAndComesBack) {
  ScopedAppData appData;
  HomeScreenState state;
  SailOverlay overlay(&state, nullptr);
  QWindow window;
  window.setTitle(QStringLiteral("Keelhaven"));
  overlay.setWindow(&window);
  QStringList titles;
  QObject::connect(&window, &QWindow::windowTitleChanged, [&](const QString& t) { titles.append(t); });
  state.startCountdown(QDateTime::currentMSecsSinceEpoch() + state.countdown().serverOffsetMs() + 2300);
  ASSERT_TRUE(waitFor([&] { return titles.size() >= 4; }, 5000)) << titles.join(" | ").toStdString();
  EXPECT_EQ(titles, (QStringList{"Set Sail in 3 - Keelhaven", "Set Sail in 2 - Keelhaven", "Set Sail in 1 - Keelhaven",
                                 "Keelhaven"}));
  EXPECT_EQ(overlay.seconds(), 0);
}

TEST(SailOverlay, CompactChoiceAndPlaceAreSavedAndRestored) {
  ScopedAppData appData;
  {
    HomeScreenState state;
    SailOverlay overlay(&state, nullptr);
    EXPECT_FALSE(overlay.compactShown());
    overlay.toggleCompact();
    overlay.moved(-300, 40);  // a screen left of the primary one
  }
  QFile file(appData.file());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray saved = file.readAll();
  EXPECT_TRUE(saved.contains(R"("compact_view":"on","compact_view_place":"-300,40")")) << saved.toStdString();

  HomeScreenState state;
  SailOverlay overlay(&state, nullptr);
  state.settings().loadSettings();
  EXPECT_TRUE(overlay.compactShown());
  ASSERT_TRUE(overlay.hasPlace());
  EXPECT_EQ(QPoint(overlay.placeX(), overlay.placeY()), QPoint(-300, 40));
}

TEST(SailOverlay, ADamagedPlaceIsNoPlace) {
  for (const char* text : {"", "12", "1,2,3", "x,4", "5,", "200000,1"}) EXPECT_FALSE(parsePlace(text)) << text;
  EXPECT_EQ(parsePlace(" 7, -8"), QPoint(7, -8));
}

}  // namespace
}  // namespace khv
