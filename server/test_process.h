#pragma once
// Test helper: a program started as a child with its standard output on a pipe and its
// standard error to a file; killed and reaped when the object goes.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace khv::server::testing {

class Process {
 public:
  Process(const std::string& binary, std::vector<std::string> args, const std::string& error_file = "/dev/null");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Next line of standard output, or "" when the program ends or takes over 5 s.
  std::string firstLine();
  // Everything on standard output until the program closes it.
  std::string allOutput();
  void signal(int sig);
  // Exit status, or -1 when killed by a signal or still running after 10 s.
  int wait();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// The port in keelhaven-server's ready line "listening on ws://127.0.0.1:PORT/ws" (or another
// host as the server writes it, "[::]" say); throws for any other line.
std::uint16_t readyPort(const std::string& line, const std::string& scheme = "ws", const std::string& host = "127.0.0.1");

}  // namespace khv::server::testing
