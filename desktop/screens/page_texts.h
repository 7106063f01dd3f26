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
struct PolicyEntry {
  QString value;
  QString label;
};
const std::vector<PolicyEntry>& routingPolicies();

// Header bar: "Lobby " and the code when the lobby has one, else "Ready to sail".
QString headerSubtitle(const std::optional<Json>& lobby);

// The game status label of a status text ("main_menu" -> "Main Menu"); anything outside
// the table, or a non-text value, is "Unknown".
QString gameStatusLabel(const Json& status);
QString gameStatusLabel(const QString& status);

// "ip:port (city)" when the host knows the server; otherwise whether it waits for traffic.
QString serverLabel(const NativeSnapshot& snapshot);

// "N of M crew members".
QString crewSizeLine(qsizetype players, const Json& lobby);

// The spiking line under both preferred-server drop-downs.
QString spikingLine(const QString& routingPolicy);
bool spikingActive(const QString& routingPolicy);

// One crew member's card: the title and its four chips, in order.
struct PlayerCardTexts {
  QString title;
  QStringList chips;  // role, readiness, game status, region
  // The title in two: the name, which may be cut, and " (You)", which never is.
  QString name;
  QString suffix;
  // "Offline" while the server keeps the seat of a member who dropped; empty otherwise.
  QString presenceChip;
};
PlayerCardTexts playerCard(const Json& player, const std::optional<QString>& playerId);

// Whether a player value reads as true (only the JSON true counts).
bool isTrue(const Json& player, const char* key);

// The settings page's status rows, label then value, in order.
std::vector<std::pair<QString, QString>> diagnosticsRows(const HomeScreenState& state);

// Pasting a lobby code: the clipboard text trimmed and in upper case; none when that is
// empty, so the field keeps what it had.
std::optional<QString> pastedLobbyCode(const QString& clipboardText);

}  // namespace khv

namespace khv {
// The Material Icons code point of an icon name; an empty string for a name we do not use.
QString materialIconGlyph(const QString& name);
// Every icon name the pages use.
QStringList materialIconNames();
}  // namespace khv
