// keelhaven-invite-flood: keelhaven-server's time_sync answers while invite pages are looked up
// from a new network each time. In a network namespace of its own (root), where 2001:db8::/32
// is local: the server cannot tell the sources from real ones. Prints the machine, the answer
// times with and without the flood, the lookups' rate and statuses, and the server's CPU.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "bench/common/flags.h"
#include "bench/common/local_server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The server's address lies inside 2001:db8::/32, which main routes as local on lo, so it is
// reachable here although no interface carries it; the syncers' and flooders' sources come from
// the same prefix.
constexpr const char* kServerAddress = "2001:db8:ffff::1";

// Defaults that readFlags may override; sync_rate and baseline have no flag, so they stay as
// written.
struct Config {
  std::string server = "build/bin/keelhaven-server";
  int lookups = 100'000;
  int threads = 4;
  int syncers = 8;       // time_sync connections, each from its own network
  int sync_rate = 30;    // per connection and second, under the 40 a connection may send
  double baseline = 3;   // seconds of time_sync alone before the flood
};

std::string cpuModel() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  return "?";
}

// Splits /proc/<pid>/stat only after the last ')', since the command name in parentheses may hold
// spaces. The first field kept is the state, so index 11 is utime and 12 is stime, both in clock
// ticks; for example, 250 plus 50 ticks at 100 per second gives 3.0 s.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto close = stat.rfind(')');
  std::vector<std::string> fields;
  std::string field;
  for (char c : stat.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

tcp::endpoint serverAt(std::uint16_t port) { return {asio::ip::make_address(kServerAddress), port}; }

// Port 0 lets the kernel choose the local port; the socket must be bound here, before connect, for
// the server to see this source.
void bindTo(tcp::socket& socket, const std::string& source) {
  socket.open(tcp::v6());
  socket.bind(tcp::endpoint(asio::ip::make_address(source), 0));
}

// Answer times in µs of one phase, from every sync connection.
struct Samples {
  std::mutex mutex;
  std::vector<double> us;
  void add(double v) {
    std::lock_guard lock(mutex);
    us.push_back(v);
  }
  void print(const char* phase) {
    std::lock_guard lock(mutex);
    std::sort(us.begin(), us.end());
    // The index q·size is clamped to the last sample: 200 samples at q = 0.99 read index 198. An
    // empty phase prints zeros.
    auto at = [&](double q) { return us.empty() ? 0.0 : us[std::min(us.size() - 1, std::size_t(q * us.size()))]; };
    std::printf("time_sync %-9s samples=%zu p50=%.3fms p99=%.3fms max=%.3fms\n", phase, us.size(), at(0.5) / 1000,
                at(0.99) / 1000, us.empty() ? 0.0 : us.back() / 1000);
  }
};

}  // namespace

int main(int argc, char** argv) {
  Config config;
  using Value = const std::string&;
  if (!khv::bench::readFlags(argc, argv,
                             {{"--server", [&](Value v) { config.server = v; }},
                              {"--lookups", [&](Value v) { config.lookups = std::stoi(v); }},
                              {"--threads", [&](Value v) { config.threads = std::stoi(v); }},
                              {"--syncers", [&](Value v) { config.syncers = std::stoi(v); }}},
                             "usage: keelhaven-invite-flood [--server PATH] [--lookups N] [--threads N] [--syncers N]\n"))
    return 2;
  // The new namespace is entered before the server starts, so the server inherits it along with
  // the routes set up below.
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET): run as root");
    return 1;
  }
  if (std::system("ip link set lo up && ip -6 route add local 2001:db8::/32 dev lo") != 0) return 1;
  // Allows binding addresses not assigned to any interface, which the per-lookup sources need.
  std::ofstream("/proc/sys/net/ipv6/ip_nonlocal_bind") << "1\n";

  std::optional<khv::bench::LocalServer> server;
  try {
    // Listening on "::" makes the server accept on kServerAddress and on every other address in
    // the local prefix.
    server.emplace(config.server, std::vector<std::string>{"--bind", "::"});
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  const pid_t pid = server->pid();
  const std::uint16_t port = server->port();

  std::printf("machine: %s, %u CPUs\n", cpuModel().c_str(), std::thread::hardware_concurrency());
  std::printf("lookups=%d threads=%d syncers=%d sync_rate=%d/s each\n", config.lookups, config.threads, config.syncers,
              config.sync_rate);

  Samples baseline, flood;
  std::atomic<bool> flooding{false}, done{false};
  std::atomic<int> sync_errors{0};
  std::vector<std::thread> syncers;
  for (int s = 0; s < config.syncers; ++s)
    syncers.emplace_back([&, s] {
      try {
        asio::io_context ioc;
        websocket::stream<tcp::socket> ws(ioc);
        // Syncer s connects from 2001:db8:fffe:<s+1>::1, a network of its own and apart from every
        // flood source.
        bindTo(ws.next_layer(), "2001:db8:fffe:" + std::to_string(s + 1) + "::1");
        ws.next_layer().connect(serverAt(port));
        ws.handshake("[" + std::string(kServerAddress) + "]:" + std::to_string(port), "/ws");
        beast::flat_buffer buffer;
        // The first message is read and dropped before timing starts, so it never counts as an
        // answer time.
        ws.read(buffer);  // "connected"
        // At 30 per second the gap is 33,333 µs. The deadlines are absolute, so one late answer
        // does not push back the rounds after it.
        const auto gap = std::chrono::microseconds(1'000'000 / config.sync_rate);
        auto next = Clock::now();
        for (std::uint64_t seq = 1; !done; ++seq) {
          next += gap;
          std::this_thread::sleep_until(next);
          // The phase is read before the send, so each sample goes to the phase in which its
          // request left.
          const bool in_flood = flooding;
          const auto sent = Clock::now();
          ws.write(asio::buffer(R"({"protocol_version":2,"seq":)" + std::to_string(seq) +
                                R"(,"message":{"type":"time_sync","data":{"client_time_ms":)" + std::to_string(seq) + "}}}"));
          buffer.clear();
          ws.read(buffer);
          const double us = std::chrono::duration<double, std::micro>(Clock::now() - sent).count();
          (in_flood ? flood : baseline).add(us);
        }
      } catch (const std::exception&) {
        ++sync_errors;
      }
    });

  std::this_thread::sleep_for(std::chrono::duration<double>(config.baseline));
  flooding = true;
  std::atomic<int> ok{0}, not_found{0}, refused{0}, other{0};
  // CPU time is taken around the flood alone, so the baseline phase does not count toward it.
  const double cpu_before = cpuSeconds(pid);
  const auto start = Clock::now();
  std::vector<std::thread> flooders;
  for (int t = 0; t < config.threads; ++t)
    flooders.emplace_back([&, t] {
      asio::io_context ioc;
      char source[64];
      // Lookups are striped across threads: thread t takes i = t, t+threads, t+2·threads, and so
      // on.
      for (int i = t; i < config.lookups; i += config.threads) {
        // Each lookup gets its own /64: i = 70,000 gives 2001:db8:11:1170::1, since 70,000 /
        // 65,536 = 1 and the remainder is 4,464 = 0x1170.
        std::snprintf(source, sizeof source, "2001:db8:%x:%x::1", 0x10 + i / 65536, i % 65536);
        try {
          tcp::socket socket(ioc);
          bindTo(socket, source);
          socket.connect(serverAt(port));
          // The request is HTTP/1.1 (version 11) with keep-alive off, so every lookup pays for a
          // fresh connection.
          http::request<http::empty_body> req(http::verb::get, "/join/ZZZZZZZZZZ", 11);
          req.set(http::field::host, "[" + std::string(kServerAddress) + "]");
          req.keep_alive(false);
          http::write(socket, req);
          beast::flat_buffer buffer;
          http::response<http::string_body> res;
          http::read(socket, buffer, res);
          const int status = res.result_int();
          (status == 200 ? ok : status == 404 ? not_found : status == 429 ? refused : other)++;
        } catch (const std::exception&) {
          // A failed connect, write or read counts as other, beside statuses outside 200, 404 and
          // 429.
          ++other;
        }
      }
    });
  for (auto& t : flooders) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpuSeconds(pid) - cpu_before;
  // Syncers see done after their current round and then leave, so the joins below wait at most one
  // gap plus one answer.
  flooding = false;
  done = true;
  for (auto& t : syncers) t.join();
  server->stop();

  // The rate divides every lookup, failed ones included, by the flood's wall time. CPU is a share
  // of one core: 1.5 s over 3 s prints 50%.
  std::printf("lookups: %d in %.2fs (%.0f/s), 404=%d 200=%d 429=%d other=%d; server CPU %.0f%% of one core\n",
              config.lookups, seconds, config.lookups / seconds, not_found.load(), ok.load(), refused.load(),
              other.load(), 100 * cpu / seconds);
  baseline.print("alone");
  flood.print("flooded");
  if (sync_errors) std::printf("sync connections lost: %d\n", sync_errors.load());
  return 0;
}
