#pragma once
// Test helpers for whole programs: a child process that dies with the test, a free loopback
// port, and a redis-server of the test's own in a temporary folder.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace khv::server::testing {

class ChildProcess {
 public:
  // Starts args[0] with its standard output on a pipe and standard error discarded.
  explicit ChildProcess(std::vector<std::string> args);
  ~ChildProcess();  // SIGKILL if still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  std::string firstLine();  // "" when the program ends or takes more than 5 s
  void signal(int sig);
  int wait();  // exit status; -1 when killed by a signal or still running after 10 s
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t freeLoopbackPort();

// True once something accepts TCP connections on 127.0.0.1:port, within the timeout.
bool waitListening(std::uint16_t port, int timeout_ms = 10000);

// redis-server on a free loopback port with an append-only file, so a stop and a start keep its data.
class RedisServer {
 public:
  RedisServer();
  ~RedisServer();
  void start();
  void stop();  // SIGTERM: Redis writes its data and exits
  std::uint16_t port() const { return port_; }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_) + "/0"; }
  // One redis-cli command's output, for checks of the data itself.
  std::string cli(const std::vector<std::string>& args) const;

 private:
  std::string dir_;
  std::uint16_t port_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace khv::server::testing
