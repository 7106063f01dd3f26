// The texts the pages show, straight from the functions that decide them.
#include "screens/page_texts.h"

#include <QFontDatabase>
#include <QGlyphRun>
#include <QRawFont>
#include <QTextLayout>

#include <gtest/gtest.h>

namespace khv {
namespace {

// serverLabel joins the address and port with a plain colon and adds the city in parentheses, or
// "Unknown" without one. The IPv6 case shows the address gets no brackets, and a stopped game with
// port 0 still gets the full label. An address without a port reads as waiting while the game
// runs. No address reads as "No server" only when the game is not running.
TEST(PageTexts, ServerLabel) {
  // Each optional field is a snapshot value that may not have been reported yet; nullopt leaves
  // that field unset.
  struct Case {
    std::optional<QString> ip;
    std::optional<qint64> port;
    std::optional<QString> city;
    bool running;
    const char* want;
  } cases[] = {
      {QStringLiteral("20.1.2.3"), 30001, QStringLiteral("London"), true, "20.1.2.3:30001 (London)"},
      {QStringLiteral("20.1.2.3"), 30001, std::nullopt, true, "20.1.2.3:30001 (Unknown)"},
      {QStringLiteral("2001:db8::1"), 0, QStringLiteral("Paris"), false, "2001:db8::1:0 (Paris)"},
      {QStringLiteral("20.1.2.3"), std::nullopt, QStringLiteral("London"), true, "Waiting for server traffic"},
      {std::nullopt, 30001, std::nullopt, false, "No server"},
      {std::nullopt, std::nullopt, std::nullopt, true, "Waiting for server traffic"},
  };
  // Each case starts from a fresh NativeSnapshot, so any field not assigned here keeps its
  // default.
  for (const auto& c : cases) {
    NativeSnapshot s;
    s.serverIp = c.ip;
    s.serverPort = c.port;
    s.serverCity = c.city;
    s.gameRunning = c.running;
    EXPECT_EQ(serverLabel(s), QString::fromUtf8(c.want));
  }
}

// Exactly four lowercase strings have labels. Matching is case-sensitive, so "In_Game" is
// "Unknown", and a null Json or a number also gives "Unknown".
TEST(PageTexts, GameStatusLabels) {
  EXPECT_EQ(gameStatusLabel(Json("closed")), "Closed");
  EXPECT_EQ(gameStatusLabel(Json("started")), "Started");
  EXPECT_EQ(gameStatusLabel(Json("main_menu")), "Main Menu");
  EXPECT_EQ(gameStatusLabel(Json("in_game")), "In Game");
  EXPECT_EQ(gameStatusLabel(Json("sinking")), "Unknown");
  EXPECT_EQ(gameStatusLabel(Json("In_Game")), "Unknown");
  EXPECT_EQ(gameStatusLabel(Json()), "Unknown");
  EXPECT_EQ(gameStatusLabel(Json(3)), "Unknown");
}

// The title is the username, or "?" without one, plus " (You)" when the id equals the own id. A
// numeric username shows as its digits. The chips come in a fixed order: role (Owner, Mod, else
// Crew), readiness, game status, region. Flags count only as JSON true, so "yes" and 1 give Crew
// and Not Ready. The region takes server_info's city first, then selected_city, else "-". A
// server_info holding only an ip falls back to the selected city.
TEST(PageTexts, PlayerCards) {
  struct Case {
    const char* player;
    const char* title;
    QStringList chips;
  } cases[] = {
      {R"({"id":"a","username":"Mia","is_owner":true,"is_ready":true,"game_status":"in_game","server_info":{"city":"London"},"selected_city":"Dublin"})",
       "Mia (You)", {"Owner", "Ready", "In Game", "Region: London"}},
      {R"({"id":"b","is_moderator":true,"game_status":"main_menu","server_info":{"ip":"1.2.3.4"},"selected_city":"Dublin"})",
       "?", {"Mod", "Not Ready", "Main Menu", "Region: Dublin"}},
      {R"({"id":"c","username":"Bo","is_owner":"yes","is_ready":1,"server_info":null})",
       "Bo", {"Crew", "Not Ready", "Unknown", "Region: -"}},
      {R"({"id":7,"username":42,"game_status":"teleporting","selected_city":null})",
       "42", {"Crew", "Not Ready", "Unknown", "Region: -"}},
  };
  for (const auto& c : cases) {
    // Own id "a" matches only the first case's id, so only that card is "(You)". The numeric id 7
    // never matches.
    const PlayerCardTexts card = playerCard(Json::parse(c.player), QStringLiteral("a"));
    EXPECT_EQ(card.title, QString::fromUtf8(c.title)) << c.player;
    // Lists compare element by element, so both the order and the count of chips are checked.
    EXPECT_EQ(card.chips, c.chips) << c.player;
  }
  // No own id: nobody is "(You)".
  EXPECT_EQ(playerCard(Json::parse(R"({"id":"a","username":"Mia"})"), std::nullopt).title, "Mia");

  // The name and " (You)" apart, so a long name can be cut without losing the mark; and the
  // presence chip only for an explicit "connected": false.
  const struct {
    // Each row gives the expected name and suffix apart, and the presence chip, where "" means no
    // chip.
    const char* player;
    const char* name;
    const char* suffix;
    const char* presence;
  } parts[] = {
      {R"({"id":"a","username":"Twenty Characters!!","connected":true})", "Twenty Characters!!", " (You)", ""},
      {R"({"id":"b","username":"Bo","connected":false})", "Bo", "", "Offline"},
      {R"({"id":"a","connected":false})", "?", " (You)", "Offline"},
      {R"({"id":"b","username":"Bo","connected":null})", "Bo", "", ""},
      {R"({"id":"b","username":"Bo","connected":0})", "Bo", "", ""},
  };
  // The title must always equal name plus suffix. The presence chip reads "Offline" only for
  // connected exactly false, so null and 0 leave it empty. Presence never joins the chips, which
  // stay at four.
  for (const auto& c : parts) {
    const PlayerCardTexts card = playerCard(Json::parse(c.player), QStringLiteral("a"));
    EXPECT_EQ(card.name, QString::fromUtf8(c.name)) << c.player;
    EXPECT_EQ(card.suffix, QString::fromUtf8(c.suffix)) << c.player;
    EXPECT_EQ(card.title, card.name + card.suffix) << c.player;
    EXPECT_EQ(card.presenceChip, QString::fromUtf8(c.presence)) << c.player;
    EXPECT_EQ(card.chips.size(), 4) << c.player;
  }
}

// headerSubtitle without a lobby reads "Not in a lobby". With one, it reads "Lobby <code>", or "In
// a lobby" when the code is missing or null. " - Ready to sail" is added, or stands alone without
// a code, only when at least one member is connected and every connected member has is_ready true.
// A missing is_ready counts as not ready.
TEST(PageTexts, HeaderSpikingAndSizeLines) {
  // "Ready to sail" only once the crew the server waits for is: every connected member ready.
  EXPECT_EQ(headerSubtitle(std::nullopt), "Not in a lobby");
  struct Case {
    const char* lobby;
    const char* subtitle;
  } cases[] = {
      {R"({})", "In a lobby"},
      {R"({"code":null,"players":[{"is_ready":false}]})", "In a lobby"},
      {R"({"players":[{"is_ready":true}]})", "Ready to sail"},
      {R"({"code":"QX7"})", "Lobby QX7"},
      {R"({"code":"QX7","players":[]})", "Lobby QX7"},
      {R"({"code":"QX7","players":[{"is_ready":true},{"is_ready":false}]})", "Lobby QX7"},
      {R"({"code":"QX7","players":[{"is_ready":true},{}]})", "Lobby QX7"},
      {R"({"code":"QX7","players":[{"is_ready":true},{"is_ready":true,"connected":true}]})", "Lobby QX7 - Ready to sail"},
      // A member who dropped is not waited for, but nobody present is no crew.
      {R"({"code":"QX7","players":[{"is_ready":true},{"is_ready":false,"connected":false}]})", "Lobby QX7 - Ready to sail"},
      {R"({"code":"QX7","players":[{"is_ready":true,"connected":false}]})", "Lobby QX7"},
  };
  // Each case parses its own lobby object and uses the one-argument form of headerSubtitle.
  for (const auto& c : cases) EXPECT_EQ(headerSubtitle(Json::parse(c.lobby)), QString::fromUtf8(c.subtitle)) << c.lobby;
  // With no max_players in the lobby the limit reads 6, so a count of 0 gives "0 of 6".
  EXPECT_EQ(crewSizeLine(0, Json::object()), "0 of 6 crew members");
  EXPECT_EQ(crewSizeLine(3, Json::parse(R"({"max_players":4})")), "3 of 4 crew members");
  // Only the exact value "delay_non_preferred" reads as active. "off" and any unknown string both
  // give the pass-through wording.
  EXPECT_EQ(spikingLine("delay_non_preferred"), "Spiking active - non-preferred matchmaking delayed by 500ms");
  EXPECT_EQ(spikingLine("off"), "Spiking off - matchmaking traffic passes through normally");
  EXPECT_EQ(spikingLine("something"), "Spiking off - matchmaking traffic passes through normally");
  // A true first flag gives Settings. Otherwise the second flag picks Lobby over Start.
  EXPECT_EQ(pageFor(true, true), Page::Settings);
  EXPECT_EQ(pageFor(false, true), Page::Lobby);
  EXPECT_EQ(pageFor(false, false), Page::Start);
}

// The text is trimmed and upper-cased, so "  ab12c \n" gives "AB12C". Blank or empty input gives
// nullopt. In longer text, such as an invitation or a link, only one word becomes the code, and
// the plain sentence in the last case yields none.
TEST(PageTexts, PastedCodes) {
  struct Case {
    const char* clipboard;
    std::optional<QString> want;
  } cases[] = {
      {"  ab12c \n", QStringLiteral("AB12C")},
      {" \t ", std::nullopt},
      {"", std::nullopt},
      // From an invitation or a link: the first word that can be a code, not the whole text.
      {"Invite: https://x/join/u3q5x8", QStringLiteral("U3Q5X8")},
      {"Join us! Code KH7QXP, see you on the sea", QStringLiteral("KH7QXP")},
      {"https://lobby.keelhaven.example/join/ABCDEF", QStringLiteral("ABCDEF")},
      {"hello there, nothing to see", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pastedLobbyCode(QString::fromUtf8(c.clipboard)), c.want) << c.clipboard;
}

// linkState gives Connected whenever connected. Otherwise it gives Connecting only when the
// disconnect was not manual and the stop reason is empty; a manual disconnect or any stop reason
// gives Offline. With a lobby open, the subtitle shows the lobby only while Connected and
// otherwise names the link state. The button offers the opposite action.
TEST(PageTexts, ConnectionStatesInTheHeader) {
  struct Case {
    bool connected, manual;
    const char* stopReason;
    Link link;
    const char* subtitleInLobby;
    const char* button;
  } cases[] = {
      {true, false, "", Link::Connected, "Lobby QX7", "Disconnect"},
      {false, false, "", Link::Connecting, "Connecting...", "Connecting..."},
      {false, true, "", Link::Offline, "Offline", "Connect"},
      {false, false, "Invalid backend URL.", Link::Offline, "Offline", "Connect"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(linkState(c.connected, c.manual, QString::fromUtf8(c.stopReason)), c.link);
    EXPECT_EQ(headerSubtitle(Json::parse(R"({"code":"QX7"})"), c.link), QString::fromUtf8(c.subtitleInLobby));
    EXPECT_EQ(connectButtonLabel(c.link), QString::fromUtf8(c.button));
  }
  // Even while connected, having no lobby still reads "Not in a lobby".
  EXPECT_EQ(headerSubtitle(std::nullopt, Link::Connected), "Not in a lobby");
}

// "off" always gives the road-removed icon and the pass-through text. A chosen delay shows as
// active only with admin rights and an active packet filter. Without admin rights the warning
// names the rights, and that is checked before the filter, as the third case shows. With
// hostAnswered false the strip shows the chosen policy as in effect and never warns.
TEST(PageTexts, SpikingStripSaysWhatHappens) {
  struct Case {
    const char* policy;
    bool admin, policyActive;
    const char* icon;
    const char* text;
    bool warning;
    // The default is true, so only the last three cases, which list an eighth value, exercise a
    // host that has not yet answered.
    bool hostAnswered = true;
  } cases[] = {
      {"off", false, false, "remove_road", "Spiking off - matchmaking traffic passes through normally", false},
      {"delay_non_preferred", true, true, "route", "Spiking active - non-preferred matchmaking delayed by 500ms", false},
      {"delay_non_preferred", false, false, "warning",
       "Spiking chosen - needs administrator rights; matchmaking passes through normally", true},
      {"delay_non_preferred", true, false, "warning",
       "Spiking chosen - the packet filter is not running; matchmaking passes through normally", true},
      // Until the host reports after the choice, its snapshot is from before it: no warning.
      {"delay_non_preferred", false, false, "route", "Spiking active - non-preferred matchmaking delayed by 500ms", false, false},
      {"delay_non_preferred", true, false, "route", "Spiking active - non-preferred matchmaking delayed by 500ms", false, false},
      {"off", true, true, "remove_road", "Spiking off - matchmaking traffic passes through normally", false, false},
  };
  for (const auto& c : cases) {
    NativeSnapshot s;
    s.isAdmin = c.admin;
    s.packetPolicyActive = c.policyActive;
    const SpikingStrip strip = spikingStrip(QString::fromUtf8(c.policy), s, c.hostAnswered);
    EXPECT_EQ(strip.icon, QString::fromUtf8(c.icon)) << c.text;
    EXPECT_EQ(strip.text, QString::fromUtf8(c.text));
    EXPECT_EQ(strip.warning, c.warning) << c.text;
    // Every icon name the strip can pick must resolve to a glyph, tying these texts to the icon
    // table tested below.
    EXPECT_FALSE(materialIconGlyph(strip.icon).isEmpty()) << c.icon;
  }
}

// waitingForLine lists, in crew order, each connected member whose is_ready is not true. A missing
// is_ready counts as not ready, a missing username shows as "?", and connected false is skipped.
TEST(PageTexts, WaitingForNamesTheConnectedMembersWhoAreNotReady) {
  // Copies a JSON array's elements into the vector that waitingForLine takes.
  const auto players = [](const char* json) {
    std::vector<Json> out;
    for (const auto& p : Json::parse(json)) out.push_back(p);
    return out;
  };
  const auto me = std::optional<QString>(QStringLiteral("p1"));
  EXPECT_EQ(waitingForLine(players(R"([{"id":"p9","username":"Anne Bonny","is_ready":true},
      {"username":"Mary Read","is_ready":false},{"username":"Calico Jack"},
      {"username":"Away","is_ready":false,"connected":false},{"is_ready":false}])"), me),
            "Waiting for: Mary Read, Calico Jack, ?");
  // The own member is "you", whatever its name.
  EXPECT_EQ(waitingForLine(players(R"([{"id":"p1","username":"Anne Bonny","is_ready":false},
      {"id":"p2","username":"Mary Read"}])"), me),
            "Waiting for: you, Mary Read");
  // Without an own id, no member is "you", so the real name shows.
  EXPECT_EQ(waitingForLine(players(R"([{"id":"p1","username":"Anne Bonny","is_ready":false}])"), std::nullopt),
            "Waiting for: Anne Bonny");
  EXPECT_EQ(waitingForLine(players(R"([{"username":"Anne Bonny","is_ready":true}])"), me), "");
  // An empty crew gives an empty string, not a bare "Waiting for: ".
  EXPECT_EQ(waitingForLine({}, me), "");
}

// Copies a parsed JSON array into a vector of members. The later tests share it.
std::vector<Json> crewOf(const char* json) {
  std::vector<Json> out;
  for (const auto& p : Json::parse(json)) out.push_back(p);
  return out;
}

// The region source is Server when server_info has a city, Preferred when only selected_city
// supplies one, else None. For a dropped member, the seconds left are the ceiling of (seat_kept_ms
// minus elapsed) / 1000: 42000 - 1001 = 40999 gives 41 s, and 1500 - 1499 = 1 gives 1 s. Zero or
// less leaves only "Offline". A missing elapsed time or a non-numeric seat_kept_ms also gives
// plain "Offline". Readiness is independent of presence.
TEST(PageTexts, CardsShowReadinessPresenceAndWhereTheRegionComesFrom) {
  struct Case {
    const char* player;
    std::optional<qint64> sinceLobbyMs;
    bool ready, offline;
    RegionSource region;
    const char* presence;
  } cases[] = {
      {R"({"is_ready":true,"server_info":{"city":"London"},"selected_city":"Dublin"})", 0, true, false,
       RegionSource::Server, ""},
      {R"({"is_ready":false,"server_info":{"ip":"1.2.3.4"},"selected_city":"Dublin"})", 0, false, false,
       RegionSource::Preferred, ""},
      {R"({"is_ready":"yes","server_info":null,"selected_city":null})", 0, false, false, RegionSource::None, ""},
      // A dropped seat counts down from when its lobby object came, in whole seconds up.
      {R"({"connected":false,"seat_kept_ms":42000})", 0, false, true, RegionSource::None, "Offline - seat kept 42 s"},
      {R"({"connected":false,"seat_kept_ms":42000})", 1000, false, true, RegionSource::None, "Offline - seat kept 41 s"},
      {R"({"connected":false,"seat_kept_ms":42000})", 1001, false, true, RegionSource::None, "Offline - seat kept 41 s"},
      {R"({"connected":false,"seat_kept_ms":1500})", 1499, false, true, RegionSource::None, "Offline - seat kept 1 s"},
      {R"({"connected":false,"seat_kept_ms":1500})", 1500, false, true, RegionSource::None, "Offline"},
      {R"({"connected":false,"seat_kept_ms":1500})", 90000, false, true, RegionSource::None, "Offline"},
      // Without the seat timers, or without the key, only "Offline".
      {R"({"connected":false,"seat_kept_ms":42000})", std::nullopt, false, true, RegionSource::None, "Offline"},
      {R"({"connected":false,"is_ready":true,"seat_kept_ms":"soon"})", 0, true, true, RegionSource::None, "Offline"},
  };
  for (const auto& c : cases) {
    // The third argument is the milliseconds since the lobby object arrived. Here the own id is
    // nullopt.
    const PlayerCardTexts card = playerCard(Json::parse(c.player), std::nullopt, c.sinceLobbyMs);
    EXPECT_EQ(card.ready, c.ready) << c.player;
    EXPECT_EQ(card.offline, c.offline) << c.player;
    EXPECT_EQ(card.regionSource, c.region) << c.player;
    // value_or(-1) marks a missing elapsed time in the failure message.
    EXPECT_EQ(card.presenceChip, QString::fromUtf8(c.presence)) << c.player << " after " << c.sinceLobbyMs.value_or(-1);
  }
  // The seconds stay out of what a screen reader says.
  EXPECT_EQ(playerCard(Json::parse(R"({"username":"Bo","connected":false,"seat_kept_ms":42000})"), std::nullopt, 0)
                .accessibleName,
            "Bo, offline, crew, not ready, unknown, no region");
}

// The vector overload counts each member whose connected is not false, so missing, true and null
// all count. When any member has dropped, " - N offline" is added. With no max_players the limit
// is still 6.
TEST(PageTexts, CrewSizeLeavesOutWhoDropped) {
  const Json lobby = Json::parse(R"({"max_players":6})");
  EXPECT_EQ(crewSizeLine(crewOf(R"([{},{"connected":true},{"connected":null}])"), lobby), "3 of 6 crew members");
  EXPECT_EQ(crewSizeLine(crewOf(R"([{},{},{},{},{"connected":false}])"), lobby), "4 of 6 crew members - 1 offline");
  EXPECT_EQ(crewSizeLine(crewOf(R"([{"connected":false},{"connected":false}])"), Json::object()),
            "0 of 6 crew members - 2 offline");
}

// preflight checks only connected members, in crew order, and gives one reason each. Not ready
// comes first and sets notReady. Otherwise, unless press_by_hand, a game_status other than
// main_menu blocks: "closed" is worded as the game not running, and anything else or a missing
// status as not at the main menu. At the main menu, only can_click false blocks, as the window not
// found. Each of these reasons sets clickBlocked.
TEST(PageTexts, PreflightNamesWhoHoldsTheSailBackAndWhy) {
  // Ready at the main menu with the window found: nobody to wait for.
  const char* fine = R"("is_ready":true,"game_status":"main_menu","can_click":true)";
  struct Case {
    std::string member;
    const char* line;
    bool notReady, clickBlocked;
  } cases[] = {
      {std::string(R"({"username":"Mary Read",)") + fine + "}", "", false, false},
      {R"({"username":"Mary Read","is_ready":false,"game_status":"main_menu","can_click":true})",
       "Waiting for: Mary Read - not ready", true, false},
      // Not ready wins over the game's state: only the member can change it.
      {R"({"username":"Mary Read","game_status":"closed","can_click":false})", "Waiting for: Mary Read - not ready",
       true, false},
      {R"({"username":"Calico Jack","is_ready":true,"game_status":"in_game","can_click":true})",
       "Waiting for: Calico Jack - game not at the main menu", false, true},
      {R"({"username":"Calico Jack","is_ready":true,"can_click":true})",
       "Waiting for: Calico Jack - game not at the main menu", false, true},
      {R"({"id":"me","username":"Anne","is_ready":true,"game_status":"closed","can_click":false})",
       "Waiting for: you - Sea of Thieves not running", false, true},
      {R"({"username":"Bo","is_ready":true,"game_status":"main_menu","can_click":false})",
       "Waiting for: Bo - game window not found", false, true},
      // An older program never says (null): taken as able.
      {R"({"username":"Bo","is_ready":true,"game_status":"main_menu","can_click":null})", "", false, false},
      {R"({"username":"Bo","is_ready":true,"game_status":"main_menu"})", "", false, false},
      // Pressing by hand needs neither the game nor the window here.
      {R"({"username":"Web","is_ready":true,"press_by_hand":true,"can_click":false})", "", false, false},
      {R"({"username":"Web","is_ready":false,"press_by_hand":true})", "Waiting for: Web - not ready", true, false},
      // A dropped member is not waited for.
      {R"({"username":"Away","connected":false,"is_ready":false,"game_status":"closed"})", "", false, false},
      {R"({"is_ready":true,"game_status":"started","can_click":true})", "Waiting for: ? - game not at the main menu",
       false, true},
  };
  for (const auto& c : cases) {
    // Each member is checked alone as a one-member crew, with own id "me", so only the member with
    // that id reads "you".
    const Preflight p = preflight({Json::parse(c.member)}, QStringLiteral("me"));
    EXPECT_EQ(p.line, QString::fromUtf8(c.line)) << c.member;
    EXPECT_EQ(p.notReady, c.notReady) << c.member;
    EXPECT_EQ(p.clickBlocked, c.clickBlocked) << c.member;
  }
  // Several at once, in crew order, joined with ", ".
  const Preflight crew = preflight(
      crewOf(R"([{"id":"me","username":"Anne","is_ready":true,"game_status":"closed"},
                 {"id":"p2","username":"Mary Read","is_ready":false},
                 {"id":"p3","username":"Calico Jack","is_ready":true,"game_status":"in_game"},
                 {"id":"p4","username":"Bo","is_ready":true,"game_status":"main_menu","can_click":true}])"),
      QStringLiteral("me"));
  // Members with no reason, like the last one, are left out. The reasons keep crew order.
  EXPECT_EQ(crew.line, "Waiting for: you - Sea of Thieves not running, Mary Read - not ready, "
                       "Calico Jack - game not at the main menu");
  // The flags gather over all members: one not-ready member and one blocked member set both.
  EXPECT_TRUE(crew.notReady && crew.clickBlocked);
}

// sailResults counts "clicked" results among the ids in crew. When all clicked, it reports the
// largest late_ms: from 0, 2, 1 and null that is 2. Otherwise it names the first crew member, in
// crew order, who has no click, with its outcome worded or "no result" if none came. The name
// comes from the lobby players, or "you" for the own id. Results from outside crew are ignored.
TEST(PageTexts, SailResultsSayHowTheCrewsClickWent) {
  const auto players = crewOf(R"([{"id":"p1","username":"Anne"},{"id":"p2","username":"Mary Read"},
                                  {"id":"p3","username":"Calico Jack"},{"id":"p4","username":"Bo"}])");
  // late is spliced in as raw JSON, so "null" becomes a JSON null and "-40" a negative number.
  const auto result = [](const char* id, const char* name, const char* outcome, const char* late) {
    return QStringLiteral(R"({"player_id":"%1","username":"%2","outcome":"%3","late_ms":%4})")
        .arg(id, name, outcome, late).toStdString();
  };
  const std::string a1 = result("p1", "Anne", "clicked", "0");
  const std::string a2 = result("p2", "Mary Read", "clicked", "2");
  const std::string a3 = result("p3", "Calico Jack", "clicked", "1");
  // A click with a null late_ms still counts as clicked, and null is left out of the maximum.
  const std::string a4 = result("p4", "Bo", "clicked", "null");
  struct Case {
    std::string results;
    const char* line;
    bool all;
  } cases[] = {
      {a1 + "," + a2 + "," + a3 + "," + a4, "4 of 4 clicked within 2 ms", true},
      {a1 + "," + result("p2", "Mary Read", "no_window", "null") + "," + a3 + "," + a4,
       "3 of 4 clicked - Mary Read: game window not found", false},
      {a1 + "," + result("p2", "Mary Read", "not_focused", "null") + "," + a3 + "," + a4,
       "3 of 4 clicked - Mary Read: game not brought to the front", false},
      {a1 + "," + result("p2", "Mary Read", "stopped", "null") + "," + a3 + "," + a4,
       "3 of 4 clicked - Mary Read: stopped", false},
      {a1 + "," + result("p2", "Mary Read", "failed", "null") + "," + a3 + "," + a4,
       "3 of 4 clicked - Mary Read: click failed", false},
      {a1 + "," + result("p2", "Mary Read", "by_hand", "-40") + "," + a3 + "," + a4,
       "3 of 4 clicked - Mary Read: pressed by hand", false},
      // No answer yet: the name comes from the lobby; the first of the crew who missed is named.
      {a1 + "," + a3, "2 of 4 clicked - Mary Read: no result", false},
      {"", "0 of 4 clicked - Anne: no result", false},
      // A result from outside the crew does not count.
      {a1 + "," + a2 + "," + a3 + "," + a4 + "," + result("p9", "Stranger", "clicked", "900"),
       "4 of 4 clicked within 2 ms", true},
  };
  for (const auto& c : cases) {
    // The crew array fixes the total at 4, whatever the results hold.
    const Json lastSail = Json::parse(R"({"execute_at_ms":1,"lead_ms":3000,"crew":["p1","p2","p3","p4"],"results":[)" +
                                      c.results + "]}");
    // Own id p9 is not in the crew, so no crew member reads "you". The stranger's click in the
    // last case does not count either.
    const SailResults r = sailResults(lastSail, players, QStringLiteral("p9"));
    EXPECT_EQ(r.line, QString::fromUtf8(c.line)) << c.results;
    EXPECT_EQ(r.allClicked, c.all) << c.results;
    // The same line on Mary Read's own program names her "you".
    EXPECT_EQ(sailResults(lastSail, players, QStringLiteral("p2")).line,
              QString::fromUtf8(c.line).replace(QStringLiteral("Mary Read:"), QStringLiteral("you:")))
        << c.results;
  }
  // A member who left since: the name the result carries, else "?".
  EXPECT_EQ(sailResults(Json::parse(R"({"crew":["p7"],"results":[{"player_id":"p7","username":"Gone","outcome":"failed"}]})"), {}, std::nullopt).line,
            "0 of 1 clicked - Gone: click failed");
  // Without a lobby entry or a result carrying a name, the missed member reads "?".
  EXPECT_EQ(sailResults(Json::parse(R"({"crew":["p7"],"results":[]})"), {}, std::nullopt).line, "0 of 1 clicked - ?: no result");
  // A null object, a missing or empty crew, or a crew that is not an array all give an empty line,
  // which hides the results row.
  for (const char* none : {"null", "{}", R"({"crew":[]})", R"({"crew":"p1"})"})
    EXPECT_EQ(sailResults(Json::parse(none), players, std::nullopt).line, "") << none;
}

// accessibleName joins with ", ", in order: name, "you" for the own id, role, readiness, game
// status and region, all in lowercase words except the name and the city.
TEST(PageTexts, CardsReadAsOneLine) {
  const Json anne = Json::parse(R"({"id":"p1","username":"Anne Bonny","is_owner":true,"is_ready":true,
      "game_status":"in_game","server_info":{"city":"London"}})");
  EXPECT_EQ(playerCard(anne, QStringLiteral("p9")).accessibleName, "Anne Bonny, owner, ready, in game, London");
  EXPECT_EQ(playerCard(anne, QStringLiteral("p1")).accessibleName, "Anne Bonny, you, owner, ready, in game, London");
  EXPECT_EQ(playerCard(Json::parse(R"({"username":"Bo","connected":false})"), std::nullopt).accessibleName,
            "Bo, offline, crew, not ready, unknown, no region");
}

// Both menus come from fixed lists. A check at the first, sixth and last positions pins the order,
// not just the size.
TEST(PageTexts, MenusHoldTheThirteenCitiesAndTwoPolicies) {
  const QStringList& cities = preferredServers();
  ASSERT_EQ(cities.size(), 13);
  EXPECT_EQ(cities.first(), "Any Region");
  EXPECT_EQ(cities[5], "Los Angeles");
  EXPECT_EQ(cities.last(), "Frankfurt");
  ASSERT_EQ(routingPolicies().size(), 2u);
  EXPECT_EQ(routingPolicies()[1].value, "delay_non_preferred");
  EXPECT_EQ(routingPolicies()[1].label, "Delay non-preferred");
}

// Each icon name must map to exactly one character that the bundled font covers. An unknown name
// maps to an empty string.
TEST(PageTexts, EveryIconIsInTheBundledFont) {
  // QRawFont reads the font file directly at 24 pixels, with no registration needed.
  QRawFont font(QStringLiteral(KHV_ICON_FONT_FILE), 24);
  ASSERT_TRUE(font.isValid());
  for (const QString& name : materialIconNames()) {
    const QString glyph = materialIconGlyph(name);
    ASSERT_EQ(glyph.size(), 1) << name.toStdString();
    EXPECT_TRUE(font.supportsCharacter(glyph[0])) << name.toStdString();
  }
  EXPECT_TRUE(materialIconGlyph(QStringLiteral("no_such_icon")).isEmpty());

  // The font's own ligature for each name must land on the glyph of our code point.
  const int id = QFontDatabase::addApplicationFont(QStringLiteral(KHV_ICON_FONT_FILE));
  ASSERT_GE(id, 0);
  // value(0) takes the first family the font registered, or an empty name if there is none.
  QFont family(QFontDatabase::applicationFontFamilies(id).value(0));
  family.setPixelSize(24);
  for (const QString& name : materialIconNames()) {
    // Laying out the name as ordinary text lets shaping apply the font's ligature, turning the
    // whole word into one glyph.
    QTextLayout layout(name, family);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    const auto runs = layout.glyphRuns();
    // The whole name uses one font on one line, so exactly one glyph run is expected.
    ASSERT_EQ(runs.size(), 1) << name.toStdString();
    const auto byName = runs.first().glyphIndexes();
    const auto byCode = font.glyphIndexesForString(materialIconGlyph(name));
    EXPECT_EQ(byName, byCode) << name.toStdString();
  }
}

}  // namespace
}  // namespace khv
