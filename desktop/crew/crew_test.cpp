// The "same server" line and markers from player lists, and the sail history from a scripted
// lobby's updates after "action_scheduled".
#include "crew/same_server.h"
#include "crew/sail_history.h"
#include "crew/sail_outcomes.h"
#include "testing/scripted_lobby.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>

#include <map>

using namespace khv;
using namespace khv::testing;

namespace {

// One member: id, status, and the server as "ip:port city" ("" none); `online` false for a
// member whose seat waits for a resume.
Json member(const char* id, const char* status, const char* server = "", bool online = true) {
  Json p{{"id", id}, {"username", std::string("N-") + id}, {"game_status", status}};
  const std::string s(server);
  if (!s.empty()) {
    const auto colon = s.find(':');
    const auto space = s.find(' ');
    p["server_info"] = {{"ip", s.substr(0, colon)},
                        {"port", std::stoi(s.substr(colon + 1, space - colon - 1))},
                        {"city", space == std::string::npos ? Json(nullptr) : Json(s.substr(space + 1))},
                        {"region", nullptr}};
  }
  if (!online) p["connected"] = false;
  return p;
}

TEST(SameServer, LineAndMarkersFromThePlayerList) {
  const char* ld1 = "20.54.118.7:30412 London";
  const char* ld2 = "20.54.118.9:30598 London";  // same city, another server
  const char* ldPort = "20.54.118.7:30777 London";  // same address, another port: another server
  struct Case {
    const char* name;
    std::vector<Json> players;
    const char* me;
    const char* line;
    std::vector<bool> marked;
    bool withMe;
  } cases[] = {
      {"all four together",
       {member("a", "in_game", ld1), member("b", "in_game", ld1), member("c", "in_game", ld1), member("d", "in_game", ld1)},
       "a", "All 4 on one server (London)", {true, true, true, true}, true},
      {"one in the menu",
       {member("a", "in_game", ld1), member("b", "main_menu"), member("c", "in_game", ld1), member("d", "in_game", ld1)},
       "b", "3 of 4 on one server (London)", {true, false, true, true}, false},
      {"same city, two servers",
       {member("a", "in_game", ld1), member("b", "in_game", ld2), member("c", "in_game", ld2), member("d", "in_game", ld1),
        member("e", "in_game", ld2)},
       "a", "3 of 5 on one server (London)", {false, true, true, false, true}, false},
      {"a tie goes to the own group",
       {member("a", "in_game", ld1), member("b", "in_game", ld2), member("c", "in_game", ld2), member("d", "in_game", ld1)},
       "c", "2 of 4 on one server (London)", {false, true, true, false}, true},
      {"one offline: its last report no longer counts",
       {member("a", "in_game", ld1), member("b", "in_game", ld1, false), member("c", "in_game", ld1)},
       "a", "2 of 3 on one server (London)", {true, false, true}, true},
      {"the port tells servers apart",
       {member("a", "in_game", ld1), member("b", "in_game", ldPort)}, "a", "No two on one server", {false, false}, false},
      {"only one in game: nothing",
       {member("a", "in_game", ld1), member("b", "main_menu"), member("c", "closed")}, "a", "", {false, false, false}, false},
      {"in game without a known server does not count",
       {member("a", "in_game", ld1), member("b", "in_game")}, "a", "", {false, false}, false},
      {"no city known", {member("a", "in_game", "1.2.3.4:30001"), member("b", "in_game", "1.2.3.4:30001")}, "a",
       "All 2 on one server", {true, true}, true},
      {"nobody", {}, "a", "", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SameServer s = sameServer(c.players, QString::fromLatin1(c.me));
    EXPECT_EQ(s.line, c.line);
    EXPECT_EQ(s.marked, c.marked);
    EXPECT_EQ(s.withMe, c.withMe);
    // The screen's line never carries an address.
    EXPECT_FALSE(s.line.contains("20.54") || s.line.contains("1.2.3.4"));
  }
}

TEST(SailHistory, ClicksLineNamesEachOutcome) {
  using Click = SailHistory::Click;
  SailHistory::Attempt attempt;
  EXPECT_EQ(SailHistory::clicksLine(attempt), "");
  attempt.clicks = {Click{"Ann", "", {}, false}};
  EXPECT_EQ(SailHistory::clicksLine(attempt), "") << "no click has come yet";
  // Nobody landed together: a click is a click, wherever it went.
  attempt.together = 1;
  attempt.clicks = {Click{"Ann", "clicked", 0, false}, Click{"Mary Read", "not_focused", {}, false},
                    Click{"Calico Jack", "stopped", {}, false}, Click{"Anne Bonny", "failed", {}, false},
                    Click{"Jack Rackham", "", {}, false}};
  EXPECT_EQ(SailHistory::clicksLine(attempt),
            "Clicked: Ann · Mary Read: game not brought to the front · Calico Jack: stopped · Anne Bonny: click failed · "
            "Jack Rackham: no result");
}

// The browser page cannot include the program's table; it keeps a copy that must read the same.
TEST(SailOutcomes, TheBrowserPageWordsEachOutcomeAsTheProgramDoes) {
  QFile file(QStringLiteral(KHV_WEB_CREW_SCRIPT));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << KHV_WEB_CREW_SCRIPT;
  const QString script = QString::fromUtf8(file.readAll());
  const auto block = QRegularExpression(QStringLiteral(R"(const OUTCOME = \{\n(.*?)\n\};)"),
                                        QRegularExpression::DotMatchesEverythingOption)
                         .match(script);
  ASSERT_TRUE(block.hasMatch()) << "no OUTCOME table in crew.js";
  // One entry a line: `key: "text",` or `"key": "text",`.
  const QRegularExpression entry(QStringLiteral(R"re(^\s*(?:(\w+)|"([^"]*)"): "([^"]*)",?$)re"));
  std::map<std::string, std::string> page, program;
  for (const QString& line : block.captured(1).split(u'\n')) {
    const auto m = entry.match(line);
    ASSERT_TRUE(m.hasMatch()) << "not an entry: " << line.toStdString();
    page[(m.capturedStart(1) >= 0 ? m.captured(1) : m.captured(2)).toStdString()] = m.captured(3).toStdString();
  }
  for (const OutcomeText& row : kOutcomeTexts) program[row.outcome] = row.text;
  EXPECT_EQ(page, program);
  EXPECT_EQ(outcomeText(QStringLiteral("waved")), "click failed") << "a newer server's outcome";
}

TEST(SailHistory, LineReadsTimeTogetherAndCity) {
  const QDateTime at(QDate(2026, 12, 16), QTime(21, 4));
  EXPECT_EQ(SailHistory::line({at, 4, 4, "London", true, {}, {}, {}}, true), "21:04 · 4 of 4 together · London");
  EXPECT_EQ(SailHistory::line({at, 0, 3, "", false, {}, {}, {}}, false), "9:04 PM · 0 of 3 together");
}

// The scripted lobby of the connection tests, with the crew's updates after a Set Sail.
class SailHistoryLobby : public ScriptedLobby {
 protected:
  void lobby(const std::vector<Json>& players, const char* type = "lobby_updated", const Json& lastSail = nullptr) {
    Json data{{"lobby", {{"code", "KH7QX"}, {"players", players}, {"last_sail", lastSail}}}};
    if (std::string(type) != "lobby_updated") data.update({{"player_id", "a"}, {"resume_token", "r-1"}});
    deliver(QString::fromStdString(Json{{"message", {{"type", type}, {"data", data}}}}.dump()));
  }
  void sail(qint64 inMs) {
    deliver(QStringLiteral(R"({"message":{"type":"action_scheduled","data":{"execute_at_ms":%1}}})")
                .arg(QDateTime::currentMSecsSinceEpoch() + inMs));
  }
  QStringList lines() const {
    QStringList out;
    for (const auto& a : s.sailHistory().attempts()) out.append(SailHistory::line(a, true).section(" · ", 1));
    return out;
  }
  const char* ld1 = "20.54.118.7:30412 London";
  const char* ld2 = "20.54.118.9:30598 London";
};

TEST_F(SailHistoryLobby, AttemptsSettleOnGameStatusesAndLiveAsLongAsTheLobby) {
  lobby({member("a", "main_menu"), member("b", "main_menu"), member("c", "main_menu"), member("d", "main_menu", "", false)},
        "lobby_joined");
  // Attempt 1: before the instant nobody is settled yet; then three land together and the
  // offline member is not waited for.
  sail(150);
  lobby({member("a", "in_game", ld1), member("b", "main_menu"), member("c", "main_menu"), member("d", "main_menu", "", false)});
  EXPECT_TRUE(s.sailHistory().attempts().empty());
  QTest::qWait(200);  // past the instant
  lobby({member("a", "in_game", ld1), member("b", "in_game", ld1), member("c", "main_menu"), member("d", "main_menu", "", false)});
  EXPECT_TRUE(s.sailHistory().open()) << "c may still be matchmaking";
  lobby({member("a", "in_game", ld1), member("b", "in_game", ld1), member("c", "in_game", ld1), member("d", "main_menu", "", false)});
  ASSERT_EQ(lines(), QStringList{"3 of 4 together · London"});
  EXPECT_TRUE(s.sailHistory().attempts().front().withMe);
  const qint64 late = s.sailHistory().attempts().front().at.msecsTo(QDateTime::currentDateTime());
  EXPECT_GE(late, 0);

  // Attempt 2: the crew splits; c goes back to the menu after a game, a closes the game.
  lobby({member("a", "main_menu"), member("b", "main_menu"), member("c", "main_menu"), member("d", "main_menu", "", false)});
  sail(0);
  lobby({member("a", "closed"), member("b", "in_game", ld2), member("c", "in_game", ld1), member("d", "main_menu", "", false)});
  EXPECT_TRUE(waitFor([&] { return lines().size() == 2; }, 1000));
  EXPECT_EQ(lines().front(), "1 of 4 together · London");
  EXPECT_FALSE(s.sailHistory().attempts().front().withMe);

  // Attempt 3: a member stays in the menu; the limit records what stands.
  s.sailHistory().setSettleLimit(200ms);
  sail(0);
  lobby({member("a", "in_game", ld2), member("b", "in_game", ld2), member("c", "main_menu"), member("d", "main_menu", "", false)});
  ASSERT_TRUE(waitFor([&] { return lines().size() == 3; }, 2000));
  EXPECT_EQ(lines().front(), "2 of 4 together · London");

  // A Set Sail moved before its instant replaces the attempt; it never happened.
  sail(5000);
  sail(5000);
  EXPECT_EQ(lines().size(), 3);

  // The page lists them newest first; leaving the lobby forgets them.
  HomeScreenState& state = s;
  ASSERT_EQ(state.sailHistory().attempts().size(), 3u);
  s.connection().leaveLobby();
  EXPECT_TRUE(s.sailHistory().attempts().empty());
  EXPECT_FALSE(s.sailHistory().open());
}

// The clicks the lobby relays for the last sail join the attempt for its instant, also when
// they come after it was recorded; a sail stopped before its instant is no attempt.
TEST_F(SailHistoryLobby, EachClickIsJoinedToTheServerItsMemberLandedOn) {
  const auto scheduleAt = [&](qint64 at) {
    deliver(QStringLiteral(R"({"message":{"type":"action_scheduled","data":{"execute_at_ms":%1}}})").arg(at));
  };
  const auto result = [](const char* id, const char* outcome, Json late) {
    return Json{{"player_id", id}, {"username", std::string("N-") + id}, {"outcome", outcome}, {"late_ms", late}};
  };
  lobby({member("a", "main_menu"), member("b", "main_menu"), member("c", "main_menu"), member("d", "main_menu")},
        "lobby_joined");
  const qint64 at = QDateTime::currentMSecsSinceEpoch() + 100;
  scheduleAt(at);
  QTest::qWait(150);
  Json sail{{"execute_at_ms", at},
            {"lead_ms", 3000},
            {"crew", {"a", "b", "c", "d"}},
            {"results", {result("a", "clicked", 0), result("c", "clicked", 3), result("d", "no_window", nullptr)}}};
  const std::vector<Json> landed{member("a", "in_game", ld1), member("b", "in_game", ld1), member("c", "in_game", ld2),
                                 member("d", "closed")};
  lobby(landed, "lobby_updated", sail);
  ASSERT_EQ(lines(), QStringList{"2 of 4 together · London"});
  // The own member ("a") is "you".
  EXPECT_EQ(SailHistory::clicksLine(s.sailHistory().attempts().front()),
            "Clicked together: you · Clicked elsewhere: N-c · N-b: no result · N-d: game window not found");

  sail["results"].push_back(result("b", "by_hand", -40));
  lobby(landed, "lobby_updated", sail);
  EXPECT_EQ(SailHistory::clicksLine(s.sailHistory().attempts().front()),
            "Clicked together: you, N-b · Clicked elsewhere: N-c · N-d: game window not found");
  EXPECT_EQ(s.sailHistory().attempts().front().clicks[1].lateMs, -40);

  // The next sail is stopped before its instant: no attempt, and the last one keeps its clicks.
  const qint64 next = QDateTime::currentMSecsSinceEpoch() + 60'000;
  scheduleAt(next);
  EXPECT_TRUE(s.sailHistory().open());
  deliver(QStringLiteral(R"({"message":{"type":"action_cancelled","data":{"action":"set_sail","execute_at_ms":%1,)"
                         R"("by_player_id":"b","by_username":"N-b"}}})")
              .arg(next));
  EXPECT_FALSE(s.sailHistory().open());
  EXPECT_EQ(lines().size(), 1);
  EXPECT_EQ(s.sailHistory().attempts().front().clicks.size(), 4u);
}

}  // namespace
