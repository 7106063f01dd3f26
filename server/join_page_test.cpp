// The invite page through the real server: over plain HTTP for its headers and budget, and in
// a real headless Chromium for what a person's browser renders and fetches.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "join_page.h"
#include "server.h"
#include "test_client.h"
#include "web_assets.h"

namespace khv::server {
namespace {

using testing::WsClient;

struct InProcessServer {
  explicit InProcessServer(ServerOptions options) : server((options.port = 0, options)), thread([this] { server.run(); }) {}
  ~InProcessServer() {
    server.stop();
    thread.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
  Server server;
  std::thread thread;
};

// A lobby that stays open while the client lives.
struct OpenLobby {
  explicit OpenLobby(std::uint16_t port) : owner(port) {
    owner.expect("connected");
    owner.send("create_lobby", {{"username", "Anne"}});
    code = owner.expect("lobby_created")["lobby"]["code"];
  }
  WsClient owner;
  std::string code;
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The codes servers make, today's 10 symbols and the 6 of earlier ones, within what the desktop takes.
TEST(JoinPage, CodesAreTheServersOwnFormOnly) {
  EXPECT_EQ(joinCodeOf("AB23CD"), "AB23CD");
  EXPECT_EQ(joinCodeOf("ab23cd"), "AB23CD");
  EXPECT_EQ(joinCodeOf("AB23"), "AB23");
  EXPECT_EQ(joinCodeOf("ab23cdef45"), "AB23CDEF45");
  for (const char* bad : {"", "AB2", "AB23CDEF45G", "AB23C0", "AB23CI", "AB 3CD", "AB%3CD", "<b>23C"})
    EXPECT_EQ(joinCodeOf(bad), "") << bad;
}

TEST(JoinPage, OpenCodeUnknownCodeAndMalformedCodeOverHttp) {
  InProcessServer live({});
  OpenLobby lobby(live.server.port());
  const auto open = testing::httpGet(live.server.port(), "/join/" + lower(lobby.code));
  EXPECT_EQ(open.status, 200);
  EXPECT_NE(open.body.find(">" + lobby.code + "<"), std::string::npos) << open.body;
  EXPECT_NE(open.body.find("href=\"keelhaven://join/" + lobby.code + "\""), std::string::npos);
  EXPECT_EQ(open.header("Content-Type"), "text/html; charset=utf-8");
  const std::string csp = open.header("Content-Security-Policy");
  const std::string host = "127.0.0.1:" + std::to_string(live.server.port());
  EXPECT_EQ(csp, pagePolicy(host));
  for (const std::string& part : std::vector<std::string>{"default-src 'none';", "script-src 'self';", "style-src 'self';",
                                 "connect-src ws://" + host + "/ws wss://" + host + "/ws;"})
    EXPECT_NE(csp.find(part), std::string::npos) << part;
  EXPECT_EQ(csp.find("unsafe"), std::string::npos);
  EXPECT_EQ(open.header("X-Content-Type-Options"), "nosniff");
  EXPECT_NE(open.body.find("<script type=\"module\" src=\"/web/lobby.js\"></script>"), std::string::npos);

  // Unknown, malformed, or carrying markup: the same neutral page, nothing echoed.
  const std::string neutral = joinPage({});
  for (const char* target : {"/join/ZZZZZZ", "/join/", "/join/AB", "/join/%3Cscript%3E", "/join/ABCDEF/x",
                             "/join/ABCDEF?x=<b>"}) {
    const auto r = testing::httpGet(live.server.port(), target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, neutral) << target;
    EXPECT_EQ(r.header("Content-Security-Policy"), pagePolicy(host)) << target;
  }
  EXPECT_NE(neutral.find("This lobby is not open any more."), std::string::npos);
  EXPECT_EQ(neutral.find("<script"), std::string::npos);
  EXPECT_EQ(neutral.find("keelhaven://"), std::string::npos);
  // The lobby closes with its last member: its link turns neutral.
  const std::string code = lobby.code;
  lobby.owner.send("leave_lobby");
  for (int i = 0; i < 50 && testing::httpGet(live.server.port(), "/join/" + code).status == 200; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(testing::httpGet(live.server.port(), "/join/" + code).body, neutral);
}

// The page's files come from the program itself, revalidated by digest; nothing else is under /web/.
TEST(JoinPage, ServesItsOwnFilesAndNothingElse) {
  InProcessServer live({});
  for (const char* name : {"lobby.js", "clock.js", "tones.js", "crew.js", "page.css"}) {
    SCOPED_TRACE(name);
    const auto r = testing::httpGet(live.server.port(), std::string("/web/") + name);
    ASSERT_EQ(r.status, 200);
    const WebAsset* file = webAsset(name);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(r.body, file->body);
    EXPECT_EQ(r.header("Content-Type"), std::string(name).ends_with(".js") ? "text/javascript; charset=utf-8"
                                                                          : "text/css; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("ETag"), file->etag);
    const auto again = testing::httpGet(live.server.port(), std::string("/web/") + name, {},
                                        {{"If-None-Match", std::string(file->etag)}});
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
  }
  for (const char* target : {"/web/", "/web/nope.js", "/web/../join_page.cpp", "/web/%2e%2e/main.cpp", "/web/LOBBY.JS"})
    EXPECT_EQ(testing::httpGet(live.server.port(), target).status, 404) << target;
}

// The Host is written into the policy: only a host[:port] gets there, anything else no connection.
TEST(JoinPage, PolicyTakesOnlyAWellFormedHost) {
  EXPECT_NE(pagePolicy("Keel.Example:8443").find("connect-src ws://keel.example:8443/ws wss://keel.example:8443/ws;"),
            std::string::npos);
  EXPECT_NE(pagePolicy("[::1]:7420").find("connect-src ws://[::1]:7420/ws wss://[::1]:7420/ws;"), std::string::npos);
  for (const char* bad : {"", "a b", "evil.example; script-src *", "x/y", "host:99999", "\"a\"", "h\r\nX-A: b"})
    EXPECT_NE(pagePolicy(bad).find("connect-src 'none';"), std::string::npos) << bad;
}

// Looking up an open code spends the page's own budget (30 a minute); a code that is not open
// is a failed join as well (10 a minute), so the page is no quicker way to guess than joining.
TEST(JoinPage, LookupsPerAddressAreBudgeted) {
  ServerOptions options;
  options.cap_loopback = true;  // the budget is per address; loopback is otherwise a proxy's
  for (const bool guessing : {false, true}) {
    SCOPED_TRACE(guessing ? "guessing" : "looking up");
    InProcessServer live(options);
    OpenLobby lobby(live.server.port());
    const int allowed = guessing ? 10 : 30;
    for (int i = 0; i < allowed; ++i) {
      const auto r = testing::httpGet(live.server.port(), "/join/" + (guessing ? std::string("ZZZZZZ") : lobby.code));
      ASSERT_EQ(r.status, guessing ? 404 : 200) << i;
    }
    // Past the budget even the open code gets the neutral page, so guessing learns nothing.
    const auto over = testing::httpGet(live.server.port(), "/join/" + lobby.code);
    EXPECT_EQ(over.status, 429);
    EXPECT_EQ(over.body, joinPage({}));
    EXPECT_EQ(over.header("Retry-After"), "60");
    // Other endpoints are not charged for it.
    EXPECT_EQ(testing::httpGet(live.server.port(), "/healthz").status, 200);
  }
}

// Debian's Chromium, headless, as root in a test: no sandbox, and none of its own traffic.
struct Browser {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("khv-chromium-" + std::to_string(::getpid()));
  Browser() { std::filesystem::create_directories(dir); }
  ~Browser() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // The rendered DOM of the page; the network log of the visit lands in dir/net.json.
  std::string dumpDom(const std::string& url, const std::string& name) {
    const auto out = dir / (name + ".html");
    const std::string command = "/usr/bin/chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
                                "--disable-background-networking --disable-component-update --disable-sync "
                                "--disable-default-apps --user-data-dir='" + (dir / ("profile-" + name)).string() +
                                "' --log-net-log='" + (dir / (name + ".net.json")).string() + "' --dump-dom '" + url +
                                "' > '" + out.string() + "' 2>/dev/null";
    const int rc = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << command;
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The URLs the page itself asked for: requests started within its site (the browser's
  // own traffic, such as its update checks, belongs to no page).
  std::set<std::string> pageRequests(const std::string& name) {
    std::ifstream in(dir / (name + ".net.json"));
    const auto log = testing::Json::parse(in, nullptr, false);
    std::set<std::string> urls;
    if (log.is_discarded()) {
      ADD_FAILURE() << "no readable network log";
      return urls;
    }
    const int start = log["constants"]["logEventTypes"].value("URL_REQUEST_START_JOB", -1);
    for (const auto& event : log["events"]) {
      if (event.value("type", -2) != start || !event.contains("params")) continue;
      const auto& p = event["params"];
      const std::string key = p.value("network_isolation_key", "");
      if (key.rfind("http://127.0.0.1 ", 0) == 0) urls.insert(p.value("url", ""));
    }
    return urls;
  }
};

TEST(JoinPage, ChromiumRendersTheCodeAndItsButtonAndFetchesNothingElsewhere) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "run scripts/setup (Debian chromium)";
  InProcessServer live({});
  OpenLobby lobby(live.server.port());
  Browser browser;
  const std::string dom = browser.dumpDom(live.origin() + "/join/" + lobby.code, "open");
  EXPECT_TRUE(std::regex_search(dom, std::regex("<p class=\"code\" id=\"code\">" + lobby.code + "</p>"))) << dom;
  EXPECT_TRUE(std::regex_search(dom, std::regex("<a class=\"join\" id=\"join\" href=\"keelhaven://join/" + lobby.code +
                                                 "\">Open in Keelhaven</a>")))
      << dom;
  EXPECT_NE(dom.find("Install the keelhaven package"), std::string::npos);
  const auto urls = browser.pageRequests("open");
  EXPECT_TRUE(urls.count(live.origin() + "/join/" + lobby.code)) << "the page itself is in the log";
  for (const auto& u : urls) EXPECT_EQ(u.rfind(live.origin() + "/", 0), 0u) << "left for another origin: " << u;

  const std::string gone = browser.dumpDom(live.origin() + "/join/QQQQQQ", "gone");
  EXPECT_NE(gone.find("This lobby is not open any more."), std::string::npos) << gone;
  EXPECT_EQ(gone.find("keelhaven://"), std::string::npos);
  EXPECT_EQ(gone.find("QQQQQQ"), std::string::npos);
}

}  // namespace
}  // namespace khv::server
