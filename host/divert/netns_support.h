// Two network namespaces joined by a veth pair, for the packet library's tests and the
// packet benchmark (root only). The client side holds 198.51.100.1, 203.0.113.1,
// 2001:db8:1::1 and 2001:db8:2::1; the server side the same networks' .10 / ::10. The
// namespaces, and with them every firewall rule made inside, go when the pair is destroyed.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace khv::netns {

inline constexpr const char* kIp = "/usr/sbin/ip";
inline constexpr const char* kIptables = "/usr/sbin/iptables";
inline constexpr const char* kIp6tables = "/usr/sbin/ip6tables";

struct RunResult {
  int status = -1;  // exit status, -1 when it did not start or was killed
  std::string output;
};

// A program left running (the probe, a stand-in game process); killed when dropped.
class Child {
 public:
  Child() = default;
  explicit Child(const std::vector<std::string>& args, bool capture = false, bool capture_stderr = false) {
    int fds[2] = {-1, -1};
    if (capture && ::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> text = args;
    std::vector<char*> argv;
    for (auto& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (capture) ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    else ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (capture && capture_stderr) ::posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    if (capture) {
      ::close(fds[1]);
      out_ = fds[0];
    }
  }
  ~Child() {
    kill(SIGKILL);
    wait();
    if (out_ >= 0) ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void kill(int sig) {
    if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
  }
  int wait() {
    if (pid_ <= 0 || reaped_) return status_;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
  }
  // Everything the child wrote, until it closes its output.
  std::string readAll() {
    std::string text;
    char buf[4096];
    ssize_t n;
    while (out_ >= 0 && (n = ::read(out_, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    return text;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

// Runs a program by full path to its end, standard output (and error, when asked) captured.
inline RunResult run(const std::vector<std::string>& args, bool with_stderr = true) {
  RunResult result;
  Child child(args, true, with_stderr);
  if (!child.started()) return result;
  result.output = child.readAll();
  result.status = child.wait();
  return result;
}

inline bool ipOk(const std::vector<std::string>& args) {
  std::vector<std::string> full{kIp};
  full.insert(full.end(), args.begin(), args.end());
  return run(full).status == 0;
}

class Pair {
 public:
  Pair() : client_("khv-" + std::to_string(::getpid()) + "-c"), server_("khv-" + std::to_string(::getpid()) + "-s") {
    removeStale();
    ipOk({"netns", "del", client_});
    ipOk({"netns", "del", server_});
    ok_ = ipOk({"netns", "add", client_}) && ipOk({"netns", "add", server_}) &&
          ipOk({"-n", client_, "link", "add", "veth0", "address", kClientMac, "type", "veth", "peer", "name",
                "veth1", "address", kServerMac, "netns", server_}) &&
          side(client_, "veth0", "1", "10", kServerMac) && side(server_, "veth1", "10", "1", kClientMac);
    if (!ok_) error_ = "cannot create network namespaces with veth (ip netns add)";
  }
  ~Pair() {
    ipOk({"netns", "del", client_});
    ipOk({"netns", "del", server_});
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& client() const { return client_; }
  const std::string& server() const { return server_; }

  // The Keelhaven rules in a namespace, IPv4 then IPv6, one "-A" line each.
  std::vector<std::string> keelhavenRules(const std::string& ns) const {
    std::vector<std::string> lines;
    for (const char* tool : {kIptables, kIp6tables}) {
      const RunResult r = run({kIp, "netns", "exec", ns, tool, "-w", "5", "-S"});
      std::size_t start = 0;
      while (start < r.output.size()) {
        auto end = r.output.find('\n', start);
        if (end == std::string::npos) end = r.output.size();
        std::string line = r.output.substr(start, end - start);
        if (line.find("keelhaven:") != std::string::npos) lines.push_back(line);
        start = end + 1;
      }
    }
    return lines;
  }

 private:
  static constexpr const char* kClientMac = "02:6b:68:76:00:01";
  static constexpr const char* kServerMac = "02:6b:68:76:00:0a";

  // Fixed neighbours: no address resolution delays the first packet of a test.
  static bool side(const std::string& ns, const std::string& dev, const std::string& host,
                   const std::string& peer, const std::string& peer_mac) {
    if (!ipOk({"-n", ns, "link", "set", "lo", "up"})) return false;
    for (const std::string net : {"198.51.100.", "203.0.113."})
      if (!ipOk({"-n", ns, "addr", "add", net + host + "/24", "dev", dev})) return false;
    for (const std::string net : {"2001:db8:1::", "2001:db8:2::"})
      if (!ipOk({"-n", ns, "addr", "add", net + host + "/64", "dev", dev, "nodad"})) return false;
    if (!ipOk({"-n", ns, "link", "set", dev, "up"})) return false;
    for (const std::string net : {"198.51.100.", "203.0.113.", "2001:db8:1::", "2001:db8:2::"})
      if (!ipOk({"-n", ns, "neigh", "replace", net + peer, "lladdr", peer_mac, "dev", dev, "nud", "permanent"}))
        return false;
    return true;
  }

  // Namespaces of an earlier run that was killed before it could delete them.
  static void removeStale() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("khv-")) continue;
      const long pid = std::strtol(name.c_str() + 4, nullptr, 10);
      if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) ipOk({"netns", "del", name});
    }
  }

  std::string client_, server_;
  bool ok_ = false;
  std::string error_;
};

// The calling thread in a namespace for a scope. Sockets keep the namespace they were made
// in; threads started meanwhile are born in it.
class Enter {
 public:
  explicit Enter(const std::string& ns) {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = home_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
  }
  ~Enter() {
    if (home_ >= 0) {
      ::setns(home_, CLONE_NEWNET);
      ::close(home_);
    }
  }
  Enter(const Enter&) = delete;
  Enter& operator=(const Enter&) = delete;
  bool ok() const { return ok_; }

 private:
  int home_ = -1;
  bool ok_ = false;
};

struct Endpoint {
  std::string ip;
  std::uint16_t port = 0;
};

inline bool toSockaddr(const Endpoint& e, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, e.ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(e.port);
    len = sizeof *v4;
    return true;
  }
  if (::inet_pton(AF_INET6, e.ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(e.port);
    len = sizeof *v6;
    return true;
  }
  return false;
}

// A UDP socket bound in the calling thread's namespace, arrival times stamped by the kernel.
inline int udpSocket(const Endpoint& bind_to) {
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!toSockaddr(bind_to, ss, len)) return -1;
  const int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  const int big = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline std::int64_t realtimeNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

inline bool sendTo(int fd, const Endpoint& to, const std::string& payload) {
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!toSockaddr(to, ss, len)) return false;
  return ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) ==
         static_cast<ssize_t>(payload.size());
}

struct Arrival {
  std::string payload;
  std::int64_t at_ns = 0;  // kernel receive time, realtime clock
};

// The next datagram within the timeout, or nothing.
inline std::optional<Arrival> receive(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
  char data[2048];
  alignas(cmsghdr) char control[256];
  iovec iov{data, sizeof data};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  Arrival a{std::string(data, static_cast<std::size_t>(n)), realtimeNs()};
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      a.at_ns = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    }
  }
  return a;
}

// Whether `pred` holds within the timeout, tried every 10 ms.
template <class Pred>
bool eventually(Pred pred, int timeout_ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// Up to `count` datagrams, each waited for at most `timeout_ms`.
inline std::vector<Arrival> receiveSome(int fd, std::size_t count, int timeout_ms) {
  std::vector<Arrival> got;
  while (got.size() < count) {
    auto a = receive(fd, timeout_ms);
    if (!a) break;
    got.push_back(std::move(*a));
  }
  return got;
}

}  // namespace khv::netns
