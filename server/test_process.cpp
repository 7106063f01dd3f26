/*
 * Starts a program as a forked child whose standard output comes back on a pipe, read by firstLine
 * and allOutput, while its standard error goes to a file. The constructor sets pid_ and out_. wait
 * reaps the child and sets pid_ to -1, so the destructor kills only a child not yet reaped.
 * readyPort takes the port out of the first line a server prints.
 */
#include "test_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace khv::server::testing {

Process::Process(const std::string& binary, std::vector<std::string> args, const std::string& error_file) {
  int out[2];
  // O_CLOEXEC closes these ends at exec; dup2 clears that flag on its copies, so only standard
  // output and error reach the program.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  int err = ::open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // argv[0] is the binary path, which execv both runs and passes on as the program's name.
  args.insert(args.begin(), binary);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Taken before fork, so the child can tell whether this process is still its parent.
  pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // The child dies with the test, even when the test itself is killed (a CTest timeout).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl ran, no death signal would ever come; a changed parent pid
    // shows that case.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err);
  out_ = out[0];
  if (pid_ < 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + binary);
  }
}

Process::~Process() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  ::close(out_);
}

std::string Process::firstLine() {
  std::string line;
  char ch;
  pollfd p{out_, POLLIN, 0};
  while (poll(&p, 1, 5000) > 0 && ::read(out_, &ch, 1) == 1 && ch != '\n') line.push_back(ch);
  return line;
}

std::string Process::allOutput() {
  std::string text;
  char chunk[4096];
  pollfd p{out_, POLLIN, 0};
  ssize_t n = 0;
  while (poll(&p, 1, 5000) > 0 && (n = ::read(out_, chunk, sizeof chunk)) > 0) text.append(chunk, n);
  return text;
}

void Process::signal(int sig) { ::kill(pid_, sig); }

int Process::wait() {
  int status = 0;
  // 1000 rounds of 10 ms give the 10 s limit, and WNOHANG keeps each check from blocking.
  for (int i = 0; i < 1000; ++i) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

std::uint16_t readyPort(const std::string& line, const std::string& scheme, const std::string& host) {
  const std::string head = "listening on " + scheme + "://" + host + ":";
  if (!line.starts_with(head) || !line.ends_with("/ws") || line.size() <= head.size() + 3)
    throw std::runtime_error("unexpected ready line: " + line);
  std::string port = line.substr(head.size(), line.size() - head.size() - 3);
  if (port.find_first_not_of("0123456789") != std::string::npos)
    throw std::runtime_error("unexpected ready line: " + line);
  return static_cast<std::uint16_t>(std::stoi(port));
}

}  // namespace khv::server::testing
