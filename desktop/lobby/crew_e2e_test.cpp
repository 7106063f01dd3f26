// The crew against the real keelhaven-server, each member a process of its own (the home
// state and the real host bridge) on its own X display beside a stand-in game window that
// records every press it gets.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "host/entry/e2e_support.h"

namespace {

using namespace khv::e2e;
using Json = nlohmann::json;

long long wallNowMs() {
  return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Event {
  long long at = 0;  // the member's wall clock, ms
  std::string kind, rest;
};

// A process of the crew: it reads commands from lines appended to a file and prints one event a
// line, each stamped with its wall clock.
class Talker {
 public:
  void send(const std::string& line) { std::ofstream(commands_, std::ios::app) << line << "\n"; }

  std::vector<Event> events() const {
    std::vector<Event> out;
    std::istringstream in(app_.readStdout());
    for (std::string line; std::getline(in, line);) {
      Event e;
      const auto a = line.find(' ');
      if (a == std::string::npos) continue;
      e.at = std::stoll(line.substr(0, a));
      const auto b = line.find(' ', a + 1);
      e.kind = line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
      if (b != std::string::npos) e.rest = line.substr(b + 1);
      out.push_back(std::move(e));
    }
    return out;
  }
  size_t mark() const { return events().size(); }
  // The first event of `kind` after `from` that `wanted` takes.
  std::optional<Event> wait(const std::string& kind, const std::function<bool(const std::string&)>& wanted,
                            size_t from = 0, milliseconds timeout = milliseconds(8000)) const {
    return waitFor<Event>(timeout, [&]() -> std::optional<Event> {
      const auto all = events();
      for (size_t i = from; i < all.size(); ++i)
        if (all[i].kind == kind && wanted(all[i].rest)) return all[i];
      return std::nullopt;
    });
  }
  std::optional<Event> waitLine(const std::string& kind, const std::string& rest, size_t from = 0) const {
    return wait(kind, [&](const std::string& r) { return r == rest; }, from);
  }
  std::string log(const std::string& name) const {
    return "\n--- " + name + " ---\n" + app_.readStdout() + app_.readStderr();
  }

 protected:
  std::filesystem::path commands_;
  Child app_;
};

class Member : public Talker {
 public:
  Member(const std::filesystem::path& root, const std::string& name, const std::string& url, bool gameWindow)
      : name(name), home_(root / name) {
    std::filesystem::create_directories(home_);
    x_ = std::make_unique<Xvfb>(home_);
    desk_ = std::make_unique<Desk>(x_->name());
    if (gameWindow) game_ = desk_->createTitledWindow("Sea of Thieves", 1920, 1080);
    commands_ = home_ / "commands";
    std::ofstream(commands_).flush();
    app_.start({KHV_CREW_MEMBER_BIN, "--backend", url, "--update-url", kNoUpdateUrl, "--name", name, "--commands",
                commands_.string()},
               keelhavenEnvironment(home_, x_->name()), home_ / "member.out", home_ / "member.err");
  }
  ~Member() {
    send("quit");
    app_.stop(SIGTERM, milliseconds(3000));  // it ends before its display
  }

  // The first lobby after `from` that `wanted` takes.
  std::optional<Json> waitLobby(const std::function<bool(const Json&)>& wanted, size_t from = 0,
                                long long* at = nullptr) const {
    auto e = wait("lobby", [&](const std::string& r) { return r != "none" && wanted(Json::parse(r)); }, from);
    if (!e) return std::nullopt;
    if (at) *at = e->at;
    return Json::parse(e->rest);
  }
  Json lastLobby() const {
    const auto all = events();
    for (auto e = all.rbegin(); e != all.rend(); ++e)
      if (e->kind == "lobby") return e->rest == "none" ? Json() : Json::parse(e->rest);
    return Json();
  }
  // Presses the stand-in game window has received.
  size_t presses() {
    desk_->pump(milliseconds(0));
    size_t n = 0;
    for (const auto& p : desk_->presses()) n += p.window == game_ ? 1 : 0;
    return n;
  }
  void closeGame() {
    XDestroyWindow(desk_->display(), game_);
    XSync(desk_->display(), False);
  }
  std::string log() const { return Talker::log(name); }

  const std::string name;

 private:
  std::filesystem::path home_;
  std::unique_ptr<Xvfb> x_;
  std::unique_ptr<Desk> desk_;
  Window game_ = None;
};

// The lobby page in Debian's Chromium as a member beside the programs (desktop/testing/browser_member.mjs).
class BrowserMember : public Talker {
 public:
  BrowserMember(const std::filesystem::path& root, const std::string& serverUrl, const std::string& code,
                const std::string& name) {
    const auto home = root / "browser";
    std::filesystem::create_directories(home);
    commands_ = home / "commands";
    std::ofstream(commands_).flush();
    // The page comes from the server the programs talk to: ws://HOST:PORT/ws.
    const std::string origin = "http" + serverUrl.substr(2, serverUrl.rfind("/ws") - 2);
    app_.start({KHV_NODE, KHV_BROWSER_MEMBER_SCRIPT, origin, code, name, commands_.string()},
               environmentWith({{"KHV_WEB_TEST_MODULES", KHV_WEB_TEST_MODULES}}), home / "out", home / "err");
  }
  ~BrowserMember() {
    send("quit");
    app_.stop(SIGTERM, milliseconds(5000));
  }
  // The first crew after `from` in which the card of `name` has chips `wanted` takes.
  std::optional<Event> waitCard(const std::string& name, const std::function<bool(const Json&)>& wanted,
                                size_t from = 0) const {
    return wait("crew", [&](const std::string& r) {
      for (const auto& card : Json::parse(r))
        if (card["name"] == name && wanted(card["chips"])) return true;
      return false;
    }, from);
  }
  std::string log() const { return Talker::log("browser"); }
};

const Json* seat(const Json& lobby, const std::string& name) {
  if (!lobby.contains("players")) return nullptr;
  for (const auto& p : lobby["players"])
    if (p.value("username", "") == name) return &p;
  return nullptr;
}

size_t players(const Json& lobby) { return lobby.value("players", Json::array()).size(); }
bool allReady(const Json& lobby) {
  for (const auto& p : lobby["players"])
    if (!p.value("is_ready", false)) return false;
  return true;
}
bool noneReady(const Json& lobby) {
  for (const auto& p : lobby["players"])
    if (p.value("is_ready", false)) return false;
  return true;
}

// The real server and the crew of one test.
class Crew : public ::testing::Test {
 protected:
  void startServer(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{KHV_SERVER_BIN, "--bind", "127.0.0.1", "--port", "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    server_.start(argv, environmentWith({}), tmp_.path() / "server.out", tmp_.path() / "server.err");
    auto url = waitFor<std::string>(milliseconds(5000), [&] { return afterMarker(server_.readStdout(), "listening on "); });
    ASSERT_TRUE(url) << server_.readStderr();
    url_ = *url;
  }
  Member& add(const std::string& name, bool gameWindow = true) {
    members_.push_back(std::make_unique<Member>(tmp_.path(), name, url_, gameWindow));
    return *members_.back();
  }
  // Anne's lobby with Bonny in it, both ready when `ready`.
  void lobbyOfTwo(bool ready) {
    Member& anne = add("Anne");
    Member& bonny = add("Bonny");
    ASSERT_TRUE(anne.wait("features", [](auto&) { return true; })) << anne.log();
    ASSERT_TRUE(bonny.wait("features", [](auto&) { return true; })) << bonny.log();
    anne.send("create");
    auto lobby = anne.waitLobby([](const Json&) { return true; });
    ASSERT_TRUE(lobby) << anne.log();
    code_ = (*lobby)["code"];
    bonny.send("join " + code_);
    ASSERT_TRUE(anne.waitLobby([](const Json& l) { return players(l) == 2; })) << bonny.log();
    if (!ready) return;
    anne.send("ready");
    bonny.send("ready");
    ASSERT_TRUE(anne.waitLobby([](const Json& l) { return players(l) == 2 && allReady(l); })) << anne.log();
    ASSERT_TRUE(bonny.waitLobby([](const Json& l) { return players(l) == 2 && allReady(l); })) << bonny.log();
  }
  std::string logs() {
    std::string out = "\n--- server ---\n" + server_.readStderr();
    for (auto& m : members_) out += m->log();
    return out;
  }
  // Lets the clicks of an instant come (or not), with room for a late one.
  static void pastInstant(long long instantMs) {
    while (wallNowMs() < instantMs + 700) std::this_thread::sleep_for(milliseconds(20));
  }

  TempDir tmp_;
  Child server_;
  std::string url_, code_;
  std::vector<std::unique_ptr<Member>> members_;  // after the server: they end first
};

// Stop from the owner and from a member at three moments before the instant: the server
// cancels it for the crew, every machine disarms, and neither game window is pressed.
TEST_F(Crew, AStopFromAnyMemberAtAnyMomentClicksNobody) {
  startServer();
  lobbyOfTwo(true);
  Member& anne = *members_[0];
  Member& bonny = *members_[1];
  const struct {
    Member* stopper;
    int beforeMs;
  } rows[] = {{&anne, 2000}, {&anne, 500}, {&anne, 50}, {&bonny, 2000}, {&bonny, 500}, {&bonny, 50}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stopper->name + " stops " + std::to_string(row.beforeMs) + " ms before");
    Member& other = row.stopper == &anne ? bonny : anne;
    const size_t fromStopper = row.stopper->mark(), fromOther = other.mark();
    const size_t anneBefore = anne.presses(), bonnyBefore = bonny.presses();
    row.stopper->send("stop_before " + std::to_string(row.beforeMs));
    ASSERT_TRUE(row.stopper->wait("will_stop", [](auto&) { return true; }, fromStopper));
    anne.send("sail");
    auto instant = other.wait("instant", [](auto&) { return true; }, fromOther);
    ASSERT_TRUE(instant) << logs();
    const long long at = std::stoll(instant->rest);
    ASSERT_TRUE(row.stopper->waitLine("status", "Set Sail stopped by you.", fromStopper)) << logs();
    ASSERT_TRUE(other.waitLine("status", "Set Sail stopped by " + row.stopper->name + ".", fromOther)) << logs();
    pastInstant(at);
    EXPECT_EQ(anne.presses(), anneBefore) << logs();
    EXPECT_EQ(bonny.presses(), bonnyBefore) << logs();
    for (Member* m : {&anne, &bonny}) {
      const auto from = m == row.stopper ? fromStopper : fromOther;
      EXPECT_FALSE(m->wait("status", [](const std::string& r) { return r.rfind("Set Sail clicked", 0) == 0; }, from,
                           milliseconds(0)))
          << m->name;
    }
    EXPECT_TRUE(allReady(anne.lastLobby())) << "a stopped sail keeps the crew ready for the next";
  }
}

// One member's game window is gone: the others see that member's result within a second of
// the instant; after the sail nobody is ready any more.
TEST_F(Crew, AMissingWindowIsEveryonesNewsAndTheNextSailNeedsTheCrewAgain) {
  startServer();
  lobbyOfTwo(true);
  Member& anne = *members_[0];
  Member& bonny = *members_[1];
  bonny.closeGame();
  const size_t from = anne.mark(), fromBonny = bonny.mark();
  anne.send("sail");
  auto instant = anne.wait("instant", [](auto&) { return true; }, from);
  ASSERT_TRUE(instant) << logs();
  const long long at = std::stoll(instant->rest);
  long long seenAt = 0;
  auto outcome = [](const Json& l, const std::string& name) -> std::string {
    const Json& sail = l.value("last_sail", Json());
    if (!sail.is_object()) return "";
    for (const auto& r : sail.value("results", Json::array()))
      if (r.value("username", "") == name) return r.value("outcome", "");
    return "";
  };
  auto lobby = anne.waitLobby([&](const Json& l) { return outcome(l, "Bonny") == "no_window"; }, from, &seenAt);
  ASSERT_TRUE(lobby) << logs();
  std::printf("Anne saw Bonny's result %lld ms after the instant\n", seenAt - at);
  EXPECT_GE(seenAt - at, -20) << "told before the instant";
  EXPECT_LE(seenAt - at, 1000);
  ASSERT_TRUE(bonny.waitLine("status", "Set Sail time reached. Game window was not found.", fromBonny)) << logs();
  ASSERT_TRUE(anne.waitLine("status", "Set Sail clicked.", from)) << logs();
  EXPECT_TRUE(anne.waitLobby([&](const Json& l) { return outcome(l, "Anne") == "clicked"; }, from)) << logs();
  pastInstant(at);
  EXPECT_EQ(anne.presses(), 1u);
  EXPECT_TRUE(anne.waitLobby([](const Json& l) { return players(l) == 2 && noneReady(l); }, from)) << logs();
  EXPECT_TRUE(bonny.waitLobby([](const Json& l) { return players(l) == 2 && noneReady(l); }, fromBonny)) << logs();
}

// The owner removes a member, who cannot come back; a closed lobby refuses a newcomer and
// still takes a dropped member back.
TEST_F(Crew, TheOwnerRemovesAndClosesAndADroppedMemberStillResumes) {
  startServer();
  lobbyOfTwo(false);
  Member& anne = *members_[0];
  Member& bonny = *members_[1];
  Member& jack = add("Calico", false);
  ASSERT_TRUE(jack.wait("features", [](auto&) { return true; })) << jack.log();

  anne.send("close");
  ASSERT_TRUE(anne.waitLobby([](const Json& l) { return l.value("open", true) == false; })) << logs();
  jack.send("join " + code_);
  EXPECT_TRUE(jack.waitLine("start_error", "Lobby is closed to new members.")) << logs();

  size_t from = anne.mark();
  bonny.send("drop");
  ASSERT_TRUE(anne.waitLobby([](const Json& l) {
    for (const auto& p : l["players"])
      if (p["username"] == "Bonny" && p.value("connected", true) == false) return true;
    return false;
  }, from)) << logs();
  from = anne.mark();
  ASSERT_TRUE(anne.waitLobby([](const Json& l) {
    for (const auto& p : l["players"])
      if (p["username"] == "Bonny" && p.value("connected", false)) return true;
    return false;
  }, from)) << "the dropped seat was not resumed" << logs();

  anne.send("open");
  from = bonny.mark();
  anne.send("remove Bonny");
  EXPECT_TRUE(bonny.waitLine("start_error", "You were removed from the lobby.", from)) << logs();
  EXPECT_TRUE(bonny.waitLine("lobby", "none", from)) << logs();
  from = bonny.mark();
  bonny.send("join " + code_);
  EXPECT_TRUE(bonny.waitLine("start_error", "You were removed from the lobby.", from)) << "rejoined" << logs();
  // Open again, the newcomer is let in; the removed member stays out.
  jack.send("join " + code_);
  EXPECT_TRUE(anne.waitLobby([](const Json& l) {
    return players(l) == 2 && l["players"][1]["username"] == "Calico";
  })) << logs();
}

// A server that speaks only the base protocol: nothing beyond it is served or sent, and the
// crew sets sail as before, readiness kept.
TEST_F(Crew, AgainstALegacyServerThePartsStillWork) {
  startServer({"--legacy-protocol"});
  lobbyOfTwo(true);
  Member& anne = *members_[0];
  Member& bonny = *members_[1];
  for (Member* m : {&anne, &bonny}) EXPECT_TRUE(m->waitLine("features", "")) << m->name << logs();
  const size_t from = anne.mark(), fromBonny = bonny.mark();
  anne.send("sail");
  auto instant = anne.wait("instant", [](auto&) { return true; }, from);
  ASSERT_TRUE(instant) << logs();
  ASSERT_TRUE(anne.waitLine("status", "Set Sail clicked.", from)) << logs();
  ASSERT_TRUE(bonny.waitLine("status", "Set Sail clicked.", fromBonny)) << logs();
  pastInstant(std::stoll(instant->rest));
  EXPECT_EQ(anne.presses(), 1u);
  EXPECT_EQ(bonny.presses(), 1u);
  const Json last = anne.lastLobby();
  EXPECT_TRUE(allReady(last));
  EXPECT_FALSE(last.contains("last_sail"));
  // None of the new messages went out: the server would have logged them as unknown.
  EXPECT_EQ(anne.log().find("Unknown message type"), std::string::npos) << logs();
  EXPECT_EQ(bonny.log().find("Unknown message type"), std::string::npos) << logs();
}

// A browser member and the program as owner: each sees the other join and change within 500 ms,
// the browser member readies and the owner's program sets sail; the page's tone lands on the
// instant and the owner's game window is clicked.
TEST_F(Crew, ABrowserMemberAndTheProgramSeeEachOtherAndSailTogether) {
  if (std::string(KHV_NODE).find("NOTFOUND") != std::string::npos ||
      std::system("command -v chromium >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no node or no chromium on PATH (scripts/setup installs Debian's)";
  startServer();
  Member& anne = add("Anne");
  auto any = [](auto&) { return true; };
  ASSERT_TRUE(anne.wait("features", any)) << anne.log();
  anne.send("create");
  auto lobby = anne.waitLobby(any);
  ASSERT_TRUE(lobby) << anne.log();
  BrowserMember mary(tmp_.path(), url_, (*lobby)["code"], "Mary Read");
  auto clicked = mary.wait("clicked", any, 0, milliseconds(20000));
  ASSERT_TRUE(clicked) << mary.log();
  // Each sight of the other, in ms.
  auto within500 = [](const std::string& what, long long ms) {
    std::printf("%s after %lld ms\n", what.c_str(), ms);
    EXPECT_LT(ms, 500) << what;
  };
  long long at = 0;
  ASSERT_TRUE(anne.waitLobby([](const Json& l) { return seat(l, "Mary Read") != nullptr; }, 0, &at)) << logs() << mary.log();
  within500("the program saw the browser member join", at - clicked->at);
  auto card = mary.waitCard("Anne", any);
  ASSERT_TRUE(card) << mary.log();
  within500("the page showed the owner", card->at - clicked->at);

  // Chips: role, readiness, game state, region.
  const long long readyAt = wallNowMs();
  size_t fromMary = mary.mark();
  anne.send("ready");
  card = mary.waitCard("Anne", [](const Json& chips) { return chips[1] == "Ready"; }, fromMary);
  ASSERT_TRUE(card) << mary.log();
  within500("the page showed the owner ready", card->at - readyAt);

  const struct {
    const char* button;
    std::function<bool(const Json&)> seen;
  } rows[] = {
      {"#in-game", [](const Json& p) { return p["game_status"] == "in_game"; }},
      {"#at-menu", [](const Json& p) { return p["game_status"] == "main_menu"; }},
      {"#ready", [](const Json& p) { return p["is_ready"] == true; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.button);
    const size_t from = anne.mark();
    fromMary = mary.mark();
    mary.send(std::string("click ") + row.button);
    clicked = mary.wait("clicked", any, fromMary);
    ASSERT_TRUE(clicked) << mary.log();
    ASSERT_TRUE(anne.waitLobby([&](const Json& l) {
      const Json* p = seat(l, "Mary Read");
      return p && row.seen(*p);
    }, from, &at)) << logs() << mary.log();
    within500(std::string("the program saw the page's ") + row.button, at - clicked->at);
  }
  EXPECT_TRUE(mary.waitCard("Mary Read (You)", [](const Json& chips) { return chips[1] == "Ready"; }, fromMary));

  const size_t from = anne.mark();
  fromMary = mary.mark();
  anne.send("sail");
  auto instant = anne.wait("instant", any, from);
  ASSERT_TRUE(instant) << logs() << mary.log();
  const long long instantMs = std::stoll(instant->rest);
  auto heard = mary.wait("heard", [&](const std::string& r) { return Json::parse(r)["execute_at_ms"] == instantMs; },
                         fromMary);
  ASSERT_TRUE(heard) << mary.log();
  const double toneMs = Json::parse(heard->rest)["wall_ms"].get<double>() - double(instantMs);
  std::printf("the page's instant tone %.2f ms from execute_at_ms\n", toneMs);
  EXPECT_LE(std::abs(toneMs), 5.0);
  ASSERT_TRUE(anne.waitLine("status", "Set Sail clicked.", from)) << logs();
  pastInstant(instantMs);
  EXPECT_EQ(anne.presses(), 1u) << logs();
  const auto events = mary.events();
  EXPECT_TRUE(std::none_of(events.begin(), events.end(), [](const Event& e) { return e.kind == "error"; }))
      << mary.log();
}

}  // namespace
