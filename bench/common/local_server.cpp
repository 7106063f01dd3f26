/*
 * Starts the server as a child with posix_spawn. Its standard input comes from /dev/null, its
 * standard output goes into a pipe and its standard error goes to the error file, and "--port 0"
 * is appended to the flags. The constructor then reads the child's output one byte at a time until
 * a newline, end of file or a 10 s deadline. readyPort turns that first line into the URL and
 * port. stop() serves both a failed start and the destructor, and it resets pid_ and out_, so a
 * second call does nothing.
 */
#include "local_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace khv::bench {

namespace {

// "listening on ws://HOST:PORT/ws": the URL and its port, or 0 for any other line.
std::uint16_t readyPort(const std::string& line, std::string& url) {
  const std::string head = "listening on ";
  // rfind from position 0 is a prefix test.
  if (line.rfind(head, 0) != 0) return 0;
  url = line.substr(head.size());
  const auto colon = url.rfind(':');
  if (url.rfind("ws://", 0) != 0 || colon == std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::atoi(url.c_str() + colon + 1));
}

}  // namespace

LocalServer::LocalServer(const std::string& program, const std::vector<std::string>& flags,
                         const std::string& error_file) {
  int out[2];
  // Both ends close on exec; the child keeps only the copy that dup2 puts on its standard output.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> args{program};
  args.insert(args.end(), flags.begin(), flags.end());
  args.insert(args.end(), {"--port", "0"});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  out_ = out[0];
  if (rc != 0) {
    pid_ = -1;
    ::close(out_);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  }
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  pollfd p{out_, POLLIN, 0};
  for (char c; std::chrono::steady_clock::now() < deadline;) {
    using std::chrono::milliseconds;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    // The +1 keeps a remaining time under 1 ms from turning into a zero-timeout poll. A timeout, a
    // poll error, end of file or the newline each end the line, and the newline is not kept.
    if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0 || ::read(out_, &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  port_ = readyPort(line, url_);
  // stop() runs before the error file is read, so the child has ended and the file holds
  // everything it wrote.
  if (port_ == 0) {
    stop();
    std::ostringstream said;
    said << std::ifstream(error_file).rdbuf();
    throw std::runtime_error(program + " did not listen: \"" + line + "\"\n" + said.str());
  }
}

LocalServer::~LocalServer() { stop(); }

void LocalServer::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    pid_t done = 0;
    // 500 checks 10 ms apart give the 5 s grace before SIGKILL.
    for (int i = 0; i < 500 && (done = ::waitpid(pid_, &status, WNOHANG)) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  // exchange leaves -1 behind, so the descriptor is closed only once.
  if (out_ >= 0) ::close(std::exchange(out_, -1));
}

}  // namespace khv::bench
