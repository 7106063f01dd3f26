/*
 * Turns the lobby JSON, the host's NativeSnapshot and the chosen settings into the texts, chips
 * and flags the pages show, as stateless functions. Player lists and lobby objects are read
 * through member, isTrue and textForm. A few shared rules (isOffline, spokenName, clickBlocker)
 * keep the header, the crew line, the waiting line and the preflight agreeing on who counts as
 * present and who holds the crew back. The menu tables and the icon table are function-local
 * statics or constants, built once and returned by reference. Nothing is kept between calls beyond
 * those tables.
 */
#include "screens/page_texts.h"

#include "crew/sail_outcomes.h"
#include "crew/same_server.h"
#include "invites/invite_link.h"
#include "lobby/lobby_texts.h"
#include "state/home_screen_state.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace khv {
namespace {

QString yesNo(bool on) { return on ? QStringLiteral("Yes") : QStringLiteral("No"); }
QString activeInactive(bool on) { return on ? QStringLiteral("Active") : QStringLiteral("Inactive"); }

// A value's text, or none when it is missing or null.
std::optional<QString> presentText(const Json& value) {
  // A null value yields none, so callers can fall back to their own default, such as "?" in
  // nameOf.
  if (value.is_null()) return std::nullopt;
  return textForm(value);
}

// Only an explicit "connected": false: a server that does not say keeps everyone present.
bool isOffline(const Json& player) {
  // Only a JSON false marks a member offline; a string "false", a number or a missing key all
  // leave the member present.
  const Json& connected = member(player, "connected");
  return connected.is_boolean() && !connected.get<bool>();
}

QString nameOf(const Json& player) { return presentText(member(player, "username")).value_or(QStringLiteral("?")); }

// A member as a line about the crew names it: the own member is "you".
QString spokenName(const Json& player, const std::optional<QString>& playerId) {
  // Used wherever a crew line names members, so the own member reads "you" in "Waiting for:" lines
  // and sail results.
  return isMe(player, playerId) ? QStringLiteral("you") : nameOf(player);
}

std::optional<qint64> wholeMs(const Json& value) {
  // Integers pass as they are and floats are rounded to the nearest whole millisecond (1499.6
  // gives 1500); strings and other types give none.
  if (value.is_number_integer()) return value.get<qint64>();
  if (value.is_number_float()) return static_cast<qint64>(std::llround(value.get<double>()));
  return std::nullopt;
}

// Why a ready member cannot be clicked for now; empty when it can. A member who presses by
// hand needs no click, and a program that never said (null) is taken at its word.
QString clickBlocker(const Json& player) {
  // A member who presses by hand skips every later check, whatever the game status says.
  if (isTrue(player, "press_by_hand")) return {};
  const Json& status = member(player, "game_status");
  // A missing or non-text status is neither "closed" nor "main_menu", so it reads as "game not at
  // the main menu".
  if (status == "closed") return QStringLiteral("Sea of Thieves not running");
  if (status != "main_menu") return QStringLiteral("game not at the main menu");
  const Json& canClick = member(player, "can_click");
  // Only an explicit false blocks the click; a missing or null can_click lets it through.
  if (canClick.is_boolean() && !canClick.get<bool>()) return QStringLiteral("game window not found");
  return {};
}

QString outcomeText(const Json& outcome) {
  // The qualified call reaches the text-taking outcomeText rather than this Json overload. Null
  // passes an empty text, and a non-text outcome passes "?".
  if (outcome.is_null()) return khv::outcomeText(QString());
  return khv::outcomeText(outcome.is_string() ? QString::fromStdString(outcome.get<std::string>()) : QStringLiteral("?"));
}

}  // namespace

Page pageFor(bool showSettings, bool inLobby) {
  // The settings page wins over both the lobby and the start page.
  if (showSettings) return Page::Settings;
  return inLobby ? Page::Lobby : Page::Start;
}

const QStringList& preferredServers() {
  // The order here is the menu order, and preferredServerHeadings relies on the same indices.
  static const QStringList cities = {
      QStringLiteral("Any Region"), QStringLiteral("Boydton"),   QStringLiteral("Washington"),
      QStringLiteral("Chicago"),    QStringLiteral("Dallas"),    QStringLiteral("Los Angeles"),
      QStringLiteral("Campinas"),   QStringLiteral("Dublin"),    QStringLiteral("London"),
      QStringLiteral("Amsterdam"),  QStringLiteral("Paris"),     QStringLiteral("Stockholm"),
      QStringLiteral("Frankfurt"),
  };
  return cities;
}

const QStringList& preferredServerHeadings() {
  static const QStringList headings = [] {
    // The list is as long as the city list, with every entry empty except the two group openers.
    QStringList out(preferredServers().size());
    // Each heading is placed by looking its city up by name, so it follows the city if the list is
    // reordered.
    out[preferredServers().indexOf(QStringLiteral("Boydton"))] = QStringLiteral("Americas");
    out[preferredServers().indexOf(QStringLiteral("Dublin"))] = QStringLiteral("Europe");
    return out;
  }();
  return headings;
}

const std::vector<PolicyEntry>& routingPolicies() {
  static const std::vector<PolicyEntry> policies = {
      {QStringLiteral("off"), QStringLiteral("Off")},
      {QStringLiteral("delay_non_preferred"), QStringLiteral("Delay non-preferred")},
  };
  return policies;
}

bool crewReady(const std::vector<Json>& players) {
  // Offline members are skipped, and the first connected member who is not ready ends the scan
  // with false. `anyone` makes an empty list, or one where everybody is offline, read as not
  // ready.
  bool anyone = false;
  for (const Json& p : players) {
    if (isOffline(p)) continue;
    if (!isTrue(p, "is_ready")) return false;
    anyone = true;
  }
  return anyone;
}

QString headerSubtitle(const std::optional<Json>& lobby) {
  if (!lobby) return QStringLiteral("Not in a lobby");
  std::vector<Json> players;
  // A players value that is not an array gives no members, and entries that are not objects are
  // dropped.
  if (const Json& list = member(*lobby, "players"); list.is_array())
    for (const Json& p : list)
      if (p.is_object()) players.push_back(p);
  const bool ready = crewReady(players);
  const auto code = presentText(member(*lobby, "code"));
  if (!code) return ready ? QStringLiteral("Ready to sail") : QStringLiteral("In a lobby");
  // For example, code "QX7" with everyone ready gives "Lobby QX7 - Ready to sail".
  return QStringLiteral("Lobby ") + *code + (ready ? QStringLiteral(" - Ready to sail") : QString());
}

Link linkState(bool connected, bool manualDisconnect, const QString& stopReason) {
  if (connected) return Link::Connected;
  // Connected wins even when a stop reason is set. A stop reason only turns an unconnected link
  // into Offline instead of Connecting.
  return manualDisconnect || !stopReason.isEmpty() ? Link::Offline : Link::Connecting;
}

QString headerSubtitle(const std::optional<Json>& lobby, Link link) {
  // The link is checked first, so a last-known lobby is not announced while the connection is
  // down.
  if (link == Link::Offline) return QStringLiteral("Offline");
  if (link == Link::Connecting) return QStringLiteral("Connecting...");
  return headerSubtitle(lobby);
}

QString connectButtonLabel(Link link) {
  switch (link) {
    case Link::Connected: return QStringLiteral("Disconnect");
    case Link::Connecting: return QStringLiteral("Connecting...");
    // Offline breaks out to the final return, which also catches any value outside the enum.
    case Link::Offline: break;
  }
  return QStringLiteral("Connect");
}

QString gameStatusLabel(const QString& status) {
  if (status == QLatin1String("closed")) return QStringLiteral("Closed");
  if (status == QLatin1String("started")) return QStringLiteral("Started");
  if (status == QLatin1String("main_menu")) return QStringLiteral("Main Menu");
  if (status == QLatin1String("in_game")) return QStringLiteral("In Game");
  return QStringLiteral("Unknown");
}

QString gameStatusLabel(const Json& status) {
  return status.is_string() ? gameStatusLabel(QString::fromStdString(status.get<std::string>()))
                            : QStringLiteral("Unknown");
}

QString serverLabel(const NativeSnapshot& s) {
  // Both IP and port must be known; a missing city alone still shows the address, with "Unknown"
  // in brackets.
  if (s.serverIp && s.serverPort) {
    return *s.serverIp + QLatin1Char(':') + QString::number(*s.serverPort) + QStringLiteral(" (") +
           s.serverCity.value_or(QStringLiteral("Unknown")) + QLatin1Char(')');
  }
  return s.gameRunning ? QStringLiteral("Waiting for server traffic") : QStringLiteral("No server");
}

QString crewSizeLine(qsizetype players, const Json& lobby) {
  return QString::number(players) + QStringLiteral(" of ") + QString::number(lobbyMaxPlayers(lobby)) +
         QStringLiteral(" crew members");
}

QString crewSizeLine(const std::vector<Json>& players, const Json& lobby) {
  // Each listed member counts toward the seats, but offline members are taken off the present
  // count. With five members, one offline and max 6, the line is "4 of 6 crew members - 1
  // offline".
  const auto offline = std::count_if(players.begin(), players.end(), isOffline);
  const QString line = crewSizeLine(static_cast<qsizetype>(players.size() - offline), lobby);
  return offline == 0 ? line : line + QStringLiteral(" - %1 offline").arg(offline);
}

bool spikingActive(const QString& routingPolicy) { return routingPolicy == QLatin1String("delay_non_preferred"); }

QString spikingLine(const QString& routingPolicy) {
  return spikingActive(routingPolicy)
             ? QStringLiteral("Spiking active - non-preferred matchmaking delayed by 500ms")
             : QStringLiteral("Spiking off - matchmaking traffic passes through normally");
}

SpikingStrip spikingStrip(const QString& routingPolicy, const NativeSnapshot& s, bool hostAnswered) {
  // Policy off always shows the plain line, whatever the host reports.
  if (!spikingActive(routingPolicy))
    return {QStringLiteral("remove_road"), spikingLine(routingPolicy), false};
  // A running filter, or a host that has not reported since the choice, shows the plain active
  // line. Only a report that says the filter is down yields a warning.
  if (s.packetPolicyActive || !hostAnswered) return {QStringLiteral("route"), spikingLine(routingPolicy), false};
  // Missing administrator rights is named first. Any other reason the filter is down reads as not
  // running.
  if (!s.isAdmin) {
    return {QStringLiteral("warning"),
            QStringLiteral("Spiking chosen - needs administrator rights; matchmaking passes through normally"), true};
  }
  return {QStringLiteral("warning"),
          QStringLiteral("Spiking chosen - the packet filter is not running; matchmaking passes through normally"), true};
}

QString waitingForLine(const std::vector<Json>& players, const std::optional<QString>& playerId) {
  QStringList names;
  for (const Json& p : players) {
    // The server waits only for members whose connection is up.
    if (isOffline(p)) continue;
    if (isTrue(p, "is_ready")) continue;
    names.append(spokenName(p, playerId));
  }
  // An empty result means nobody connected is outstanding.
  return names.isEmpty() ? QString() : QStringLiteral("Waiting for: ") + names.join(QStringLiteral(", "));
}

Preflight preflight(const std::vector<Json>& players, const std::optional<QString>& playerId) {
  Preflight out;
  QStringList reasons;
  for (const Json& p : players) {
    if (isOffline(p)) continue;
    QString why;
    // Not being ready outranks a click blocker, so clickBlocker is only asked about ready members.
    // Each member contributes at most one reason.
    if (!isTrue(p, "is_ready")) {
      why = QStringLiteral("not ready");
      out.notReady = true;
    } else {
      why = clickBlocker(p);
      // The two flags are independent: one member not ready and another not clickable sets both.
      out.clickBlocked |= !why.isEmpty();
    }
    if (!why.isEmpty()) reasons.append(spokenName(p, playerId) + QStringLiteral(" - ") + why);
  }
  if (!reasons.isEmpty()) out.line = QStringLiteral("Waiting for: ") + reasons.join(QStringLiteral(", "));
  return out;
}

SailResults sailResults(const Json& lastSail, const std::vector<Json>& players, const std::optional<QString>& playerId) {
  const Json& crew = member(lastSail, "crew");
  // A missing, non-array or empty crew gives an empty line and allClicked false.
  if (!crew.is_array() || crew.empty()) return {};
  const Json& results = member(lastSail, "results");
  // A lasting null gives resultOf a reference to return when no result matches the seat, so the
  // returned reference never dangles.
  static const Json none;
  const auto resultOf = [&](const QString& id) -> const Json& {
    if (results.is_array())
      for (const Json& r : results)
        if (textForm(member(r, "player_id")) == id) return r;
    return none;
  };
  const auto nameFor = [&](const Json& result, const QString& id) {
    // Names are tried in order: the own id as "you", the result's username, the lobby's member
    // list, then "?".
    if (playerId && id == *playerId) return QStringLiteral("you");
    if (auto name = presentText(member(result, "username"))) return *name;
    for (const Json& p : players)
      if (textForm(member(p, "id")) == id) return nameOf(p);
    return QStringLiteral("?");
  };
  int clicked = 0;
  qint64 latest = 0;
  QString firstMiss;
  // Each seat either counts as clicked, raising `latest` to its late_ms (missing counts as 0), or,
  // if it is the first miss, is named with its outcome. Later misses only lower the count.
  for (const Json& seat : crew) {
    const QString id = textForm(seat);
    const Json& result = resultOf(id);
    const Json& outcome = member(result, "outcome");
    if (outcome == "clicked") {
      ++clicked;
      latest = std::max(latest, wholeMs(member(result, "late_ms")).value_or(0));
    } else if (firstMiss.isEmpty()) {
      firstMiss = nameFor(result, id) + QStringLiteral(": ") + outcomeText(outcome);
    }
  }
  const auto total = static_cast<int>(crew.size());
  const QString count = QStringLiteral("%1 of %2 clicked").arg(clicked).arg(total);
  // Crew of 4 with late_ms 1, 2, 0 and 2 gives "4 of 4 clicked within 2 ms". With one miss it
  // gives "3 of 4 clicked - Mary Read: " followed by that member's outcome text.
  if (clicked == total) return {count + QStringLiteral(" within %1 ms").arg(latest), true};
  return {count + QStringLiteral(" - ") + firstMiss, false};
}

bool isTrue(const Json& player, const char* key) {
  const Json& v = member(player, key);
  return v.is_boolean() && v.get<bool>();
}

PlayerCardTexts playerCard(const Json& player, const std::optional<QString>& playerId,
                           std::optional<qint64> sinceLobbyMs) {
  PlayerCardTexts card;
  card.name = presentText(member(player, "username")).value_or(QStringLiteral("?"));
  const Json& id = member(player, "id");
  // Only a text id is compared here, so a numeric id never earns " (You)".
  if (playerId && id.is_string() && QString::fromStdString(id.get<std::string>()) == *playerId)
    card.suffix = QStringLiteral(" (You)");
  card.title = card.name + card.suffix;
  card.offline = isOffline(player);
  if (card.offline) {
    card.presenceChip = QStringLiteral("Offline");
    // The seat is timed only when both the lobby's age and seat_kept_ms are known.
    const auto kept = sinceLobbyMs ? wholeMs(member(player, "seat_kept_ms")) : std::nullopt;
    card.seatTimed = kept.has_value();
    // Whole seconds left, rounded up: the last second still reads "1 s".
    const qint64 left = kept ? (*kept - *sinceLobbyMs + 999) / 1000 : 0;
    if (left > 0) card.presenceChip += QStringLiteral(" - seat kept %1 s").arg(left);
  }
  card.ready = isTrue(player, "is_ready");

  QString role = QStringLiteral("Crew");
  // Owner outranks moderator; a member with neither is "Crew".
  if (isTrue(player, "is_owner")) role = QStringLiteral("Owner");
  else if (isTrue(player, "is_moderator")) role = QStringLiteral("Mod");
  card.chips.append(role);
  card.chips.append(card.ready ? QStringLiteral("Ready") : QStringLiteral("Not Ready"));
  card.chips.append(gameStatusLabel(member(player, "game_status")));
  // The server's city is preferred. Failing that, the member's chosen city marks the region as
  // only Preferred. With neither, the chip shows "-" and the source stays None.
  auto region = presentText(member(member(player, "server_info"), "city"));
  card.regionSource = region ? RegionSource::Server : RegionSource::None;
  if (!region) {
    region = presentText(member(player, "selected_city"));
    if (region) card.regionSource = RegionSource::Preferred;
  }
  card.chips.append(QStringLiteral("Region: ") + region.value_or(QStringLiteral("-")));
  // chips[1] and chips[2] are the readiness and game status appended just above, lowered for
  // speech.
  QStringList spoken{card.name + (card.suffix.isEmpty() ? QString() : QStringLiteral(", you")), role.toLower(),
                     card.chips[1].toLower(), card.chips[2].toLower(), region.value_or(QStringLiteral("no region"))};
  // The seconds left would make a reader repeat the card each second.
  if (card.offline) spoken.insert(1, QStringLiteral("offline"));
  card.accessibleName = spoken.join(QStringLiteral(", "));
  return card;
}

std::vector<std::pair<QString, QString>> diagnosticsRows(const HomeScreenState& state) {
  const LobbyConnection& lobby = state.connection();
  const NativeSnapshot& s = state.monitor().snapshot();
  const QString dash = QStringLiteral("-");
  // The rows appear on the settings page in this order.
  return {
      {QStringLiteral("Connected"), yesNo(lobby.connected())},
      {QStringLiteral("Version"), UpdateChecker::appVersion()},
      {QStringLiteral("SID"), lobby.sid().value_or(dash)},
      {QStringLiteral("Player ID"), lobby.playerId().value_or(dash)},
      {QStringLiteral("Next seq"), QString::number(lobby.nextSeq())},
      {QStringLiteral("Clock sync"), state.countdown().clockSyncText()},
      {QStringLiteral("Platform"), s.platform},
      {QStringLiteral("Admin"), yesNo(s.isAdmin)},
      {QStringLiteral("Game running"), yesNo(s.gameRunning)},
      {QStringLiteral("Game status"), gameStatusLabel(s.gameStatus)},
      {QStringLiteral("Server"), serverLabel(s)},
      {QStringLiteral("Packet capture"), activeInactive(s.packetCaptureActive)},
      {QStringLiteral("Packet policy"), activeInactive(s.packetPolicyActive)},
      {QStringLiteral("Click automation"),
       s.clickAutomationAvailable ? QStringLiteral("Available") : QStringLiteral("Unavailable")},
  };
}

std::optional<QString> pastedLobbyCode(const QString& clipboardText) {
  // The text is trimmed and upper-cased first, so "  qx7 " is taken as "QX7".
  const QString text = clipboardText.trimmed().toUpper();
  if (text.isEmpty()) return std::nullopt;
  static const QRegularExpression bare(QStringLiteral("^[A-Z0-9]{2,16}$"));
  if (bare.match(text).hasMatch()) return text;
  // The server's codes avoid I, O, 0 and 1; words of a message rarely carry a digit.
  static const QRegularExpression word(QStringLiteral("[A-Z0-9]+"));
  std::optional<QString> firstWord;
  // Words are scanned in order, and a word inviteCode rejects is skipped. The first remaining word
  // holding a digit 2-9 is returned at once. Otherwise the first six-letter candidate is kept as a
  // fallback, and none is returned if no word qualifies.
  for (auto it = word.globalMatch(text); it.hasNext();) {
    const QString w = it.next().captured();
    if (!inviteCode(w)) continue;
    if (w.contains(QRegularExpression(QStringLiteral("[2-9]")))) return w;
    if (!firstWord && w.size() == 6) firstWord = w;
  }
  return firstWord;
}

}  // namespace khv

namespace khv {
namespace {
// Pairs an icon name with the font code point that draws it.
struct IconEntry {
  const char* name;
  char16_t codepoint;
};
// Code points of the Material Icons font for the icons the pages show.
constexpr IconEntry kIcons[] = {
    {"waves", 0xe176},          {"settings", 0xe8b8},       {"arrow_back", 0xe5c4},
    {"link", 0xe157},           {"link_off", 0xe16f},       {"add", 0xe145},
    {"content_paste", 0xe14f},  {"login", 0xea77},          {"cloud_done", 0xe2bf},
    {"cloud_off", 0xe2c1},      {"group", 0xe7ef},          {"content_copy", 0xe14d},
    {"check_circle", 0xe86c},   {"cancel", 0xe5c9},         {"admin_panel_settings", 0xef3d},
    {"radio_button_unchecked", 0xe836}, {"sailing", 0xe502}, {"logout", 0xe9ba},
    {"timer", 0xe425},          {"route", 0xeacd},          {"remove_road", 0xebfc},
    {"system_update", 0xe62a},  {"info", 0xe88e},           {"expand_more", 0xe5cf},
    {"expand_less", 0xe5ce},    {"arrow_drop_down", 0xe5c5},    {"warning", 0xe002},
    {"check_box", 0xe834},      {"check_box_outline_blank", 0xe835}, {"hourglass_empty", 0xe88b},
    {"dns", 0xe875},            {"share", 0xe80d},          {"history", 0xe889},
    {"remove", 0xe15b},         {"check", 0xe5ca},          {"place", 0xe55f},
    {"person_remove", 0xef66},  {"lock", 0xe897},           {"lock_open", 0xe898},
    {"stop", 0xe047},           {"done_all", 0xe877},
    {"picture_in_picture_alt", 0xe911}, {"volume_off", 0xe04f},
};
}  // namespace

QString materialIconGlyph(const QString& name) {
  // A linear, case-sensitive scan. Each code point fits in one UTF-16 unit, so a single QChar
  // carries the glyph.
  for (const auto& icon : kIcons) {
    if (name == QLatin1String(icon.name)) return QString(QChar(icon.codepoint));
  }
  return {};
}

QStringList materialIconNames() {
  QStringList names;
  // Names come back in table order.
  for (const auto& icon : kIcons) names.append(QString::fromLatin1(icon.name));
  return names;
}

}  // namespace khv
