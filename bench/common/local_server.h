#pragma once
// keelhaven-server as a benchmark's own child on a port the system picks: started with the
// benchmark's flags and "--port 0", ready once its first line says where it listens. Stopped
// and reaped when the object goes.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace khv::bench {

class LocalServer {
 public:
  // Its standard error goes to error_file. Throws std::runtime_error, with what the server
  // said, when it cannot start or its first line within 10 s is not "listening on URL".
  LocalServer(const std::string& program, const std::vector<std::string>& flags,
              const std::string& error_file = "/dev/null");
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  const std::string& url() const { return url_; }  // ws://HOST:PORT/ws
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // SIGTERM, SIGKILL when it has not ended after 5 s; reaped either way.
  void stop();

 private:
  pid_t pid_ = -1;
  int out_ = -1;  // its standard output, open while it runs
  std::string url_;
  std::uint16_t port_ = 0;
};

}  // namespace khv::bench
