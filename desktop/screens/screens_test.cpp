// The pages through their real QML items on the offscreen platform: the lobby fed by a
// scripted server, the host by a fake on the real khv/native channel.
#include "channel/method_channel.h"
#include "state/home_screen_state.h"
#include "screens/home_screen_model.h"
#include "testing/test_support.h"
#ifdef KHV_SERVER_BIN
#include "testing/real_server.h"
#endif

#include <QAccessible>
#include <QClipboard>
#include <QDateTime>
#include <QRegularExpression>
#include <QCborMap>
#include <QFile>
#include <QGuiApplication>
#include <QUrl>
#include <QTemporaryDir>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QQuickGraphicsConfiguration>
#include <QSGRendererInterface>
#include <QFont>
#include <QFontMetricsF>
#include <QTcpServer>
#include <QImage>

#include <gtest/gtest.h>

#include <memory>

// Lets gtest print QString values in failure messages as quoted UTF-8 text instead of raw object
// bytes.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace khv {
namespace {

using testing::ScopedAppData;
using testing::ScriptedServer;
using testing::waitFor;

// Answers the host methods from a snapshot the test edits, and records what it was told.
class FakeHost {
 public:
  // Stands in for the host side of the "khv/native" channel; the screen's monitor polls it, so
  // edits to `snapshot` reach the page at the next poll.
  FakeHost() : channel_(QStringLiteral("khv/native")) {
    // The starting host: an administrator on linux with the game closed; tests change keys before
    // or after connecting.
    snapshot[QStringLiteral("platform")] = QStringLiteral("linux");
    snapshot[QStringLiteral("is_admin")] = true;
    snapshot[QStringLiteral("game_running")] = false;
    snapshot[QStringLiteral("game_status")] = QStringLiteral("closed");
    channel_.setHandler([this](const MethodCall& call, MethodReply& reply) {
      // Each call is logged as method, a space, then the argument's "city" and "policy" strings
      // joined, e.g. "setPreferredCity Dublin"; a call with neither key logs a trailing space, as
      // in "snapshot ".
      calls.append(call.method + QLatin1Char(' ') + call.argument.toMap().value(QStringLiteral("city")).toString() +
                   call.argument.toMap().value(QStringLiteral("policy")).toString());
      // snapshot answers with the map as it is at that moment; relaunchAsAdmin answers false, so a
      // restart as administrator always fails here; every other method succeeds.
      if (call.method == QLatin1String("snapshot")) reply.success(snapshot);
      else if (call.method == QLatin1String("relaunchAsAdmin")) reply.success(false);
      else reply.success(true);
    });
  }
  // Read by the handler on every snapshot call, so the test may edit it at any time without
  // telling anyone.
  QCborMap snapshot;
  // The log of calls, in arrival order; tests search it with contains or indexOf.
  QStringList calls;

 private:
  MethodChannel channel_;
};

// Depth-first, pre-order search by objectName through visual child items only; the first match
// wins and a null root gives null. Objects that are not child items are missed, which is why
// object() below uses findChild.
QQuickItem* findItem(QQuickItem* root, const QString& name) {
  if (!root) return nullptr;
  if (root->objectName() == name) return root;
  for (QQuickItem* child : root->childItems()) {
    if (QQuickItem* found = findItem(child, name)) return found;
  }
  return nullptr;
}

// Collects every match in pre-order, so lists such as the player cards come back in tree order;
// `root` must not be null.
void findAll(QQuickItem* root, const QString& name, QList<QQuickItem*>& out) {
  if (root->objectName() == name) out.append(root);
  for (QQuickItem* child : root->childItems()) findAll(child, name, out);
}

// The whole UI module in a window, as the host shows it.
class Screen {
 public:
  // The factory must be installed before the component creates the model, which builds its state
  // through it; it is cleared again afterwards so later models get the default state.
  explicit Screen(const QStringList& arguments) {
    HomeScreenModel::setStateFactory([](QObject* parent) {
      auto* state = new HomeScreenState(parent);
      // Polls every 50 ms, so host snapshot edits show up well within a waitFor.
      state->monitor().setPollInterval(std::chrono::milliseconds(50));
      // A 100 ms reconnect delay keeps tests that drop the link fast.
      state->connection().setReconnectDelay(std::chrono::milliseconds(100));
      // The exit hook does nothing, so a path that would end the program cannot end the test run.
      state->setExitProcess([](int) {});
      return state;
    });
    engine_.addImportPath(QStringLiteral(KHV_QML_IMPORT_DIR));
    QQmlComponent component(&engine_);
    // The inline document gets a URL inside the import directory, so the module import resolves
    // the same way as for a file there.
    component.setData("import Keelhaven\nKhvApp {}\n", QUrl::fromLocalFile(QStringLiteral(KHV_QML_IMPORT_DIR "/test.qml")));
    // On a failed load `root_` stays null and the failure is reported below; later calls on such a
    // Screen would dereference null.
    if (component.isReady()) {
      root_.reset(qobject_cast<QQuickItem*>(component.createWithInitialProperties({{"arguments", arguments}})));
    }
    // Cleared on both paths, success or failure, before the early return.
    HomeScreenModel::setStateFactory({});
    if (!root_) {
      ADD_FAILURE() << component.errorString().toStdString();
      return;
    }
    // The root is placed in the window's content item so it renders and takes input; its size is
    // set by hand because it does not follow the window's.
    root_->setParentItem(window_.contentItem());
    window_.resize(1280, 720);
    root_->setSize(QSizeF(1280, 720));
    // The model is reached through the root's `screen` item and that item's `model` property.
    model_ = root_->property("screen").value<QQuickItem*>()->property("model").value<HomeScreenModel*>();
  }
  // The QML root is released before the window and engine it was created in.
  ~Screen() { root_.reset(); }

  void show() {
    window_.show();
    // Waits for exposure so that frames are drawn and grabs, hovers and key clicks reach the
    // scene.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window_));
  }
  HomeScreenState& state() { return model_->homeState(); }
  HomeScreenModel& model() { return *model_; }
  void resize(QSize size) {
    window_.resize(size);
    // Window and root are resized together, since the root does not track the window.
    root_->setSize(QSizeF(size));
  }
  QQuickWindow& window() { return window_; }
  // Until the next frame is drawn: every layout has placed its items by then.
  void settle() {
    // The spy is connected before update() so the frame it waits for cannot be missed.
    QSignalSpy drawn(&window_, &QQuickWindow::frameSwapped);
    window_.update();
    EXPECT_TRUE(drawn.wait(2000));
  }

  // Searched from the window so that open popups (in its overlay) are found too.
  QQuickItem* item(const QString& name) {
    // A miss fails the test without stopping it and hands back null, so callers must cope with
    // null.
    QQuickItem* found = findItem(window_.contentItem(), name);
    EXPECT_NE(found, nullptr) << name.toStdString();
    return found;
  }
  // Searches only the root and records no failure, so it suits probing whether a page or control
  // exists.
  bool has(const QString& name) { return findItem(root_.get(), name) != nullptr; }
  // Non-visual objects such as the dialog itself.
  QObject* object(const QString& name) {
    // findChild walks QObject children, so it finds non-visual objects such as the dialog that
    // findItem cannot reach.
    QObject* found = root_->findChild<QObject*>(name);
    EXPECT_NE(found, nullptr) << name.toStdString();
    // On a miss a spare object is returned instead of null, so property reads give invalid values
    // rather than a crash.
    return found ? found : this->dummy_.get();
  }
  QString text(const QString& name, const char* property = "text") {
    QQuickItem* it = item(name);
    // Reads any property, "text" by default; a missing item gives an empty string.
    return it ? it->property(property).toString() : QString();
  }
  bool shown(const QString& name) {
    // Not found counts as not shown, with no failure recorded, unlike item().
    QQuickItem* it = findItem(root_.get(), name);
    return it && it->isVisible();
  }
  bool enabled(const QString& name) {
    QQuickItem* it = item(name);
    return it && it->isEnabled();
  }
  QList<QQuickItem*> all(const QString& name) {
    QList<QQuickItem*> out;
    findAll(root_.get(), name, out);
    return out;
  }
  // A press on an enabled control, the way its own click would arrive.
  void press(const QString& name) {
    QQuickItem* it = item(name);
    // Refuses to click a hidden or disabled control, so a test cannot pass by pressing what a user
    // could not.
    ASSERT_TRUE(it && it->isEnabled() && it->isVisible()) << name.toStdString();
    // Emits the control's clicked signal directly, so the handlers run without mouse events or hit
    // testing.
    QMetaObject::invokeMethod(it, "clicked");
  }
  // Types into a labelled field as a user would.
  void type(const QString& field, const QString& text) {
    // The field's inner editor is reached through its `input` property.
    auto* input = item(field)->property("input").value<QQuickItem*>();
    ASSERT_NE(input, nullptr);
    input->forceActiveFocus();
    QMetaObject::invokeMethod(input, "selectAll");
    // Select-all then Backspace clears any old text; an empty `text` therefore just empties the
    // field.
    QTest::keyClick(&window_, Qt::Key_Backspace);
    // Each character is sent as a Latin-1 key click, so only Latin-1 text can be typed this way.
    for (QChar c : text) QTest::keyClick(&window_, c.toLatin1());
  }
  // Picks an entry of a labelled drop-down as a user would.
  void choose(const QString& combo, int index) {
    auto* box = item(combo)->property("box").value<QQuickItem*>();
    ASSERT_NE(box, nullptr);
    // Both steps are needed: setting currentIndex alone does not emit activated, which is the
    // signal a user's pick sends.
    box->setProperty("currentIndex", index);
    QMetaObject::invokeMethod(box, "activated", Q_ARG(int, index));
  }
  QString page() {
    // The first of the three page names present wins; no page found gives an empty string.
    for (const char* p : {"startPage", "lobbyPage", "settingsPage"})
      if (has(QString::fromLatin1(p))) return QString::fromLatin1(p);
    return {};
  }
  QString row(const QString& label) {
    QQuickItem* it = findItem(root_.get(), QStringLiteral("row:") + label);
    // "<no row>" keeps a missing row apart from a row whose value is empty.
    return it ? it->property("value").toString() : QStringLiteral("<no row>");
  }

 private:
  QQmlEngine engine_;
  QQuickWindow window_;
  std::unique_ptr<QQuickItem> root_;
  std::unique_ptr<QObject> dummy_ = std::make_unique<QObject>();
  // Stays null when the component failed to load.
  HomeScreenModel* model_ = nullptr;
};

// `data` is inserted unquoted, so it must already be valid JSON; protocol version 2 is written
// into every frame.
QString frame(const QString& type, const QString& data) {
  return QStringLiteral(R"({"protocol_version":2,"message":{"type":"%1","data":%2}})").arg(type, data);
}

// Player p1 has no username, so its card title is "?"; p3 has no is_ready and an unknown game
// status, shown as "Unknown" and "Not Ready".
const QString kLobby = QStringLiteral(R"({"code":"QX7","players":[
  {"id":"p1","is_owner":true,"is_ready":true,"game_status":"in_game","server_info":{"ip":"20.1.2.3","port":30001,"city":"London"}},
  {"id":"p2","username":"Mia","is_ready":false,"game_status":"main_menu","selected_city":"Dublin"},
  {"id":"p3","username":"Bo","is_moderator":true,"game_status":"lost_at_sea"}]})");

// Members are built in declaration order and destroyed in reverse, so the screen goes before the
// server, host and settings folder it uses.
class Pages : public ::testing::Test {
 protected:
  ScopedAppData appData;
  FakeHost host;
  ScriptedServer server;
  std::unique_ptr<Screen> screen;

  void open(QStringList extra = {}) {
    // The backend URL always comes first; `extra` arguments follow it.
    screen = std::make_unique<Screen>(QStringList{QStringLiteral("--backend"), server.url()} + extra);
  }
  void connectAndShow() {
    open();
    screen->show();
    // show() comes first: the tests rely on no connection being made before the window is shown.
    ASSERT_TRUE(waitFor([&] { return screen->state().connection().connected(); }));
  }
  // Whether any frame the client sent so far contains `part`.
  bool sent(const QString& part) {
    // Scans every connection's frames, so frames sent before a reconnect still count.
    for (size_t i = 0; i < server.connections(); ++i)
      for (const QString& f : server.received(i)) if (f.contains(part)) return true;
    return false;
  }
  // The question the dialog asks once it is open: title, text, and the two buttons.
  QStringList question() {
    QObject* dialog = screen->object("modalDialog");
    // An empty list means the dialog never opened within the wait.
    if (!waitFor([&] { return dialog->property("opened").toBool(); })) return {};
    return {dialog->property("title").toString(), screen->text("dialogText"), screen->text("dialogReject"),
            screen->text("dialogAccept")};
  }
  // Answers it with one of its buttons, and waits for it to close; a no sends nothing at once.
  void answer(bool yes) {
    QObject* dialog = screen->object("modalDialog");
    // Clicked is emitted on the button directly, as press() does, without its visibility checks.
    QMetaObject::invokeMethod(screen->item(yes ? "dialogAccept" : "dialogReject"), "clicked");
    ASSERT_TRUE(waitFor([&] { return !dialog->property("visible").toBool(); }));
    // After a "no" the short wait gives any frame the client might still send time to arrive
    // before the test checks that none was sent.
    if (!yes) QTest::qWait(50);
  }
  void enterLobby() {
    // Joins as member p2, who is not the owner in kLobby.
    server.say(frame(QStringLiteral("lobby_joined"),
                     QStringLiteral(R"({"player_id":"p2","resume_token":"t","lobby":%1})").arg(kLobby)));
    ASSERT_TRUE(waitFor([&] { return screen->page() == "lobbyPage"; }));
  }
};

// After a copy the button reads "Copied" for 2 s, then its label again; it keeps its width, so
// nothing beside it moves. The 2 s pass on the event loop.
void expectCopiedFor2s(Screen& screen, const char* button, const char* label, qreal width) {
  // The timer's interval, running state and single shot are checked instead of timing the label,
  // and the label gets up to 10 s to come back.
  QQuickItem* it = screen.item(QString::fromLatin1(button));
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(it->property("text").toString(), "Copied");
  EXPECT_EQ(it->property("iconName").toString(), "check");
  // Exact equality: the button must keep the width measured before the press.
  EXPECT_EQ(it->width(), width);
  auto* timer = it->findChild<QObject*>(QStringLiteral("copiedTimer"));
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(timer->property("interval").toInt(), 2000);
  EXPECT_TRUE(timer->property("running").toBool());
  EXPECT_FALSE(timer->property("repeat").toBool());
  ASSERT_TRUE(waitFor([&] { return it->property("text").toString() == QLatin1String(label); }, 10000));
  EXPECT_FALSE(timer->property("running").toBool());
  EXPECT_EQ(it->width(), width);
}

TEST_F(Pages, StartPageFollowsTheConnection) {
  // Opened without show(), so the page can be read before any connection is attempted.
  open();
  // Before the first frame nothing has connected yet.
  EXPECT_EQ(screen->page(), "startPage");
  EXPECT_EQ(screen->text("startStrip"), "Connecting to server...");
  EXPECT_FALSE(screen->enabled("createButton"));
  EXPECT_FALSE(screen->enabled("joinButton"));
  EXPECT_TRUE(screen->enabled("connectButton"));
  // An attempt is due: the header says so rather than offering Connect.
  EXPECT_EQ(screen->text("connectButton", "tip"), "Connecting...");
  EXPECT_EQ(screen->text("headerSubtitle"), "Connecting...");
  EXPECT_EQ(screen->text("settingsButton", "tip"), "Settings");

  screen->show();
  ASSERT_TRUE(waitFor([&] { return screen->text("startStrip") == "Connected to server."; }));
  EXPECT_TRUE(screen->enabled("createButton"));
  EXPECT_TRUE(screen->enabled("joinButton"));
  EXPECT_EQ(screen->text("connectButton", "tip"), "Disconnect");
  EXPECT_EQ(screen->text("headerSubtitle"), "Not in a lobby");
  // A quiet icon button: nothing filled behind it until the pointer comes.
  const auto* disc = screen->item("connectButton")->property("background").value<QQuickItem*>();
  ASSERT_NE(disc, nullptr);
  EXPECT_EQ(disc->property("color").value<QColor>().alpha(), 0);

  // A loss: the strip says we are reconnecting, and we are.
  server.last()->close();
  ASSERT_TRUE(waitFor([&] { return screen->text("startStrip") == "Reconnecting to server..."; }));
  EXPECT_FALSE(screen->enabled("createButton"));
  EXPECT_EQ(screen->text("connectButton", "tip"), "Connecting...");
  EXPECT_EQ(screen->text("headerSubtitle"), "Connecting...");
  ASSERT_TRUE(waitFor([&] { return screen->text("startStrip") == "Connected to server."; }));
  // A second connection on the server proves the client reconnected by itself.
  EXPECT_EQ(server.connections(), 2u);

  // The user's own Disconnect: the strip says so, and no attempt comes by itself.
  const qreal connectWidth = screen->item("connectButton")->width();
  const qreal gearX = screen->item("settingsButton")->x();
  screen->press(QStringLiteral("connectButton"));
  EXPECT_EQ(screen->text("startStrip"), "Disconnected. Press Connect to go online.");
  EXPECT_EQ(screen->text("connectButton", "tip"), "Connect");
  EXPECT_EQ(screen->text("headerSubtitle"), "Offline");
  // 300 ms is three times the 100 ms reconnect delay set in the factory, so an automatic attempt
  // would have connected by then.
  QTest::qWait(300);
  EXPECT_EQ(server.connections(), 2u);
  EXPECT_EQ(screen->text("startStrip"), "Disconnected. Press Connect to go online.");
  // The gear stays where it was when the label swaps.
  EXPECT_EQ(screen->item("connectButton")->width(), connectWidth);
  EXPECT_EQ(screen->item("settingsButton")->x(), gearX);
  screen->press(QStringLiteral("connectButton"));
  ASSERT_TRUE(waitFor([&] { return screen->text("startStrip") == "Connected to server."; }));
}

TEST_F(Pages, StartPageErrorsShowUnderTheirFieldAndEnterSubmits) {
  connectAndShow();
  // Reads a field's error label only while it is visible; a hidden or absent label reads as empty.
  const auto errorOf = [&](const char* field) {
    QQuickItem* label = findItem(screen->item(QString::fromLatin1(field)), QStringLiteral("fieldError"));
    return label && label->isVisible() ? label->property("text").toString() : QString();
  };
  const auto enterIn = [&](const char* field) {
    screen->item(QString::fromLatin1(field))->property("input").value<QQuickItem*>()->forceActiveFocus();
    QTest::keyClick(&screen->window(), Qt::Key_Return);
  };
  screen->type(QStringLiteral("nameField"), QStringLiteral("A"));
  enterIn("nameField");  // Enter in the name field creates
  // One character fails the local 2-20 check, so nothing reaches the server.
  EXPECT_EQ(errorOf("nameField"), "Name must be 2-20 characters.");
  EXPECT_EQ(errorOf("codeField"), "");

  screen->type(QStringLiteral("nameField"), QStringLiteral("Anne"));
  enterIn("codeField");  // Enter in the code field joins
  EXPECT_EQ(errorOf("nameField"), "") << "the next attempt clears it";
  EXPECT_EQ(errorOf("codeField"), "Enter a lobby code.");

  screen->type(QStringLiteral("codeField"), QStringLiteral("zz9"));
  enterIn("codeField");
  // The typed "zz9" goes out upper-cased as "ZZ9".
  ASSERT_TRUE(waitFor([&] { return sent(R"("join_lobby","data":{"code":"ZZ9","username":"Anne"})"); }));
  EXPECT_EQ(errorOf("codeField"), "");
  // Each server error that answers a join lands under the code field, replacing the previous one.
  for (const char* reply : {"Lobby not found.", "Lobby is full."}) {
    screen->press(QStringLiteral("joinButton"));
    server.say(frame(QStringLiteral("error"), QStringLiteral(R"({"message":"%1"})").arg(reply)));
    ASSERT_TRUE(waitFor([&] { return errorOf("codeField") == reply; })) << reply;
  }
  screen->press(QStringLiteral("createButton"));
  // A create attempt clears the code field's error at once, before any answer.
  EXPECT_EQ(errorOf("codeField"), "");
  // A name error from the server after a create lands under the name field.
  server.say(frame(QStringLiteral("error"), QStringLiteral(R"({"message":"Username must be 2 to 20 characters."})")));
  ASSERT_TRUE(waitFor([&] { return errorOf("nameField") == "Username must be 2 to 20 characters."; }));

  // A focused button takes Enter too.
  screen->item("createButton")->forceActiveFocus();
  // Key_Enter, the keypad key, is tested here beside Return elsewhere.
  QTest::keyClick(&screen->window(), Qt::Key_Enter);
  ASSERT_TRUE(waitFor([&] { return sent(R"("create_lobby","data":{"username":"Anne"})"); }));
  EXPECT_EQ(errorOf("nameField"), "");
}

TEST_F(Pages, LobbyPageShowsALostConnectionAndDroppedMembers) {
  connectAndShow();
  QString lobby = kLobby;
  // Member p3 becomes explicitly disconnected; p2 gets a long name and an explicit
  // "connected":true.
  lobby.replace(QStringLiteral(R"("username":"Bo",)"), QStringLiteral(R"("username":"Bo","connected":false,)"));
  // Twenty of the widest letters: too long for its card in a 1024-pixel window.
  lobby.replace(QStringLiteral(R"("username":"Mia")"), QStringLiteral(R"("username":"MMMMMMMMMM WWWWWWWWW","connected":true)"));
  screen->resize({1024, 720});
  server.say(frame(QStringLiteral("lobby_joined"),
                   QStringLiteral(R"({"player_id":"p2","resume_token":"t","lobby":%1})").arg(lobby)));
  ASSERT_TRUE(waitFor([&] { return screen->page() == "lobbyPage"; }));
  // Cards are measured only after a frame, once the layouts have placed them.
  screen->settle();
  const auto cards = screen->all(QStringLiteral("playerCard"));
  ASSERT_EQ(cards.size(), 3);
  const auto presence = [&](int i) {
    QQuickItem* chip = findItem(cards[i], QStringLiteral("presenceChip"));
    return chip && chip->isVisible() ? chip->property("text").toString() : QString();
  };
  EXPECT_EQ(presence(0), "") << "no \"connected\" key: online";
  EXPECT_EQ(presence(1), "");
  EXPECT_EQ(presence(2), "Offline");
  // A 20-character name is cut, never " (You)".
  EXPECT_TRUE(findItem(cards[1], QStringLiteral("cardName"))->property("truncated").toBool());
  QQuickItem* suffix = findItem(cards[1], QStringLiteral("cardSuffix"));
  ASSERT_TRUE(suffix && suffix->isVisible());
  EXPECT_EQ(suffix->property("text").toString(), " (You)");
  const QRectF card = cards[1]->mapRectToScene(QRectF(0, 0, cards[1]->width(), cards[1]->height()));
  // The " (You)" suffix must end inside its card, so the name, not the suffix, is cut.
  EXPECT_LE(suffix->mapRectToScene(QRectF(0, 0, suffix->width(), suffix->height())).right(), card.right());
  EXPECT_GT(suffix->width(), 0);

  EXPECT_FALSE(screen->shown("connectionStrip"));
  // The server stops listening before the link is closed, so reconnects fail and the strip stays
  // up long enough to be seen.
  server.stopListening();
  server.last()->close();
  ASSERT_TRUE(waitFor([&] { return screen->shown("connectionStrip"); }));
  EXPECT_EQ(screen->text("connectionStrip"), "Connection lost - reconnecting...");
  EXPECT_EQ(screen->page(), "lobbyPage");
  server.listenAgain();
  // Up to 10 s, since several reconnect attempts may have failed before listening resumed.
  ASSERT_TRUE(waitFor([&] { return screen->state().connection().connected(); }, 10000));
  EXPECT_FALSE(screen->shown("connectionStrip"));

  // The server no longer knows the seat: back to the start page.
  server.say(frame(QStringLiteral("error"), QStringLiteral(R"({"message":"Session expired."})")));
  ASSERT_TRUE(waitFor([&] { return screen->page() == "startPage"; }));
}

TEST_F(Pages, PasteCodeAndJoinInUpperCase) {
  connectAndShow();
  // Clipboard text with blanks and a newline around a lower-case code.
  QGuiApplication::clipboard()->setText(QStringLiteral("  ab12c \n"));
  screen->press(QStringLiteral("pasteButton"));
  EXPECT_EQ(screen->text("codeField"), "AB12C");
  QGuiApplication::clipboard()->setText(QStringLiteral("   "));
  screen->press(QStringLiteral("pasteButton"));
  // A blank clipboard leaves the field as it was rather than emptying it.
  EXPECT_EQ(screen->text("codeField"), "AB12C");

  screen->type(QStringLiteral("nameField"), QStringLiteral("Anne"));
  // The typed name reaches the connection's controller at once.
  EXPECT_EQ(screen->state().connection().nameController(), "Anne");
  ASSERT_TRUE(waitFor([&] { return QFile::exists(appData.file()); }));  // every edit saves
  screen->type(QStringLiteral("codeField"), QStringLiteral("xy7"));
  // The field keeps the typed case; only the frame sent carries the code upper-cased.
  EXPECT_EQ(screen->text("codeField"), "xy7");
  screen->press(QStringLiteral("joinButton"));
  ASSERT_TRUE(waitFor([&] { return sent(R"("join_lobby","data":{"code":"XY7","username":"Anne"})"); }));
}

TEST_F(Pages, LobbyPageShowsTheCrewAndTheOwnControls) {
  connectAndShow();
  enterLobby();
  EXPECT_EQ(screen->text("headerSubtitle"), "Lobby QX7");
  EXPECT_EQ(screen->text("lobbyStatus", "title"), "QX7");
  EXPECT_EQ(screen->text("lobbyStatus", "subtitle"), "3 of 6 crew members");
  const auto cards = screen->all(QStringLiteral("playerCard"));
  ASSERT_EQ(cards.size(), 3);
  EXPECT_EQ(cards[0]->property("title").toString(), "?");
  // Owner, readiness, game status and region, in that order, are each card's four chips.
  EXPECT_EQ(cards[0]->property("chips").toStringList(), (QStringList{"Owner", "Ready", "In Game", "Region: London"}));
  EXPECT_EQ(cards[1]->property("title").toString(), "Mia (You)");
  EXPECT_EQ(cards[1]->property("chips").toStringList(), (QStringList{"Crew", "Not Ready", "Main Menu", "Region: Dublin"}));
  EXPECT_EQ(cards[2]->property("chips").toStringList(), (QStringList{"Mod", "Not Ready", "Unknown", "Region: -"}));
  // Three cards with four chips each give 12.
  EXPECT_EQ(screen->all(QStringLiteral("chip")).size(), 12);
  EXPECT_FALSE(screen->shown("crewEmpty"));

  // Not the owner: Set Sail is off; the toggle shows the state, not the action.
  EXPECT_FALSE(screen->enabled("setSailButton"));
  EXPECT_EQ(screen->text("readyButton"), "Not Ready");
  EXPECT_TRUE(screen->enabled("leaveButton"));
  screen->press(QStringLiteral("readyButton"));
  ASSERT_TRUE(waitFor([&] { return sent(R"("set_ready","data":{"ready":true})"); }))
      << server.received(0).join(QLatin1Char('\n')).toStdString();

  QString owned = kLobby;
  // Makes p2 the owner and ready; p3, still not ready, is the one the owner waits for.
  owned.replace(QStringLiteral(R"("id":"p2","username":"Mia","is_ready":false)"),
                QStringLiteral(R"("id":"p2","username":"Mia","is_owner":true,"is_ready":true)"));
  server.say(frame(QStringLiteral("lobby_updated"), QStringLiteral(R"({"lobby":%1})").arg(owned)));
  // The owner waits for the members who are not ready, by name.
  ASSERT_TRUE(waitFor([&] { return screen->shown("waitingLine"); }));
  EXPECT_EQ(screen->text("waitingLine"), "Waiting for: Bo");
  EXPECT_FALSE(screen->enabled("setSailButton"));
  EXPECT_EQ(screen->text("readyButton"), "Ready");
  // p3 ready too: every member is ready, so Set Sail turns on.
  owned.replace(QStringLiteral(R"("username":"Bo",)"), QStringLiteral(R"("username":"Bo","is_ready":true,)"));
  server.say(frame(QStringLiteral("lobby_updated"), QStringLiteral(R"({"lobby":%1})").arg(owned)));
  ASSERT_TRUE(waitFor([&] { return screen->enabled("setSailButton"); }));
  EXPECT_FALSE(screen->shown("waitingLine"));
  // The whole crew is ready: now the header says so.
  EXPECT_EQ(screen->text("headerSubtitle"), "Lobby QX7 - Ready to sail");

  // The countdown line shows only while there is one.
  EXPECT_FALSE(screen->shown("sailStrip"));
  // While in a lobby, a server error shows in the sail strip.
  server.say(frame(QStringLiteral("error"), QStringLiteral(R"({"message":"Cannot start: not everyone is ready"})")));
  ASSERT_TRUE(waitFor([&] { return screen->shown("sailStrip"); }));
  EXPECT_EQ(screen->text("sailStrip"), "Cannot start: not everyone is ready");

  // No code and no crew.
  server.say(frame(QStringLiteral("lobby_updated"), QStringLiteral(R"({"lobby":{"players":[]}})")));
  ASSERT_TRUE(waitFor([&] { return screen->shown("crewEmpty"); }));
  EXPECT_EQ(screen->text("crewEmpty"), "No crew members yet.");
  EXPECT_EQ(screen->text("headerSubtitle"), "In a lobby");
  EXPECT_EQ(screen->page(), "lobbyPage");
  EXPECT_EQ(screen->text("lobbyStatus", "subtitle"), "0 of 6 crew members");
  EXPECT_FALSE(screen->enabled("setSailButton"));

  // With no crew left, leaving needs no question and the start page comes back at once.
  screen->press(QStringLiteral("leaveButton"));
  EXPECT_EQ(screen->page(), "startPage");
}

TEST_F(Pages, TheOwnerIsAskedOnceBeforeLeavingAndToldWhoTakesOver) {
  connectAndShow();
  // The owner p2 is second; p1 comes first and is dropped, and is still the one named as the next
  // owner.
  const QString crew = QStringLiteral(R"({"code":"QX7","players":[
      {"id":"p1","username":"Grace O'Malley","connected":false},
      {"id":"p2","username":"Mia","is_owner":true},
      {"id":"p3","username":"Bo"}]})");
  server.say(frame(QStringLiteral("lobby_joined"), QStringLiteral(R"({"player_id":"p2","resume_token":"t","lobby":%1})").arg(crew)));
  ASSERT_TRUE(waitFor([&] { return screen->page() == "lobbyPage"; }));
  // The server hands the lobby to the longest-standing member, a dropped one too.
  screen->press(QStringLiteral("leaveButton"));
  EXPECT_EQ(question(), (QStringList{"Leave the lobby?", "Grace O'Malley becomes the owner.", "Stay", "Leave"}));
  answer(false);
  // The "Stay" answer sent nothing and kept the page.
  EXPECT_FALSE(sent(R"("leave_lobby")"));
  EXPECT_EQ(screen->page(), "lobbyPage");
  screen->press(QStringLiteral("leaveButton"));
  ASSERT_FALSE(question().isEmpty());
  // The second question is answered yes; the leave frame goes out and the page returns to the
  // start.
  answer(true);
  ASSERT_TRUE(waitFor([&] { return sent(R"("leave_lobby")"); }));
  EXPECT_EQ(screen->page(), "startPage");

  // Alone, or not the owner: no question.
  for (const char* lobby : {R"({"code":"QX8","players":[{"id":"p2","username":"Mia","is_owner":true}]})",
                            R"({"code":"QX9","players":[{"id":"p1","username":"Bo","is_owner":true},{"id":"p2","username":"Mia"}]})"}) {
    server.say(frame(QStringLiteral("lobby_joined"),
                     QStringLiteral(R"({"player_id":"p2","resume_token":"t","lobby":%1})").arg(QLatin1String(lobby))));
    ASSERT_TRUE(waitFor([&] { return screen->page() == "lobbyPage"; })) << lobby;
    screen->press(QStringLiteral("leaveButton"));
    EXPECT_EQ(screen->page(), "startPage") << lobby;
    EXPECT_FALSE(screen->object("modalDialog")->property("visible").toBool()) << lobby;
  }
}

TEST_F(Pages, LobbyPageFollowsTheHost) {
  // Set before connecting, so the first snapshot already reports no administrator rights.
  host.snapshot[QStringLiteral("is_admin")] = false;
  connectAndShow();
  enterLobby();
  EXPECT_EQ(screen->text("gameStatus", "title"), "Sea of Thieves not running");
  EXPECT_EQ(screen->text("gameStatus", "subtitle"), "No server");
  EXPECT_TRUE(screen->shown("adminStrip"));
  EXPECT_EQ(screen->text("adminStrip"), "Run as Administrator before enabling packet filtering.");

  // The administrator question comes up once; "Not now" closes it.
  ASSERT_TRUE(waitFor([&] { return screen->object("modalDialog")->property("visible").toBool(); }));
  EXPECT_EQ(screen->object("modalDialog")->property("title").toString(), "Run as Administrator?");
  EXPECT_EQ(screen->text("dialogText"),
            "Keelhaven needs administrator access for packet filtering and Set Sail automation reliability.");
  EXPECT_EQ(screen->text("dialogReject"), "Not now");
  EXPECT_EQ(screen->text("dialogAccept"), "Restart as admin");
  QMetaObject::invokeMethod(screen->item("dialogReject"), "clicked");
  ASSERT_TRUE(waitFor([&] { return !screen->object("modalDialog")->property("visible").toBool(); }));

  // These edits reach the page at the next 50 ms poll.
  host.snapshot[QStringLiteral("is_admin")] = true;
  host.snapshot[QStringLiteral("game_running")] = true;
  ASSERT_TRUE(waitFor([&] { return !screen->shown("adminStrip"); }));
  EXPECT_EQ(screen->text("gameStatus", "title"), "Sea of Thieves detected");
  EXPECT_EQ(screen->text("gameStatus", "subtitle"), "Waiting for server traffic");
  host.snapshot[QStringLiteral("server_ip")] = QStringLiteral("20.1.2.3");
  host.snapshot[QStringLiteral("server_port")] = 30001;
  host.snapshot[QStringLiteral("server_city")] = QStringLiteral("London");
  ASSERT_TRUE(waitFor([&] { return screen->text("gameStatus", "subtitle") == "20.1.2.3:30001 (London)"; }));
  EXPECT_FALSE(screen->object("modalDialog")->property("visible").toBool());

  // The drop-down: a city switches spiking on, "Any Region" off; the host hears the city.
  EXPECT_EQ(screen->text("spikingStrip"), "Spiking off - matchmaking traffic passes through normally");
  // Set before the choice, so once the host hears of it the strip can read "active".
  host.snapshot[QStringLiteral("packet_policy_active")] = true;
  // Index 7 of the city list is expected to be Dublin.
  screen->choose(QStringLiteral("cityBox"), 7);
  EXPECT_EQ(screen->state().monitor().selectedCity(), "Dublin");
  ASSERT_TRUE(waitFor([&] { return screen->text("spikingStrip") == "Spiking active - non-preferred matchmaking delayed by 500ms"; }));
  ASSERT_TRUE(waitFor([&] { return host.calls.contains("setPreferredCity Dublin"); }));
  EXPECT_EQ(screen->item("cityBox")->property("current").toString(), "Dublin");
  // Index 0, "Any Region", switches spiking off again.
  screen->choose(QStringLiteral("cityBox"), 0);
  ASSERT_TRUE(waitFor([&] { return screen->text("spikingStrip") == "Spiking off - matchmaking traffic passes through normally"; }));

  EXPECT_EQ(screen->text("copyCodeButton"), "Copy Code");
  const qreal copyWidth = screen->item("copyCodeButton")->width();
  screen->press(QStringLiteral("copyCodeButton"));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "QX7");
  EXPECT_TRUE(testing::logTexts(screen->state()).contains("Lobby code copied."));
  expectCopiedFor2s(*screen, "copyCodeButton", "Copy Code", copyWidth);
}

TEST_F(Pages, CrewOnOneServerItsSailHistoryAndTheInviteLink) {
  connectAndShow();
  // The sail history's settle limit is shortened to 100 ms so a sail's entry appears within the
  // waits below.
  screen->state().sailHistory().setSettleLimit(std::chrono::milliseconds(100));
  // p1 and p2 share this server; p3 is at the main menu with none.
  const QString london = QStringLiteral(R"("server_info":{"ip":"20.54.118.7","port":30412,"city":"London","region":null})");
  const QString crew = QStringLiteral(R"({"code":"KH7QX","players":[
      {"id":"p1","username":"Ann","game_status":"in_game",%1},
      {"id":"p2","username":"Mia","game_status":"in_game",%1},
      {"id":"p3","username":"Bo","game_status":"main_menu"}]})").arg(london);
  server.say(frame(QStringLiteral("lobby_joined"), QStringLiteral(R"({"player_id":"p2","resume_token":"t","lobby":%1})").arg(crew)));
  ASSERT_TRUE(waitFor([&] { return screen->page() == "lobbyPage"; }));
  EXPECT_EQ(screen->text("sameServerStrip"), "2 of 3 on one server (London)");
  QList<bool> marked;
  for (QQuickItem* marker : screen->all(QStringLiteral("sameServerMarker"))) marked.append(marker->isVisible());
  // Markers show only on the two cards on the shared server.
  EXPECT_EQ(marked, (QList<bool>{true, true, false}));
  // Nothing on the page names another member's address.
  for (const char* name : {"sameServerStrip", "playerCard"})
    for (QQuickItem* it : screen->all(QString::fromLatin1(name)))
      EXPECT_FALSE(it->property("text").toString().contains("20.54") ||
                   it->property("accessibleName").toString().contains("20.54"));
  EXPECT_FALSE(screen->shown("historyPanel"));

  const qint64 instant = QDateTime::currentMSecsSinceEpoch();
  // A sail scheduled for now, then a lobby update 50 ms later, is what puts a line in the history.
  server.say(frame(QStringLiteral("action_scheduled"), QStringLiteral(R"({"execute_at_ms":%1})").arg(instant)));
  QTest::qWait(50);
  server.say(frame(QStringLiteral("lobby_updated"), QStringLiteral(R"({"lobby":%1})").arg(crew)));
  ASSERT_TRUE(waitFor([&] { return screen->shown("historyPanel"); }));
  ASSERT_EQ(screen->all(QStringLiteral("historyLine")).size(), 1);
  EXPECT_TRUE(screen->text("historyLine").endsWith(" · 2 of 3 together · London")) << screen->text("historyLine").toStdString();
  EXPECT_FALSE(screen->shown("historyClicks")) << "no results came yet";
  // The crew's results join the row: who clicked together, and who did not and why.
  QString withResults = crew;
  // last_sail is inserted in front of the "players" key, so the rest of the lobby stays as before.
  withResults.replace(QStringLiteral(R"("players")"),
                      QStringLiteral(R"("last_sail":{"execute_at_ms":%1,"lead_ms":3000,"crew":["p1","p2","p3"],"results":[
      {"player_id":"p1","username":"Ann","outcome":"clicked","late_ms":1},
      {"player_id":"p2","username":"Mia","outcome":"clicked","late_ms":0},
      {"player_id":"p3","username":"Bo","outcome":"no_window","late_ms":null}]},"players")").arg(instant));
  server.say(frame(QStringLiteral("lobby_updated"), QStringLiteral(R"({"lobby":%1})").arg(withResults)));
  ASSERT_TRUE(waitFor([&] { return screen->shown("historyClicks"); }));
  // The own id, p2, is named "you"; p3's no_window outcome reads "game window not found".
  EXPECT_EQ(screen->text("historyClicks"), "Clicked together: Ann, you · Bo: game window not found");

  const qreal inviteWidth = screen->item("copyInviteButton")->width();
  screen->press(QStringLiteral("copyInviteButton"));
  // The invite link is built on the server's host and port with "/join/" and the code.
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "http://127.0.0.1:" + QString::number(QUrl(server.url()).port()) + "/join/KH7QX");
  EXPECT_TRUE(testing::logTexts(screen->state()).contains("Invite link copied."));
  expectCopiedFor2s(*screen, "copyInviteButton", "Copy Invite", inviteWidth);
}

TEST_F(Pages, SettingsPageAndItsDiagnostics) {
  connectAndShow();
  server.say(frame(QStringLiteral("connected"), QStringLiteral(R"({"sid":"S-1","server_time_ms":1})")));
  ASSERT_TRUE(waitFor([&] { return screen->state().connection().sid().has_value(); }));

  screen->press(QStringLiteral("settingsButton"));
  EXPECT_EQ(screen->page(), "settingsPage");
  EXPECT_EQ(screen->text("settingsButton", "tip"), "Back");
  EXPECT_EQ(screen->text("backendField"), server.url());
  EXPECT_FALSE(screen->shown("diagnostics"));
  screen->press(QStringLiteral("diagnosticsToggle"));
  EXPECT_TRUE(screen->shown("diagnostics"));

  // The URL fields end where the drop-downs above them end.
  const auto edges = [&](const char* control, const char* part) {
    QQuickItem* it = screen->item(QString::fromLatin1(control))->property(part).value<QQuickItem*>();
    if (!it) return std::make_pair(-1.0, -1.0);
    return std::make_pair(it->mapToScene(QPointF(0, 0)).x(), it->mapToScene(QPointF(it->width(), 0)).x());
  };
  EXPECT_TRUE(waitFor([&] { return edges("backendField", "input") == edges("cityBox", "box"); }))
      << edges("backendField", "input").second << " against " << edges("cityBox", "box").second;
  EXPECT_TRUE(waitFor([&] { return edges("updateUrlField", "input") == edges("policyBox", "box"); }))
      << edges("updateUrlField", "input").second << " against " << edges("policyBox", "box").second;

  EXPECT_EQ(screen->row("Connected"), "Yes");
  EXPECT_EQ(screen->row("Version"), "0.1.2");
  EXPECT_EQ(screen->row("SID"), "S-1");
  EXPECT_EQ(screen->row("Player ID"), "-");
  // The first clock-sync request took number 1 and waits for its answer.
  EXPECT_EQ(screen->row("Next seq"), "2");
  EXPECT_EQ(screen->row("Clock sync"), "Measuring");
  ASSERT_TRUE(waitFor([&] { return !server.received(0).isEmpty(); }));
  const Json request = Json::parse(server.received(0).first().toStdString());
  ASSERT_EQ(request["message"]["type"], "time_sync");
  // The answer echoes the client time and claims a server 42 s ahead, so the measured offset
  // should be close to +42000 ms.
  server.say(frame(QStringLiteral("time_sync"),
                   QStringLiteral(R"({"client_time_ms":%1,"server_time_ms":%2})")
                       .arg(request["message"]["data"]["client_time_ms"].get<qint64>())
                       .arg(QDateTime::currentMSecsSinceEpoch() + 42'000)));
  ASSERT_TRUE(waitFor([&] { return screen->row("Clock sync").endsWith(" s ago)"); }));
  // The regex allows +41xxx or +42xxx ms for the round trip, an uncertainty with an optional
  // decimal, and an age of 0 s.
  EXPECT_TRUE(QRegularExpression(R"(^\+4[12]\d{3} ms ±\d+(\.\d)? ms \(rtt \d+ ms, 0 s ago\)$)").match(screen->row("Clock sync")).hasMatch())
      << screen->row("Clock sync").toStdString();
  ASSERT_TRUE(waitFor([&] { return screen->row("Platform") == "linux"; }));
  EXPECT_EQ(screen->row("Admin"), "Yes");
  EXPECT_EQ(screen->row("Game running"), "No");
  EXPECT_EQ(screen->row("Game status"), "Closed");
  EXPECT_EQ(screen->row("Server"), "No server");
  EXPECT_EQ(screen->row("Packet capture"), "Inactive");
  EXPECT_EQ(screen->row("Packet policy"), "Inactive");
  EXPECT_EQ(screen->row("Click automation"), "Unavailable");
  EXPECT_EQ(screen->all(QStringLiteral("statusRows")).size(), 1);

  EXPECT_TRUE(screen->shown("routerEventsEmpty"));
  EXPECT_EQ(screen->text("routerEventsEmpty"), "No events yet. Router may be inactive or no 3075 traffic seen.");
  EXPECT_FALSE(screen->shown("lastErrorRow"));
  // A router event list and a last error both come from the next snapshot poll.
  host.snapshot[QStringLiteral("router_events")] = QCborArray{QStringLiteral("[1] delay 1.2.3.4"), QStringLiteral("[2] pass")};
  host.snapshot[QStringLiteral("last_error")] = QStringLiteral("Router: open failed (code=5)");
  host.snapshot[QStringLiteral("game_status")] = QStringLiteral("main_menu");
  ASSERT_TRUE(waitFor([&] { return screen->shown("routerEventsList"); }));
  EXPECT_EQ(screen->item("routerEventsList")->property("count").toInt(), 2);
  ASSERT_TRUE(waitFor([&] { return screen->shown("lastErrorRow"); }));
  EXPECT_EQ(screen->text("lastErrorRow", "value"), "Router: open failed (code=5)");
  EXPECT_EQ(screen->row("Game status"), "Main Menu");

  // The routing policy: "Delay non-preferred" keeps "Any Region". The host runs no filter yet.
  screen->choose(QStringLiteral("policyBox"), 1);
  EXPECT_EQ(screen->state().monitor().routingPolicy(), "delay_non_preferred");
  EXPECT_EQ(screen->state().monitor().selectedCity(), "Any Region");
  // No warning before the host reported on the choice; once it has, the warning holds.
  EXPECT_EQ(screen->text("spikingStrip"), "Spiking active - non-preferred matchmaking delayed by 500ms");
  // Before the host has answered, the strip shows the chosen state without a warning.
  EXPECT_FALSE(screen->item("spikingStrip")->property("warning").toBool());
  ASSERT_TRUE(waitFor([&] {
    return screen->text("spikingStrip") == "Spiking chosen - the packet filter is not running; matchmaking passes through normally";
  }));
  EXPECT_TRUE(screen->item("spikingStrip")->property("warning").toBool());
  host.snapshot[QStringLiteral("packet_policy_active")] = true;
  ASSERT_TRUE(waitFor([&] { return screen->text("spikingStrip") == "Spiking active - non-preferred matchmaking delayed by 500ms"; }));
  EXPECT_EQ(screen->item("policyBox")->property("current").toString(), "Delay non-preferred");

  // An empty Update URL (once the silent start-up check has finished).
  ASSERT_TRUE(waitFor([&] { return screen->enabled("checkUpdatesButton"); }));
  screen->type(QStringLiteral("updateUrlField"), QString());
  EXPECT_EQ(screen->state().updates().updateUrlController(), "");
  screen->press(QStringLiteral("checkUpdatesButton"));
  ASSERT_TRUE(screen->shown("updateStrip"));
  EXPECT_EQ(screen->text("updateStrip"), "No update URL configured.");
  EXPECT_TRUE(screen->enabled("checkUpdatesButton"));

  ASSERT_TRUE(screen->shown("logsList"));
  EXPECT_FALSE(screen->shown("logsEmpty"));
  EXPECT_EQ(screen->item("logsList")->property("count").toInt(), screen->state().logs().size());
  screen->press(QStringLiteral("copyLogButton"));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), screen->state().logs().join(QLatin1Char('\n')));

  // The preferred servers under two headings; a city still reaches the host by its name.
  QObject* cityList = screen->item("cityBox")->property("box").value<QQuickItem*>()->property("popup").value<QObject*>();
  QMetaObject::invokeMethod(cityList, "open");
  ASSERT_TRUE(waitFor([&] { return cityList->property("opened").toBool(); }));
  QStringList groups;
  // Collects each visible group heading with the entry it sits above.
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
    if (item->objectName() == QLatin1String("entryHeading") && item->isVisible())
      groups << item->property("text").toString() + " above " + item->parentItem()->property("modelData").toString();
    for (QQuickItem* child : item->childItems()) walk(child);
  };
  walk(screen->window().contentItem());
  EXPECT_EQ(groups, (QStringList{"Americas above Boydton", "Europe above Dublin"}));
  QMetaObject::invokeMethod(cityList, "close");
  // Cleared so the next wait can only match the call this choice causes.
  host.calls.clear();
  // Index 8 is expected to be London.
  screen->choose(QStringLiteral("cityBox"), 8);
  EXPECT_EQ(screen->state().monitor().selectedCity(), "London");
  ASSERT_TRUE(waitFor([&] { return host.calls.contains("setPreferredCity London"); })) << host.calls.join(", ").toStdString();
  screen->choose(QStringLiteral("cityBox"), 0);
  ASSERT_TRUE(waitFor([&] { return host.calls.contains("setPreferredCity Any Region"); }));

  // Back and forth changes neither the connection nor the diagnostics choice.
  screen->press(QStringLiteral("settingsButton"));
  EXPECT_EQ(screen->page(), "startPage");
  EXPECT_TRUE(screen->state().connection().connected());
  screen->press(QStringLiteral("settingsButton"));
  EXPECT_TRUE(screen->shown("diagnostics"));

  // Entering a lobby closes the page.
  enterLobby();
  EXPECT_EQ(screen->text("settingsButton", "tip"), "Settings");
  // Two presses in a lobby open settings and close it again, returning to the lobby page.
  screen->press(QStringLiteral("settingsButton"));
  screen->press(QStringLiteral("settingsButton"));
  EXPECT_EQ(screen->page(), "lobbyPage");
  EXPECT_EQ(screen->text("headerSubtitle"), "Lobby QX7");
}

// ---- text from other people ----

// Whether `item` lays out every character of `raw` as text: markup taken as markup loses its
// tags and comes out far narrower.
bool laidOutAsText(QQuickItem* item, const QString& raw) {
  // Markup would drop tags and come out far narrower; 0.95 leaves room for rounding in the width.
  if (!item) return false;
  const qreal plain = QFontMetricsF(item->property("font").value<QFont>()).horizontalAdvance(raw);
  return item->property("text").toString().contains(raw) && item->implicitWidth() >= plain * 0.95;
}

// The text items anywhere in the window, popups included, that would take markup as markup.
QStringList markupTakers(QQuickWindow& window) {
  QStringList found;
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
    // A textFormat other than 0 (plain text) means the item may read markup; each such item is
    // reported by name and text.
    if (item->inherits("QQuickText") && item->property("textFormat").toInt() != 0)
      found.append(item->objectName() + QLatin1Char('=') + item->property("text").toString());
    for (QQuickItem* child : item->childItems()) walk(child);
  };
  walk(window.contentItem());
  return found;
}

// Every text the server or another member sends, as markup that would bold it and fetch an
// image from a listener here, on every page, card, chip, strip, tooltip, log line and dialog:
// each shows the very characters sent, and nothing connects to the listener.
TEST_F(Pages, MarkupFromTheServerAndMembersIsShownAsItCame) {
  QTcpServer listener;
  // Port 0 lets the system choose a free loopback port; every connection to it counts as an image
  // fetch.
  ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
  int fetches = 0;
  QObject::connect(&listener, &QTcpServer::newConnection, [&] { ++fetches; });
  const auto mark = [&](const QString& word) {
    // Each marked string bolds a word and points an image at the listener, named after the word.
    return QStringLiteral(R"(<b>%1</b><img src="http://127.0.0.1:%2/%1.png">)").arg(word).arg(listener.serverPort());
  };
  const auto expectText = [&](QQuickItem* item, const QString& raw, const char* what) {
    EXPECT_TRUE(laidOutAsText(item, raw)) << what << ": "
                                          << (item ? item->property("text").toString().toStdString() : "<none>");
  };
  connectAndShow();
  // At 1024 wide the cards are narrower than the marked-up names.
  screen->resize({1024, 720});  // a card narrower than the marked-up names
  server.say(frame(QStringLiteral("connected"), QString::fromStdString(Json{{"sid", mark("sid").toStdString()},
                                                                            {"server_time_ms", QDateTime::currentMSecsSinceEpoch()}}.dump())));
  // A refused join: the server's words under the code field.
  screen->type(QStringLiteral("nameField"), QStringLiteral("Mia"));
  screen->type(QStringLiteral("codeField"), QStringLiteral("zz9"));
  screen->press(QStringLiteral("joinButton"));
  ASSERT_TRUE(waitFor([&] { return sent(R"("join_lobby")"); }));
  server.say(frame(QStringLiteral("error"), QString::fromStdString(Json{{"message", mark("refusal").toStdString()}}.dump())));
  QQuickItem* refusal = findItem(screen->item("codeField"), QStringLiteral("fieldError"));
  ASSERT_TRUE(waitFor([&] { return refusal->isVisible(); }));
  expectText(refusal, mark("refusal"), "the refusal");

  // A lobby whose code, names and cities are all markup; this player owns it and waits.
  screen->state().sailHistory().setSettleLimit(std::chrono::milliseconds(100));
  const Json server_info{{"ip", "20.54.118.7"}, {"port", 30412}, {"city", mark("city").toStdString()}};
  const Json lobby{{"code", mark("code").toStdString()},
                   {"players",
                    {{{"id", "p1"}, {"username", mark("Anne").toStdString()}, {"game_status", "in_game"},
                      {"server_info", server_info}},
                     {{"id", "p2"}, {"username", "Mia"}, {"is_owner", true}, {"is_ready", true},
                      {"selected_city", mark("chosen").toStdString()}},
                     {{"id", "p3"}, {"username", mark("Bo").toStdString()}, {"game_status", "in_game"},
                      {"server_info", server_info}}}}};
  server.say(frame(QStringLiteral("lobby_joined"),
                   QString::fromStdString(Json{{"player_id", "p2"}, {"resume_token", "t"}, {"lobby", lobby}}.dump())));
  ASSERT_TRUE(waitFor([&] { return screen->page() == "lobbyPage"; }));
  screen->settle();
  expectText(screen->item("headerSubtitle"), mark("code"), "the header");
  expectText(findItem(screen->item("lobbyStatus"), QStringLiteral("title")), mark("code"), "the lobby's code");
  const auto cards = screen->all(QStringLiteral("playerCard"));
  ASSERT_EQ(cards.size(), 3);
  expectText(findItem(cards[0], QStringLiteral("cardName")), mark("Anne"), "a name");
  expectText(findItem(cards[2], QStringLiteral("cardName")), mark("Bo"), "a name");
  QList<QQuickItem*> chips;
  for (QQuickItem* card : cards) findAll(card, QStringLiteral("chipText"), chips);
  const auto chipWith = [&](const QString& raw) {
    for (QQuickItem* chip : chips)
      if (chip->property("text").toString().contains(raw)) return chip;
    return static_cast<QQuickItem*>(nullptr);
  };
  expectText(chipWith(mark("city")), mark("city"), "a server's city");
  expectText(chipWith(mark("chosen")), mark("chosen"), "a chosen city");
  expectText(findItem(screen->item("sameServerStrip"), QStringLiteral("text")), mark("city"), "the crew's server");
  // p1 and p3 have no is_ready, so both are waited for, joined by ", ".
  expectText(screen->item("waitingLine"), mark("Anne") + ", " + mark("Bo"), "who the crew waits for");

  // A name too long for its card shows whole in its tooltip, as text too.
  QQuickItem* name = findItem(cards[0], QStringLiteral("cardName"));
  // Hovering the cut name brings up its tooltip, which must show the whole name.
  QTest::mouseMove(&screen->window(), name->mapToScene(QPointF(name->width() / 2, name->height() / 2)).toPoint());
  QQuickItem* tip = nullptr;
  ASSERT_TRUE(waitFor([&] {
    QList<QQuickItem*> tips;
    findAll(screen->window().contentItem(), QStringLiteral("toolTipText"), tips);
    for (QQuickItem* t : tips)
      if (t->isVisible() && t->property("text").toString().contains(mark("Anne"))) tip = t;
    return tip != nullptr;
  }));
  expectText(tip, mark("Anne"), "the name's tooltip");
  // No text item anywhere in the window, popups included, may take markup as markup.
  EXPECT_EQ(markupTakers(screen->window()), QStringList());

  // The server's refusal of a Set Sail, and the attempt in the history with its city.
  server.say(frame(QStringLiteral("error"), QString::fromStdString(Json{{"message", (mark("sail") + " not everyone is ready").toStdString()}}.dump())));
  ASSERT_TRUE(waitFor([&] { return screen->shown("sailStrip"); }));
  expectText(findItem(screen->item("sailStrip"), QStringLiteral("text")), mark("sail"), "the Set Sail line");
  // A sail now plus a lobby update 50 ms later gives a history line carrying the marked city.
  server.say(frame(QStringLiteral("action_scheduled"),
                   QStringLiteral(R"({"execute_at_ms":%1})").arg(QDateTime::currentMSecsSinceEpoch())));
  QTest::qWait(50);
  server.say(frame(QStringLiteral("lobby_updated"), QString::fromStdString(Json{{"lobby", lobby}}.dump())));
  ASSERT_TRUE(waitFor([&] { return screen->shown("historyLine"); }));
  expectText(screen->item("historyLine"), mark("city"), "the sail history");

  // The diagnostics and the log, where the server's words land too.
  screen->press(QStringLiteral("settingsButton"));
  screen->press(QStringLiteral("diagnosticsToggle"));
  expectText(findItem(screen->item("row:SID"), QStringLiteral("value")), mark("sid"), "the SID");
  QList<QQuickItem*> logLines;
  // Log lines are the list's content children; only those holding the marked sail text are
  // checked.
  for (QQuickItem* line : screen->item("logsList")->property("contentItem").value<QQuickItem*>()->childItems())
    if (line->property("text").toString().contains(mark("sail"))) logLines.append(line);
  ASSERT_FALSE(logLines.isEmpty());
  expectText(logLines.first(), mark("sail"), "a log line");

  // An update's version and notes, as the updater asks.
  screen->model().ask("Keelhaven " + mark("9.0") + " is available", mark("notes"), QStringLiteral("Close"),
                      QStringLiteral("Update with package manager"), {});
  ASSERT_TRUE(waitFor([&] { return screen->object("modalDialog")->property("opened").toBool(); }));
  expectText(screen->item("dialogTitle"), mark("9.0"), "the dialog's title");
  expectText(screen->item("dialogText"), mark("notes"), "the dialog's text");
  EXPECT_EQ(markupTakers(screen->window()), QStringList());

  // 300 ms gives any image request time to reach the listener before the count is read.
  QTest::qWait(300);
  EXPECT_EQ(fetches, 0) << "an image was fetched";
}

// Notes that fill many screens scroll inside the dialog; its buttons stay in the window.
TEST_F(Pages, LongUpdateNotesKeepTheDialogInTheWindow) {
  connectAndShow();
  // 4000 characters with one newline at position 60: far taller than the window once wrapped.
  screen->model().ask(QStringLiteral("Keelhaven 9.0 is available"), QString(4000, 'n').replace(60, 1, '\n'),
                      QStringLiteral("Close"), QStringLiteral("Update with package manager"), {});
  ASSERT_TRUE(waitFor([&] { return screen->object("modalDialog")->property("opened").toBool(); }));
  const QRectF window(0, 0, screen->window().width(), screen->window().height());
  for (const char* button : {"dialogReject", "dialogAccept"}) {
    QQuickItem* b = screen->item(button);
    // Each button's whole scene rectangle must lie inside the window.
    EXPECT_TRUE(window.contains(b->mapRectToScene(QRectF(0, 0, b->width(), b->height())))) << button;
  }
  // The notes scroll: the content is taller than the scroll area.
  EXPECT_GT(screen->item("dialogScroll")->property("contentHeight").toReal(), screen->item("dialogScroll")->height());
}

// ---- what an open popup looks like, pixel by pixel ----

double luminance(QRgb c) { return (0.2126 * qRed(c) + 0.7152 * qGreen(c) + 0.0722 * qBlue(c)) / 255.0; }
// The largest of the three channel differences; 10 is the tolerance used below.
int distance(QRgb a, QRgb b) {
  return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
}
// toAlignedRect rounds outward, so the rectangle covers every pixel the item touches.
QRect sceneRect(QQuickItem* item) {
  return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toAlignedRect();
}

// An open popup must cover its area with its own opaque dark background: outside its text
// items the pixels are a few dark colours of its own (no page text shows through), and each
// text item has ink that stands out from them.
void expectOpaqueDarkPopup(const QImage& image, QQuickItem* background, const QList<QQuickItem*>& texts,
                           const std::string& what, const QList<QRgb>& fills = {}) {
  ASSERT_NE(background, nullptr) << what;
  // A 4-pixel inset skips the popup's edge pixels; the area is clipped to the image.
  const QRect area = sceneRect(background).adjusted(4, 4, -4, -4).intersected(image.rect());
  // At least 400 pixels, so the colour counts below mean something.
  ASSERT_GT(area.width() * area.height(), 400) << what;
  QList<QRect> textAreas;
  // Text rectangles are grown by 2 pixels so antialiased glyph edges count as text.
  for (QQuickItem* t : texts) textAreas.append(sceneRect(t).adjusted(-2, -2, 2, 2));
  const auto inText = [&](QPoint p) {
    return std::any_of(textAreas.begin(), textAreas.end(), [&](const QRect& r) { return r.contains(p); });
  };

  QHash<QRgb, int> counts;
  int outside = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      if (!inText({x, y})) { ++counts[image.pixel(x, y) | 0xff000000u]; ++outside; }
  ASSERT_GT(outside, 0) << what;
  // The colours that fill the popup: its background, and its highlight (named by the caller,
  // or common enough to tell).
  QList<QRgb> own;
  for (QRgb c : fills) own.append(c | 0xff000000u);
  for (auto it = counts.cbegin(); it != counts.cend(); ++it)
    if (it.value() * 20 >= outside) own.append(it.key());
  ASSERT_FALSE(own.isEmpty()) << what;
  // Every own colour must be dark: luminance below 0.3 on a 0 to 1 scale.
  for (QRgb c : own) EXPECT_LT(luminance(c), 0.3) << what << ": a light fill " << std::hex << c;
  int stray = 0;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it)
    if (std::none_of(own.begin(), own.end(), [&](QRgb c) { return distance(c, it.key()) <= 10; })) stray += it.value();
  EXPECT_LT(stray * 100, outside) << what << ": " << stray << " of " << outside << " pixels are not the popup's own";

  // Caller fills come first, so when given, text contrast is measured against the first of them.
  const QRgb fill = own.first();
  for (QQuickItem* t : texts) {
    const QRect r = sceneRect(t).intersected(image.rect());
    double best = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x)
        best = std::max(best, std::abs(luminance(image.pixel(x, y)) - luminance(fill)));
    EXPECT_GT(best, 0.4) << what << ": the text \"" << t->property("text").toString().toStdString()
                         << "\" does not stand out";
  }
}

QString rendererName(QQuickWindow& window) {
  // Tells the software and OpenGL renderers apart; any other API reads "other".
  switch (window.rendererInterface()->graphicsApi()) {
    case QSGRendererInterface::Software: return QStringLiteral("software");
    case QSGRendererInterface::OpenGL: return QStringLiteral("opengl");
    default: return QStringLiteral("other");
  }
}

class Popups : public Pages {
 protected:
  // Skips when the OpenGL run finds no OpenGL.
  bool start() {
    connectAndShow();
    // Only a run that asks for OpenGL through QSG_RHI_BACKEND skips, and only when another
    // renderer was chosen.
    if (qgetenv("QSG_RHI_BACKEND") == "opengl" && rendererName(screen->window()) != "opengl") return false;
    return true;
  }
  // Opens a labelled drop-down and checks every entry of its list.
  void expectReadableList(const QString& combo) {
    auto* box = screen->item(combo)->property("box").value<QQuickItem*>();
    ASSERT_NE(box, nullptr);
    auto* popup = box->property("popup").value<QObject*>();
    ASSERT_NE(popup, nullptr);
    QMetaObject::invokeMethod(popup, "open");
    ASSERT_TRUE(waitFor([&] { return popup->property("opened").toBool(); }));
    // Time for the opened popup to be fully drawn before the grab.
    QTest::qWait(300);
    auto* list = popup->property("contentItem").value<QQuickItem*>();
    ASSERT_NE(list, nullptr);
    QList<QQuickItem*> texts;
    QList<QRgb> fills;
    const QRect shown = sceneRect(popup->property("background").value<QQuickItem*>());
    for (QQuickItem* entry : list->property("contentItem").value<QQuickItem*>()->childItems()) {
      // The highlighted entry's fill: with a group's entries indented, little of it shows
      // beside the text.
      if (auto* fill = entry->property("background").value<QQuickItem*>(); fill && entry->isVisible()) {
        const QColor c = fill->property("color").value<QColor>();
        // Only opaque entry fills are passed on as fills.
        if (c.alpha() == 255) fills.append(c.rgb());
      }
      auto* label = entry->property("contentItem").value<QQuickItem*>();
      // Labels only count when wholly inside the popup's shown area; entries scrolled out of view
      // are not in the grab.
      if (label && entry->isVisible() && shown.contains(sceneRect(label))) texts.append(label);
      // A group's heading above its first entry reads as well as the entries.
      QQuickItem* heading = findItem(entry, QStringLiteral("entryHeading"));
      if (heading && heading->isVisible() && shown.contains(sceneRect(heading))) texts.append(heading);
    }
    // At least two readable texts, so the list was actually populated.
    EXPECT_GE(texts.size(), 2) << combo.toStdString();
    const QImage image = screen->window().grabWindow();
    expectOpaqueDarkPopup(image, popup->property("background").value<QQuickItem*>(), texts,
                          (combo + QLatin1Char('/') + rendererName(screen->window())).toStdString(), fills);
    QMetaObject::invokeMethod(popup, "close");
    ASSERT_TRUE(waitFor([&] { return !popup->property("visible").toBool(); }));
  }
};

TEST_F(Popups, EveryDropDownListIsOpaqueDarkAndReadable) {
  if (!start()) GTEST_SKIP() << "no OpenGL here";
  enterLobby();
  expectReadableList(QStringLiteral("cityBox"));
  screen->press(QStringLiteral("settingsButton"));
  screen->press(QStringLiteral("diagnosticsToggle"));
  expectReadableList(QStringLiteral("cityBox"));
  expectReadableList(QStringLiteral("policyBox"));
}

TEST_F(Popups, TheDialogIsOpaqueDarkAndReadable) {
  // Without administrator rights the question opens by itself at start.
  host.snapshot[QStringLiteral("is_admin")] = false;
  if (!start()) GTEST_SKIP() << "no OpenGL here";
  QObject* dialog = screen->object("modalDialog");
  ASSERT_TRUE(waitFor([&] { return dialog->property("opened").toBool(); }));
  QTest::qWait(300);
  QList<QQuickItem*> texts = {screen->item("dialogText"), screen->item("dialogReject"), screen->item("dialogAccept"),
                              screen->item("dialogOption"), dialog->property("header").value<QQuickItem*>()};
  expectOpaqueDarkPopup(screen->window().grabWindow(), dialog->property("background").value<QQuickItem*>(), texts,
                        ("dialog/" + rendererName(screen->window())).toStdString());
  // Its buttons read as written, not in capitals.
  EXPECT_EQ(screen->text("dialogReject"), "Not now");
  for (const char* b : {"dialogReject", "dialogAccept"})
    EXPECT_EQ(screen->item(b)->property("font").value<QFont>().capitalization(), QFont::MixedCase) << b;
}

// The hover disc of an icon button lights up under the button, not at the window origin.
TEST_F(Popups, IconButtonsHighlightUnderThemselves) {
  if (!start()) GTEST_SKIP() << "no OpenGL here";
  for (const char* name : {"settingsButton", "pasteButton"}) {
    QQuickItem* button = screen->item(name);
    // `origin` has the button's size at the window's top-left; `under` is the button itself.
    const QRect under = sceneRect(button);
    const QRect origin(0, 0, under.width(), under.height());
    // The pointer is parked 200 pixels below the button first, so the "before" grab shows no
    // hover.
    QTest::mouseMove(&screen->window(), QPoint(5, under.bottom() + 200));
    QTest::qWait(100);
    const QImage before = screen->window().grabWindow();
    QTest::mouseMove(&screen->window(), under.center());
    ASSERT_TRUE(waitFor([&] { return button->property("hovered").toBool(); })) << name;
    QTest::qWait(100);
    const QImage after = screen->window().grabWindow();
    // Nothing may change at the origin, and something must change under the button.
    EXPECT_EQ(before.copy(origin), after.copy(origin)) << name << ": something lit up at the origin";
    EXPECT_NE(before.copy(under), after.copy(under)) << name << ": no highlight under the button";
  }
}

// ---- the crew's everyday states ----

const QString kOwnedLobby = QStringLiteral(R"({"code":"QX7","players":[
  {"id":"p1","username":"Anne Bonny","is_owner":true,"is_ready":true,"game_status":"in_game","server_info":{"city":"London"}},
  {"id":"p2","username":"Mary Read","is_ready":false},
  {"id":"p3","username":"Calico Jack","is_ready":false},
  {"id":"p4","username":"Away","is_ready":false,"connected":false}]})");

TEST_F(Pages, SetSailWaitsForTheCrewAndStaysOffDuringTheCountdown) {
  connectAndShow();
  server.say(frame(QStringLiteral("lobby_created"), QStringLiteral(R"({"player_id":"p1","resume_token":"t","lobby":%1})").arg(kOwnedLobby)));
  ASSERT_TRUE(waitFor([&] { return screen->page() == "lobbyPage"; }));
  EXPECT_FALSE(screen->enabled("setSailButton"));
  EXPECT_EQ(screen->text("waitingLine"), "Waiting for: Mary Read, Calico Jack");
  QString ready = kOwnedLobby;
  // Only values followed directly by "}" are replaced, so p1's "is_ready":true stays and the three
  // not-ready members become ready.
  ready.replace(QStringLiteral(R"("is_ready":false})"), QStringLiteral(R"("is_ready":true})"));
  server.say(frame(QStringLiteral("lobby_updated"), QStringLiteral(R"({"lobby":%1})").arg(ready)));
  ASSERT_TRUE(waitFor([&] { return screen->enabled("setSailButton"); }));
  EXPECT_FALSE(screen->shown("waitingLine"));
  EXPECT_FALSE(screen->shown("countdown"));

  server.say(frame(QStringLiteral("action_scheduled"),
                   QStringLiteral(R"({"execute_at_ms":%1})").arg(QDateTime::currentMSecsSinceEpoch() + 3500)));
  ASSERT_TRUE(waitFor([&] { return screen->shown("countdown"); }));
  EXPECT_EQ(screen->text("countdownNumber"), "4");
  EXPECT_FALSE(screen->enabled("setSailButton")) << "a second press would move the crew's instant";
  // Pressed anyway (Enter on a stale focus): nothing goes out.
  screen->model().setSail();
  QTest::qWait(100);
  EXPECT_FALSE(sent(R"("trigger_action")"));
  // The number is large and in view at the window's size.
  QQuickItem* number = screen->item("countdownNumber");
  EXPECT_GE(number->property("font").value<QFont>().pixelSize(), 48);
  EXPECT_TRUE(QRectF(0, 0, 1280, 720).contains(number->mapRectToScene(QRectF(0, 0, number->width(), number->height()))));
  ASSERT_TRUE(waitFor([&] { return screen->text("countdownNumber") == "2"; }));
  // Up to 4 s for the countdown to end and the overlay to hide.
  ASSERT_TRUE(waitFor([&] { return !screen->shown("countdown"); }, 4000));
  EXPECT_TRUE(screen->enabled("setSailButton"));
  EXPECT_TRUE(screen->shown("sailStrip"));

  // While the link is down, no lobby action is offered.
  server.stopListening();
  server.last()->close();
  ASSERT_TRUE(waitFor([&] { return !screen->state().connection().connected(); }));
  for (const char* b : {"readyButton", "setSailButton", "leaveButton"}) EXPECT_FALSE(screen->enabled(b)) << b;
  EXPECT_EQ(screen->text("connectButton", "tip"), "Connecting...");
  EXPECT_EQ(screen->text("headerSubtitle"), "Connecting...");
  // Copying the code needs no link, so it stays on.
  EXPECT_TRUE(screen->enabled("copyCodeButton"));
}

TEST_F(Pages, SpikingChosenWithoutRightsSaysSo) {
  host.snapshot[QStringLiteral("is_admin")] = false;
  connectAndShow();
  enterLobby();
  ASSERT_TRUE(waitFor([&] { return screen->object("modalDialog")->property("visible").toBool(); }));
  QMetaObject::invokeMethod(screen->item("dialogReject"), "clicked");
  // Index 8, London: a city switches spiking on without rights.
  screen->choose(QStringLiteral("cityBox"), 8);
  ASSERT_TRUE(waitFor([&] {
    return screen->text("spikingStrip") == "Spiking chosen - needs administrator rights; matchmaking passes through normally";
  }));
  EXPECT_TRUE(screen->item("spikingStrip")->property("warning").toBool());
  EXPECT_EQ(screen->item("spikingStrip")->property("iconName").toString(), "warning");
}

TEST_F(Pages, TheAdminQuestionCanBeSilencedAndAskedAgain) {
  host.snapshot[QStringLiteral("is_admin")] = false;
  connectAndShow();
  ASSERT_TRUE(waitFor([&] { return screen->object("modalDialog")->property("visible").toBool(); }));
  EXPECT_EQ(screen->text("dialogOption"), "Don't ask again");
  // The "Don't ask again" box is ticked before the dialog is refused.
  screen->item("dialogOption")->setProperty("checked", true);
  QMetaObject::invokeMethod(screen->item("dialogReject"), "clicked");
  ASSERT_TRUE(waitFor([&] { return !screen->state().askAdmin(); }));
  ASSERT_TRUE(waitFor([&] {
    QFile f(appData.file());
    // The choice must be saved, as "admin_prompt":"never" in the settings file.
    return f.open(QIODevice::ReadOnly) && f.readAll().contains(R"("admin_prompt":"never")");
  }));
  screen->press(QStringLiteral("settingsButton"));
  EXPECT_FALSE(screen->item("askAdminCheck")->property("checked").toBool());
  screen->item("askAdminCheck")->setProperty("checked", true);
  // setProperty alone emits no toggled, so the signal is sent by hand as the control would.
  QMetaObject::invokeMethod(screen->item("askAdminCheck"), "toggled");
  EXPECT_TRUE(screen->state().askAdmin());
  // A failed restart says why, on every page.
  screen->press(QStringLiteral("settingsButton"));
  // A new screen reads the saved settings and, with asking back on, asks again; accepting calls
  // relaunchAsAdmin, which the fake host answers with false.
  screen.reset();
  open();
  screen->show();
  ASSERT_TRUE(waitFor([&] { return screen->object("modalDialog")->property("visible").toBool(); }));
  QMetaObject::invokeMethod(screen->item("dialogAccept"), "clicked");
  ASSERT_TRUE(waitFor([&] { return screen->shown("noticeStrip"); }));
  EXPECT_TRUE(screen->text("noticeStrip").startsWith("Restart as admin failed: administrator rights were not granted"))
      << screen->text("noticeStrip").toStdString();
}

TEST_F(Pages, FocusStartsOnTheNameAndEscapeLeavesSettings) {
  connectAndShow();
  QQuickItem* name = screen->item("nameField")->property("input").value<QQuickItem*>();
  ASSERT_TRUE(waitFor([&] { return screen->window().activeFocusItem() == name; }));
  screen->press(QStringLiteral("settingsButton"));
  EXPECT_EQ(screen->page(), "settingsPage");
  QTest::keyClick(&screen->window(), Qt::Key_Escape);
  EXPECT_EQ(screen->page(), "startPage");
  // With a name already there, the code field takes the keyboard.
  screen->state().connection().setNameController(QStringLiteral("Anne"));
  screen->press(QStringLiteral("settingsButton"));
  QTest::keyClick(&screen->window(), Qt::Key_Escape);
  QQuickItem* code = screen->item("codeField")->property("input").value<QQuickItem*>();
  ASSERT_TRUE(waitFor([&] { return screen->window().activeFocusItem() == code; }));
}

// Whether the focused item lies whole inside the window and, when it scrolls, inside the
// part of its page that shows.
bool focusOnScreen(QQuickWindow& window, std::string* where) {
  // No focus item counts as on screen.
  QQuickItem* item = window.activeFocusItem();
  if (!item) return true;
  QRectF shown(0, 0, window.width(), window.height());
  for (QQuickItem* p = item->parentItem(); p; p = p->parentItem()) {
    // The visible area is cut down by every Flickable ancestor, so scrolled-away items fail.
    if (p->inherits("QQuickFlickable")) shown &= p->mapRectToScene(QRectF(0, 0, p->width(), p->height()));
  }
  const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  *where = item->objectName().toStdString() + " " + item->metaObject()->className() + " at y " +
           std::to_string(int(r.top())) + ".." + std::to_string(int(r.bottom())) + " in " +
           std::to_string(int(shown.top())) + ".." + std::to_string(int(shown.bottom()));
  // A 1-pixel slack absorbs rounding at the edges.
  return shown.adjusted(-1, -1, 1, 1).contains(r);
}

TEST_F(Pages, TheWholeKeyboardFlowKeepsFocusOnScreenAt1024x640) {
  open();
  // Resized before show(), so the first layout is already at 1024x640.
  screen->resize(QSize(1024, 640));
  screen->show();
  ASSERT_TRUE(waitFor([&] { return screen->state().connection().connected(); }));
  QQuickWindow& w = screen->window();
  // Queued: after the page has scrolled the new focus into view.
  int stops = 0;
  // Queued, so each check runs after the page has had its chance to scroll the new focus into
  // view.
  QObject::connect(&w, &QQuickWindow::activeFocusItemChanged, &w, [&] {
    ++stops;
    std::string where;
    EXPECT_TRUE(focusOnScreen(w, &where)) << "focus off screen: " << where;
  }, Qt::QueuedConnection);
  // Name, then Enter creates the lobby.
  for (QChar c : QStringLiteral("Anne")) QTest::keyClick(&w, c.toLatin1());
  QTest::keyClick(&w, Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return sent(R"("create_lobby","data":{"username":"Anne"})"); }));
  QString lobby = kOwnedLobby;
  // Only the owner's "is_ready":true before "game_status" is turned false, so the owner has a
  // Ready button to reach.
  lobby.replace(QStringLiteral(R"("is_ready":true,"game_status")"), QStringLiteral(R"("is_ready":false,"game_status")"));
  server.say(frame(QStringLiteral("lobby_created"), QStringLiteral(R"({"player_id":"p1","resume_token":"t","lobby":%1})").arg(lobby)));
  ASSERT_TRUE(waitFor([&] { return screen->page() == "lobbyPage"; }));
  // Tab round the lobby page to Ready, and Enter on it.
  QQuickItem* ready = screen->item("readyButton");
  // At most 30 tabs to find Ready; the assert below fails if it was never reached.
  for (int i = 0; i < 30 && w.activeFocusItem() != ready; ++i) QTest::keyClick(&w, Qt::Key_Tab);
  ASSERT_EQ(w.activeFocusItem(), ready);
  QTest::keyClick(&w, Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return sent(R"("set_ready","data":{"ready":true})"); }));
  // Every stop of a whole round is on screen (checked at each change above).
  for (int i = 0; i < 20; ++i) QTest::keyClick(&w, Qt::Key_Tab);
  // Settings by keyboard, a round there, and back with Escape.
  QQuickItem* gear = screen->item("settingsButton");
  for (int i = 0; i < 30 && w.activeFocusItem() != gear; ++i) QTest::keyClick(&w, Qt::Key_Tab);
  ASSERT_EQ(w.activeFocusItem(), gear);
  QTest::keyClick(&w, Qt::Key_Return);
  ASSERT_EQ(screen->page(), "settingsPage");
  for (int i = 0; i < 15; ++i) QTest::keyClick(&w, Qt::Key_Tab);
  QTest::keyClick(&w, Qt::Key_Escape);
  EXPECT_EQ(screen->page(), "lobbyPage");
  QTest::qWait(50);
  // More than 30 focus changes show the rounds really moved the focus.
  EXPECT_GT(stops, 30);
}

TEST_F(Pages, ScreenReadersGetNamesAndRoles) {
  // Accessibility must be on before the items are created and queried.
  QAccessible::setActive(true);
  connectAndShow();
  const auto spoken = [&](QQuickItem* item) -> std::pair<QString, QAccessible::Role> {
    QAccessibleInterface* a = item ? QAccessible::queryAccessibleInterface(item) : nullptr;
    if (!a) return {QStringLiteral("<none>"), QAccessible::NoRole};
    return {a->text(QAccessible::Name), a->role()};
  };
  const auto input = [&](const char* field) { return screen->item(field)->property("input").value<QQuickItem*>(); };
  EXPECT_EQ(spoken(input("nameField")), std::make_pair(QStringLiteral("Your name"), QAccessible::EditableText));
  EXPECT_EQ(spoken(input("codeField")), std::make_pair(QStringLiteral("Lobby code"), QAccessible::EditableText));
  EXPECT_EQ(spoken(screen->item("settingsButton")), std::make_pair(QStringLiteral("Settings"), QAccessible::Button));
  EXPECT_EQ(spoken(screen->item("connectButton")), std::make_pair(QStringLiteral("Disconnect"), QAccessible::Button));
  EXPECT_EQ(spoken(screen->item("pasteButton")), std::make_pair(QStringLiteral("Paste code"), QAccessible::Button));
  EXPECT_EQ(spoken(screen->item("createButton")), std::make_pair(QStringLiteral("Create Lobby"), QAccessible::Button));
  // A strip's accessible name is its message.
  EXPECT_EQ(spoken(screen->item("startStrip")).first, "Connected to server.");
  server.say(frame(QStringLiteral("lobby_created"), QStringLiteral(R"({"player_id":"p1","resume_token":"t","lobby":%1})").arg(kOwnedLobby)));
  ASSERT_TRUE(waitFor([&] { return screen->page() == "lobbyPage"; }));
  const auto cards = screen->all(QStringLiteral("playerCard"));
  ASSERT_EQ(cards.size(), 4);
  // A card speaks name, "you", role, readiness, game status and city in one string.
  EXPECT_EQ(spoken(cards[0]), std::make_pair(QStringLiteral("Anne Bonny, you, owner, ready, in game, London"), QAccessible::ListItem));
  EXPECT_EQ(spoken(screen->all(QStringLiteral("chip")).first()).first, "Owner");
  auto* box = screen->item("cityBox")->property("box").value<QQuickItem*>();
  EXPECT_EQ(spoken(box), std::make_pair(QStringLiteral("Preferred server"), QAccessible::ComboBox));
  // The name stays while the label says "Copied".
  screen->press(QStringLiteral("copyCodeButton"));
  ASSERT_EQ(screen->text("copyCodeButton"), "Copied");
  // The accessible name keeps the action's label while the visible text reads "Copied".
  EXPECT_EQ(spoken(screen->item("copyCodeButton")), std::make_pair(QStringLiteral("Copy Code"), QAccessible::Button));
  // Switched off again, but only when no assert above ended the test first.
  QAccessible::setActive(false);
}

// Every control on every page lights up under itself: hovering or pressing one changes
// nothing at the window's top-left, and no style layer that draws there exists at all.
TEST_F(Popups, NoControlDrawsAtTheWindowOrigin) {
  if (!start()) GTEST_SKIP() << "no OpenGL here";
  QQuickWindow& w = screen->window();
  // A 16x16 square at the window's top-left.
  const QRect origin(0, 0, 16, 16);
  const auto checkPage = [&](const char* page) {
    QList<QQuickItem*> all;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
      all.append(i);
      for (QQuickItem* c : i->childItems()) walk(c);
    };
    walk(w.contentItem());
    int tried = 0;
    for (QQuickItem* item : all) {
      const QString cls = QString::fromLatin1(item->metaObject()->className());
      // No item may be of a class whose name contains "Ripple" or "Elevation".
      EXPECT_FALSE(cls.contains("Ripple") || cls.contains("Elevation")) << page << ": " << cls.toStdString();
      // Only visible, enabled items with both hovered and pressed properties are tried.
      if (!item->isVisible() || !item->isEnabled() || item->metaObject()->indexOfProperty("hovered") < 0) continue;
      if (item->metaObject()->indexOfProperty("pressed") < 0) continue;
      const QRect at = sceneRect(item).intersected(QRect(0, 0, w.width(), w.height()));
      // At least 4x4 pixels must lie inside the window to aim the pointer at.
      if (at.width() < 4 || at.height() < 4) continue;
      // The pointer goes to the bottom-right corner first, so the "before" grab has no hover from
      // earlier items.
      QTest::mouseMove(&w, QPoint(w.width() - 3, w.height() - 3));
      QTest::qWait(30);
      const QImage before = w.grabWindow().copy(origin);
      QTest::mouseMove(&w, at.center());
      QTest::qWait(60);
      EXPECT_EQ(before, w.grabWindow().copy(origin)) << page << ": hovering " << item->objectName().toStdString() << " " << cls.toStdString();
      QTest::mousePress(&w, Qt::LeftButton, {}, at.center());
      QTest::qWait(60);
      EXPECT_EQ(before, w.grabWindow().copy(origin)) << page << ": pressing " << item->objectName().toStdString() << " " << cls.toStdString();
      // Released away from it: no click.
      QTest::mouseMove(&w, QPoint(w.width() - 3, w.height() - 3));
      // Released away from the item, so no click fires and the page stays.
      QTest::mouseRelease(&w, Qt::LeftButton, {}, QPoint(w.width() - 3, w.height() - 3));
      // A press may have opened a drop-down; every combo popup is closed before the next item.
      for (QObject* popup : w.contentItem()->findChildren<QObject*>(QStringLiteral("comboPopup")))
        QMetaObject::invokeMethod(popup, "close");
      ++tried;
    }
    // At least 4 controls per page must have been tried.
    EXPECT_GE(tried, 4) << page;
  };
  checkPage("start");
  server.say(frame(QStringLiteral("lobby_created"), QStringLiteral(R"({"player_id":"p1","resume_token":"t","lobby":%1})").arg(kOwnedLobby)));
  ASSERT_TRUE(waitFor([&] { return screen->page() == "lobbyPage"; }));
  checkPage("lobby");
  screen->press(QStringLiteral("settingsButton"));
  screen->press(QStringLiteral("diagnosticsToggle"));
  checkPage("settings");
}

// ---- what a server serves beyond the base protocol ----

// Five of a crew of six, one of each kind: the own card (owner, ready, on a London server),
// not ready and only wishing for Dublin, ready but in game, ready with no game window
// found, and one who dropped with the seat kept for 42 s.
const QString kCrewOfFive = QStringLiteral(R"({"code":"KH7QX","max_players":6,"players":[
  {"id":"p1","username":"Anne Bonny","is_owner":true,"is_ready":true,"game_status":"main_menu","can_click":true,"server_info":{"city":"London"}},
  {"id":"p2","username":"Mary Read","is_ready":false,"game_status":"main_menu","can_click":true,"selected_city":"Dublin"},
  {"id":"p3","username":"Calico Jack","is_ready":true,"game_status":"in_game","can_click":true,"server_info":{"city":"Amsterdam"}},
  {"id":"p4","username":"Grace O'Malley","is_ready":true,"game_status":"main_menu","can_click":false,"selected_city":"Paris"},
  {"id":"p5","username":"Bo","is_ready":true,"game_status":"main_menu","connected":false,"seat_kept_ms":42000}]})");

// The crew with everyone ready, at the main menu and clickable.
QString allSet(QString lobby) {
  // Plain text replacements: only these exact spellings change, anywhere in the lobby.
  lobby.replace(QStringLiteral(R"("is_ready":false)"), QStringLiteral(R"("is_ready":true)"));
  lobby.replace(QStringLiteral(R"("game_status":"in_game")"), QStringLiteral(R"("game_status":"main_menu")"));
  lobby.replace(QStringLiteral(R"("can_click":false)"), QStringLiteral(R"("can_click":true)"));
  return lobby;
}

class Extensions : public Pages {
 protected:
  // The steady clock a dropped seat's time counts on.
  qint64 now = 5'000'000;
  // A session whose "connected" names `features`, then the lobby as member `me`.
  void enter(const QStringList& features, const QString& lobby, const char* me = "p1") {
    connectAndShow();
    // The seat timers count on `now`, which the tests move by hand instead of waiting.
    screen->state().connection().setSteadyClock([this] { return now; });
    QStringList quoted;
    // Features are quoted into a JSON array of strings.
    for (const QString& f : features) quoted.append(QLatin1Char('"') + f + QLatin1Char('"'));
    server.say(frame(QStringLiteral("connected"), QStringLiteral(R"({"sid":"S-1","server_time_ms":%1,"features":[%2]})")
                                                      .arg(QDateTime::currentMSecsSinceEpoch())
                                                      .arg(quoted.join(QLatin1Char(',')))));
    if (!features.isEmpty()) {
      // Waits for the first feature only, as the sign that the "connected" frame was read.
      ASSERT_TRUE(waitFor([&] { return screen->state().serverHas(features.first()); }));
    }
    server.say(frame(QStringLiteral("lobby_joined"),
                     QStringLiteral(R"({"player_id":"%1","resume_token":"t","lobby":%2})").arg(QLatin1String(me), lobby)));
    ASSERT_TRUE(waitFor([&] { return screen->page() == "lobbyPage"; }));
  }
  void update(const QString& lobby) {
    server.say(frame(QStringLiteral("lobby_updated"), QStringLiteral(R"({"lobby":%1})").arg(lobby)));
  }
  int sentCount(const QString& part) {
    int n = 0;
    for (size_t i = 0; i < server.connections(); ++i)
      for (const QString& f : server.received(i)) n += f.contains(part);
    return n;
  }
  QString presence(QQuickItem* card) {
    QQuickItem* chip = findItem(card, QStringLiteral("presenceChip"));
    return chip && chip->isVisible() ? chip->property("text").toString() : QString();
  }
  void scheduleIn(qint64 ms) {
    server.say(frame(QStringLiteral("action_scheduled"),
                     QStringLiteral(R"({"execute_at_ms":%1})").arg(QDateTime::currentMSecsSinceEpoch() + ms)));
    // Returns once the countdown shows.
    ASSERT_TRUE(waitFor([&] { return screen->shown("countdown"); }));
  }
};

// Each chip of a card as "text|kind|icon".
QStringList chipLooks(QQuickItem* card) {
  // Chips of a card in tree order; an empty kind or icon leaves that part blank.
  QList<QQuickItem*> chips;
  findAll(card, QStringLiteral("chip"), chips);
  QStringList out;
  for (QQuickItem* chip : chips)
    out.append(chip->property("text").toString() + '|' + chip->property("kind").toString() + '|' +
               chip->property("iconName").toString());
  return out;
}

TEST_F(Extensions, CardsReadAtAGlanceAndADroppedSeatCountsDown) {
  enter({QStringLiteral("seat_timers")}, kCrewOfFive);
  const auto cards = screen->all(QStringLiteral("playerCard"));
  ASSERT_EQ(cards.size(), 5);
  // p1's own card: a server's city gets kind "server", a wish kind "preferred".
  EXPECT_EQ(chipLooks(cards[0]), (QStringList{"Owner||", "Ready|ready|check", "Main Menu||", "Region: London|server|dns"}));
  EXPECT_EQ(chipLooks(cards[1]),
            (QStringList{"Crew||", "Not Ready|waiting|hourglass_empty", "Main Menu||", "Region: Dublin|preferred|place"}));
  EXPECT_EQ(chipLooks(cards[3]).last(), "Region: Paris|preferred|place");
  EXPECT_EQ(chipLooks(cards[4]).last(), "Region: -||");
  // The two readiness looks differ in fill, not only in text.
  QList<QQuickItem*> c0, c1;
  findAll(cards[0], QStringLiteral("chip"), c0);
  findAll(cards[1], QStringLiteral("chip"), c1);
  // Ready is filled, Not Ready is not, and their borders differ.
  EXPECT_NE(c0[1]->property("color").value<QColor>().alpha(), 0);
  EXPECT_EQ(c1[1]->property("color").value<QColor>().alpha(), 0);
  EXPECT_NE(c0[1]->property("border").value<QObject*>()->property("color"), c1[1]->property("border").value<QObject*>()->property("color"));

  // A wish, not a server: its tooltip says so; a server's city has none.
  QObject* wishTip = c1[3]->findChild<QObject*>(QStringLiteral("regionToolTip"));
  ASSERT_NE(wishTip, nullptr);
  EXPECT_EQ(wishTip->property("text").toString(), "Preferred region, not on a server yet");
  EXPECT_EQ(c0[3]->findChild<QObject*>(QStringLiteral("regionToolTip"))->property("text").toString(), "");

  // The dropped member: dimmed, not counted as present, the seat's time going down each second.
  EXPECT_EQ(screen->text("lobbyStatus", "subtitle"), "4 of 6 crew members - 1 offline");
  EXPECT_TRUE(cards[4]->property("offline").toBool());
  EXPECT_FALSE(cards[3]->property("offline").toBool());
  QList<QQuickItem*> dropped;
  findAll(cards[4], QStringLiteral("chip"), dropped);
  EXPECT_LT(dropped[0]->parentItem()->opacity(), 1.0);
  EXPECT_EQ(c0[0]->parentItem()->opacity(), 1.0);
  EXPECT_EQ(presence(cards[4]), "Offline - seat kept 42 s");
  EXPECT_EQ(presence(cards[3]), "");
  EXPECT_TRUE(screen->model().seatClockRunning());
  // One second on the steady clock: 42 s kept becomes 41 s.
  now += 1000;
  ASSERT_TRUE(waitFor([&] { return presence(cards[4]) == "Offline - seat kept 41 s"; }, 2500))
;
  // 41 s more reaches the full 42 s: the seat time is over, the chip says "Offline" and the clock
  // stops.
  now += 41'000;
  ASSERT_TRUE(waitFor([&] { return presence(cards[4]) == "Offline"; }, 2500));
  ASSERT_TRUE(waitFor([&] { return !screen->model().seatClockRunning(); }, 2500)) << "nothing left to count";

  // Back online: counted again, no chip, no clock.
  QString back = kCrewOfFive;
  // The dropped member is back: present again, so the count returns to 5.
  back.replace(QStringLiteral(R"("connected":false,"seat_kept_ms":42000)"), QStringLiteral(R"("connected":true)"));
  update(back);
  ASSERT_TRUE(waitFor([&] { return screen->text("lobbyStatus", "subtitle") == "5 of 6 crew members"; }));
  EXPECT_EQ(presence(screen->all(QStringLiteral("playerCard"))[4]), "");
  EXPECT_FALSE(screen->model().seatClockRunning());
}

TEST_F(Extensions, TheOwnerSeesWhoHoldsTheSailBackAndMaySailAnyway) {
  enter({QStringLiteral("preflight")}, kCrewOfFive);
  // A 300 ms window for the second press keeps the timeout check short.
  screen->model().setConfirmWindow(std::chrono::milliseconds(300));
  // Bo dropped: not waited for.
  EXPECT_EQ(screen->text("waitingLine"), "Waiting for: Mary Read - not ready, Calico Jack - game not at the main menu, "
                                         "Grace O'Malley - game window not found");
  EXPECT_FALSE(screen->enabled("setSailButton"));
  EXPECT_EQ(screen->text("setSailButton"), "Set Sail");

  // Only members who cannot be clicked for: sail anyway, with a second press.
  QString clickOnly = kCrewOfFive;
  clickOnly.replace(QStringLiteral(R"("is_ready":false)"), QStringLiteral(R"("is_ready":true)"));
  // The own game is closed, and all remaining reasons are of the kind Set Sail can go ahead
  // despite.
  clickOnly.replace(QStringLiteral(R"("id":"p1","username":"Anne Bonny","is_owner":true,"is_ready":true,"game_status":"main_menu")"),
                    QStringLiteral(R"("id":"p1","username":"Anne Bonny","is_owner":true,"is_ready":true,"game_status":"closed")"));
  update(clickOnly);
  ASSERT_TRUE(waitFor([&] { return screen->enabled("setSailButton"); }));
  EXPECT_EQ(screen->text("waitingLine"), "Waiting for: you - Sea of Thieves not running, "
                                         "Calico Jack - game not at the main menu, Grace O'Malley - game window not found");
  EXPECT_EQ(screen->text("setSailButton"), "Set Sail anyway");
  screen->press(QStringLiteral("setSailButton"));
  EXPECT_EQ(screen->text("setSailButton"), "Press again to Set Sail");
  // Too late for the second press: it counts as a first one again.
  ASSERT_TRUE(waitFor([&] { return screen->text("setSailButton") == "Set Sail anyway"; }));
  screen->press(QStringLiteral("setSailButton"));
  QTest::qWait(100);
  // A lone first press sends nothing; only the second within the window sends trigger_action.
  EXPECT_EQ(sentCount(QStringLiteral(R"("trigger_action")")), 0);
  screen->press(QStringLiteral("setSailButton"));
  ASSERT_TRUE(waitFor([&] { return sentCount(QStringLiteral(R"("trigger_action")")) == 1; }));

  // Everyone set: the plain button, one press, no line.
  update(allSet(kCrewOfFive));
  ASSERT_TRUE(waitFor([&] { return !screen->shown("waitingLine"); }));
  EXPECT_EQ(screen->text("setSailButton"), "Set Sail");
  screen->press(QStringLiteral("setSailButton"));
  ASSERT_TRUE(waitFor([&] { return sentCount(QStringLiteral(R"("trigger_action")")) == 2; }));
}

TEST_F(Extensions, AnyMemberStopsTheCountdownAndTheOwnerPicksTheLead) {
  enter({QStringLiteral("sail_stop"), QStringLiteral("sail_lead")}, allSet(kCrewOfFive));
  EXPECT_TRUE(screen->shown("leadBox"));
  EXPECT_EQ(screen->item("leadBox")->property("current").toString(), "3 s");
  // Index 2 is expected to be 10 s, which goes out as lead_ms 10000.
  screen->choose(QStringLiteral("leadBox"), 2);
  EXPECT_EQ(screen->state().sailLeadSeconds(), 10);
  EXPECT_EQ(screen->item("leadBox")->property("current").toString(), "10 s");
  screen->press(QStringLiteral("setSailButton"));
  ASSERT_TRUE(waitFor([&] { return sent(R"("trigger_action","data":{"action":"set_sail","lead_ms":10000})"); }));
  // The lead box stays within the action bar's width, beside Set Sail.
  const QRectF bar = screen->item("actionBar")->mapRectToScene(QRectF(0, 0, screen->item("actionBar")->width(), 1));
  QQuickItem* lead = screen->item("leadBox");
  QQuickItem* sail = screen->item("setSailButton");
  EXPECT_EQ(lead->y(), sail->y());
  // The lead box sits level with Set Sail and ends within the action bar.
  EXPECT_LE(lead->mapRectToScene(QRectF(0, 0, lead->width(), lead->height())).right(), bar.right());

  EXPECT_FALSE(screen->shown("stopButton"));
  scheduleIn(5000);
  EXPECT_TRUE(screen->shown("stopButton"));
  EXPECT_FALSE(screen->enabled("leadBox"));
  screen->press(QStringLiteral("stopButton"));
  ASSERT_TRUE(waitFor([&] { return sent(R"("stop_action","data":{"action":"set_sail"})"); }));
  ASSERT_TRUE(waitFor([&] { return !screen->shown("stopButton"); }));

  // A member who does not own the lobby: Stop (and Escape) too, no lead.
  const QString member = allSet(kCrewOfFive);
  // The old screen goes first; enter() then opens a new one on the same server.
  screen.reset();
  enter({QStringLiteral("sail_stop"), QStringLiteral("sail_lead")}, member, "p2");
  EXPECT_FALSE(screen->shown("leadBox"));
  scheduleIn(5000);
  EXPECT_TRUE(screen->shown("stopButton"));
  const int before = sentCount(QStringLiteral(R"("stop_action")"));
  // Escape stops the countdown as the Stop button does, sending one stop frame.
  QTest::keyClick(&screen->window(), Qt::Key_Escape);
  ASSERT_TRUE(waitFor([&] { return sentCount(QStringLiteral(R"("stop_action")")) == before + 1; }));
  ASSERT_TRUE(waitFor([&] { return !screen->shown("stopButton"); }));
  // With no countdown running, a second Escape sends nothing.
  QTest::keyClick(&screen->window(), Qt::Key_Escape);
  QTest::qWait(100);
  EXPECT_EQ(sentCount(QStringLiteral(R"("stop_action")")), before + 1) << "nothing left to stop";
}

TEST_F(Extensions, TheResultsRowTellsTheCrewHowTheLastSailWent) {
  // A crew of four with results; %1 and %2 fill p2's outcome and lateness.
  const QString results = QStringLiteral(R"("last_sail":{"execute_at_ms":1,"lead_ms":3000,"crew":["p1","p2","p3","p4"],"results":[
      {"player_id":"p1","username":"Anne Bonny","outcome":"clicked","late_ms":1},
      {"player_id":"p2","username":"Mary Read","outcome":"%1","late_ms":%2},
      {"player_id":"p3","username":"Calico Jack","outcome":"clicked","late_ms":0},
      {"player_id":"p4","username":"Grace O'Malley","outcome":"clicked","late_ms":null}]},"players")");
  QString missed = allSet(kCrewOfFive);
  missed.replace(QStringLiteral(R"("players")"), results.arg(QStringLiteral("no_window"), QStringLiteral("null")));
  enter({QStringLiteral("sail_results")}, missed, "p2");
  // Mary Read's own program: the line names her "you".
  EXPECT_EQ(screen->text("resultsStrip"), "3 of 4 clicked - you: game window not found");
  EXPECT_EQ(screen->item("resultsStrip")->property("iconName").toString(), "warning");
  QString all = allSet(kCrewOfFive);
  // All four clicked with late_ms 1, 2, 0 and null; the largest, 2, gives "within 2 ms".
  all.replace(QStringLiteral(R"("players")"), results.arg(QStringLiteral("clicked"), QStringLiteral("2")));
  update(all);
  ASSERT_TRUE(waitFor([&] { return screen->text("resultsStrip") == "4 of 4 clicked within 2 ms"; }));
  EXPECT_EQ(screen->item("resultsStrip")->property("iconName").toString(), "done_all");
  // The countdown takes its place until the next results.
  scheduleIn(3000);
  EXPECT_FALSE(screen->shown("resultsStrip"));
}

TEST_F(Extensions, TheOwnerRemovesMembersAndClosesTheLobby) {
  enter({QStringLiteral("crew_admin")}, kCrewOfFive);
  const auto cards = screen->all(QStringLiteral("playerCard"));
  QList<bool> removable;
  for (QQuickItem* card : cards) removable.append(findItem(card, QStringLiteral("removeMemberButton"))->isVisible());
  // Every card but the owner's, dropped ones included, has a remove button.
  EXPECT_EQ(removable, (QList<bool>{false, true, true, true, true})) << "everyone but the owner, a dropped seat too";

  // Asked first, by name; "Cancel" sends nothing.
  QQuickItem* remove = findItem(cards[1], QStringLiteral("removeMemberButton"));
  EXPECT_EQ(remove->property("tip").toString(), "Remove Mary Read");
  QMetaObject::invokeMethod(remove, "clicked");
  EXPECT_EQ(question(), (QStringList{"Remove Mary Read?", "Mary Read leaves the lobby and cannot join it again for 10 minutes.",
                                     "Cancel", "Remove"}));
  answer(false);
  EXPECT_FALSE(sent(R"("remove_member")"));
  QMetaObject::invokeMethod(remove, "clicked");
  ASSERT_FALSE(question().isEmpty());
  answer(true);
  ASSERT_TRUE(waitFor([&] { return sent(R"("remove_member","data":{"player_id":"p2"})"); }));

  EXPECT_FALSE(screen->shown("lobbyClosedStrip"));
  EXPECT_EQ(screen->text("lobbyOpenButton"), "Close lobby to new members");
  screen->press(QStringLiteral("lobbyOpenButton"));
  ASSERT_TRUE(waitFor([&] { return sent(R"("set_lobby_open","data":{"open":false})"); }));
  QString closed = kCrewOfFive;
  // "open":false is inserted after max_players to report the lobby closed.
  closed.replace(QStringLiteral(R"("max_players":6,)"), QStringLiteral(R"("max_players":6,"open":false,)"));
  update(closed);
  ASSERT_TRUE(waitFor([&] { return screen->shown("lobbyClosedStrip"); }));
  EXPECT_EQ(screen->text("lobbyClosedStrip"), "Closed to new members");
  EXPECT_EQ(screen->text("lobbyOpenButton"), "Open lobby");
  screen->press(QStringLiteral("lobbyOpenButton"));
  ASSERT_TRUE(waitFor([&] { return sent(R"("set_lobby_open","data":{"open":true})"); }));

  // A member sees that the lobby is closed, and no owner's controls.
  screen.reset();
  enter({QStringLiteral("crew_admin")}, closed, "p2");
  EXPECT_TRUE(screen->shown("lobbyClosedStrip"));
  EXPECT_FALSE(screen->shown("lobbyOpenButton"));
  for (QQuickItem* b : screen->all(QStringLiteral("removeMemberButton"))) EXPECT_FALSE(b->isVisible());
  // A member calling removeMember directly gets no question and sends nothing.
  screen->model().removeMember(QStringLiteral("p3"));
  QTest::qWait(50);
  EXPECT_FALSE(screen->object("modalDialog")->property("visible").toBool());
}

// A server that announces none of the extensions, sending their keys anyway: the page of
// the base protocol, with none of the new controls or lines.
// A crew with names and regions of a common length, owned by this program on a server
// serving every extension: the fullest cards and panels the page shows.
const QString kLongNames = QStringLiteral(R"({"code":"KH7QX","max_players":6,"open":true,"players":[
  {"id":"p1","username":"Anne Bonny","is_owner":true,"is_ready":true,"game_status":"main_menu","can_click":true,"server_info":{"city":"Los Angeles"}},
  {"id":"p2","username":"Grace O'Malley","is_ready":true,"game_status":"main_menu","can_click":true,"selected_city":"Washington"},
  {"id":"p3","username":"Bartholomew Roberts","is_moderator":true,"is_ready":false,"game_status":"main_menu","can_click":true,"selected_city":"Stockholm"},
  {"id":"p4","username":"Jacquotte Delahaye","is_ready":true,"game_status":"in_game","can_click":true,"server_info":{"city":"Amsterdam"}}]})");
const QString kTwoMore = QStringLiteral(R"(,
  {"id":"p5","username":"Mary Read","is_ready":true,"game_status":"main_menu","can_click":true,"selected_city":"Frankfurt"},
  {"id":"p6","username":"Edward Teach","is_ready":true,"game_status":"closed","connected":false,"seat_kept_ms":42000}]})");
const QStringList kEveryFeature = {QStringLiteral("preflight"),  QStringLiteral("sail_stop"),   QStringLiteral("sail_lead"),
                                   QStringLiteral("ready_reset"), QStringLiteral("sail_results"), QStringLiteral("crew_admin"),
                                   QStringLiteral("seat_timers")};

// The item's rectangle in scene coordinates.
QRectF placeOf(QQuickItem* item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); }

TEST_F(Extensions, TheLobbyUsesTheWindowAndCutsNoTextThatFits) {
  QString six = kLongNames;
  // Removes the closing "]}" so kTwoMore can append two players and close the lobby again.
  six.chop(2);  // "]}"
  six += kTwoMore;
  enter(kEveryFeature, kLongNames);
  // A selected city for the server panel.
  screen->state().monitor().updateSelectedCity(QStringLiteral("London"));

  // Each name and chip shows whole and inside its card.
  const auto nothingCut = [&](const char* where) {
    const auto cards = screen->all(QStringLiteral("playerCard"));
    for (QQuickItem* card : cards) {
      const QRectF box = placeOf(card);
      QList<QQuickItem*> texts{findItem(card, QStringLiteral("cardName"))};
      findAll(card, QStringLiteral("chipText"), texts);
      QList<QQuickItem*> chips;
      findAll(card, QStringLiteral("chip"), chips);
      for (QQuickItem* t : texts) {
        const QString what = QStringLiteral("%1: %2").arg(QLatin1String(where), t->property("text").toString());
        EXPECT_FALSE(t->property("truncated").toBool()) << what.toStdString();
        // Half a pixel of slack between laid-out and natural width.
        EXPECT_GE(t->width() + 0.5, t->implicitWidth()) << what.toStdString();
        EXPECT_TRUE(box.contains(placeOf(t))) << what.toStdString();
      }
      for (QQuickItem* chip : chips) EXPECT_TRUE(box.contains(placeOf(chip))) << where;
    }
  };
  // The lobby and the preferred server side by side on one row, the crew below on the same
  // edges, the docked buttons on them too; the card grid as far from both sides of its panel.
  const auto onOneGrid = [&](const QString& where) {
    const std::string w = where.toStdString();
    const QRectF lobby = placeOf(screen->item("lobbyPanel"));
    const QRectF servers = placeOf(screen->item("serverPanel"));
    const QRectF crew = placeOf(screen->item("crewPanel"));
    EXPECT_EQ(lobby.left(), crew.left()) << w;
    EXPECT_EQ(std::max(lobby.right(), servers.right()), crew.right()) << w;
    EXPECT_EQ(placeOf(screen->item("readyButton")).left(), crew.left()) << w;
    const auto cards = screen->all(QStringLiteral("playerCard"));
    qreal left = 1e9, right = -1e9;
    for (QQuickItem* card : cards) {
      left = std::min(left, placeOf(card).left());
      right = std::max(right, placeOf(card).right());
    }
    EXPECT_NEAR(left - crew.left(), crew.right() - right, 1.0) << w;
    // The card grid sits 18 pixels inside the crew panel on both sides.
    EXPECT_NEAR(left - crew.left(), 18.0, 1.0) << w;
    // At widths where the lobby and server panels share a row they share a bottom, 16 pixels
    // apart; otherwise the server panel is stacked on the crew panel's edges.
    if (servers.top() == lobby.top()) {
      EXPECT_EQ(lobby.bottom(), servers.bottom()) << w;
      EXPECT_NEAR(servers.left() - lobby.right(), 16.0, 0.5) << w;
    } else {
      EXPECT_EQ(servers.left(), crew.left()) << w;
      EXPECT_EQ(servers.right(), crew.right()) << w;
    }
  };
  const auto scrolls = [&] {
    QQuickItem* scroll = screen->item("lobbyScroll");
    return scroll->property("contentHeight").toReal() > scroll->height();
  };

  for (const QSize size : {QSize(1280, 720), QSize(1920, 1080)}) {
    screen->resize(size);
    screen->settle();
    const QString where = QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
    nothingCut(qPrintable(where));
    onOneGrid(where);
    EXPECT_FALSE(scrolls()) << where.toStdString();
  }
  // A crew of four fills one row at 1280 wide, two rows of three at 1920 for six.
  screen->resize({1280, 720});
  screen->settle();
  EXPECT_EQ(screen->item("crewList")->property("columns").toInt(), 4);
  EXPECT_EQ(placeOf(screen->item("lobbyPanel")).top(), placeOf(screen->item("serverPanel")).top());
  update(six);
  ASSERT_TRUE(waitFor([&] { return screen->all(QStringLiteral("playerCard")).size() == 6; }));
  screen->resize({1920, 1080});
  screen->settle();
  EXPECT_EQ(screen->item("crewList")->property("columns").toInt(), 3);
  nothingCut("six at 1920x1080");
  EXPECT_FALSE(scrolls()) << "six at 1920x1080";

  // Neighbouring widths are tried on both sides of where the panels change arrangement.
  for (const int width : {800, 1024, 1219, 1220, 1280, 1366, 1601, 1920, 2560}) {
    screen->resize({width, 900});
    screen->settle();
    onOneGrid(QStringLiteral("%1 wide").arg(width));
  }
}

TEST_F(Extensions, NothingNewShowsWhenTheServerServesNone) {
  QString lobby = kCrewOfFive;
  // Keys of the extensions are sent anyway, with no features announced.
  lobby.replace(QStringLiteral(R"("max_players":6,)"),
                QStringLiteral(R"("max_players":6,"open":false,"last_sail":{"crew":["p1"],"results":[]},)"));
  enter({}, lobby);
  EXPECT_FALSE(screen->state().serverHas(QStringLiteral("preflight")));
  // Without preflight only the not-ready member is named; in-game and unclickable members do not
  // hold the sail back.
  EXPECT_EQ(screen->text("waitingLine"), "Waiting for: Mary Read");
  EXPECT_EQ(screen->text("setSailButton"), "Set Sail");
  EXPECT_FALSE(screen->enabled("setSailButton"));
  for (const char* name : {"leadBox", "stopButton", "resultsStrip", "lobbyOpenButton", "lobbyClosedStrip"})
    EXPECT_FALSE(screen->shown(QString::fromLatin1(name))) << name;
  for (QQuickItem* b : screen->all(QStringLiteral("removeMemberButton"))) EXPECT_FALSE(b->isVisible());
  EXPECT_EQ(presence(screen->all(QStringLiteral("playerCard"))[4]), "Offline");
  EXPECT_FALSE(screen->model().seatClockRunning());
  // Ready members who cannot be clicked for do not hold the sail back here.
  QString ready = lobby;
  ready.replace(QStringLiteral(R"("is_ready":false)"), QStringLiteral(R"("is_ready":true)"));
  update(ready);
  ASSERT_TRUE(waitFor([&] { return screen->enabled("setSailButton"); }));
  EXPECT_FALSE(screen->shown("waitingLine"));
  screen->press(QStringLiteral("setSailButton"));
  ASSERT_TRUE(waitFor([&] { return sent(R"("trigger_action","data":{"action":"set_sail"})"); }));
  scheduleIn(3000);
  EXPECT_FALSE(screen->shown("stopButton"));
  // Without sail_stop, Escape sends nothing and the countdown keeps running.
  QTest::keyClick(&screen->window(), Qt::Key_Escape);
  QTest::qWait(100);
  EXPECT_FALSE(sent(R"("stop_action")"));
  EXPECT_TRUE(screen->shown("countdown"));
}

TEST(PagesWithoutHost, HostFlagsReadOffAndTheErrorShows) {
  ScopedAppData appData;
  // No FakeHost is created, so host calls go unanswered, and the backend port is not expected to
  // answer.
  Screen screen({QStringLiteral("--backend"), QStringLiteral("ws://127.0.0.1:1/ws")});
  screen.show();
  screen.state().setShowSettings(true);
  screen.state().setDiagnosticsExpanded(true);
  EXPECT_TRUE(screen.shown("logsEmpty") || screen.shown("logsList"));
  ASSERT_TRUE(waitFor([&] { return screen.shown("lastErrorRow"); }));
  EXPECT_FALSE(screen.text("lastErrorRow", "value").isEmpty());
  for (const char* label : {"Admin", "Game running", "Connected"}) EXPECT_EQ(screen.row(label), "No") << label;
  for (const char* label : {"Packet capture", "Packet policy"}) EXPECT_EQ(screen.row(label), "Inactive") << label;
  EXPECT_EQ(screen.row("Click automation"), "Unavailable");
  EXPECT_EQ(screen.row("Platform"), "unknown");
}

// ---- a first start ----

#ifdef KHV_SERVER_BIN
// Qt's warnings and errors (QML's among them) while it lives.
class QtComplaints {
 public:
  // The static sink lets the plain handler function reach this instance; only one can record at a
  // time.
  QtComplaints() {
    sink() = &lines_;
    previous_ = qInstallMessageHandler(&QtComplaints::record);
  }
  ~QtComplaints() {
    qInstallMessageHandler(previous_);
    sink() = nullptr;
  }
  const QStringList& lines() const { return lines_; }

 private:
  static QStringList*& sink() {
    static QStringList* s = nullptr;
    return s;
  }
  static void record(QtMsgType type, const QMessageLogContext&, const QString& text) {
    // Debug and info messages are ignored; warnings and worse are kept.
    if (type != QtDebugMsg && type != QtInfoMsg && sink()) sink()->append(text);
  }
  QStringList lines_;
  QtMessageHandler previous_ = nullptr;
};

// The activity lines that report something wrong.
QStringList failureLines(const HomeScreenState& state) {
  // A case-insensitive match on any of these words marks a log line as a failure.
  return state.logs().filter(QRegularExpression(QStringLiteral("fail|error|invalid|cannot|warning"),
                                                QRegularExpression::CaseInsensitiveOption));
}

// A first start: no settings at all, the real server on a loopback port, the host faked.
class FirstStart : public ::testing::Test {
 protected:
  ScopedAppData appData;
  FakeHost host;
  testing::RealServer server;
  // Declared last, so it is built last and destroyed first, restoring the handler before the rest
  // goes.
  QtComplaints complaints;

  QByteArray saved() const {
    QFile file(appData.file());
    // "<no file>" stands for no settings file having been written.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<no file>");
  }
  // The start sequence has run: the settings are read, the monitor started (its first
  // snapshot after the routing policy) and the first connect was decided.
  static void started(Screen& screen, FakeHost& host) {
    screen.show();
    ASSERT_TRUE(waitFor([&] {
      // The monitor starts with setRoutingPolicy; a snapshot call after it shows the first poll
      // ran.
      const qsizetype policy = host.calls.indexOf(QRegularExpression(QStringLiteral("setRoutingPolicy .*")));
      return screen.state().settingsRead() && policy >= 0 && host.calls.indexOf(QStringLiteral("snapshot "), policy) > policy;
    }));
    // A short pause so work queued by the start sequence finishes before the checks.
    QTest::qWait(50);
  }
};

TEST_F(FirstStart, AsksWhichServerAndSavesOnlyAnAddressThatCanWork) {
  // A build with a default server never asks, so the question cannot be tested.
  if (!QStringLiteral(KHV_DEFAULT_BACKEND).isEmpty()) GTEST_SKIP() << "this build has a server built in";
  {
    Screen screen({});
    started(screen, host);
    EXPECT_EQ(screen.page(), "startPage");
    EXPECT_TRUE(screen.shown("serverQuestion"));
    EXPECT_EQ(screen.item("serverQuestion")->property("title").toString(), "Which server does your crew use?");
    QQuickItem* example = findItem(screen.item("serverField"), QStringLiteral("placeholder"));
    ASSERT_NE(example, nullptr);
    EXPECT_TRUE(example->isVisible());
    EXPECT_EQ(example->property("text").toString(), "wss://lobby.example.org/ws");
    EXPECT_TRUE(screen.item("serverField")->property("input").value<QQuickItem*>()->hasActiveFocus());
    // Nothing else on the page can work yet, and nothing pretends to connect.
    for (const char* name : {"nameField", "createButton", "codeField", "joinButton", "startStrip", "connectButton"})
      EXPECT_FALSE(screen.shown(QString::fromLatin1(name))) << name;
    EXPECT_EQ(screen.text("headerSubtitle"), "Offline");
    EXPECT_FALSE(screen.state().connection().connected());

    const auto errorShown = [&] {
      QQuickItem* label = findItem(screen.item("serverField"), QStringLiteral("fieldError"));
      return label && label->isVisible() ? label->property("text").toString() : QString();
    };
    struct Refused {
      const char* address;
      const char* error;
    };
    // Each refused address with the error expected under the field.
    const Refused refused[] = {
        {"", "Enter the address of your crew's server."},
        {"lobby.crew.net/ws", "The address must start with ws:// or wss://."},
        {"https://lobby.crew.net/ws", "The address must start with ws:// or wss://."},
        {"wss://", "The address must name a server after ws:// or wss://."},
        {"wss://lobby.example.org/ws", "That is only an example. Use the address your crew's server has."},
        {"wss://lobby.keelhaven.example/ws", "That is only an example. Use the address your crew's server has."},
    };
    for (const Refused& r : refused) {
      SCOPED_TRACE(r.address);
      screen.type(QStringLiteral("serverField"), QString::fromLatin1(r.address));
      EXPECT_EQ(errorShown(), "") << "typing clears the last error";
      screen.press(QStringLiteral("useServerButton"));
      EXPECT_EQ(errorShown(), r.error);
      EXPECT_TRUE(screen.shown("serverQuestion"));
      // A refused address leaves the backend unset and writes no settings file.
      EXPECT_EQ(screen.state().connection().backendController(), "");
      EXPECT_EQ(saved(), "<no file>");
    }
    EXPECT_FALSE(example->isVisible()) << "the example gives way to what is typed";
    // Enter in the field uses it, surrounding blanks and all.
    screen.type(QStringLiteral("serverField"), "  " + server.url() + " ");
    QTest::keyClick(&screen.window(), Qt::Key_Return);
    EXPECT_EQ(errorShown(), "");
    ASSERT_TRUE(waitFor([&] { return screen.state().connection().connected(); }, 10000));
    EXPECT_FALSE(screen.shown("serverQuestion"));
    EXPECT_EQ(screen.text("startStrip"), "Connected to server.");
    EXPECT_EQ(screen.text("connectButton", "tip"), "Disconnect");
    EXPECT_TRUE(screen.item("nameField")->property("input").value<QQuickItem*>()->hasActiveFocus());
    // Only a working address is saved, under "backend".
    EXPECT_TRUE(saved().contains(QStringLiteral(R"("backend":"%1")").arg(server.url()).toUtf8())) << saved().toStdString();
    EXPECT_EQ(failureLines(screen.state()), QStringList{});
  }
  // The next start goes straight to the saved server.
  Screen again({});
  started(again, host);
  EXPECT_FALSE(again.shown("serverQuestion"));
  EXPECT_TRUE(waitFor([&] { return again.state().connection().connected(); }, 10000));
  EXPECT_EQ(failureLines(again.state()), QStringList{});
  EXPECT_EQ(complaints.lines(), QStringList{});
}

TEST_F(FirstStart, ABackendOnTheCommandLineAsksNothingAndIsNotSaved) {
  Screen screen({QStringLiteral("--backend"), server.url()});
  started(screen, host);
  EXPECT_FALSE(screen.shown("serverQuestion"));
  EXPECT_TRUE(screen.shown("nameField"));
  ASSERT_TRUE(waitFor([&] { return screen.state().connection().connected(); }, 10000));
  // The first save, from the name: the command-line URL is this run's only.
  screen.type(QStringLiteral("nameField"), QStringLiteral("Ann"));
  const QByteArray file = saved();
  EXPECT_TRUE(file.contains(R"("username":"Ann")")) << file.toStdString();
  // The saved backend is the build default, not the command-line URL.
  EXPECT_TRUE(file.contains(R"("backend":")" KHV_DEFAULT_BACKEND R"(")")) << file.toStdString();
  EXPECT_FALSE(file.contains("example")) << file.toStdString();
  EXPECT_EQ(failureLines(screen.state()), QStringList{});
  EXPECT_EQ(complaints.lines(), QStringList{});
}
#endif

}  // namespace
}  // namespace khv

int main(int argc, char** argv) {
  // The offscreen platform is the default; a platform set in the environment is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // The instance socket of the states under test stays in this run's own runtime folder.
  QTemporaryDir runtime;
  // The runtime folder is a temporary one removed when main returns, so the instance socket of
  // states under test leaves no trace.
  qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
