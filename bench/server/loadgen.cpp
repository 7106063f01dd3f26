// keelhaven-loadgen: holds N loopback connections in lobbies of 6, drives "update_game" at a
// fixed total rate and reports throughput, fan-out latency and the server's resident memory.
// With several node ports, each lobby's members are spread over the nodes of a cluster.
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "bench/common/flags.h"
#include "bench/common/local_server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;
using Clock = std::chrono::steady_clock;

// Connection i belongs to lobby i / 6 as member i % 6, so the last lobby holds fewer members when
// the connection count is not a multiple of 6: 20 connections make lobbies of 6, 6, 6 and 2.
constexpr int kLobbySize = 6;
// Each update id takes slot id % kRing. Ids 4194304 apart share a slot, and the later send
// overwrites the earlier id's time.
constexpr std::size_t kRing = 1 << 22;  // send stamps by update id
// Counts the "error" frames from every worker thread; main prints the total after the stall.
std::atomic<std::uint64_t> g_errors{0};

// Each Worker keeps a const reference to this object, so it must outlive all the workers.
struct Config {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  // Member m of lobby l uses ports[(l + m) % ports.size()]. With three ports, lobby 2's members go
  // to ports 2, 0, 1, 2, 0, 1, so every lobby spans the nodes.
  std::vector<std::uint16_t> ports;  // every node; members of a lobby take them in turn
  std::string server;  // path of keelhaven-server to start, if any
  // These are set here only when a server is started; pids lists every process whose /proc figures
  // are summed.
  pid_t pid = 0;
  std::vector<pid_t> pids;
  int sources = 1;           // source addresses 127.0.0.1 .. 127.0.0.N, each with its own ephemeral ports
  std::uint16_t redis_port = 0;  // a cluster's Redis, for its operations per update
  pid_t stall_pid = 0;            // a Redis to SIGSTOP during the load, to watch the nodes through a stall
  // Both are seconds from the start of the load; a stall_for of 0 starts no stall thread.
  double stall_at = 2, stall_for = 0;
  int connections = 600;
  double rate = 1000;
  double duration = 10;
  int threads = 1;
  int setup_window = 64;  // lobbies being set up at once per thread
};

// Monotonic nanoseconds, comparable across threads: the send stamps and the arrival times both
// come from here.
std::int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Set in main to a vector that lives for the whole run. A slot holding 0 means no send stamp, so
// onUpdate skips it.
std::atomic<std::int64_t>* g_sent_at = nullptr;  // ns of each update id, shared by the threads

// The message is spliced in as raw text, so it must already be one JSON value; seq is the
// connection's own counter.
std::string envelope(std::uint64_t seq, const std::string& message) {
  return "{\"protocol_version\":2,\"seq\":" + std::to_string(seq) + ",\"message\":" + message + "}";
}

// A plain text scan, not a JSON parse: it returns what follows the first "type":" up to the next
// quote, or empty when the key never appears.
std::string_view typeOf(std::string_view frame) {
  constexpr std::string_view key = "\"type\":\"";
  auto at = frame.find(key);
  if (at == std::string_view::npos) return {};
  auto start = at + key.size();
  return frame.substr(start, frame.find('"', start) - start);
}

// The same scan for any string-valued key. The first occurrence anywhere in the frame wins,
// whatever object it sits in.
std::string_view stringField(std::string_view frame, std::string_view key) {
  std::string k = "\"" + std::string(key) + "\":\"";
  auto at = frame.find(k);
  if (at == std::string_view::npos) return {};
  auto start = at + k.size();
  return frame.substr(start, frame.find('"', start) - start);
}

class Worker;

// One websocket client. Its Worker's conns_ owns it through a unique_ptr, and lobbies_, order_ and
// the async handlers keep raw pointers or references to it, so it must stay put for the worker's
// lifetime.
struct Conn {
  Conn(asio::io_context& ioc, Worker& w, int lobby_index, int member_index)
      : ws(ioc), worker(w), lobby(lobby_index), member(member_index), leader(member_index == 0) {}
  websocket::stream<beast::tcp_stream> ws;
  Worker& worker;
  beast::flat_buffer buffer;
  // Whole enveloped frames in send order; only the front one is being written.
  std::deque<std::string> out;
  // True while an async_write is outstanding, so each socket has at most one write in flight.
  bool writing = false;
  bool open = false;
  bool joined = false;
  int lobby;
  int member;
  bool leader;
  std::int64_t version = -1;  // the last lobby version seen, where the server sends one
  // Envelope sequence number, starting at 1 and advanced by every frame this connection queues.
  std::uint64_t seq = 1;
  // For each game_status field of a lobby_updated frame, by position, the update id last seen
  // there; 0 means no "u" status yet.
  std::uint32_t last_ids[kLobbySize] = {};
  // This connection's latest update id. Its own echo is not timed as fan-out.
  std::uint32_t my_last = 0;
};

class Worker {
 public:
  // Lobbies are dealt round-robin: with 2 threads and 5 lobbies, thread 0 takes 0, 2 and 4, and
  // thread 1 takes 1 and 3. A slot is a lobby's position in this worker's lobbies_, not its global
  // number.
  Worker(const Config& config, int index, int lobbies_total)
      : config_(config), index_(index), ticker_(ioc_) {
    for (int l = index; l < lobbies_total; l += config.threads) my_lobbies_.push_back(l);
    int total = config.connections;
    for (int l : my_lobbies_) {
      int first = l * kLobbySize;
      // The last lobby gets what is left: with 20 connections, lobby 3 starts at 18 and takes
      // min(6, 2) = 2 members.
      int members = std::min(kLobbySize, total - first);
      std::vector<Conn*> group;
      for (int m = 0; m < members; ++m) {
        conns_.push_back(std::make_unique<Conn>(ioc_, *this, l, m));
        group.push_back(conns_.back().get());
      }
      lobbies_.push_back(std::move(group));
    }
    // One join code per slot, filled when that slot's leader gets lobby_created.
    codes_.resize(lobbies_.size());
  }

  // Returns only when stop() is called, because main holds a work guard on this context through
  // both phases.
  void run() { ioc_.run(); }
  asio::io_context& ioc() { return ioc_; }

  // Phase 1: open every connection, lobby by lobby.
  void startSetup(std::function<void()> done) {
    // Called on this worker's thread when every lobby is ready or has failed. With no lobbies it
    // is posted at once.
    setup_done_ = std::move(done);
    if (lobbies_.empty()) return asio::post(ioc_, setup_done_);
    asio::post(ioc_, [this] {
      // At most setup_window lobbies start here. Each lobby that finishes starts the next one in
      // lobbyMemberReady, which keeps that many in flight.
      for (int i = 0; i < config_.setup_window && next_lobby_ < lobbies_.size(); ++i) setupNext();
    });
  }

  // Phase 2: send update_game at this worker's share of the rate until stop_at.
  void startLoad(Clock::time_point stop_at, std::function<void()> done) {
    // Runs on the worker's own thread, so order_, cursor_, measuring_ and the counters are only
    // ever touched from that one thread.
    asio::post(ioc_, [this, stop_at, done = std::move(done)] {
      order_.clear();
      // Only connections that are open and joined at this moment ever send updates.
      for (auto& c : conns_)
        if (c->open && c->joined) order_.push_back(c.get());
      // A shuffle seeded by worker index spreads the sends over lobbies and members in the same
      // order on every run.
      std::shuffle(order_.begin(), order_.end(), std::mt19937(42 + index_));
      load_start_ = Clock::now();
      measuring_ = true;
      tick(stop_at, std::move(done));
    });
  }

  void stopMeasuring() {
    // Posted, so frames already queued on this thread are still counted before measuring ends.
    asio::post(ioc_, [this] { measuring_ = false; });
  }
  // Makes run() return; main joins the thread before reading the public counters.
  void stop() { ioc_.stop(); }

  // Counts connections whose handshake finished and which have since had no read error or failure.
  std::size_t held() const {
    std::size_t n = 0;
    for (auto& c : conns_) n += c->open;
    return n;
  }
  // Written only on this worker's thread. received counts every frame while measuring; failures
  // counts read errors while measuring plus every setup failure.
  std::uint64_t sent = 0, received = 0, failures = 0;
  std::uint64_t lost = 0, reordered = 0;  // lobby versions skipped or seen out of order while measuring
  std::vector<std::uint32_t> latencies_us;
  std::vector<std::pair<std::int64_t, std::uint32_t>> slow;  // send ns and µs of deliveries over 10 ms
  // Shared by all workers, so ids are unique across threads. It starts at 1, which keeps 0 meaning
  // "closed", no update yet.
  static std::atomic<std::uint32_t> next_id;

 private:
  void setupNext() {
    // Only the leader is opened here; the other members need the code from its lobby_created.
    std::size_t slot = next_lobby_++;
    open(*lobbies_[slot][0], slot);
  }

  void open(Conn& c, std::size_t slot) {
    // The same (lobby + member) rotation described at Config::ports.
    std::uint16_t port = config_.ports[(c.lobby + c.member) % config_.ports.size()];
    tcp::endpoint ep(asio::ip::make_address(config_.host), port);
    auto& socket = beast::get_lowest_layer(c.ws).socket();
    if (config_.sources > 1) {
      // Past one source address's ephemeral ports: bind 127.0.0.x and let connect pick the port.
      error_code ec;
      socket.open(tcp::v4(), ec);
      int one = 1;
      ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      auto source = asio::ip::address_v4((127u << 24) | (1u + (next_source_++ % config_.sources)));
      socket.bind(tcp::endpoint(source, 0), ec);
      if (ec) return fail(c, "bind", ec);
    }
    // The 30 s limit covers connect and handshake. It is lifted once the socket is open so idle
    // connections are never timed out.
    beast::get_lowest_layer(c.ws).expires_after(std::chrono::seconds(30));
    beast::get_lowest_layer(c.ws).async_connect(ep, [this, &c, slot](error_code ec) {
      if (ec) return fail(c, "connect", ec);
      // Nagle is off so each small frame leaves at once and is not held back to be coalesced,
      // which would add to the measured latency.
      beast::get_lowest_layer(c.ws).socket().set_option(tcp::no_delay(true));
      c.ws.async_handshake(config_.host, "/ws", [this, &c, slot](error_code ec2) {
        if (ec2) return fail(c, "handshake", ec2);
        beast::get_lowest_layer(c.ws).expires_never();
        c.open = true;
        // The server's "connected" frame, handled in onMessage, drives the rest of setup.
        read(c, slot);
      });
    });
  }

  // Re-arms itself after every frame, keeping one read outstanding per connection. After an error
  // no read is issued again and the connection stops counting as held.
  void read(Conn& c, std::size_t slot) {
    c.ws.async_read(c.buffer, [this, &c, slot](error_code ec, std::size_t) {
      if (ec) {
        c.open = false;
        if (measuring_) ++failures;
        return;
      }
      auto data = c.buffer.cdata();
      onMessage(c, slot, std::string_view(static_cast<const char*>(data.data()), data.size()));
      // Consumed only after onMessage, since the string_view it got points into this buffer.
      c.buffer.consume(c.buffer.size());
      read(c, slot);
    });
  }

  void onMessage(Conn& c, std::size_t slot, std::string_view frame) {
    // Every frame counts, whatever its type.
    if (measuring_) ++received;
    std::string_view type = typeOf(frame);
    // Broadcasts that arrive before this connection has joined are dropped, so last_ids and
    // version start from the joined state.
    if (type == "lobby_updated") return c.joined ? onUpdate(c, frame) : void();
    if (type == "connected") {
      if (c.leader)
        send(c, R"({"type":"create_lobby","data":{"username":"crew)" + std::to_string(c.lobby) + "\"}}");
      else
        send(c, R"({"type":"join_lobby","data":{"code":")" + codes_[slot] + R"(","username":"mate)" +
                    std::to_string(c.member) + "\"}}");  // one name per member: a lobby takes no two alike
      return;
    }
    if (type == "lobby_created") {
      c.joined = true;
      // If the frame has no "code" field, the stored code is empty and the members join with an
      // empty code.
      codes_[slot] = std::string(stringField(frame, "code"));
      // Members open only now, all at once, because they need this code.
      for (std::size_t m = 1; m < lobbies_[slot].size(); ++m) open(*lobbies_[slot][m], slot);
      return lobbyMemberReady(slot);
    }
    if (type == "lobby_joined") {
      c.joined = true;
      return lobbyMemberReady(slot);
    }
    if (type == "error") {
      // Through a stall the nodes refuse requests: counted, and only the first few printed.
      if (++g_errors <= 5) std::fprintf(stderr, "keelhaven-loadgen: server error: %.*s\n", int(frame.size()), frame.data());
    }
  }

  void lobbyMemberReady(std::size_t slot) {
    // A lobby is done when its ready count reaches its size: the sixth call for a lobby of 6. Each
    // completed lobby pulls the next one while any are left.
    if (++ready_in_[slot] < lobbies_[slot].size()) return;
    ++lobbies_ready_;
    if (next_lobby_ < lobbies_.size()) setupNext();
    // Equality is reached exactly once, as every slot completes exactly once.
    if (lobbies_ready_ == lobbies_.size()) setup_done_();
  }

  // The update that caused this broadcast is the one slot whose status id changed.
  void onUpdate(Conn& c, std::string_view frame) {
    constexpr std::string_view key = "\"game_status\":\"";
    std::size_t pos = 0;
    std::int64_t now = nowNs();
    constexpr std::string_view vkey = "\"version\":";
    // rfind takes the last "version": in the frame. If the last one seen was 7, then 10 adds 2
    // lost, and anything at or below 7 counts as out of order.
    if (auto at = frame.rfind(vkey); at != std::string_view::npos) {
      std::int64_t v = -1;
      std::from_chars(frame.data() + at + vkey.size(), frame.data() + frame.size(), v);
      if (measuring_ && c.version >= 0) {
        if (v <= c.version) ++reordered;
        else lost += static_cast<std::uint64_t>(v - c.version - 1);
      }
      // The highest version seen is kept, so one late frame does not make later ones look lost.
      if (v > c.version) c.version = v;
    }
    // Up to six game_status fields are read in order, each treated as one member position. A
    // "u123" status yields id 123 and anything else yields 0.
    for (int slot = 0; slot < kLobbySize; ++slot) {
      pos = frame.find(key, pos);
      if (pos == std::string_view::npos) break;
      pos += key.size();
      std::uint32_t id = 0;  // "closed" before a member's first update
      if (pos < frame.size() && frame[pos] == 'u')
        std::from_chars(frame.data() + pos + 1, frame.data() + frame.size(), id);
      if (id != c.last_ids[slot]) {
        c.last_ids[slot] = id;
        // Only a changed position counts as a delivery, and never this connection's own latest
        // update.
        if (id != c.my_last && measuring_) {
          std::int64_t at = g_sent_at[id % kRing].load(std::memory_order_relaxed);
          if (at > 0) {
            // Microseconds from send to arrival: a stamp at t followed by arrival at t + 2.5 ms
            // records 2500.
            latencies_us.push_back(static_cast<std::uint32_t>((now - at) / 1000));
            if (now - at > 10'000'000) slow.emplace_back(at, latencies_us.back());
          }
        }
      }
    }
  }

  // Paces by running total, not per tick. At rate 1000 with 2 threads the share is 500/s, so 0.5 s
  // in, due is 250, and a late tick catches up in one burst.
  void tick(Clock::time_point stop_at, std::function<void()> done) {
    auto now = Clock::now();
    // Also ends when nothing joined; done is the phase callback from startLoad.
    if (now >= stop_at || order_.empty()) return done();
    double share = config_.rate / config_.threads;
    auto due = static_cast<std::uint64_t>(std::chrono::duration<double>(now - load_start_).count() * share);
    while (sent < due) {
      // The cursor keeps going round the shuffled order across ticks. A closed connection is
      // skipped, but it still uses a turn.
      Conn& c = *order_[cursor_++ % order_.size()];
      if (!c.open) continue;
      std::uint32_t id = next_id.fetch_add(1, std::memory_order_relaxed);
      c.my_last = id;
      // Stamped before the frame is queued, so the measured latency includes time spent waiting in
      // this connection's queue.
      g_sent_at[id % kRing].store(nowNs(), std::memory_order_relaxed);
      // The "u<id>" status is what onUpdate reads back from the broadcast to find the send stamp.
      send(c, R"({"type":"update_game","data":{"status":"u)" + std::to_string(id) +
                  R"(","server_info":{"ip":"20.101.45.7","port":30618,"city":"Amsterdam","region":"Europe"}}})");
      ++sent;
    }
    // Re-arms 1 ms after this tick's start; the wait's error code is ignored.
    ticker_.expires_at(now + std::chrono::milliseconds(1));
    ticker_.async_wait([this, stop_at, done = std::move(done)](error_code) mutable { tick(stop_at, std::move(done)); });
  }

  void send(Conn& c, const std::string& message) {
    c.out.push_back(envelope(c.seq++, message));
    // Starts writing only when idle, so frames leave in queue order.
    if (!c.writing) write(c);
  }

  // The front frame is popped only after its write completes, since asio::buffer points into that
  // string.
  void write(Conn& c) {
    if (c.out.empty() || !c.open) {
      c.writing = false;
      return;
    }
    c.writing = true;
    c.ws.async_write(asio::buffer(c.out.front()), [this, &c](error_code ec, std::size_t) {
      c.out.pop_front();
      // A write error ends the chain with writing false; frames still queued stay unsent.
      if (ec) {
        c.writing = false;
        return;
      }
      write(c);
    });
  }

  // Counted as a failure whether setup or load is running.
  void fail(Conn& c, const char* what, error_code ec) {
    ++failures;
    std::fprintf(stderr, "keelhaven-loadgen: %s failed: %s\n", what, ec.message().c_str());
    c.open = false;
    // Count the lobby as done so the run goes on with what it holds.
    std::size_t slot = 0;
    // A linear search over the slots for the lobby that holds this connection.
    while (slot < lobbies_.size() && std::find(lobbies_[slot].begin(), lobbies_[slot].end(), &c) == lobbies_[slot].end())
      ++slot;
    if (slot < lobbies_.size()) {
      // A failed leader means its members will never be opened, so the count is set to size − 1.
      // The call below then completes the lobby: 5 + 1 = 6 for a full lobby.
      if (c.leader) ready_in_[slot] = lobbies_[slot].size() - 1;
      // A failed member counts as one ready member of its lobby.
      lobbyMemberReady(slot);
    }
  }

  const Config& config_;
  int index_;
  asio::io_context ioc_{1};
  asio::steady_timer ticker_;
  std::vector<int> my_lobbies_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::vector<std::vector<Conn*>> lobbies_;
  std::vector<std::string> codes_;
  // Members ready per slot. A missing key starts at 0.
  std::unordered_map<std::size_t, std::size_t> ready_in_;
  std::size_t next_lobby_ = 0;
  std::uint32_t next_source_ = 0;
  std::size_t lobbies_ready_ = 0;
  std::function<void()> setup_done_;
  std::vector<Conn*> order_;
  // Carries the round-robin position from one tick to the next.
  std::size_t cursor_ = 0;
  Clock::time_point load_start_;
  // Set at load start and cleared by stopMeasuring; it gates every counter except setup failures.
  bool measuring_ = false;
};

// Ids start at 1; onUpdate reads 0 as "no update".
std::atomic<std::uint32_t> Worker::next_id{1};

// A /proc file of the server, opened on first use (before the run takes every descriptor) and
// read again from the start each time.
std::string procText(pid_t pid, const char* name) {
  // The descriptors stay cached by path for the whole run. A failed open caches −1, and every
  // later call for that path then returns empty text.
  static std::map<std::string, int> open_files;
  std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  auto it = open_files.find(path);
  if (it == open_files.end()) it = open_files.emplace(path, ::open(path.c_str(), O_RDONLY | O_CLOEXEC)).first;
  std::string text(16384, '\0');
  // pread at offset 0 re-reads the file's current contents without a seek; at most 16384 bytes are
  // read.
  ssize_t n = it->second < 0 ? -1 : ::pread(it->second, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return text;
}

long rssKiB(pid_t pid) {
  std::istringstream status(procText(pid, "status"));
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// User plus system CPU seconds the process has used.
double cpuSeconds(pid_t pid) {
  std::string text = procText(pid, "stat");
  // The last ')' is used because the command name inside parentheses may itself contain spaces or
  // parentheses.
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  // The text after ") " starts at field 3. Skipping 11 fields leaves fields 14 and 15, utime and
  // stime, in clock ticks.
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  // Ticks to seconds: 250 ticks at 100 per second is 2.5 s.
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string cpuModel() {
  std::ifstream info("/proc/cpuinfo");
  std::string line;
  while (std::getline(info, line))
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  return "unknown";
}

// One INFO section of a Redis on loopback, over a plain socket (inline command, one bulk reply).
std::string redisInfo(std::uint16_t port, const std::string& section) {
  // A single socket, connected on the first call and reused by every later one, so the load opens
  // no extra descriptor for it.
  static asio::io_context ioc;
  static tcp::socket socket(ioc);  // one connection for the whole run, opened before the load
  error_code ec;
  if (!socket.is_open()) socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  // On a failed connect the result is an empty reply, which the callers read as missing fields.
  if (ec) return {};
  std::string request = "INFO " + section + "\r\n";
  asio::write(socket, asio::buffer(request), ec);
  std::string reply;
  char buf[4096];
  std::size_t want = std::string::npos;
  while (!ec && (want == std::string::npos || reply.size() < want)) {
    std::size_t n = socket.read_some(asio::buffer(buf), ec);
    reply.append(buf, n);
    auto eol = reply.find("\r\n");
    if (want == std::string::npos && eol != std::string::npos && reply[0] == '$')
      want = eol + 2 + std::stoul(reply.substr(1, eol - 1)) + 2;
  }
  // The raw reply, header included; the callers only search it for keys.
  return reply;
}

// Calls of every command Redis has run, summed.
std::uint64_t redisCalls(std::uint16_t port) {
  std::string info = redisInfo(port, "commandstats");
  std::uint64_t total = 0;
  // Each command's commandstats line holds one "calls=" value, and all of them are summed.
  for (std::size_t at = info.find("calls="); at != std::string::npos; at = info.find("calls=", at + 1))
    total += std::strtoull(info.c_str() + at + 6, nullptr, 10);
  return total;
}

// User plus system CPU seconds Redis has used, main thread and all.
double redisCpuSeconds(std::uint16_t port) {
  std::string info = redisInfo(port, "cpu");
  auto field = [&](const char* key) {
    auto at = info.find(key);
    return at == std::string::npos ? 0.0 : std::strtod(info.c_str() + at + std::strlen(key), nullptr);
  };
  // A field that is absent counts as 0.
  return field("used_cpu_sys:") + field("used_cpu_user:");
}

long redisUsedKiB(std::uint16_t port) {
  std::string info = redisInfo(port, "memory");
  auto at = info.find("used_memory:");
  // The key with its colon does not match used_memory_rss and the like. The value is bytes, turned
  // into KiB.
  return at == std::string::npos ? -1 : std::strtol(info.c_str() + at + 12, nullptr, 10) / 1024;
}

std::vector<long> splitNumbers(const std::string& text) {
  std::vector<long> out;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) out.push_back(std::stol(part));
  return out;
}

const char* kUsage =
    "usage: keelhaven-loadgen (--server PATH | --port N[,N..] [--pid PID[,PID..]]) [--host 127.0.0.1]\n"
    "                         [--connections N] [--rate UPDATES_PER_S] [--duration S] [--threads 1|2]\n"
    "                         [--sources N] [--redis-port N] [--stall-pid REDIS_PID --stall-for S [--stall-at S]]\n";

}  // namespace

int main(int argc, char** argv) {
  Config config;
  using Value = const std::string&;
  // A flag parse failure exits with 2 after readFlags has had its say.
  if (!khv::bench::readFlags(
          argc, argv,
          {{"--host", [&](Value v) { config.host = v; }},
           {"--port",
            [&](Value v) {
              for (long n : splitNumbers(v)) config.ports.push_back(static_cast<std::uint16_t>(n));
            }},
           {"--server", [&](Value v) { config.server = v; }},
           {"--pid",
            [&](Value v) {
              for (long n : splitNumbers(v)) config.pids.push_back(static_cast<pid_t>(n));
            }},
           {"--sources", [&](Value v) { config.sources = std::stoi(v); }},
           {"--redis-port", [&](Value v) { config.redis_port = static_cast<std::uint16_t>(std::stoi(v)); }},
           {"--stall-pid", [&](Value v) { config.stall_pid = static_cast<pid_t>(std::stol(v)); }},
           {"--stall-at", [&](Value v) { config.stall_at = std::stod(v); }},
           {"--stall-for", [&](Value v) { config.stall_for = std::stod(v); }},
           {"--connections", [&](Value v) { config.connections = std::stoi(v); }},
           {"--rate", [&](Value v) { config.rate = std::stod(v); }},
           {"--duration", [&](Value v) { config.duration = std::stod(v); }},
           {"--threads", [&](Value v) { config.threads = std::stoi(v); }}},
          kUsage))
    return 2;
  // A target is required: either a server to start or at least one port.
  if (config.server.empty() && config.ports.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  // Load only ever goes to this machine, bounded in count and time.
  error_code ec;
  auto address = asio::ip::make_address(config.host, ec);
  // Names that do not parse are refused here too, as ec is set.
  if (ec || !address.is_loopback()) {
    std::cerr << "keelhaven-loadgen: --host must be a loopback address\n";
    return 2;
  }
  // Out-of-range values exit with 2 before any socket or server exists.
  if (config.connections < 1 || config.connections > 60000 || config.duration <= 0 || config.duration > 600 ||
      config.rate <= 0 || config.rate > 100000 || config.threads < 1 || config.threads > 2 || config.sources < 1 ||
      config.sources > 254) {
    std::cerr << "keelhaven-loadgen: limits: 1..60000 connections, 0..600 s, 0..100000 updates/s, 1..2 threads, "
                 "1..254 sources\n";
    return 2;
  }
  // Descriptors: ours and, through inheritance, a started server's.
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  // The soft limit is raised to the hard one, and a server started below inherits it.
  nofile.rlim_cur = nofile.rlim_max;
  setrlimit(RLIMIT_NOFILE, &nofile);
  // A write to a peer-closed socket then returns an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  // Started on a free loopback port, with no connection cap of its own: the run shows where the
  // machine stops it. One line per connection to standard error is a lot here.
  std::optional<khv::bench::LocalServer> server;
  try {
    if (!config.server.empty()) {
      server.emplace(config.server, std::vector<std::string>{"--bind", config.host, "--max-connections", "0"});
      config.port = server->port();
      config.pid = server->pid();
      // A started server replaces any --port and --pid values with its own single node.
      config.ports = {config.port};
      config.pids = {config.pid};
    }
  } catch (const std::exception& e) {
    std::cerr << "keelhaven-loadgen: " << e.what() << "\n";
    return 1;
  }
  // One stamp per ring slot, shared by all workers through g_sent_at; this vector lives until main
  // returns.
  std::vector<std::atomic<std::int64_t>> stamps(kRing);
  g_sent_at = stamps.data();

  std::printf("machine: nproc=%u, cpu=%s\n", std::thread::hardware_concurrency(), cpuModel().c_str());
  std::string ports;
  for (auto p : config.ports) ports += (ports.empty() ? "" : ",") + std::to_string(p);
  std::printf("target: %s port(s) %s, %d connections in lobbies of %d, %.0f updates/s for %.0f s, %d loadgen thread(s), "
              "%d source address(es)\n",
              config.host.c_str(), ports.c_str(), config.connections, kLobbySize, config.rate, config.duration,
              config.threads, config.sources);
  // Every node's figures summed: a cluster is measured as a whole.
  auto rssAll = [&] {
    long total = 0;
    for (pid_t pid : config.pids) total += rssKiB(pid);
    // −1 when there are no pids to read.
    return config.pids.empty() ? -1 : total;
  };
  auto cpuAll = [&] {
    double total = 0;
    for (pid_t pid : config.pids) total += cpuSeconds(pid);
    return total;
  };
  // Memory before any connection, the base for the per-connection figure.
  long rss_base = rssAll();
  cpuAll();  // opens the /proc files while descriptors are left
  // −1 marks "no Redis" for the figures below.
  long redis_base = config.redis_port ? redisUsedKiB(config.redis_port) : -1;

  // Rounded up: 20 connections make 4 lobbies.
  int lobbies = (config.connections + kLobbySize - 1) / kLobbySize;
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < config.threads; ++t) workers.push_back(std::make_unique<Worker>(config, t, lobbies));
  // The number of workers still in the current phase. one_done runs on each worker's thread and
  // await_all waits for zero or the limit.
  std::atomic<int> pending{config.threads};
  std::mutex m;
  std::condition_variable cv;
  auto one_done = [&] {
    std::lock_guard lock(m);
    --pending;
    cv.notify_all();
  };
  auto await_all = [&](std::chrono::seconds limit) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return pending == 0; });
  };

  auto setup_start = Clock::now();
  for (auto& w : workers) w->startSetup(one_done);
  std::vector<std::thread> threads;
  auto guards = std::vector<asio::executor_work_guard<asio::io_context::executor_type>>();
  // The guards keep each run() going through the gap between setup and load, when a worker may
  // have no work queued.
  for (auto& w : workers) guards.push_back(asio::make_work_guard(w->ioc()));
  for (auto& w : workers) threads.emplace_back([&w] { w->run(); });
  // On timeout the run goes on with whatever connections it holds.
  if (!await_all(std::chrono::seconds(120))) std::fprintf(stderr, "keelhaven-loadgen: setup did not finish in 120 s\n");
  double setup_s = std::chrono::duration<double>(Clock::now() - setup_start).count();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // let the join broadcasts drain
  std::size_t held = 0;
  for (auto& w : workers) held += w->held();
  long rss_idle = rssAll();
  long redis_idle = config.redis_port ? redisUsedKiB(config.redis_port) : -1;
  std::printf("setup: %zu connections open in %.1f s\n", held, setup_s);
  std::fflush(stdout);  // a watcher may start its profile of the load here

  // Reset for the load phase, which reuses one_done and await_all.
  pending = config.threads;
  double cpu_before = cpuAll();
  double own_cpu_before = cpuSeconds(getpid());
  std::uint64_t redis_calls_before = config.redis_port ? redisCalls(config.redis_port) : 0;
  double redis_cpu_before = config.redis_port ? redisCpuSeconds(config.redis_port) : 0;
  auto load_start = Clock::now();
  // The deadline is shared by all workers.
  auto stop_at = load_start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(config.duration));
  for (auto& w : workers) w->startLoad(stop_at, one_done);
  // A stall: Redis stopped for a while in the middle of the load, the nodes' memory sampled
  // each second before, through and after it.
  std::thread staller;
  std::vector<std::pair<double, long>> stall_rss;
  if (config.stall_pid > 0 && config.stall_for > 0) {
    staller = std::thread([&] {
      auto at = [&](double s) { return load_start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); };
      bool stopped = false, resumed = false;
      // One sample per second at load_start + t. With stall_at 2, stall_for 3 and duration 10,
      // Redis is stopped at the 2 s sample, resumed at the 5 s sample, and 11 samples are taken.
      for (double t = 0; t <= config.duration; t += 1) {
        std::this_thread::sleep_until(at(t));
        if (!stopped && t >= config.stall_at) stopped = ::kill(config.stall_pid, SIGSTOP) == 0;
        if (stopped && !resumed && t >= config.stall_at + config.stall_for) resumed = ::kill(config.stall_pid, SIGCONT) == 0;
        stall_rss.emplace_back(t, rssAll());
      }
      // A stall that outlasts the load is ended here, so Redis is never left stopped.
      if (stopped && !resumed) ::kill(config.stall_pid, SIGCONT);
    });
  }
  // The load gets 30 s past its length before main moves on regardless.
  await_all(std::chrono::seconds(static_cast<long>(config.duration) + 30));
  if (staller.joinable()) staller.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // replies still in flight count
  // Measuring ends 500 ms after the workers stop sending, so the late replies still count.
  for (auto& w : workers) w->stopMeasuring();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  long rss_load = rssAll();
  double cpu_load = cpuAll() - cpu_before;
  double own_cpu = cpuSeconds(getpid()) - own_cpu_before;
  // The INFO reads between the two counts (calls, then CPU) count too.
  std::uint64_t redis_calls = config.redis_port ? redisCalls(config.redis_port) - redis_calls_before - 2 : 0;
  double redis_cpu = config.redis_port ? redisCpuSeconds(config.redis_port) - redis_cpu_before : 0;
  // This includes the drain after the load; the CPU percentages below divide by it.
  double load_s = std::chrono::duration<double>(Clock::now() - load_start).count();

  std::uint64_t sent = 0, received = 0, failures = 0, lost = 0, reordered = 0;
  std::vector<std::uint32_t> lat;
  std::vector<std::pair<std::int64_t, std::uint32_t>> slow;
  std::size_t held_end = 0;
  for (auto& w : workers) {
    // Stopped and joined before their counters are read, so nothing changes them while they are
    // summed.
    w->stop();
  }
  for (auto& t : threads) t.join();
  for (auto& w : workers) {
    sent += w->sent;
    received += w->received;
    failures += w->failures;
    lost += w->lost;
    reordered += w->reordered;
    held_end += w->held();
    lat.insert(lat.end(), w->latencies_us.begin(), w->latencies_us.end());
    slow.insert(slow.end(), w->slow.begin(), w->slow.end());
  }
  std::sort(lat.begin(), lat.end());
  // Index floor(q × n), clamped to the last sample: with 200 samples p99 is index 198. Values are
  // turned from µs into ms.
  auto pct = [&](double q) { return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, std::size_t(q * lat.size()))] / 1000.0; };

  std::printf("connections held: %zu of %d (after load: %zu, failures: %llu)\n", held, config.connections, held_end,
              static_cast<unsigned long long>(failures));
  // Both rates divide by the configured duration, not by load_s.
  std::printf("messages in  (updates sent to the server): %.0f/s\n", sent / config.duration);
  std::printf("messages out (frames received from it):    %.0f/s\n", received / config.duration);
  std::printf("fan-out latency over %zu deliveries: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", lat.size(), pct(0.50),
              pct(0.99), lat.empty() ? 0.0 : lat.back() / 1000.0);
  {
    // When the slow ones were sent: by 100 ms of the load, the count over 10 ms and the slowest.
    std::map<std::int64_t, std::pair<int, std::uint32_t>> by_slice;
    std::int64_t start_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(load_start.time_since_epoch()).count();
    for (auto [at, us] : slow) {
      // 100 ms slices of send time from load start. It is printed as slice / 10 seconds, so slice
      // 23 shows as 2.3.
      auto& slice = by_slice[(at - start_ns) / 100'000'000];
      ++slice.first;
      slice.second = std::max(slice.second, us);
    }
    std::printf("deliveries over 10 ms by 100 ms of load (slice:count/slowest ms):");
    for (auto [slice, v] : by_slice) std::printf(" %.1f:%d/%.0f", slice / 10.0, v.first, v.second / 1000.0);
    std::printf("\n");
  }
  if (!stall_rss.empty()) {
    std::printf("stall: Redis stopped from %.0f s for %.0f s; server errors received: %llu\n", config.stall_at,
                config.stall_for, static_cast<unsigned long long>(g_errors.load()));
    std::printf("stall: server memory (VmRSS, all nodes) by second:");
    for (auto [t, kib] : stall_rss) std::printf(" %.0f:%.1f", t, kib / 1024.0);
    std::printf(" MiB\n");
  }
  std::printf("lobby versions (where sent): %llu lost, %llu out of order\n", static_cast<unsigned long long>(lost),
              static_cast<unsigned long long>(reordered));
  if (!config.pids.empty()) {
    std::printf("server memory (VmRSS, %zu node(s)): %.1f MiB before, %.1f MiB with all connections idle, %.1f MiB after load\n",
                config.pids.size(), rss_base / 1024.0, rss_idle / 1024.0, rss_load / 1024.0);
    // The memory growth from no connections to all idle, spread over the connections held.
    if (held) std::printf("server memory per idle connection: %.1f KiB\n", double(rss_idle - rss_base) / held);
    // Summed node CPU over wall time: 3 s of CPU over 10.55 s shows as 28%.
    std::printf("server CPU during load: %.0f%% of one core\n", 100.0 * cpu_load / load_s);
    if (sent) std::printf("server CPU per update sent: %.1f us\n", 1e6 * cpu_load / sent);
    std::printf("loadgen CPU during load: %.0f%% of one core\n", 100.0 * own_cpu / load_s);
  }
  if (config.redis_port) {
    std::printf("redis: %llu commands during load, %.2f per update sent\n", static_cast<unsigned long long>(redis_calls),
                sent ? double(redis_calls) / sent : 0.0);
    // The growth in Redis used_memory from before setup to all connections idle, per connection
    // held.
    if (held) std::printf("redis memory (used_memory): %.1f KiB per idle connection\n", double(redis_idle - redis_base) / held);
    std::printf("redis CPU during load: %.0f%% of one core\n", 100.0 * redis_cpu / load_s);
    if (sent)
      std::printf("cluster CPU (nodes and redis) per update sent: %.1f us\n", 1e6 * (cpu_load + redis_cpu) / sent);
  }
  std::fflush(stdout);

  // The server is stopped only if it was started here.
  if (server) server->stop();
  return 0;
}
