// keelhaven-server: the coordination server crews meet on.
#include <algorithm>
#include <charconv>
#include <iterator>
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "peers.h"
#include "redis_client.h"
#include "server.h"

namespace {

// Printed after `--help`, and after an unknown option, a flag with no value, or an unpaired TLS
// flag; errors reported through `bad` give only their own line, without it.
constexpr const char* kUsage =
    "usage: keelhaven-server [--bind ADDR] [--port N] [--sail-lead-ms N] [--resume-grace-s N]\n"
    "                        [--max-players N] [--max-connections N] [--max-per-address N]\n"
    "                        [--ipv6-prefix N] [--trust-proxy ADDR]... [--allow-origin ORIGIN]...\n"
    "                        [--idle-timeout-s N] [--tls-cert PEM --tls-key PEM]\n"
    "                        [--metrics-bind ADDR:PORT] [--log-format logfmt|json]\n"
    "                        [--redis redis://HOST:PORT/DB] [--legacy-protocol]\n";

// The rest of --help; the manual page says the same at more length.
constexpr const char* kHelp =
    "The coordination server Keelhaven crews meet on: the lobby protocol over WebSocket at /ws,\n"
    "GET /healthz and GET /metrics (Prometheus text format).\n"
    "\n"
    "Options (also --flag=VALUE):\n"
    "  --bind ADDR             address to listen on (default 127.0.0.1)\n"
    "  --port N                port; 0 picks a free one (default 7420)\n"
    "  --sail-lead-ms N        how far ahead Set Sail is scheduled (default 3000)\n"
    "  --resume-grace-s N      how long a dropped player keeps its seat (default 60)\n"
    "  --max-players N         lobby capacity (default 6)\n"
    "  --max-connections N     connections held at once, past it 503; 0: no cap (default 20000)\n"
    "  --max-per-address N     connections from one network (an IPv4 address, an IPv6 prefix),\n"
    "                          past it 503; loopback is exempt unless a proxy is trusted;\n"
    "                          0: no cap (default 64)\n"
    "  --ipv6-prefix N         IPv6 clients count by their first N bits for every cap and\n"
    "                          budget, IPv4 by address; 128: by address (default 64)\n"
    "  --trust-proxy ADDR      a reverse proxy at this address names the client in\n"
    "                          X-Forwarded-For or Forwarded; loopback is then counted too\n"
    "                          (repeatable)\n"
    "  --allow-origin ORIGIN   web pages of scheme://host[:port] may open /ws besides the\n"
    "                          server's own; other pages get 403 (repeatable)\n"
    "  --idle-timeout-s N      close a connection that holds no seat and sends nothing for N s\n"
    "                          with code 4002; 0: never (default 60)\n"
    "  --tls-cert PEM          serve wss:// with this certificate chain (needs --tls-key)\n"
    "  --tls-key PEM           the certificate's private key\n"
    "  --metrics-bind ADDR:PORT\n"
    "                          serve /metrics on this plain-HTTP address instead of the main\n"
    "                          listener ([ADDR]:PORT for IPv6; port 0 picks a free one)\n"
    "  --log-format FORMAT     logfmt (key=value, the default) or json: one line per event on\n"
    "                          standard error\n"
    "  --redis URL             redis://HOST[:PORT][/DB]: one node of a cluster whose lobbies\n"
    "                          live in that Redis; /healthz says 503 while it is unreachable\n"
    "  --legacy-protocol       serve only the base lobby protocol, announcing none of its\n"
    "                          additions, as an older server does (for testing programs)\n"
    "  -h, --help              print this help and exit\n"
    "  --version               print the version and exit\n"
    "\n"
    "When ready it prints \"listening on ws://ADDR:PORT/ws\" (and \"metrics on\n"
    "http://ADDR:PORT/metrics\" with --metrics-bind) on standard output. SIGINT and SIGTERM\n"
    "close every connection with \"going away\" and exit 0. Bad options exit 2; a bind or TLS\n"
    "failure exits 1.\n";

// The flags that take a value, matched exactly, so a prefix or a change of case counts as an
// unknown option. `--legacy-protocol`, `--help` and `--version` are handled before this lookup.
// `--tls-key` has no branch of its own in `main`: it is the last `else`.
constexpr std::string_view kFlags[] = {"--bind",          "--port",          "--sail-lead-ms", "--resume-grace-s",
                                       "--max-players",   "--max-connections", "--max-per-address",
                                       "--ipv6-prefix",   "--trust-proxy",   "--allow-origin", "--idle-timeout-s",
                                       "--tls-cert",      "--tls-key",       "--metrics-bind", "--log-format",
                                       "--redis"};

// The whole text must parse and fall in [min, max], or the result is empty. For example, "80x"
// stops early, "65536" with max 65535 is out of range, and an empty text, a leading '+' or a space
// makes `from_chars` fail. An overflowing value also fails with an error code rather than
// wrapping.
std::optional<long long> number(std::string_view text, long long min, long long max) {
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) return std::nullopt;
  return value;
}

// ADDR:PORT, or [ADDR]:PORT for IPv6.
bool hostPort(std::string_view text, std::string& host, std::uint16_t& port) {
  // The last colon splits host from port, so "[::1]:9100" gives colon 5, host "::1" and port 9100.
  // A colon at position 0 means there is no host at all.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view addr = text.substr(0, colon);
  if (addr.front() == '[') {
    // "[]" is too short and "[::1:80" has no closing bracket; both are refused.
    if (addr.size() < 3 || addr.back() != ']') return false;
    addr = addr.substr(1, addr.size() - 2);
  } else if (addr.find(':') != std::string_view::npos) {
    return false;  // a bare IPv6 address is ambiguous
  }
  // Port 0 is allowed here; the help text says it picks a free port.
  auto n = number(text.substr(colon + 1), 0, 65535);
  if (!n) return false;
  // `host` and `port` are written only on success, so on failure the options keep their defaults.
  host = std::string(addr);
  port = static_cast<std::uint16_t>(*n);
  return true;
}

}  // namespace

// Arguments are read left to right. A single-valued flag given twice keeps its last value, and
// `--trust-proxy` and `--allow-origin` append one entry each time. Checks that span flags, such as
// the TLS pair, wait until every argument is read.
int main(int argc, char** argv) {
  khv::server::ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // This is compared before the '=' split, so "--help=x" becomes "--help" with a value and is
    // reported as an unknown option. Arguments after `--help` are never checked.
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage << "\n" << kHelp;
      return 0;
    }
    if (arg == "--version") {
      std::cout << "keelhaven-server " KHV_APP_VERSION "\n";
      return 0;
    }
    std::string_view value;
    bool inline_value = false;
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      inline_value = true;
    }
    // "--legacy-protocol=1" does not match here and is rejected below as unknown, because the flag
    // is not in `kFlags`.
    if (arg == "--legacy-protocol" && !inline_value) {
      options.legacy_protocol = true;
      continue;
    }
    if (std::find(std::begin(kFlags), std::end(kFlags), arg) == std::end(kFlags)) {
      std::cerr << "keelhaven-server: unknown option " << arg << "\n" << kUsage;
      return 2;
    }
    // The value was already taken from the '=' form.
    if (inline_value) {
    } else if (i + 1 < argc) {
      // The next argument is taken as the value whatever it looks like, so "--bind --port" sets
      // the bind address to "--port".
      value = argv[++i];
    } else {
      std::cerr << "keelhaven-server: " << arg << " needs a value\n" << kUsage;
      return 2;
    }
    // Prints which flag got what and returns exit code 2 for `main` to return.
    auto bad = [&](const char* what) {
      std::cerr << "keelhaven-server: " << arg << " must be " << what << ", got \"" << value << "\"\n";
      return 2;
    };
    if (arg == "--bind") {
      options.bind = std::string(value);
    } else if (arg == "--port") {
      auto n = number(value, 0, 65535);
      if (!n) return bad("a port from 0 to 65535");
      options.port = static_cast<std::uint16_t>(*n);
    } else if (arg == "--sail-lead-ms") {
      auto n = number(value, 0, 3'600'000);
      if (!n) return bad("milliseconds from 0 to 3600000");
      options.sail_lead = std::chrono::milliseconds(*n);
    } else if (arg == "--resume-grace-s") {
      auto n = number(value, 0, 86'400);
      if (!n) return bad("seconds from 0 to 86400");
      options.resume_grace = std::chrono::seconds(*n);
    } else if (arg == "--max-players") {
      auto n = number(value, 1, 1000);
      if (!n) return bad("a number from 1 to 1000");
      options.max_players = static_cast<int>(*n);
    } else if (arg == "--max-connections") {
      auto n = number(value, 0, 10'000'000);
      if (!n) return bad("a number from 0 (no cap) to 10000000");
      options.max_connections = static_cast<std::size_t>(*n);
    } else if (arg == "--max-per-address") {
      auto n = number(value, 0, 10'000'000);
      if (!n) return bad("a number from 0 (no cap) to 10000000");
      options.max_per_address = static_cast<std::size_t>(*n);
    } else if (arg == "--ipv6-prefix") {
      auto n = number(value, 0, 128);
      if (!n) return bad("a prefix length from 0 to 128");
      options.ipv6_prefix = static_cast<int>(*n);
    } else if (arg == "--trust-proxy") {
      // The text only has to parse as an address; the text itself is what gets stored.
      boost::system::error_code ec;
      boost::asio::ip::make_address(std::string(value), ec);
      if (ec) return bad("an IP address");
      options.trust_proxies.emplace_back(value);
    } else if (arg == "--allow-origin") {
      // The origin is checked with `normalOrigin`, but the text as given is what is stored.
      if (!khv::server::normalOrigin(value)) return bad("an origin, scheme://host[:port]");
      options.allow_origins.emplace_back(value);
    } else if (arg == "--idle-timeout-s") {
      auto n = number(value, 0, 86'400);
      if (!n) return bad("seconds from 0 (never) to 86400");
      options.idle_timeout = std::chrono::seconds(*n);
    } else if (arg == "--redis") {
      // `parseRedisUrl` is called only to validate the URL; the URL text itself is what goes into
      // the options. Its exception message is printed, and the exit code is 2.
      options.redis_url = std::string(value);
      try {
        khv::server::parseRedisUrl(options.redis_url);
      } catch (const std::exception& e) {
        std::cerr << "keelhaven-server: " << e.what() << "\n";
        return 2;
      }
    } else if (arg == "--tls-cert") {
      // Neither PEM path is read here; a failure loading them surfaces as an exception from the
      // `Server` constructor and exits 1.
      options.tls_cert = std::string(value);
    } else if (arg == "--metrics-bind") {
      // The parsed host and port are written straight into the options.
      if (!hostPort(value, options.metrics_address, options.metrics_port))
        return bad("ADDR:PORT (or [ADDR]:PORT)");
    } else if (arg == "--log-format") {
      if (value == "logfmt") {
        options.log_format = khv::server::LogFormat::logfmt;
      } else if (value == "json") {
        options.log_format = khv::server::LogFormat::json;
      } else {
        return bad("logfmt or json");
      }
    } else {
      // Only `--tls-key` can reach this branch, since every other flag in `kFlags` has its own
      // branch.
      options.tls_key = std::string(value);
    }
  }
  // Exactly one of the pair being set is a usage error, so it exits 2 before any socket is opened.
  if (options.tls_cert.empty() != options.tls_key.empty()) {
    std::cerr << "keelhaven-server: --tls-cert and --tls-key must be given together\n" << kUsage;
    return 2;
  }
  // The server is constructed first and signal handling installed, then the ready lines are
  // printed and flushed before `run` blocks. A reader of standard output therefore sees "listening
  // on" only once the server has been built. `run` returns after a stop, which gives exit 0; any
  // exception from construction or running exits 1.
  try {
    khv::server::Server server(options);
    server.stopOnSignals();
    std::cout << "listening on " << server.url() << "\n";
    if (!server.metricsUrl().empty()) std::cout << "metrics on " << server.metricsUrl() << "\n";
    std::cout << std::flush;
    server.run();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "keelhaven-server: " << e.what() << "\n";
    return 1;
  }
}
