#include "server.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include "event_log.h"
#include "hub.h"
#include "join_page.h"
#include "web_assets.h"
#include "metrics.h"
#include "peers.h"
#include "rate_limit.h"
#include "redis_hub.h"

namespace khv::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;

namespace {

constexpr std::size_t kMaxFrame = 16 * 1024;
constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;  // a reader this far behind is not reading
constexpr std::uint32_t kMaxHeader = 8 * 1024;
constexpr std::uint64_t kMaxBody = 4096;
constexpr auto kHttpTimeout = std::chrono::seconds(30);
constexpr auto kRefusedTimeout = std::chrono::seconds(5);
constexpr auto kDrainTimeout = std::chrono::seconds(2);
constexpr std::size_t kMaxRefusing = 256;  // refused connections being answered at once
constexpr auto kStopDeadline = std::chrono::seconds(3);
// Invite pages a network may look up per window: plenty for people. Each lookup of a code that
// is not open also counts as a failed join, so the page is no quicker way to guess.
constexpr int kInviteLookups = 30;
constexpr auto kInviteWindow = std::chrono::seconds(60);
constexpr std::size_t kInviteNetworks = 65536;
// Close code for a connection that held no seat and sent nothing for the idle timeout.
constexpr std::uint16_t kCloseIdle = 4002;
constexpr const char* kNetworkFull = "too many connections from this address";

// In memory by default; with --redis, one node of a cluster.
std::unique_ptr<Hub> makeHub(const HubOptions& h, const ServerOptions& o, asio::io_context& ioc) {
  if (o.redis_url.empty()) return std::make_unique<LobbyHub>(h);
  return std::make_unique<RedisHub>(ioc, h, parseRedisUrl(o.redis_url));
}

std::string describe(const tcp::endpoint& ep) {
  auto addr = ep.address();
  return (addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string()) + ":" + std::to_string(ep.port());
}

// The address a connection comes from: IPv4-mapped IPv6 as plain IPv4.
asio::ip::address peerAddress(const tcp::socket& socket) {
  error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return {};
  return unmapped(ep.address());
}

}  // namespace

// A client as the caps and budgets count it.
struct ClientAddress {
  asio::ip::address address;
  Network network;
  bool exempt = false;  // loopback while no proxy is trusted: counts against no network
};

// How a connection counts: against the caps, among the refused ones being answered, or not
// at all (the separate metrics listener's).
enum class Tally { capped, refused, none };

// Every live connection, so a stop can reach it and the caps can count it. The HTTP side and
// then the WebSocket side of one connection each count while they live.
class Conn {
 public:
  // by_network: counted against its network's cap now; a trusted proxy's connection is counted
  // once a request says whose it is.
  Conn(Server::Impl& server, std::uint64_t id, ClientAddress client, Tally tally, bool by_network = true);
  virtual ~Conn();
  virtual void shutdown() = 0;
  // The server is being torn down and its loop will not run again: never reach back into it.
  void detach() { server_ = nullptr; }

  const ClientAddress& client() const { return client_; }
  Tally tally() const { return tally_; }
  bool byNetwork() const { return by_network_; }

 protected:
  Server::Impl& server() { return *server_; }
  const Server::Impl& server_const() const { return *server_; }
  bool attached() const { return server_ != nullptr; }
  void log(std::string_view event, std::initializer_list<EventLog::Field> fields = {});
  std::uint64_t id_;

 private:
  Server::Impl* server_;
  ClientAddress client_;
  Tally tally_;
  bool by_network_;
};

struct Server::Impl {
  explicit Impl(const ServerOptions& o)
      : options(o),
        log(o.log_format),
        hub_owner(makeHub(HubOptions{o.max_players, o.sail_lead, o.resume_grace, &metrics, &log, &joins,
                                      o.legacy_protocol}, o, ioc)),
        hub(*hub_owner),
        acceptor(ioc),
        metrics_acceptor(ioc),
        grace_timer(ioc),
        stop_timer(ioc),
        signals(ioc) {}
  ~Impl() {
    // Pending handlers, and the sessions they hold, die with the io_context, after the hub and
    // the connection set are gone: they must not reach back.
    stopping = true;
    for (Conn* c : conns) c->detach();
  }

  void listen();
  void accept();
  void acceptMetrics();
  std::string renderMetrics() const;
  void armGrace();
  void beginStop();
  void add(Conn* c);
  void remove(Conn* c);
  ClientAddress classify(const asio::ip::address& address) const;
  bool trusted(const asio::ip::address& address) const;
  // Why a new connection is refused, or "" when it may go on; with by_network, its network's cap counts.
  std::string admission(const ClientAddress& client, bool by_network) const;
  bool networkFull(const ClientAddress& client) const;
  // Counts one invite-page lookup; false when the network has used up its window.
  bool admitInviteLookup(const ClientAddress& client);
  // How long a message from this connection's network waits for its turn.
  std::chrono::steady_clock::duration messageWait(const Conn& c);
  template <class Stream>
  void startHttp(Stream stream, std::uint64_t id, ClientAddress client, std::string refusal, bool by_network);

  ServerOptions options;
  asio::io_context ioc{1};
  std::optional<ssl::context> tls;
  EventLog log;
  Metrics metrics;  // before the hub, which counts into it
  JoinGate joins;   // and its failed joins
  std::vector<asio::ip::address> trusted_proxies;
  std::unique_ptr<Hub> hub_owner;
  Hub& hub;
  tcp::acceptor acceptor;
  tcp::acceptor metrics_acceptor;  // open only with a separate metrics address
  std::string metrics_url;
  asio::steady_timer grace_timer;
  bool grace_armed = false;
  std::chrono::steady_clock::time_point grace_due{};
  std::uint64_t grace_arming = 0;  // tells the wait in force from one replaced by an earlier due
  asio::steady_timer stop_timer;
  asio::signal_set signals;
  std::unordered_set<Conn*> conns;
  std::size_t counted = 0;   // connections held against --max-connections
  std::size_t refusing = 0;  // refused connections still being answered
  std::size_t websockets = 0;
  // Networks with connections open: their count against the cap and their message budget.
  struct NetworkUse {
    std::size_t connections = 0;
    MessageBudget messages;
  };
  std::unordered_map<Network, NetworkUse, NetworkHash> per_network;
  LruTable<WindowBudget> invite_lookups{kInviteNetworks};
  std::uint64_t next_id = 1;
  bool stopping = false;
  std::string url;
  std::uint16_t port = 0;
};

Conn::Conn(Server::Impl& server, std::uint64_t id, ClientAddress client, Tally tally, bool by_network)
    : id_(id), server_(&server), client_(std::move(client)), tally_(tally), by_network_(by_network && !client_.exempt) {
  server_->add(this);
}


void Conn::log(std::string_view event, std::initializer_list<EventLog::Field> fields) {
  if (server_) server_->log.write(event, id_, fields);
}

Conn::~Conn() {
  if (server_) server_->remove(this);
}

void Server::Impl::add(Conn* c) {
  conns.insert(c);
  if (c->tally() == Tally::none) return;
  if (c->tally() == Tally::refused) {
    ++refusing;
    return;
  }
  ++counted;
  if (c->byNetwork()) ++per_network[c->client().network].connections;
}

void Server::Impl::remove(Conn* c) {
  conns.erase(c);
  if (c->tally() == Tally::refused) {
    --refusing;
  } else if (c->tally() == Tally::capped) {
    --counted;
    auto it = c->byNetwork() ? per_network.find(c->client().network) : per_network.end();
    if (it != per_network.end() && --it->second.connections == 0) per_network.erase(it);
  }
  if (stopping && conns.empty()) {
    stop_timer.cancel();
    hub.stop();
  }
}

bool Server::Impl::trusted(const asio::ip::address& address) const {
  return std::find(trusted_proxies.begin(), trusted_proxies.end(), address) != trusted_proxies.end();
}

ClientAddress Server::Impl::classify(const asio::ip::address& address) const {
  // Behind a trusted proxy loopback is a client like any other: the proxy names the rest.
  const bool exempt = address.is_loopback() && !options.cap_loopback && trusted_proxies.empty();
  return {address, networkOf(address, options.ipv6_prefix), exempt};
}

bool Server::Impl::networkFull(const ClientAddress& client) const {
  if (options.max_per_address == 0 || client.exempt) return false;
  auto it = per_network.find(client.network);
  return it != per_network.end() && it->second.connections >= options.max_per_address;
}

std::string Server::Impl::admission(const ClientAddress& client, bool by_network) const {
  if (options.max_connections > 0 && counted >= options.max_connections) return "server full";
  if (by_network && networkFull(client)) return kNetworkFull;
  return "";
}

bool Server::Impl::admitInviteLookup(const ClientAddress& client) {
  if (client.exempt) return true;
  return invite_lookups.touch(client.network).take(std::chrono::steady_clock::now(), kInviteLookups, kInviteWindow);
}

std::chrono::steady_clock::duration Server::Impl::messageWait(const Conn& c) {
  if (!c.byNetwork()) return {};
  auto it = per_network.find(c.client().network);
  return it == per_network.end() ? std::chrono::steady_clock::duration{} : it->second.messages.take(std::chrono::steady_clock::now());
}

namespace {

// One WebSocket client: a Peer of the hub with its own seq counter and write queue.
template <class Stream>
class WsSession : public Conn, public Peer, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  // forwarded: the client is the one a trusted proxy named, which the log then says.
  WsSession(Server::Impl& server, Stream stream, std::uint64_t id, ClientAddress client, bool forwarded)
      : Conn(server, id, std::move(client), Tally::capped),
        ws_(std::move(stream)),
        idle_timer_(ws_.get_executor()),
        pause_timer_(ws_.get_executor()),
        forwarded_(forwarded) {
    network = this->client().network;
    network_exempt = this->client().exempt;
  }
  ~WsSession() override {
    if (open_ && attached()) --server().websockets;
  }

  std::uint64_t connectionId() const override { return id_; }

  void start(http::request<http::string_body> req) {
    beast::get_lowest_layer(ws_).expires_never();
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.idle_timeout = std::chrono::seconds(60);  // pings find peers that vanished without a FIN
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.read_message_max(kMaxFrame);
    ws_.auto_fragment(false);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "keelhaven-server"); }));
    // Pings are answered by the stream itself; they count against the message rate all the same.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::ping || closing_ || !attached()) return;
      server().messageWait(*this);  // answered at once, but spent from the network's budget
      if (rate_.admit(RateLimit::Clock::now())) return;
      rateLimited();
      asio::post(ws_.get_executor(),
                 [self = this->shared_from_this()] { self->closeWith(websocket::close_code::policy_error); });
    });
    ws_.async_accept(req, [self = this->shared_from_this()](error_code ec) { self->onAccept(ec); });
  }

  void deliver(const Body& body) override {
    if (closing_ || gone_) return;
    queued_bytes_ += body->size();
    if (queued_bytes_ > kMaxQueuedBytes) {
      // We are inside a hub broadcast: leave the lobby only after it has finished.
      log("closing", {{"code", 1013}, {"reason", "write queue overflow"}});
      closing_ = true;
      asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
        self->finish();
        self->startClose(websocket::close_code::try_again_later);
      });
      return;
    }
    Out out;
    out.body = body;
    out.queued = std::chrono::steady_clock::now();
    std::string prefix = envelopePrefix(next_seq_++);
    out.prefix_len = static_cast<std::uint8_t>(prefix.copy(out.prefix.data(), out.prefix.size()));
    queue_.push_back(std::move(out));
    if (!writing_) writeNext();
  }

  void holdOff(std::chrono::milliseconds hold) override {
    held_until_ = std::max(held_until_, std::chrono::steady_clock::now() + hold);
  }

  void end(std::uint16_t close_code, std::string_view reason) override {
    if (closing_ || gone_) return;
    log("closing", {{"code", close_code}, {"reason", reason}});
    // Posted: the hub is still handling this connection's request, whose answer goes first.
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), close_code] {
      self->finish();
      self->close_after_queue_ = close_code;
      if (!self->writing_) self->writeNext();
    });
  }

  void evict(std::uint16_t close_code) override {
    if (closing_ || gone_) return;
    log("closing", {{"code", close_code}, {"reason", "session resumed elsewhere"}});
    gone_ = true;  // the hub has let go already; nothing more reaches it or is queued
    close_after_queue_ = close_code;
    if (!writing_) writeNext();
  }

  void shutdown() override {
    if (!open_) {
      error_code ec;
      beast::get_lowest_layer(ws_).socket().close(ec);
      return;
    }
    closeWith(websocket::close_code::going_away);
  }

 private:
  struct Out {
    std::array<char, 64> prefix{};
    std::uint8_t prefix_len = 0;
    Body body;
    std::chrono::steady_clock::time_point queued;  // for the fan-out latency
  };

  void rateLimited() {
    log("closing", {{"code", 1008}, {"reason", "more than 40 messages in one second"}});
    server().metrics.rateLimitClose();
  }

  // Each session's close is counted once: by who sent the first close frame, or as lost.
  void countClose(std::uint16_t code, Metrics::CloseBy by) {
    if (close_counted_ || !open_ || !attached()) return;
    close_counted_ = true;
    server().metrics.websocketClosed(code, by);
  }

  void onAccept(error_code ec) {
    if (ec) {
      log("handshake_failed", {{"error", ec.message()}});
      return;
    }
    open_ = true;
    ++server().websockets;
    if (forwarded_)
      log("websocket_open", {{"client", client().address.to_string()}});
    else
      log("websocket_open");
    server().hub.open(*this);
    heard_ = std::chrono::steady_clock::now();
    if (server().options.idle_timeout.count() > 0) armIdle(heard_ + server().options.idle_timeout);
    read();
  }

  void armIdle(std::chrono::steady_clock::time_point at) {
    idle_timer_.expires_at(at);
    idle_timer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (!ec) self->onIdle();
    });
  }

  // Only a connection with no seat is closed for its silence: a member's seat is its own to keep.
  void onIdle() {
    if (closing_ || gone_ || !attached()) return;
    const auto now = std::chrono::steady_clock::now();
    const auto limit = server().options.idle_timeout;
    if (now < heard_ + limit) return armIdle(heard_ + limit);
    if (server().hub.seated(*this)) return armIdle(now + limit);
    log("closing", {{"code", kCloseIdle}, {"reason", "idle without a seat"}});
    closeWith(static_cast<websocket::close_code>(kCloseIdle));
  }

  void read() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(error_code ec) {
    if (ec) {
      if (ec == websocket::error::closed) {
        countClose(ws_.reason().code, Metrics::CloseBy::client);
        log("closed", {{"code", ws_.reason().code}});
      } else if (ec == websocket::error::message_too_big) {
        countClose(websocket::close_code::too_big, Metrics::CloseBy::server);  // the stream sent it
        log("closed", {{"code", 1009}, {"reason", "message too big"}});
      } else if (!closing_) {
        countClose(1006, Metrics::CloseBy::none);
        log("closed", {{"error", ec.message()}});
      }
      return finish();
    }
    if (gone_) {
      // A frame that arrived after this connection left the hub (a stop, an eviction) is dropped.
      buffer_.consume(buffer_.size());
      if (!closing_) read();
      return;
    }
    if (!rate_.admit(RateLimit::Clock::now())) {
      rateLimited();
      return closeWith(websocket::close_code::policy_error);
    }
    if (!ws_.got_text()) {
      log("closing", {{"code", 1003}, {"reason", "binary frame"}});
      return closeWith(websocket::close_code::unknown_data);
    }
    heard_ = std::chrono::steady_clock::now();
    // Past its network's budget a message waits its turn, and this connection reads nothing meanwhile.
    if (auto wait = server().messageWait(*this); wait > std::chrono::steady_clock::duration::zero()) {
      pause_timer_.expires_after(wait);
      return pause_timer_.async_wait([self = this->shared_from_this()](error_code ec) {
        if (!ec && !self->closing_) self->handleFrame();
      });
    }
    handleFrame();
  }

  void handleFrame() {
    if (!gone_) {
      auto data = buffer_.cdata();
      server().hub.receive(*this, std::string_view(static_cast<const char*>(data.data()), data.size()));
      // A request may bring the hub's next due time forward (a sail's instant).
      if (!server().stopping) server().armGrace();
    }
    buffer_.consume(buffer_.size());
    if (buffer_.capacity() > 4096) buffer_.shrink_to_fit();  // idle connections stay small
    if (closing_) return;
    // Held off (joins refused past a budget): nothing more is read until then.
    if (std::chrono::steady_clock::now() < held_until_) {
      pause_timer_.expires_at(held_until_);
      return pause_timer_.async_wait([self = this->shared_from_this()](error_code ec) {
        if (!ec && !self->closing_) self->read();
      });
    }
    read();
  }

  void writeNext() {
    if (queue_.empty() || closing_) {
      writing_ = false;
      queue_.clear();
      if (close_after_queue_ && !closing_) {
        closing_ = true;
        startClose(static_cast<websocket::close_code>(*close_after_queue_));
      }
      return;
    }
    writing_ = true;
    const Out& out = queue_.front();
    static constexpr char tail = '}';
    std::array<asio::const_buffer, 3> buffers{asio::buffer(out.prefix.data(), out.prefix_len),
                                              asio::buffer(*out.body), asio::buffer(&tail, 1)};
    ws_.async_write(buffers, [self = this->shared_from_this()](error_code ec, std::size_t) { self->onWrite(ec); });
  }

  void onWrite(error_code ec) {
    if (!ec) server().metrics.fanOut(std::chrono::steady_clock::now() - queue_.front().queued);
    queued_bytes_ -= queue_.front().body->size();
    queue_.erase(queue_.begin());
    if (ec) {
      writing_ = false;
      queue_.clear();
      return;  // the read side sees the failure too and finishes
    }
    writeNext();
  }

  void closeWith(websocket::close_code code) {
    if (closing_) return;
    closing_ = true;
    finish();
    startClose(code);
  }

  void startClose(websocket::close_code code) {
    countClose(static_cast<std::uint16_t>(code), Metrics::CloseBy::server);
    ws_.async_close(code, [self = this->shared_from_this()](error_code) {
      error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
    });
  }

  // The connection is over for the lobby: its player waits for a resume. This holds during a
  // stop too, so the hub never keeps a pointer to a session that is about to go.
  void finish() {
    if (gone_) return;
    gone_ = true;
    idle_timer_.cancel();
    pause_timer_.cancel();
    if (!open_) return;
    server().hub.close(*this);
    if (!server().stopping) server().armGrace();
  }

  websocket::stream<Stream> ws_;
  asio::steady_timer idle_timer_;
  asio::steady_timer pause_timer_;  // a message waiting for its network's budget, or reading held off
  std::chrono::steady_clock::time_point heard_;  // the last text frame
  std::chrono::steady_clock::time_point held_until_{};
  bool forwarded_;
  beast::flat_buffer buffer_;
  std::vector<Out> queue_;
  std::size_t queued_bytes_ = 0;
  std::uint64_t next_seq_ = 1;
  RateLimit rate_;
  std::optional<std::uint16_t> close_after_queue_;
  bool open_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool gone_ = false;
  bool close_counted_ = false;
};

// The HTTP side of a connection until it upgrades: /healthz, /metrics, 404s, and the /ws
// upgrade. A connection past a cap reads its request and gets 503 instead. On the separate
// metrics listener only /metrics and /healthz are served.
template <class Stream>
class HttpSession : public Conn, public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  // by_network false: a trusted proxy's connection, counted against the clients it names.
  HttpSession(Server::Impl& server, Stream stream, std::uint64_t id, ClientAddress client, std::string refusal,
              bool by_network, bool metrics_listener = false)
      : Conn(server, id, std::move(client), metrics_listener ? Tally::none : refusal.empty() ? Tally::capped : Tally::refused,
             by_network),
        stream_(std::move(stream)),
        refusal_(std::move(refusal)),
        from_proxy_(!metrics_listener && server.trusted(this->client().address)),
        metrics_listener_(metrics_listener) {}

  void start() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      read();
    } else {
      beast::get_lowest_layer(stream_).expires_after(timeout());
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
        if (ec) return self->log("tls_handshake_failed", {{"error", ec.message()}});
        self->read();
      });
    }
  }

  void shutdown() override {
    error_code ec;
    beast::get_lowest_layer(stream_).socket().close(ec);
  }

 private:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  // Every line of one header, joined as one list; none when the request has none.
  static std::optional<std::string> joined(const http::request<http::string_body>& req, beast::string_view name) {
    std::optional<std::string> out;
    for (auto [it, end] = req.equal_range(name); it != end; ++it) {
      if (out) *out += ",";
      out = out.value_or("") + std::string(it->value());
    }
    return out;
  }

  // Whom the request is for: the connection's own peer, or the client its trusted proxy names
  // (the proxy itself when it names none it can be held to).
  ClientAddress requestClient(const http::request<http::string_body>& req) const {
    if (!from_proxy_) return client();
    auto named = forwardedClient(joined(req, "X-Forwarded-For"), joined(req, "Forwarded"),
                                 server_const().trusted_proxies);
    return named ? server_const().classify(*named) : client();
  }

  // A page's upgrade comes from its origin: ours, or one the operator allowed. Programs send none.
  bool originAccepted(const http::request<http::string_body>& req) const {
    const auto count = req.count(http::field::origin);
    if (count == 0) return true;
    if (count > 1) return false;
    return originAllowed(req[http::field::origin], req[http::field::host], kTls, server_const().options.allow_origins);
  }

  // A refused connection gets little time: it holds a descriptor that counts nowhere else.
  std::chrono::seconds timeout() const { return refusal_.empty() ? kHttpTimeout : kRefusedTimeout; }

  void read() {
    parser_.emplace();
    parser_->header_limit(kMaxHeader);
    parser_->body_limit(kMaxBody);
    beast::get_lowest_layer(stream_).expires_after(timeout());
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(error_code ec) {
    if (ec == http::error::header_limit) {
      log("http_refused", {{"status", 431}, {"reason", "request header too large"}});
      return respond(11, false, http::status::request_header_fields_too_large, "request header too large");
    }
    if (ec == http::error::body_limit) {
      log("http_refused", {{"status", 413}, {"reason", "request body too large"}});
      return respond(11, false, http::status::payload_too_large, "request body too large");
    }
    if (ec) {
      if (ec != http::error::end_of_stream && ec != asio::error::operation_aborted)
        log("http_error", {{"error", ec.message()}});
      else
        log("closed");
      return;
    }
    http::request<http::string_body> req = parser_->release();
    std::string_view target(req.target().data(), req.target().size());
    std::string_view path = target.substr(0, target.find('?'));
    if (!refusal_.empty()) {
      log("refused", {{"status", 503}, {"reason", refusal_}});
      return respond(req.version(), false, http::status::service_unavailable, refusal_);
    }
    bool keep = req.keep_alive();
    bool get = req.method() == http::verb::get;
    bool metrics_here = metrics_listener_ || server().options.metrics_address.empty();
    // A cluster node cut off from Redis cannot serve a lobby: it says so to checks and newcomers.
    bool healthy = server().hub.available();
    if (path == "/metrics" && metrics_here) {
      if (!get) return respond(req.version(), keep, http::status::method_not_allowed, "method not allowed");
      return respond(req.version(), keep, http::status::ok, server().renderMetrics(),
                     "text/plain; version=0.0.4; charset=utf-8");
    }
    if (path == "/healthz" && get && !healthy)
      return respond(req.version(), keep, http::status::service_unavailable, "lobby store unreachable");
    if (metrics_listener_) {
      if (path == "/healthz" && get) return respond(req.version(), keep, http::status::ok, "ok");
      return respond(req.version(), keep, http::status::not_found, "not found");
    }
    if (path == "/ws" && websocket::is_upgrade(req) && !healthy) {
      log("refused", {{"status", 503}, {"reason", "lobby store unreachable"}});
      return respond(req.version(), false, http::status::service_unavailable, "lobby store unreachable");
    }
    if (path == "/ws" && websocket::is_upgrade(req)) {
      if (!originAccepted(req)) {
        log("http_refused", {{"status", 403}, {"reason", "origin not allowed"}});
        return respond(req.version(), false, http::status::forbidden, "origin not allowed");
      }
      ClientAddress who = requestClient(req);
      // A proxy's connection counts against the client it carries from its upgrade on.
      if (from_proxy_ && server().networkFull(who)) {
        server().metrics.connectionRefused();
        log("refused", {{"status", 503}, {"reason", kNetworkFull}, {"client", who.address.to_string()}});
        return respond(req.version(), false, http::status::service_unavailable, kNetworkFull);
      }
      auto ws = std::make_shared<WsSession<Stream>>(server(), std::move(stream_), id_, std::move(who), from_proxy_);
      return ws->start(std::move(req));
    }
    if (path == "/healthz" && get) return respond(req.version(), keep, http::status::ok, "ok");
    if (path.starts_with("/join/"))
      return invitePage(req, keep, get, path.substr(6), requestClient(req));
    if (path.starts_with("/web/")) return webFile(req, keep, get, path.substr(5));
    if (path == "/ws")
      return respond(req.version(), keep, http::status::upgrade_required, "WebSocket upgrade required");
    if (path == "/healthz") return respond(req.version(), keep, http::status::method_not_allowed, "method not allowed");
    respond(req.version(), keep, http::status::not_found, "not found");
  }

  // An unknown, malformed or over-budget code gets the one neutral page: nothing tells a
  // guesser more than that.
  // A code that is not open costs the network a failed join: the page answers what a join would.
  void invitePage(const http::request<http::string_body>& req, bool keep, bool get, std::string_view text,
                  const ClientAddress& who) {
    const unsigned version = req.version();
    const std::string policy = pagePolicy(req[http::field::host]);
    if (!get) return respond(version, keep, http::status::method_not_allowed, "method not allowed");
    const auto now = std::chrono::steady_clock::now();
    if (!server().admitInviteLookup(who) || (!who.exempt && !server().joins.open(who.network, now))) {
      log("http_refused", {{"status", 429}, {"reason", "invite lookups"}});
      return respond(version, keep, http::status::too_many_requests, joinPage({}), "text/html; charset=utf-8", &policy);
    }
    std::string code = joinCodeOf(text);
    if (!code.empty() && !server().hub.lobbyOpen(code).value_or(true)) {
      if (!who.exempt) server().joins.chargeFailure(who.network, now);
      code.clear();
    }
    const auto status = code.empty() ? http::status::not_found : http::status::ok;
    respond(version, keep, status, joinPage(code), "text/html; charset=utf-8", &policy);
  }

  // The page's own files: revalidated by their digest, so a new build's page loads its own.
  void webFile(const http::request<http::string_body>& req, bool keep, bool get, std::string_view name) {
    if (!get) return respond(req.version(), keep, http::status::method_not_allowed, "method not allowed");
    const WebAsset* file = webAsset(name);
    if (!file) return respond(req.version(), keep, http::status::not_found, "not found");
    const bool fresh = req[http::field::if_none_match] == file->etag;
    respond(req.version(), keep, fresh ? http::status::not_modified : http::status::ok,
            fresh ? std::string() : std::string(file->body), file->content_type.data(), nullptr, file);
  }

  void respond(unsigned version, bool keep_alive, http::status status, std::string body,
               const char* content_type = "text/plain", const std::string* page_policy = nullptr,
               const WebAsset* file = nullptr) {
    auto res = std::make_shared<http::response<http::string_body>>(status, version);
    res->set(http::field::server, "keelhaven-server");
    res->set(http::field::content_type, content_type);
    if (file) {
      res->set(http::field::etag, file->etag);
      res->set(http::field::cache_control, "no-cache");
      res->set("X-Content-Type-Options", "nosniff");
    }
    if (page_policy) {
      res->set("Content-Security-Policy", *page_policy);
      res->set("X-Content-Type-Options", "nosniff");
      res->set("Referrer-Policy", "no-referrer");
      res->set(http::field::cache_control, "no-store");
    }
    if (status == http::status::too_many_requests) res->set(http::field::retry_after, "60");
    if (status == http::status::upgrade_required) res->set(http::field::upgrade, "websocket");
    if (status == http::status::service_unavailable) res->set(http::field::retry_after, "5");
    res->keep_alive(keep_alive);
    res->body() = std::move(body);
    res->prepare_payload();
    http::async_write(stream_, *res, [self = this->shared_from_this(), res](error_code ec, std::size_t) {
      if (ec) return self->log("http_write_failed", {{"error", ec.message()}});
      if (res->keep_alive() && !self->server().stopping) return self->read();
      self->log("closed");
      error_code ignored;
      beast::get_lowest_layer(self->stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
      self->drain();
    });
  }

  // After our last answer, read what the client still sends until it closes, so closing with
  // unread bytes does not reset the connection before the client has read the answer.
  void drain() {
    beast::get_lowest_layer(stream_).expires_after(kDrainTimeout);
    beast::get_lowest_layer(stream_).async_read_some(
        asio::buffer(scratch_), [self = this->shared_from_this()](error_code ec, std::size_t) {
          if (!ec) self->drain();
        });
  }

  Stream stream_;
  std::string refusal_;
  bool from_proxy_;
  bool metrics_listener_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::array<char, 4096> scratch_{};
};

}  // namespace

template <class Stream>
void Server::Impl::startHttp(Stream stream, std::uint64_t id, ClientAddress client, std::string refusal,
                             bool by_network) {
  std::make_shared<HttpSession<Stream>>(*this, std::move(stream), id, std::move(client), std::move(refusal), by_network)
      ->start();
}

void Server::Impl::listen() {
  if (!options.tls_cert.empty() || !options.tls_key.empty()) {
    if (options.tls_cert.empty() || options.tls_key.empty())
      throw std::runtime_error("--tls-cert and --tls-key must be given together");
    tls.emplace(ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
    error_code ec;
    tls->use_certificate_chain_file(options.tls_cert, ec);
    if (ec) throw std::runtime_error("cannot load TLS certificate " + options.tls_cert + ": " + ec.message());
    tls->use_private_key_file(options.tls_key, ssl::context::pem, ec);
    if (ec) throw std::runtime_error("cannot load TLS key " + options.tls_key + ": " + ec.message());
  }
  auto open = [](tcp::acceptor& into, const std::string& bind, std::uint16_t port_number) {
    error_code ec;
    auto address = asio::ip::make_address(bind, ec);
    if (ec) throw std::runtime_error("invalid bind address " + bind);
    tcp::endpoint ep(address, port_number);
    into.open(ep.protocol(), ec);
    if (!ec) into.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) into.bind(ep, ec);
    if (!ec) into.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw std::runtime_error("cannot listen on " + describe(ep) + ": " + ec.message());
    return into.local_endpoint();
  };
  auto bound = open(acceptor, options.bind, options.port);
  port = bound.port();
  url = std::string(tls ? "wss://" : "ws://") + describe(bound) + "/ws";
  if (!options.metrics_address.empty())
    metrics_url = "http://" + describe(open(metrics_acceptor, options.metrics_address, options.metrics_port)) + "/metrics";
  if (metrics_url.empty())
    log.write("listening", {{"url", url}});
  else
    log.write("listening", {{"url", url}, {"metrics", metrics_url}});
}

void Server::Impl::acceptMetrics() {
  if (!metrics_acceptor.is_open()) return;
  metrics_acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || stopping) return;
    if (ec) {
      log.write("accept_failed", {{"listener", "metrics"}, {"error", ec.message()}});
      auto retry = std::make_shared<asio::steady_timer>(ioc, std::chrono::milliseconds(100));
      retry->async_wait([this, retry](error_code) {
        if (!stopping) acceptMetrics();
      });
      return;
    }
    std::uint64_t id = next_id++;
    auto address = peerAddress(socket);
    log.write("accepted", id, {{"listener", "metrics"}, {"remote", address.to_string()}});
    std::make_shared<HttpSession<beast::tcp_stream>>(*this, beast::tcp_stream(std::move(socket)), id, classify(address),
                                                     std::string(), false, true)
        ->start();
    acceptMetrics();
  });
}

std::string Server::Impl::renderMetrics() const {
  MetricsGauges g;
  g.connections_open = counted;
  g.websockets_open = websockets;
  g.lobbies = hub.lobbyCount();
  g.players_seated = hub.connectedPlayerCount();
  g.players_dropped = hub.droppedPlayerCount();
  g.cluster = hub.clusterGauges();
  return metrics.render(g);
}

void Server::Impl::accept() {
  acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || stopping) return;
    if (ec) {
      // Out of descriptors and the like: pause instead of spinning.
      log.write("accept_failed", {{"error", ec.message()}});
      auto retry = std::make_shared<asio::steady_timer>(ioc, std::chrono::milliseconds(100));
      retry->async_wait([this, retry](error_code) {
        if (!stopping) accept();
      });
      return;
    }
    std::uint64_t id = next_id++;
    error_code ep_ec;
    auto remote = socket.remote_endpoint(ep_ec);
    log.write("accepted", id, {{"remote", ep_ec ? std::string("?") : describe(remote)}});
    metrics.connectionAccepted();
    socket.set_option(tcp::no_delay(true), ep_ec);
    auto address = peerAddress(socket);
    const bool by_network = !trusted(address);
    ClientAddress client = classify(address);
    std::string refusal = admission(client, by_network);
    if (!refusal.empty()) metrics.connectionRefused();
    if (!refusal.empty() && refusing >= kMaxRefusing) {
      log.write("refused", id, {{"reason", refusal}, {"answered", false}});
      socket.close(ep_ec);
      return accept();
    }
    if (tls)
      startHttp(beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *tls), id, std::move(client),
                std::move(refusal), by_network);
    else
      startHttp(beast::tcp_stream(std::move(socket)), id, std::move(client), std::move(refusal), by_network);
    accept();
  });
}

void Server::Impl::armGrace() {
  auto due = hub.nextExpiry();
  if (!due || stopping || (grace_armed && grace_due <= *due)) return;
  grace_armed = true;
  grace_due = *due;
  grace_timer.expires_at(*due);  // a wait for a later due ends aborted, and is then not ours
  grace_timer.async_wait([this, arming = ++grace_arming](error_code ec) {
    if (arming != grace_arming) return;
    grace_armed = false;
    if (ec || stopping) return;
    hub.expire();
    armGrace();
  });
}

void Server::Impl::beginStop() {
  if (stopping) return;
  stopping = true;
  log.write("stopping", {{"connections", conns.size()}});
  error_code ec;
  acceptor.close(ec);
  metrics_acceptor.close(ec);
  signals.cancel(ec);
  grace_timer.cancel();
  std::vector<Conn*> all(conns.begin(), conns.end());
  for (Conn* c : all) c->shutdown();
  if (conns.empty()) return hub.stop();
  // Peers that never answer the close do not hold the exit up for long.
  stop_timer.expires_after(kStopDeadline);
  stop_timer.async_wait([this](error_code ec2) {
    if (!ec2) ioc.stop();
  });
}

Server::Server(const ServerOptions& options) : impl_(std::make_unique<Impl>(options)) {
  if (options.max_players < 1) throw std::runtime_error("--max-players must be at least 1");
  for (const auto& proxy : options.trust_proxies) {
    error_code ec;
    auto address = asio::ip::make_address(proxy, ec);
    if (ec) throw std::runtime_error("--trust-proxy needs an IP address, got " + proxy);
    impl_->trusted_proxies.push_back(unmapped(address));
  }
  for (auto& origin : impl_->options.allow_origins) {
    auto normal = normalOrigin(origin);
    if (!normal) throw std::runtime_error("--allow-origin needs scheme://host[:port], got " + origin);
    origin = *normal;
  }
  impl_->listen();
  impl_->accept();
  impl_->acceptMetrics();
}

Server::~Server() = default;

std::uint16_t Server::port() const { return impl_->port; }
std::string Server::url() const { return impl_->url; }
std::string Server::metricsUrl() const { return impl_->metrics_url; }

void Server::stopOnSignals() {
  impl_->signals.add(SIGINT);
  impl_->signals.add(SIGTERM);
  impl_->signals.async_wait([this](error_code ec, int) {
    if (!ec) impl_->beginStop();
  });
}

void Server::run() {
  impl_->ioc.run();
  impl_->log.write("stopped");
}

void Server::stop() {
  asio::post(impl_->ioc, [this] { impl_->beginStop(); });
}

}  // namespace khv::server
