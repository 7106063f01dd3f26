#pragma once
// keelhaven-server's network side: one io_context thread serving /ws, /healthz, /metrics and 404s.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "event_log.h"

namespace khv::server {

struct ServerOptions {
  std::string bind = "127.0.0.1";
  std::uint16_t port = 7420;
  std::chrono::milliseconds sail_lead{3000};
  std::chrono::milliseconds resume_grace{60000};
  int max_players = 6;
  std::size_t max_connections = 20000;  // past it, new connections get 503; 0: no cap
  std::size_t max_per_address = 64;     // connections from one network; 0: no cap
  int ipv6_prefix = 64;                 // IPv6 addresses count by this prefix, IPv4 by address
  bool cap_loopback = false;            // loopback is exempt by default: a proxy on this host
  // Proxies whose X-Forwarded-For or Forwarded names the client; with any, loopback counts too.
  std::vector<std::string> trust_proxies;
  // Origins besides the server's own whose pages may open /ws, each scheme://host[:port].
  std::vector<std::string> allow_origins;
  // A connection with no seat that sends nothing for this long is closed; zero: never.
  std::chrono::seconds idle_timeout{60};
  std::string tls_cert;  // both set: serve wss
  std::string tls_key;
  std::string redis_url;  // redis://HOST:PORT/DB: join a cluster; empty: lobbies in this process only
  LogFormat log_format = LogFormat::logfmt;
  bool legacy_protocol = false;  // serve none of the protocol's additions, as an older server
  // Set: GET /metrics is served on this plain-HTTP address instead of the main listener.
  std::string metrics_address;
  std::uint16_t metrics_port = 0;
};

class Server {
 public:
  // Binds and listens; throws std::exception with a readable message on failure.
  explicit Server(const ServerOptions& options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  std::string url() const;  // ws://ADDR:PORT/ws or wss://...
  std::string metricsUrl() const;  // http://ADDR:PORT/metrics of the separate listener, or ""

  void stopOnSignals();  // SIGINT and SIGTERM start stop()
  void run();            // serves on the calling thread until stopped
  void stop();           // any thread: close every connection with "going away", then run() returns

  struct Impl;  // named here so the transport's session types can reach it

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace khv::server
