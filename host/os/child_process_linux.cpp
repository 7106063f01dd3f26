/*
 * Runs short helper programs with posix_spawn from an absolute path, with standard input from
 * /dev/null and standard output and error sent either to one pipe or to /dev/null. runCaptured
 * reads that pipe until end of file and only then calls waitFor. waitFor polls waitpid until the
 * deadline, then hands any child still running to a detached thread that reaps it, so the call
 * returns without ending the child. One shared instance serves systemService.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "host/os/child_process.h"

extern char** environ;

namespace khv::os {
namespace {

// Waits for the child up to `wait`; a child still running then is reaped in the background
// so that it leaves no zombie.
void waitFor(pid_t pid, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    // A result equal to pid means the child was reaped, and an error other than EINTR (such as
    // ECHILD) leaves nothing to wait for; 0 means it is still running.
    if (done == pid || (done < 0 && errno != EINTR)) return;
    if (std::chrono::steady_clock::now() >= deadline) break;
    // It polls every 5 ms. With a wait of 0 it makes one WNOHANG check, finds the deadline already
    // passed and breaks.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The child is not signalled: this thread blocks in waitpid until the child exits of its own
  // accord.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

bool spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
           int output_fd, pid_t& pid) {
  // A relative path would be resolved against the current directory, so it is refused.
  if (!program.is_absolute()) return false;
  // argv[0] is the full program path. The char pointers point into argv_text, which must outlive
  // the posix_spawn call.
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return false;
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Standard output and error share the one write end, so their text arrives interleaved in a
  // single stream.
  if (output_fd >= 0) {
    ::posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
    ::posix_spawn_file_actions_adddup2(&actions, output_fd, 2);
  } else {
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // posix_spawn, not posix_spawnp: the path is used as given.
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  return rc == 0;
}

class LinuxChildProcesses final : public ChildProcesses {
 public:
  std::optional<std::string> runCaptured(const std::filesystem::path& program,
                                         const std::vector<std::string>& args,
                                         std::chrono::milliseconds wait) override {
    int fds[2];
    // O_CLOEXEC keeps the child from inheriting the pipe's own descriptors; it gets the write end
    // only as the dup2 copies on 1 and 2. An extra inherited copy would delay end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    pid_t pid = 0;
    const bool started = spawn(program, args, fds[1], pid);
    ::close(fds[1]);  // our copy of the write end, started or not
    if (!started) {
      ::close(fds[0]);
      return std::nullopt;
    }
    std::string output;
    char chunk[4095];
    for (;;) {
      ssize_t n = ::read(fds[0], chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // 0 is end of file, reached once every holder of the write end has closed it.
      if (n <= 0) break;
      output.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    // The wait starts only after output has ended, so the whole call can take longer than `wait`.
    waitFor(pid, wait);
    return output;
  }

  bool run(const std::filesystem::path& program, const std::vector<std::string>& args,
           std::chrono::milliseconds wait) override {
    pid_t pid = 0;
    if (!spawn(program, args, -1, pid)) return false;
    waitFor(pid, wait);
    return true;
  }
};

}  // namespace

template <>
ChildProcesses& systemService<ChildProcesses>() {
  static LinuxChildProcesses processes;
  return processes;
}

}  // namespace khv::os
