// LobbyHub as one connection after another drives it. Four connections and their lobbies live
// on from input to input, so an input starts from whatever seats and graces the earlier ones
// left; every KHV_FUZZ_HUB_RESET inputs (default 256; 1 replays an input on its own) the hub
// starts over, which keeps memory bounded.
//
// An input is lines, each one step: its first byte picks the operation, the second the
// connection (mod 4), the rest is text.
//   O  open; an open connection is closed first and its object freed, as a reconnect
//   C  close and free
//   T  advance both clocks by the text's number of seconds (mod 1000), then expire
//   M  the text is a message body ({"type":..,"data":..}), sent in a version-2 envelope
//   anything else: the text is one whole frame
// In frames, "@Ck" becomes the code of the lobby connection k last saw, "@Tk" the last resume
// token k was given and "@Pk" its last player id, so joins, resumes and removals reach real
// lobbies and seats.
//
// Every delivery must be one JSON object with a type, go to a connection that is open and not
// evicted, and show a lobby of at most max_players with exactly one owner.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hub.h"

namespace {

using khv::server::Body;
using khv::server::Json;
using khv::server::LobbyHub;

constexpr int kConnections = 4;
constexpr int kMaxPlayers = 6;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "hub_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

struct Connection;

class FuzzPeer : public khv::server::Peer {
 public:
  explicit FuzzPeer(Connection& owner) : owner_(owner) {}
  void deliver(const Body& body) override;
  void evict(std::uint16_t /*close_code*/) override;

  bool evicted = false;

 private:
  Connection& owner_;
};

struct Connection {
  std::unique_ptr<FuzzPeer> peer;  // null while closed
  std::string code;                // the last lobby code it was shown
  std::string token;               // the last resume token it was given
  std::string player;              // the last player id it was given
};

void checkLobby(const Json& lobby, std::string_view body) {
  if (!lobby.is_object()) fail("lobby is not an object", body);
  const auto players = lobby.find("players");
  if (players == lobby.end() || !players->is_array()) fail("lobby without players", body);
  if (players->size() > static_cast<std::size_t>(kMaxPlayers)) fail("lobby over capacity", body);
  int owners = 0;
  for (const Json& p : *players) {
    const auto owner = p.find("is_owner");
    if (owner == p.end() || !owner->is_boolean()) fail("player without is_owner", body);
    owners += owner->get<bool>();
  }
  if (!players->empty() && owners != 1) fail("lobby without exactly one owner", body);
}

void FuzzPeer::deliver(const Body& body) {
  if (!owner_.peer || owner_.peer.get() != this) fail("delivery to a closed connection", *body);
  if (evicted) fail("delivery after evict", *body);
  const Json message = Json::parse(*body, nullptr, false);
  if (message.is_discarded() || !message.is_object()) fail("body is not a JSON object", *body);
  const auto type = message.find("type");
  if (type == message.end() || !type->is_string()) fail("body without type", *body);
  const auto data = message.find("data");
  if (data == message.end() || !data->is_object()) return;
  if (const auto lobby = data->find("lobby"); lobby != data->end()) {
    checkLobby(*lobby, *body);
    if (const auto code = lobby->find("code"); code != lobby->end() && code->is_string())
      owner_.code = code->get<std::string>();
  }
  if (const auto token = data->find("resume_token"); token != data->end() && token->is_string())
    owner_.token = token->get<std::string>();
  if (const auto player = data->find("player_id"); player != data->end() && player->is_string())
    owner_.player = player->get<std::string>();
}

void FuzzPeer::evict(std::uint16_t) { evicted = true; }

struct World {
  std::int64_t wall_ms = 1'700'000'000'000;
  std::chrono::steady_clock::time_point steady{std::chrono::hours(1)};
  Connection connections[kConnections];
  std::unique_ptr<LobbyHub> hub;  // after the connections, so it is destroyed before them

  World() {
    khv::server::HubClock clock{[this] { return wall_ms; }, [this] { return steady; }};
    hub = std::make_unique<LobbyHub>(khv::server::HubOptions{.max_players = kMaxPlayers}, std::move(clock));
  }
  void open(Connection& c) {
    close(c);
    c.peer = std::make_unique<FuzzPeer>(c);
    hub->open(*c.peer);
  }

  void close(Connection& c) {
    if (!c.peer) return;
    hub->close(*c.peer);
    c.peer.reset();  // a seat still holding it is a use after free
  }

  // An evicted connection is closed by its transport once the hub's call has returned.
  void reapEvicted() {
    for (Connection& c : connections)
      if (c.peer && c.peer->evicted) close(c);
  }

  std::string substitute(std::string_view text) const {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '@' && i + 2 < text.size() && (text[i + 1] == 'C' || text[i + 1] == 'T' || text[i + 1] == 'P')) {
        const Connection& from = connections[static_cast<unsigned char>(text[i + 2]) % kConnections];
        out += text[i + 1] == 'C' ? from.code : text[i + 1] == 'T' ? from.token : from.player;
        i += 2;
      } else {
        out.push_back(text[i]);
      }
    }
    return out;
  }

  void step(std::string_view line) {
    if (line.size() < 2) return;
    const char op = line[0];
    Connection& c = connections[static_cast<unsigned char>(line[1]) % kConnections];
    const std::string_view text = line.substr(2);
    switch (op) {
      case 'O':
        return open(c);
      case 'C':
        return close(c);
      case 'T': {
        long seconds = std::strtol(std::string(text).c_str(), nullptr, 10) % 1000;
        if (seconds < 0) seconds = -seconds;
        wall_ms += seconds * 1000;
        steady += std::chrono::seconds(seconds);
        hub->expire();
        return reapEvicted();
      }
      default:
        break;
    }
    if (!c.peer) return;
    std::string frame = substitute(text);
    if (op == 'M') frame = R"({"protocol_version":2,"seq":1,"message":)" + frame + "}";
    hub->receive(*c.peer, frame);
    reapEvicted();
  }
};

std::unique_ptr<World> g_world;
long g_inputs = 0;
long g_reset_every = 256;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  if (const char* every = std::getenv("KHV_FUZZ_HUB_RESET"); every && std::atol(every) > 0)
    g_reset_every = std::atol(every);
  // The state an input leaves behind is kept on purpose, and libFuzzer would take it for a
  // leak and scan the heap after nearly every input (40 inputs a second instead of thousands).
  // Leaks still show at exit, and with -detect_leaks=1 given explicitly.
  static std::vector<char*> args;
  args.assign(*argv, *argv + *argc);
  for (char* a : args)
    if (std::string_view(a).starts_with("-detect_leaks=")) return 0;
  static char no_leaks[] = "-detect_leaks=0";
  args.insert(args.begin() + 1, no_leaks);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!g_world || g_inputs++ % g_reset_every == 0) {
    g_world.reset();
    g_world = std::make_unique<World>();
  }
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  for (int steps = 0; start <= input.size() && steps < 64; ++steps) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    g_world->step(input.substr(start, end - start));
    start = end + 1;
  }
  return 0;
}
