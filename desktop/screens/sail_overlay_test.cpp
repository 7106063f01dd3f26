// The main window's title counts the last seconds of a real countdown and comes back after
// it; the compact view's choice and place outlive the program in the settings.
#include "screens/sail_overlay.h"
#include "state/home_screen_state.h"
#include "testing/test_support.h"

#include "screens/home_screen_model.h"
#include "state/json_map.h"

#include <QDateTime>
#include <QFile>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QWindow>

#include <memory>

#include <gtest/gtest.h>

namespace khv {
namespace {

using testing::ScopedAppData;
using testing::waitFor;

// The countdown is set 2300 ms ahead, so the test expects whole seconds 3, 2 and 1 in the title,
// then the plain title again at zero: four title changes in all, collected in order by the
// connection above.
TEST(SailOverlay, TitleCountsTheLastSecondsAndComesBack) {
  ScopedAppData appData;
  HomeScreenState state;
  SailOverlay overlay(&state, nullptr);
  QWindow window;
  window.setTitle(QStringLiteral("Keelhaven"));
  overlay.setWindow(&window);
  QStringList titles;
  QObject::connect(&window, &QWindow::windowTitleChanged, [&](const QString& t) { titles.append(t); });
  // The deadline is in server time, so the state's server offset is added to the local clock;
  // without it a nonzero offset would shift which second shows first.
  state.startCountdown(QDateTime::currentMSecsSinceEpoch() + state.countdown().serverOffsetMs() + 2300);
  // Waits up to 5 s for the four changes; on a timeout the message lists the titles that did
  // arrive.
  ASSERT_TRUE(waitFor([&] { return titles.size() >= 4; }, 5000)) << titles.join(" | ").toStdString();
  EXPECT_EQ(titles, (QStringList{"Set Sail in 3 - Keelhaven", "Set Sail in 2 - Keelhaven", "Set Sail in 1 - Keelhaven",
                                 "Keelhaven"}));
  EXPECT_EQ(overlay.seconds(), 0);
}

// The first overlay and its state live in an inner scope, so they are destroyed and their settings
// written before the file is read back below.
TEST(SailOverlay, CompactChoiceAndPlaceAreSavedAndRestored) {
  ScopedAppData appData;
  {
    HomeScreenState state;
    SailOverlay overlay(&state, nullptr);
    EXPECT_FALSE(overlay.compactShown());
    overlay.toggleCompact();
    // A negative x must survive the save with its sign, as the expected "-300,40" text shows.
    overlay.moved(-300, 40);  // a screen left of the primary one
  }
  QFile file(appData.file());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray saved = file.readAll();
  EXPECT_TRUE(saved.contains(R"("compact_view":"on","compact_view_place":"-300,40")")) << saved.toStdString();

  HomeScreenState state;
  SailOverlay overlay(&state, nullptr);
  // The second overlay exists before loadSettings runs, so it must take the compact choice and
  // place from the load, not only from its construction.
  state.settings().loadSettings();
  EXPECT_TRUE(overlay.compactShown());
  ASSERT_TRUE(overlay.hasPlace());
  EXPECT_EQ(QPoint(overlay.placeX(), overlay.placeY()), QPoint(-300, 40));
}

// The real compact window: it never takes focus, stays over other windows, shows only in a
// lobby when chosen, and lets the pointer through to the game while the countdown runs.
TEST(SailOverlay, CompactWindowNeverTakesFocusAndLetsTheClickThroughWhileCounting) {
  ScopedAppData appData;
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral(KHV_QML_IMPORT_DIR));
  QQmlComponent component(&engine);
  component.setData("import Keelhaven\nKhvApp {}\n", QUrl::fromLocalFile(QStringLiteral(KHV_QML_IMPORT_DIR "/test.qml")));
  std::unique_ptr<QQuickItem> root(qobject_cast<QQuickItem*>(
      component.createWithInitialProperties({{"arguments", QStringList{"--backend", "ws://127.0.0.1:9/ws"}}})));
  ASSERT_TRUE(root) << component.errorString().toStdString();
  auto* model = root->property("screen").value<QQuickItem*>()->property("model").value<HomeScreenModel*>();
  auto* compact = root->findChild<QQuickWindow*>(QStringLiteral("compactCrew"));
  ASSERT_TRUE(model && compact);
  // Masking with `always` checks that all three flags are set and ignores any other flags the
  // window has.
  const Qt::WindowFlags always = Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus;
  EXPECT_EQ(compact->flags() & always, always);
  EXPECT_EQ(compact->transientParent(), nullptr) << "it stays when the main window is minimised";

  HomeScreenState& state = model->homeState();
  model->overlay()->setCompactShown(true);
  EXPECT_FALSE(compact->isVisible()) << "nothing to show outside a lobby";
  // Adopting a session whose lobby holds the own player puts the state in a lobby; the compact
  // window is expected to show only after the following setState.
  state.connection().adoptSession(QStringLiteral("t"), QStringLiteral("p1"),
                                  parseJson(R"({"code":"QX7","players":[{"id":"p1","username":"Ann","is_ready":true}]})"));
  state.setState([] {});
  EXPECT_TRUE(compact->isVisible());
  EXPECT_FALSE(compact->flags().testFlag(Qt::WindowTransparentForInput)) << "it can be moved between sails";
  state.startCountdown(QDateTime::currentMSecsSinceEpoch() + state.countdown().serverOffsetMs() + 3000);
  // From the countdown's next tick on.
  EXPECT_TRUE(waitFor([&] { return compact->flags().testFlag(Qt::WindowTransparentForInput); }, 1000));
  EXPECT_EQ(compact->flags() & always, always);
  // Toggling while shown turns the compact view off, which hides the window even mid-countdown.
  model->overlay()->toggleCompact();
  EXPECT_FALSE(compact->isVisible());
}

TEST(SailOverlay, ADamagedPlaceIsNoPlace) {
  // parsePlace refuses empty text, a single number, three numbers, a non-number, a missing second
  // number and an x of 200000; blanks around the numbers are accepted and a negative y is kept.
  for (const char* text : {"", "12", "1,2,3", "x,4", "5,", "200000,1"}) EXPECT_FALSE(parsePlace(text)) << text;
  EXPECT_EQ(parsePlace(" 7, -8"), QPoint(7, -8));
}

}  // namespace
}  // namespace khv
