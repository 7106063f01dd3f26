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

#include "redis_client.h"
#include "server.h"

namespace {

constexpr const char* kUsage =
    "usage: keelhaven-server [--bind ADDR] [--port N] [--sail-lead-ms N] [--resume-grace-s N]\n"
    "                        [--max-players N] [--max-connections N] [--max-per-address N]\n"
    "                        [--tls-cert PEM --tls-key PEM] [--redis redis://HOST:PORT/DB]\n";

constexpr std::string_view kFlags[] = {"--bind",          "--port",        "--sail-lead-ms",
                                       "--resume-grace-s", "--max-players", "--max-connections",
                                       "--max-per-address", "--tls-cert",   "--tls-key",
                                       "--redis"};

std::optional<long long> number(std::string_view text, long long min, long long max) {
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  khv::server::ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    std::string_view value;
    bool inline_value = false;
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      inline_value = true;
    }
    if (std::find(std::begin(kFlags), std::end(kFlags), arg) == std::end(kFlags)) {
      std::cerr << "keelhaven-server: unknown option " << arg << "\n" << kUsage;
      return 2;
    }
    if (inline_value) {
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      std::cerr << "keelhaven-server: " << arg << " needs a value\n" << kUsage;
      return 2;
    }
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
    } else if (arg == "--redis") {
      options.redis_url = std::string(value);
      try {
        khv::server::parseRedisUrl(options.redis_url);
      } catch (const std::exception& e) {
        std::cerr << "keelhaven-server: " << e.what() << "\n";
        return 2;
      }
    } else if (arg == "--tls-cert") {
      options.tls_cert = std::string(value);
    } else {
      options.tls_key = std::string(value);
    }
  }
  if (options.tls_cert.empty() != options.tls_key.empty()) {
    std::cerr << "keelhaven-server: --tls-cert and --tls-key must be given together\n" << kUsage;
    return 2;
  }
  try {
    khv::server::Server server(options);
    server.stopOnSignals();
    std::cout << "listening on " << server.url() << std::endl;
    server.run();
    std::fprintf(stderr, "keelhaven-server: stopped\n");
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "keelhaven-server: " << e.what() << "\n";
    return 1;
  }
}
