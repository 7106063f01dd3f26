/*
 * Gives each test its own redis-server and a relay that can cut a client off from it. RedisServer
 * takes a free loopback port and a temporary folder; start runs redis-server through Process and
 * waits until the port accepts connections. stop, restartEmpty and the destructor take it down
 * through that same Process. TcpRelay listens on its own port, and a background thread pairs each
 * accepted socket with a new connection to the target and copies bytes both ways. pause, kill and
 * start steer that thread through atomic flags and the listener, which mutex_ guards.
 */
#include "test_redis.h"

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace khv::server::testing {

namespace {
// Debian's paths (scripts/setup installs redis-server, which brings redis-cli).
const std::string kRedisServer = "/usr/bin/redis-server";
const std::string kRedisCli = "/usr/bin/redis-cli";
}  // namespace

namespace {
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}
}  // namespace

// Binding port 0 lets the kernel pick a port, and getsockname reads it back. The socket is closed
// before returning, so another process can take the port before the caller binds it.
std::uint16_t freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

bool waitListening(std::uint16_t port, int timeout_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Tries a connect every 20 ms; a connection that succeeds is closed at once.
  while (std::chrono::steady_clock::now() < until) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

RedisServer::RedisServer() : port_(freeLoopbackPort()) {
  char tmpl[] = "/tmp/khv-redis-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  start();
}

RedisServer::~RedisServer() {
  // Kills and reaps Redis before its folder is removed.
  process_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void RedisServer::start() {
  process_ = std::make_unique<Process>(kRedisServer, std::vector<std::string>{
      "--bind", "127.0.0.1", "--port", std::to_string(port_), "--dir", dir_, "--save", "",
      "--appendonly", "yes", "--daemonize", "no", "--protected-mode", "yes", "--logfile", ""});
  if (!waitListening(port_)) throw std::runtime_error("redis-server did not start");
}

void RedisServer::stop() {
  if (!process_) return;
  process_->signal(SIGTERM);
  // Reaping here lets start run again on the same port and folder.
  process_->wait();
  process_.reset();
}

std::string RedisServer::cli(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {kRedisCli, "-h", "127.0.0.1", "-p", std::to_string(port_)};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string cmd;
  // Each argument goes in single quotes for the shell that popen runs, so an empty argument still
  // arrives as one.
  for (auto& a : argv) cmd += "'" + a + "' ";
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

void RedisServer::signal(int sig) {
  if (process_) process_->signal(sig);
}

void RedisServer::restartEmpty() {
  if (process_) {
    // SIGKILL gives Redis no chance to write; the folder's contents are then removed, but the
    // folder itself is kept for start.
    process_->signal(SIGKILL);
    process_->wait();
    process_.reset();
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) std::filesystem::remove_all(entry.path(), ec);
  start();
}

namespace {
int listenOn(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("relay cannot listen");
  }
  return fd;
}
}  // namespace

TcpRelay::TcpRelay(std::uint16_t target) : target_(target), port_(freeLoopbackPort()) {
  listener_ = listenOn(port_);
  thread_ = std::thread([this] { run(); });
}

TcpRelay::~TcpRelay() {
  // run checks stop_ at least once per 10 ms poll; joining before the close keeps the thread from
  // using a closed listener.
  stop_ = true;
  thread_.join();
  std::lock_guard lock(mutex_);
  if (listener_ >= 0) ::close(listener_);
}

void TcpRelay::kill() {
  killed_ = true;
  while (killed_) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the loop closed them
}

void TcpRelay::start() {
  std::lock_guard lock(mutex_);
  if (listener_ < 0) listener_ = listenOn(port_);
}

void TcpRelay::run() {
  std::vector<std::pair<int, int>> pairs;  // (from node, to Redis)
  auto closeAll = [&] {
    for (auto [a, b] : pairs) {
      ::close(a);
      ::close(b);
    }
    pairs.clear();
  };
  char buf[65536];
  while (!stop_) {
    if (killed_) {
      closeAll();
      std::lock_guard lock(mutex_);
      if (listener_ >= 0) ::close(listener_);
      listener_ = -1;
      killed_ = false;
    }
    std::vector<pollfd> fds;
    int listener;
    {
      std::lock_guard lock(mutex_);
      // Copied under the lock because start may set listener_ from another thread.
      listener = listener_;
    }
    if (listener >= 0) fds.push_back({listener, POLLIN, 0});
    // Paused pairs are not polled at all: a side that hung up would report POLLHUP in every
    // round, and the loop would spin a core for the whole pause.
    bool paused = paused_;
    if (!paused)
      for (auto [a, b] : pairs) {
        // Each pair takes two slots: the client side, then the Redis side.
        fds.push_back({a, POLLIN, 0});
        fds.push_back({b, POLLIN, 0});
      }
    // A pair accepted below has no entry in fds until the next round.
    const std::size_t polled = paused ? 0 : pairs.size();
    // The 10 ms limit makes the loop look at stop_, killed_ and paused_ again even when no socket
    // has anything to read.
    if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
    std::size_t i = 0;
    if (listener >= 0) {
      if (fds[0].revents & POLLIN) {
        int in = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(target_);
        // Each accepted client gets its own new connection to the target; if that connect fails,
        // the client is closed at once.
        if (in >= 0 && ::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
          pairs.emplace_back(in, out);
        } else {
          if (in >= 0) ::close(in);
          ::close(out);
        }
      }
      i = 1;
    }
    std::vector<std::size_t> dead;
    // With the listener in fds[0], pair p sits at fds[1 + 2p] and fds[2 + 2p]. The listener is
    // still polled while paused, so new pairs can be accepted during a pause.
    for (std::size_t p = 0; p < polled && !paused; ++p, i += 2) {
      for (std::size_t side = 0; side < 2; ++side) {
        const pollfd& f = fds[i + side];
        if (!(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        int from = side == 0 ? pairs[p].first : pairs[p].second;
        int to = side == 0 ? pairs[p].second : pairs[p].first;
        ssize_t n = ::read(from, buf, sizeof buf);
        // A read of 0, when the peer has closed, or an error marks the pair dead; the write loop
        // repeats until all n bytes are written or a write fails.
        bool ok = n > 0;
        for (ssize_t done = 0; ok && done < n;) {
          ssize_t w = ::write(to, buf + done, static_cast<std::size_t>(n - done));
          ok = w > 0;
          done += w;
        }
        if (!ok) {
          dead.push_back(p);
          // Stops after the first failing side, so a pair is never listed twice.
          break;
        }
      }
    }
    // Erasing from the highest index down keeps the lower indices in dead valid.
    for (auto it = dead.rbegin(); it != dead.rend(); ++it) {
      ::close(pairs[*it].first);
      ::close(pairs[*it].second);
      pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(*it));
    }
  }
  closeAll();
}

}  // namespace khv::server::testing
