/*
 * Starts the packet helper through pkexec at its fixed path and tracks that one child's pid:
 * elevatedEnded polls it and letGo gives it up. startCopy starts this executable again from
 * /proc/self/exe, with the arguments read back from /proc/self/cmdline. A child no longer watched
 * is reaped by a detached thread so that none stays a zombie. A pid_ of -1 means nothing was
 * started or it has already been reaped.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "host/os/elevation.h"

extern char** environ;

namespace khv::os {
namespace {

// pkexec runs the program as root, so it is taken from its fixed system path only.
constexpr const char* kPkexec = "/usr/bin/pkexec";

void reapLater(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

bool spawn(const std::string& program, std::vector<std::string> args, pid_t& pid) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0;
}

class LinuxElevation final : public Elevation {
 public:
  bool startElevated(const std::filesystem::path& program) override {
    if (::access(kPkexec, X_OK) != 0) return false;
    pid_t pid = 0;
    // The argv is pkexec followed by the program path, which pkexec runs.
    if (!spawn(kPkexec, {kPkexec, program.string()}, pid)) return false;
    pid_ = pid;
    return true;
  }

  bool elevatedEnded() override {
    if (pid_ <= 0) return true;
    int status = 0;
    // waitpid with WNOHANG returns 0 while the child runs. Either a pid or an error (the child
    // already reaped, for instance) counts as ended.
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return false;
    pid_ = -1;
    return true;
  }

  void letGo(bool stop) override {
    if (pid_ <= 0) return;
    // pkexec keeps our real uid, so it may be signalled while its prompt is open.
    if (stop) ::kill(pid_, SIGTERM);
    reapLater(pid_);
    pid_ = -1;
  }

  bool startCopy() override {
    std::array<char, 4096> buffer{};
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    // readlink does not null-terminate its result and cuts it short without warning. A result that
    // fills the whole buffer may have been truncated, so it is refused.
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return false;
    const std::string self(buffer.data(), static_cast<std::size_t>(n));
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    // Each argument ends with a NUL. "app\0--x\0" yields "app" (end 3), then "--x" (end 7), and
    // then start 8 equals the size and the loop stops. A last piece with no NUL is taken through
    // npos and ends the loop with break.
    for (std::size_t start = 0; start < cmdline.size();) {
      const std::size_t end = cmdline.find('\0', start);
      args.push_back(cmdline.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    if (args.empty()) return false;
    pid_t pid = 0;
    // The original argv[0] is kept, but the resolved executable path is what gets started.
    if (!spawn(self, args, pid)) return false;
    reapLater(pid);
    return true;
  }

 private:
  pid_t pid_ = -1;  // touched on the UI thread only
};

}  // namespace

template <>
Elevation& systemService<Elevation>() {
  // One shared instance, created on first use.
  static LinuxElevation elevation;
  return elevation;
}

}  // namespace khv::os
