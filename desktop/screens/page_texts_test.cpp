// The texts the pages show, straight from the functions that decide them.
#include "screens/page_texts.h"

#include <QFontDatabase>
#include <QGlyphRun>
#include <QRawFont>
#include <QTextLayout>

#include <gtest/gtest.h>

namespace khv {
namespace {

TEST(PageTexts, ServerLabel) {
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
  for (const auto& c : cases) {
    NativeSnapshot s;
    s.serverIp = c.ip;
    s.serverPort = c.port;
    s.serverCity = c.city;
    s.gameRunning = c.running;
    EXPECT_EQ(serverLabel(s), QString::fromUtf8(c.want));
  }
}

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
    const PlayerCardTexts card = playerCard(Json::parse(c.player), QStringLiteral("a"));
    EXPECT_EQ(card.title, QString::fromUtf8(c.title)) << c.player;
    EXPECT_EQ(card.chips, c.chips) << c.player;
  }
  // No own id: nobody is "(You)".
  EXPECT_EQ(playerCard(Json::parse(R"({"id":"a","username":"Mia"})"), std::nullopt).title, "Mia");

  // The name and " (You)" apart, so a long name can be cut without losing the mark; and the
  // presence chip only for an explicit "connected": false.
  const struct {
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
  for (const auto& c : parts) {
    const PlayerCardTexts card = playerCard(Json::parse(c.player), QStringLiteral("a"));
    EXPECT_EQ(card.name, QString::fromUtf8(c.name)) << c.player;
    EXPECT_EQ(card.suffix, QString::fromUtf8(c.suffix)) << c.player;
    EXPECT_EQ(card.title, card.name + card.suffix) << c.player;
    EXPECT_EQ(card.presenceChip, QString::fromUtf8(c.presence)) << c.player;
    EXPECT_EQ(card.chips.size(), 4) << c.player;
  }
}

TEST(PageTexts, HeaderSpikingAndSizeLines) {
  EXPECT_EQ(headerSubtitle(std::nullopt), "Ready to sail");
  EXPECT_EQ(headerSubtitle(Json::object()), "Ready to sail");
  EXPECT_EQ(headerSubtitle(Json::parse(R"({"code":null})")), "Ready to sail");
  EXPECT_EQ(headerSubtitle(Json::parse(R"({"code":"QX7"})")), "Lobby QX7");
  EXPECT_EQ(crewSizeLine(0, Json::object()), "0 of 6 crew members");
  EXPECT_EQ(crewSizeLine(3, Json::parse(R"({"max_players":4})")), "3 of 4 crew members");
  EXPECT_EQ(spikingLine("delay_non_preferred"), "Spiking active - non-preferred matchmaking delayed by 500ms");
  EXPECT_EQ(spikingLine("off"), "Spiking off - matchmaking traffic passes through normally");
  EXPECT_EQ(spikingLine("something"), "Spiking off - matchmaking traffic passes through normally");
  EXPECT_EQ(pageFor(true, true), Page::Settings);
  EXPECT_EQ(pageFor(false, true), Page::Lobby);
  EXPECT_EQ(pageFor(false, false), Page::Start);
}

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
  EXPECT_EQ(headerSubtitle(std::nullopt, Link::Connected), "Ready to sail");
}

TEST(PageTexts, SpikingStripSaysWhatHappens) {
  struct Case {
    const char* policy;
    bool admin, policyActive;
    const char* icon;
    const char* text;
    bool warning;
  } cases[] = {
      {"off", false, false, "remove_road", "Spiking off - matchmaking traffic passes through normally", false},
      {"delay_non_preferred", true, true, "route", "Spiking active - non-preferred matchmaking delayed by 500ms", false},
      {"delay_non_preferred", false, false, "warning",
       "Spiking chosen - needs administrator rights; matchmaking passes through normally", true},
      {"delay_non_preferred", true, false, "warning",
       "Spiking chosen - the packet filter is not running; matchmaking passes through normally", true},
  };
  for (const auto& c : cases) {
    NativeSnapshot s;
    s.isAdmin = c.admin;
    s.packetPolicyActive = c.policyActive;
    const SpikingStrip strip = spikingStrip(QString::fromUtf8(c.policy), s);
    EXPECT_EQ(strip.icon, QString::fromUtf8(c.icon)) << c.text;
    EXPECT_EQ(strip.text, QString::fromUtf8(c.text));
    EXPECT_EQ(strip.warning, c.warning) << c.text;
    EXPECT_FALSE(materialIconGlyph(strip.icon).isEmpty()) << c.icon;
  }
}

TEST(PageTexts, WaitingForNamesTheConnectedMembersWhoAreNotReady) {
  const auto players = [](const char* json) {
    std::vector<Json> out;
    for (const auto& p : Json::parse(json)) out.push_back(p);
    return out;
  };
  EXPECT_EQ(waitingForLine(players(R"([{"username":"Anne Bonny","is_ready":true},
      {"username":"Mary Read","is_ready":false},{"username":"Calico Jack"},
      {"username":"Away","is_ready":false,"connected":false},{"is_ready":false}])")),
            "Waiting for: Mary Read, Calico Jack, ?");
  EXPECT_EQ(waitingForLine(players(R"([{"username":"Anne Bonny","is_ready":true}])")), "");
  EXPECT_EQ(waitingForLine({}), "");
}

TEST(PageTexts, CardsReadAsOneLine) {
  const Json anne = Json::parse(R"({"id":"p1","username":"Anne Bonny","is_owner":true,"is_ready":true,
      "game_status":"in_game","server_info":{"city":"London"}})");
  EXPECT_EQ(playerCard(anne, QStringLiteral("p9")).accessibleName, "Anne Bonny, owner, ready, in game, London");
  EXPECT_EQ(playerCard(anne, QStringLiteral("p1")).accessibleName, "Anne Bonny, you, owner, ready, in game, London");
  EXPECT_EQ(playerCard(Json::parse(R"({"username":"Bo","connected":false})"), std::nullopt).accessibleName,
            "Bo, offline, crew, not ready, unknown, no region");
}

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

TEST(PageTexts, EveryIconIsInTheBundledFont) {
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
  QFont family(QFontDatabase::applicationFontFamilies(id).value(0));
  family.setPixelSize(24);
  for (const QString& name : materialIconNames()) {
    QTextLayout layout(name, family);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    const auto runs = layout.glyphRuns();
    ASSERT_EQ(runs.size(), 1) << name.toStdString();
    const auto byName = runs.first().glyphIndexes();
    const auto byCode = font.glyphIndexesForString(materialIconGlyph(name));
    EXPECT_EQ(byName, byCode) << name.toStdString();
  }
}

}  // namespace
}  // namespace khv
