#pragma once
// What the pages show, as functions of the home state's fields. The QML files only lay
// these out, so every text and enabled rule is decided (and tested) here.
#include "monitor/native_snapshot.h"
#include "state/json_map.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

namespace khv {

class HomeScreenState;

enum class Page { Start = 0, Lobby = 1, Settings = 2 };
Page pageFor(bool showSettings, bool inLobby);

// The 13 preferred-server entries and the two routing policies, in menu order.
const QStringList& preferredServers();
// One per preferred-server entry: the heading of the group it opens ("Americas", "Europe"),
// empty for the entries inside a group and for "Any Region".
const QStringList& preferredServerHeadings();
struct PolicyEntry {
  QString value;
  QString label;
};
const std::vector<PolicyEntry>& routingPolicies();

// Header bar: "Lobby " and the code when the lobby has one; " - Ready to sail" after it (or
// "Ready to sail" alone without a code) only once every connected member is ready; "In a
// lobby" without a code before that; "Not in a lobby" outside one.
QString headerSubtitle(const std::optional<Json>& lobby);
// Whether the crew the server waits for is ready: at least one connected member, and every
// connected member ready.
bool crewReady(const std::vector<Json>& players);

// Where the connection stands, as the header and the lobby actions read it.
enum class Link { Connected, Connecting, Offline };
// Offline: the user disconnected, or the URL cannot work; otherwise an attempt is under way
// or due.
Link linkState(bool connected, bool manualDisconnect, const QString& stopReason);
// The subtitle says "Offline" or "Connecting..." while the link is not up.
QString headerSubtitle(const std::optional<Json>& lobby, Link link);
// The header button: "Disconnect", "Connecting..." or "Connect".
QString connectButtonLabel(Link link);

// The game status label of a status text ("main_menu" -> "Main Menu"); anything outside
// the table, or a non-text value, is "Unknown".
QString gameStatusLabel(const Json& status);
QString gameStatusLabel(const QString& status);

// "ip:port (city)" when the host knows the server; otherwise whether it waits for traffic.
QString serverLabel(const NativeSnapshot& snapshot);

// "N of M crew members".
QString crewSizeLine(qsizetype players, const Json& lobby);
// The same line for the crew as the server lists it: members who dropped hold a seat but are
// not present, "4 of 6 crew members - 1 offline".
QString crewSizeLine(const std::vector<Json>& players, const Json& lobby);

// The spiking line under both preferred-server drop-downs.
QString spikingLine(const QString& routingPolicy);
bool spikingActive(const QString& routingPolicy);
// The same strip as the host reports it: chosen but not running (no rights, or the filter
// failed) reads as a warning that says matchmaking is not delayed.
struct SpikingStrip {
  QString icon;
  QString text;
  bool warning = false;
};
// `hostAnswered`: the host has reported since it was told the policy; before that the chosen
// line stands, as the snapshot still shows the host's state before the choice.
SpikingStrip spikingStrip(const QString& routingPolicy, const NativeSnapshot& snapshot, bool hostAnswered = true);

// Whether the owner may press Set Sail now, and if not who holds it back: the connected
// members who are not ready, by name, the own member as "you" ("Waiting for: Mary Read, you").
QString waitingForLine(const std::vector<Json>& players, const std::optional<QString>& playerId);

// The owner's check before Set Sail when the server relays whether each member can be
// clicked for: who holds it back and why ("Waiting for: Mary Read - not ready, you - Sea of
// Thieves not running"). Members who dropped are not waited for.
struct Preflight {
  QString line;  // empty when nobody holds it back
  // A connected member is not ready: the server would refuse the sail.
  bool notReady = false;
  // Some ready member cannot be clicked for: the owner may sail anyway.
  bool clickBlocked = false;
};
Preflight preflight(const std::vector<Json>& players, const std::optional<QString>& playerId);

// The crew's result of the last sail, from the lobby's "last_sail": "4 of 4 clicked within
// 2 ms", or "3 of 4 clicked - Mary Read: game window not found" naming the first member of the
// crew who did not click ("you" for the own member). Empty when there is no last sail or it
// had no crew.
struct SailResults {
  QString line;
  bool allClicked = false;
};
SailResults sailResults(const Json& lastSail, const std::vector<Json>& players, const std::optional<QString>& playerId);

// Where a card's region comes from: the game server the member is on, or only the city the
// member prefers.
enum class RegionSource { None, Server, Preferred };

// One crew member's card: the title and its four chips, in order.
struct PlayerCardTexts {
  // What a screen reader says for the card: "Anne Bonny, owner, ready, in game, London".
  QString accessibleName;
  QString title;
  QStringList chips;  // role, readiness, game status, region
  // The title in two: the name, which may be cut, and " (You)", which never is.
  QString name;
  QString suffix;
  // "Offline" while the server keeps the seat of a member who dropped, "Offline - seat kept
  // 42 s" when it says for how long; empty otherwise.
  QString presenceChip;
  bool ready = false;
  bool offline = false;
  RegionSource regionSource = RegionSource::None;
  // Whether the server said how long it keeps the seat ("seat_kept_ms").
  bool seatTimed = false;
};
// `sinceLobbyMs`: how long ago the lobby object arrived, when the server times dropped seats;
// none leaves the presence chip at "Offline".
PlayerCardTexts playerCard(const Json& player, const std::optional<QString>& playerId,
                           std::optional<qint64> sinceLobbyMs = std::nullopt);

// Whether a player value reads as true (only the JSON true counts).
bool isTrue(const Json& player, const char* key);

// The settings page's status rows, label then value, in order.
std::vector<std::pair<QString, QString>> diagnosticsRows(const HomeScreenState& state);

// Pasting a lobby code: a bare code is taken trimmed and in upper case; from any other text
// (an invitation, a link) the first word that can be a lobby code. None when there is no
// such word, so the field keeps what it had.
std::optional<QString> pastedLobbyCode(const QString& clipboardText);

}  // namespace khv

namespace khv {
// The Material Icons code point of an icon name; an empty string for a name we do not use.
QString materialIconGlyph(const QString& name);
// Every icon name the pages use.
QStringList materialIconNames();
}  // namespace khv
