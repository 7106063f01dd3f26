/*
 * Bridges HomeScreenState to QML for the compact crew view and the main window's title. Every
 * property reads straight from the state's connection, countdown, compact-view and alert parts,
 * and the state's changed signal is re-emitted as this object's own, so all properties refresh
 * together. CountdownAlerts drives the title. The first positive beat saves the title and asks for
 * attention, and each beat rewrites the title from the saved one. A beat of zero or less, the
 * ended signal, or a change of window puts the saved title back. setWindow also starts the alerts'
 * probe once, on the first non-null window.
 */
#include "screens/sail_overlay.h"

#include "screens/page_texts.h"
#include "state/home_screen_state.h"

namespace khv {

// With 3 and "X" this gives "Set Sail in 3 - X".
QString countingTitle(int secondsLeft, const QString& title) {
  return QStringLiteral("Set Sail in %1 - %2").arg(secondsLeft).arg(title);
}

SailOverlay::SailOverlay(HomeScreenState* state, QObject* parent) : QObject(parent), state_(state) {
  QObject::connect(state_, &HomeScreenState::changed, this, &SailOverlay::changed);
  QObject::connect(&state_->alerts(), &CountdownAlerts::beat, this, &SailOverlay::onBeat);
  QObject::connect(&state_->alerts(), &CountdownAlerts::ended, this, &SailOverlay::restoreTitle);
}

void SailOverlay::setWindow(QWindow* window) {
  // Setting the same window again is a no-op, so it cannot restore the title in the middle of a
  // count.
  if (window == window_) return;
  // The saved title belongs to the old window, so it goes back there before the switch.
  restoreTitle();
  window_ = window;
  // The screen is up: find out once whether sound and notifications can work here.
  if (window_ && !probed_) {
    probed_ = true;
    state_->alerts().probe();
  }
}

void SailOverlay::onBeat(int secondsLeft) {
  if (!window_) return;
  // A beat of zero or less ends the count and restores the title.
  if (secondsLeft <= 0) return restoreTitle();
  // The title is saved only on the first beat, so later beats never save the counting title as the
  // original.
  if (!titleCounting_) {
    savedTitle_ = window_->title();
    titleCounting_ = true;
    // Asked once per countdown, and given up on its own shortly after the instant: the
    // taskbar flashes (Windows) or the window manager marks the window as wanting attention.
    window_->alert(secondsLeft * 1000 + 2000);
  }
  // Building from the saved title keeps the titles from nesting beat after beat.
  window_->setTitle(countingTitle(secondsLeft, savedTitle_));
}

void SailOverlay::restoreTitle() {
  // Without a count in progress, a title set elsewhere is left alone.
  if (!titleCounting_) return;
  titleCounting_ = false;
  // window_ is a QPointer, so a window destroyed meanwhile reads as null, and only the flag is
  // reset.
  if (window_) window_->setTitle(savedTitle_);
}

bool SailOverlay::compactShown() const { return state_->compactView().shown(); }
bool SailOverlay::hasPlace() const { return state_->compactView().place().has_value(); }
// Without a stored place, both coordinates read 0, so hasPlace tells QML whether they mean
// anything.
int SailOverlay::placeX() const { return state_->compactView().place().value_or(QPoint()).x(); }
int SailOverlay::placeY() const { return state_->compactView().place().value_or(QPoint()).y(); }
bool SailOverlay::inLobby() const { return state_->connection().lobby().has_value(); }

// Builds one map per lobby player, in lobby order. ready comes from isTrue on "is_ready", and
// offline is set when the card has a presence chip, that is, when connected is false.
QVariantList SailOverlay::crew() const {
  QVariantList rows;
  const auto& playerId = state_->connection().playerId();
  for (const Json& player : state_->connection().lobbyPlayers()) {
    const PlayerCardTexts card = playerCard(player, playerId);
    rows.append(QVariantMap{{QStringLiteral("name"), card.name},
                            {QStringLiteral("suffix"), card.suffix},
                            {QStringLiteral("ready"), isTrue(player, "is_ready")},
                            {QStringLiteral("offline"), !card.presenceChip.isEmpty()}});
  }
  return rows;
}

// Counts every player, dropped ones included, so four players with two ready read "2 of 4 ready".
QString SailOverlay::readyLine() const {
  const auto players = state_->connection().lobbyPlayers();
  qsizetype ready = 0;
  for (const Json& player : players) ready += isTrue(player, "is_ready") ? 1 : 0;
  return QStringLiteral("%1 of %2 ready").arg(ready).arg(players.size());
}

bool SailOverlay::counting() const { return state_->countdownRunning(); }
int SailOverlay::seconds() const { return int(state_->countdownSeconds()); }
QString SailOverlay::sailStatus() const { return state_->countdown().sailStatus(); }

// Empty while there is no lobby, during a count, or when the server lacks "sail_results". A
// missing last_sail is passed as null Json, which sailResults turns into an empty line.
QString SailOverlay::resultsLine() const {
  const auto& lobby = state_->connection().lobby();
  if (!lobby || counting() || !state_->serverHas(QStringLiteral("sail_results"))) return {};
  const auto it = lobby->find("last_sail");
  return sailResults(it == lobby->end() ? Json() : *it, state_->connection().lobbyPlayers(),
                     state_->connection().playerId()).line;
}

QString SailOverlay::warning() const { return state_->alerts().warningLine(); }

void SailOverlay::setCompactShown(bool on) { state_->compactView().setShown(on); }
void SailOverlay::toggleCompact() { setCompactShown(!compactShown()); }
// The new position goes to the compact-view state, where hasPlace, placeX and placeY read it back.
void SailOverlay::moved(int x, int y) { state_->compactView().setPlace(QPoint(x, y)); }

}  // namespace khv
