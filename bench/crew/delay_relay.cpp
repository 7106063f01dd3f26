/*
 * Relays TCP on a loopback port the system picks, and each accepted client gets its own connection
 * to the upstream port. One thread polls every socket and queues each chunk it reads with a
 * release time: arrival plus the direction's delay, uniform jitter and, optionally, exponential
 * queueing. Due chunks are sent in order. End of stream is queued as an empty chunk, and sending
 * it closes the whole pair. The destructor sets stop_ and writes a byte to the wake pipe to end
 * the poll early.
 */
#include "delay_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace khv::bench {
namespace {

using Clock = std::chrono::steady_clock;

void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

int loopbackSocket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// One direction of one connection: chunks read, each with the time it may leave.
struct Direction {
  int from = -1;
  int to = -1;
  std::chrono::microseconds delay{};
  std::deque<std::pair<Clock::time_point, std::string>> queue;
  // Release times never go below this, so chunks keep their order. For example, if A is due at 45
  // ms and B arrives 1 ms later with negative jitter giving 36 ms, B is raised to 45 ms.
  Clock::time_point lastRelease{};
  bool ended = false;  // `from` said end of stream
};

struct Pair {
  Direction up, down;
  // Each socket appears once as a `from`, so closing up.from and down.from closes both sockets of
  // the pair.
  bool dead = false;
};

}  // namespace

DelayRelay::DelayRelay(std::uint16_t upstreamPort, Path path, unsigned seed)
    : upstreamPort_(upstreamPort), path_(path), seed_(seed) {
  listener_ = loopbackSocket();
  sockaddr_in a = loopback(0);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("bind");
  if (::listen(listener_, 64) != 0) fail("listen");
  socklen_t len = sizeof a;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  // The port is bound as 0, so the real port is read back with getsockname.
  port_ = ntohs(a.sin_port);
  // Non-blocking, so the destructor's wake-up write cannot block.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) fail("pipe");
  thread_ = std::thread([this] { run(); });
}

DelayRelay::~DelayRelay() {
  stop_ = true;
  const char b = 0;
  (void)!::write(wake_[1], &b, 1);
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void DelayRelay::run() {
  std::mt19937 random(seed_);
  std::uniform_int_distribution<long long> jitter(-path_.jitter.count(), path_.jitter.count());
  // Queueing behind other traffic: mostly short, now and then long.
  std::exponential_distribution<double> queueing(path_.queueMean.count() > 0 ? 1.0 / double(path_.queueMean.count()) : 1.0);
  std::vector<std::unique_ptr<Pair>> pairs;
  char buffer[64 * 1024];

  while (!stop_) {
    // Sleep until input arrives or the next held chunk is due.
    const auto now = Clock::now();
    // Poll for at most 1 s even with nothing queued.
    auto due = now + std::chrono::seconds(1);
    std::vector<pollfd> fds{{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    std::vector<Direction*> readers;
    for (auto& p : pairs) {
      for (Direction* d : {&p->up, &p->down}) {
        if (!d->queue.empty()) due = std::min(due, d->queue.front().first);
        if (!d->ended) {
          fds.push_back({d->from, POLLIN, 0});
          readers.push_back(d);
        }
      }
    }
    // Rounding down to whole milliseconds makes a wait under 1 ms become 0, so the loop spins
    // until the chunk is due rather than oversleeping.
    const auto waitMs = std::max<long long>(0, std::chrono::duration_cast<std::chrono::microseconds>(due - now).count() / 1000);
    ::poll(fds.data(), fds.size(), int(waitMs));

    // Slot 0 is the listener and slot 1 is the wake pipe; the readers' slots start at 2.
    if (fds[0].revents & POLLIN) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        const int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const int server = loopbackSocket();
        sockaddr_in a = loopback(upstreamPort_);
        // A blocking connect. If upstream refuses, the client is dropped at once.
        if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
          ::close(client);
          ::close(server);
        } else {
          auto p = std::make_unique<Pair>();
          // up reads from the client and writes to the server; down goes the other way with its
          // own delay.
          p->up = {client, server, path_.toServer, {}, {}, false};
          p->down = {server, client, path_.toClient, {}, {}, false};
          pairs.push_back(std::move(p));
        }
      }
    }
    for (size_t i = 0; i < readers.size(); ++i) {
      if (!(fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Direction* d = readers[i];
      const ssize_t n = ::recv(d->from, buffer, sizeof buffer, MSG_DONTWAIT);
      // End of file or a hard error ends this direction. EAGAIN and EINTR leave it to be read
      // again on the next pass.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        d->ended = true;
        // The maximum time point is never reached, so this marker leaves only when it is alone in
        // the queue, after all earlier data has been sent.
        d->queue.emplace_back(Clock::time_point::max(), std::string());  // the end, after the rest
        continue;
      }
      if (n < 0) continue;
      const auto arrived = Clock::now();
      auto release = arrived + d->delay + std::chrono::microseconds(jitter(random));
      if (path_.queueMean.count() > 0) release += std::chrono::microseconds(static_cast<long long>(queueing(random)));
      release = std::max(release, d->lastRelease);
      d->lastRelease = release;
      d->queue.emplace_back(release, std::string(buffer, size_t(n)));
    }
    const auto sendTime = Clock::now();
    for (auto& p : pairs) {
      for (Direction* d : {&p->up, &p->down}) {
        // A due chunk is sent, or the end marker once nothing precedes it.
        while (!d->queue.empty() && (d->queue.front().first <= sendTime || (d->queue.front().second.empty() && d->queue.size() == 1))) {
          const std::string chunk = std::move(d->queue.front().second);
          d->queue.pop_front();
          if (chunk.empty()) {
            // The end of either direction ends the pair, so the other direction's held chunks are
            // dropped.
            p->dead = true;
            break;
          }
          // Blocking: the chunks are small and the far side reads.
          size_t off = 0;
          // Loop until the whole chunk is written, since send may write only part of it.
          while (off < chunk.size()) {
            const ssize_t w = ::send(d->to, chunk.data() + off, chunk.size() - off, MSG_NOSIGNAL);
            if (w <= 0) {
              p->dead = true;
              break;
            }
            off += size_t(w);
          }
          if (p->dead) break;
        }
      }
    }
    // The pair is removed after its sockets are closed.
    std::erase_if(pairs, [](const std::unique_ptr<Pair>& p) {
      if (!p->dead) return false;
      ::close(p->up.from);
      ::close(p->down.from);
      return true;
    });
  }
  // On stop, the open pairs are closed without sending what they still hold.
  for (auto& p : pairs) {
    ::close(p->up.from);
    ::close(p->down.from);
  }
}

}  // namespace khv::bench
