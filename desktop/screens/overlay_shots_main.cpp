// keelhaven-overlay-shots: the compact crew view over the main window mid-countdown, with
// the main window's counting title and its request for attention, grabbed from the whole
// screen (run it under a window manager to see the title bars).
//   keelhaven-overlay-shots <output folder>
#include "state/home_screen_state.h"
#include "state/json_map.h"
#include "screens/home_screen_model.h"
#include "screens/screen_grab.h"

#include <QDateTime>
#include <QDir>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <cstdio>
#include <memory>

using namespace khv;

namespace {

const char* kLobby = R"({"code":"QX7","max_players":6,"players":[
  {"id":"p1","username":"Anne Bonny","is_owner":true,"is_ready":true,"game_status":"main_menu"},
  {"id":"p2","username":"Mia","is_ready":true,"game_status":"main_menu"},
  {"id":"p3","username":"Grace O'Malley","is_ready":true,"game_status":"main_menu"},
  {"id":"p4","username":"Bo","is_ready":false,"game_status":"started"}]})";

// What the window manager holds of the main window: its title and state.
void printWindowState(QWindow& window) {
  QProcess xprop;
  xprop.start(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(window.winId()), QStringLiteral("_NET_WM_NAME"),
                                         QStringLiteral("_NET_WM_STATE")});
  if (xprop.waitForFinished(3000)) std::fprintf(stderr, "%s", xprop.readAllStandardOutput().constData());
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: keelhaven-overlay-shots <output folder>\n");
    return 2;
  }
  const QDir out(QString::fromLocal8Bit(argv[1]));
  QDir().mkpath(out.path());
  HomeScreenModel::setStateFactory([](QObject* parent) {
    auto* state = new HomeScreenState(parent);
    state->setExitProcess([](int) {});
    return state;
  });
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral(KHV_QML_IMPORT_DIR));
  QQmlComponent component(&engine);
  component.setData("import Keelhaven\nKhvApp {}\n", QUrl::fromLocalFile(QStringLiteral(KHV_QML_IMPORT_DIR "/shot.qml")));
  // No server to reach: the lobby stays as last known, which is all the view needs.
  const QStringList args = {QStringLiteral("--backend"), QStringLiteral("ws://127.0.0.1:9/ws"), QStringLiteral("--update-url"),
                            QString()};
  std::unique_ptr<QQuickItem> root(qobject_cast<QQuickItem*>(component.createWithInitialProperties({{"arguments", args}})));
  if (!root) {
    std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
    return 1;
  }
  QQuickWindow window;
  window.setTitle(QStringLiteral("Keelhaven"));
  window.setColor(QColor(0x10, 0x14, 0x18));
  root->setParentItem(window.contentItem());
  window.setGeometry(40, 60, 1280, 720);
  root->setSize(QSizeF(1280, 720));
  auto* model = root->property("screen").value<QQuickItem*>()->property("model").value<HomeScreenModel*>();
  HomeScreenModel::setStateFactory({});
  HomeScreenState& state = model->homeState();

  // Another window has the focus, as the game would.
  QWindow game;
  game.setTitle(QStringLiteral("Sea of Thieves"));
  game.setGeometry(1400, 700, 400, 300);

  window.show();
  if (!QTest::qWaitForWindowExposed(&window) || !QTest::qWaitFor([&] { return state.attached(); }, 5000)) {
    qCritical("the window did not come up");
    return 1;
  }
  state.connection().adoptSession(QStringLiteral("token"), QStringLiteral("p1"), parseJson(kLobby));
  state.setState([] {});
  model->overlay()->setCompactShown(true);
  game.show();
  game.requestActivate();
  QTest::qWait(800);

  // Three and a half seconds to the instant: the count shows 3 on the page, the compact
  // view and the title, and the window has asked for attention.
  const qint64 at = QDateTime::currentMSecsSinceEpoch() + state.countdown().serverOffsetMs() + 3500;
  state.startCountdown(at);
  QTest::qWait(900);
  bool ok = grabScreen(out.filePath(QStringLiteral("compact-countdown.png")));
  printWindowState(window);
  QTest::qWait(3500);
  printWindowState(window);
  ok &= grabScreen(out.filePath(QStringLiteral("compact-after.png")));
  return ok ? 0 : 1;
}
