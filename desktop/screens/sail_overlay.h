#pragma once
// What the crew sees while the game has the screen: the compact crew view (a small window
// on top, which never takes focus, with each member's readiness and the countdown in large
// figures), the main window's title counting the last three seconds with a request for the
// user's attention, and the warning line when the countdown's sound or notification cannot
// work here.
#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QWindow>
#include <QtQml/qqmlregistration.h>

namespace khv {

class HomeScreenState;

// The main window's title while the count shows: "Set Sail in 3 - Keelhaven".
QString countingTitle(int secondsLeft, const QString& title);

class SailOverlay : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the home screen's model")
  Q_PROPERTY(bool compactShown READ compactShown NOTIFY changed)
  Q_PROPERTY(bool hasPlace READ hasPlace NOTIFY changed)
  Q_PROPERTY(int placeX READ placeX NOTIFY changed)
  Q_PROPERTY(int placeY READ placeY NOTIFY changed)
  Q_PROPERTY(bool inLobby READ inLobby NOTIFY changed)
  Q_PROPERTY(QVariantList crew READ crew NOTIFY changed)
  Q_PROPERTY(QString readyLine READ readyLine NOTIFY changed)
  Q_PROPERTY(bool counting READ counting NOTIFY changed)
  Q_PROPERTY(int seconds READ seconds NOTIFY changed)
  Q_PROPERTY(QString sailStatus READ sailStatus NOTIFY changed)
  Q_PROPERTY(QString resultsLine READ resultsLine NOTIFY changed)
  Q_PROPERTY(QString warning READ warning NOTIFY changed)

 public:
  SailOverlay(HomeScreenState* state, QObject* parent);

  // The main window, whose title counts and which asks for attention.
  void setWindow(QWindow* window);

  bool compactShown() const;
  bool hasPlace() const;
  int placeX() const;
  int placeY() const;
  bool inLobby() const;
  QVariantList crew() const;
  QString readyLine() const;
  bool counting() const;
  int seconds() const;
  QString sailStatus() const;
  // The last sail's results, as the lobby page words them; empty hides the row.
  QString resultsLine() const;
  QString warning() const;

  Q_INVOKABLE void setCompactShown(bool on);
  Q_INVOKABLE void toggleCompact();
  // The user moved the compact window.
  Q_INVOKABLE void moved(int x, int y);

 signals:
  void changed();

 private:
  void onBeat(int secondsLeft);
  void restoreTitle();

  HomeScreenState* state_;
  QPointer<QWindow> window_;
  QString savedTitle_;
  bool titleCounting_ = false;
  bool probed_ = false;
};

}  // namespace khv
