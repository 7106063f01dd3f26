#include "host/helper/server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "host/bridge/monitor_state.h"
#include "host/helper/protocol.h"
#include "host/helper/rights.h"
#include "host/helper/syscall_filter.h"
#include "host/os/environment.h"
#include "host/os/processes_linux.h"
#include "host/runtime/packet_library.h"
#include "host/runtime/runtime_files.h"
#include "host/watcher/monitor.h"

namespace khv::helper {
namespace {

using Clock = std::chrono::steady_clock;

// Lines standard error could not take; said as one line once it takes lines again.
unsigned long g_unsaid = 0;

bool writeLine(const std::string& line) {
  const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  return n == static_cast<ssize_t>(line.size());
}

// Never waits: once set-up is done, standard error is non-blocking (see unblockStandardError).
void say(const std::string& text) {
  const std::string prefix = "keelhaven-packet-helper: ";
  if (g_unsaid > 0) {
    if (!writeLine(prefix + std::to_string(g_unsaid) + " lines not written (nobody read them)\n")) {
      ++g_unsaid;
      return;
    }
    g_unsaid = 0;
  }
  if (!writeLine(prefix + text + "\n")) ++g_unsaid;
}

// Standard error is whatever pkexec was given, maybe a pipe nobody reads. A description of
// its own, non-blocking, keeps a stuck reader from stalling the helper (and its SIGTERM)
// without changing the description others share; what cannot be reopened goes to /dev/null.
void unblockStandardError() {
  int fd = ::open("/proc/self/fd/2", O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

// Nothing comes from the environment: the runtime folder lies under the helper's own base.
class FixedEnvironment final : public os::Environment {
 public:
  explicit FixedEnvironment(std::filesystem::path base) : base_(std::move(base)) {}
  std::optional<std::string> variable(const char* name) override {
    if (std::strcmp(name, "LOCALAPPDATA") == 0) return base_.string();
    return std::nullopt;
  }
  std::filesystem::path tempDir() override { return base_; }
  std::optional<std::filesystem::path> serviceControlTool() override { return std::nullopt; }
  std::optional<std::filesystem::path> fixedRuntimeBase() override { return base_; }

 private:
  std::filesystem::path base_;
};

// pkexec names the user who asked; run otherwise, the helper serves whoever started it.
std::optional<uid_t> servedUid() {
  const char* text = std::getenv("PKEXEC_UID");
  if (!text) return ::getuid();
  unsigned long value = 0;
  const char* end = text + std::strlen(text);
  const auto [at, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || at != end || at == text || value >= static_cast<unsigned long>(static_cast<uid_t>(-1)))
    return std::nullopt;
  return static_cast<uid_t>(value);
}

int g_wake = -1;  // eventfd the monitor threads poke through the state-change hook
void wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(g_wake, &one, sizeof one);
}

bool sendAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Lets exactly one other user pass through a folder of root's: a POSIX access list with
// owner rwx, that user --x, and nothing for the group or others.
bool letOnlyUserEnter(int dir, uid_t uid) {
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  struct {
    std::uint32_t version = 2;
    Entry entries[5];
  } acl;
  constexpr std::uint32_t kNoId = 0xffffffffu;
  acl.entries[0] = {0x01, 7, kNoId};  // owner
  acl.entries[1] = {0x02, 1, uid};    // the served user
  acl.entries[2] = {0x04, 0, kNoId};  // owning group
  acl.entries[3] = {0x10, 1, kNoId};  // mask
  acl.entries[4] = {0x20, 0, kNoId};  // others
  return ::fsetxattr(dir, "system.posix_acl_access", &acl, sizeof acl, 0) == 0;
}

// A folder of the helper's own that nobody else may change, with `mode`: root's, or the
// helper account's when `account` is given (it is then handed to the account).
bool ownFolder(const std::filesystem::path& path, mode_t mode, std::string& error, const Account* account = nullptr) {
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    error = "cannot make " + path.string() + ": " + std::strerror(errno);
    return false;
  }
  const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  const bool owner_ok = dir >= 0 && ::fstat(dir, &st) == 0 &&
                        (st.st_uid == ::geteuid() || (account && st.st_uid == account->uid));
  const bool ok = owner_ok && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && ::fchmod(dir, mode) == 0 &&
                  (!account || ::fchown(dir, account->uid, account->gid) == 0);
  if (dir >= 0) ::close(dir);
  if (!ok) {
    error = path.string() + " is not a private folder of this user";
    return false;
  }
  return true;
}

// The base folder and the peer's folder in it are the helper account's, so the helper can
// remove its socket and folder after it has given up root. Others may pass the base but not
// list it (which uids are served is nobody else's business); only the served user may pass
// the peer's folder to reach the socket. Returns the peer folder's descriptor.
int prepareFolders(const std::filesystem::path& base, uid_t uid, const Account& account, std::string& error) {
  if (!ownFolder(base, 0711, error, &account)) return -1;
  const auto folder = peerFolder(base, uid);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "cannot make " + folder.string() + ": " + std::strerror(errno);
    return -1;
  }
  // O_NOFOLLOW: a link under the folder's name is refused; only the base's owner could plant one.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0 || ::fchown(dir, account.uid, account.gid) != 0 || ::fchmod(dir, 0700) != 0 ||
      !letOnlyUserEnter(dir, uid)) {
    error = "cannot open " + folder.string() + " to uid " + std::to_string(uid) + " alone: " + std::strerror(errno);
    if (dir >= 0) ::close(dir);
    return -1;
  }
  return dir;
}

sockaddr_un socketAddress(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.string().size() + 1);
  return address;
}

int listenOn(const std::filesystem::path& path, int folder, std::string& error, bool& taken) {
  taken = false;
  if (path.string().size() >= sizeof(sockaddr_un::sun_path)) {
    error = "socket path too long";
    return -1;
  }
  const sockaddr_un address = socketAddress(path);
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    ::close(probe);
    taken = true;
    error = "another helper already serves this user";
    return -1;
  }
  if (probe >= 0) ::close(probe);
  ::unlinkat(folder, "socket", 0);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Bound through the checked folder's descriptor: the path's folders cannot be swapped under
  // root. Everyone may write the socket itself; only its user can enter the folder it is in.
  const sockaddr_un at = socketAddress(std::filesystem::path("/proc/self/fd") / std::to_string(folder) / "socket");
  const mode_t old = ::umask(0111);
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
  ::umask(old);
  if (!bound || ::listen(fd, 4) != 0) {
    error = "cannot listen on " + path.string() + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

class Session {
 public:
  explicit Session(uid_t uid) : uid_(uid) {}

  int fd() const { return peer_; }
  bool attached() const { return peer_ >= 0; }

  void accept(int listener) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != uid_) {
      say("refused a peer of uid " + std::to_string(cred.uid));
      ::close(fd);
      return;
    }
    // One program at a time: a relaunched copy takes over from the instance that started it.
    if (peer_ >= 0) ::close(peer_);
    peer_ = fd;
    say("serving process " + std::to_string(cred.pid) + " of uid " + std::to_string(cred.uid));
    const timeval limit{1, 0};
    ::setsockopt(peer_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    reader_ = {};
    sent_.reset();
  }

  // What the peer sent; false when it is gone.
  bool read() {
    char buffer[8192];
    const ssize_t n = ::recv(peer_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) {
      if (reader_.midFrame()) setLastError(refusal("truncated frame"));
      return false;
    }
    reader_.feed(buffer, static_cast<std::size_t>(n));
    std::string body;
    for (auto status = reader_.next(body); status != FrameReader::Status::NeedMore; status = reader_.next(body)) {
      if (status == FrameReader::Status::TooLong) {
        // The stream cannot be followed past a length it will not read; the peer may attach again.
        setLastError(refusal("frame longer than " + std::to_string(kMaxFrame) + " bytes"));
        push();
        return false;
      }
      std::string error;
      const auto setting = decodeSetting(body, error);
      if (!setting) {
        setLastError(refusal(error));
        continue;
      }
      auto& s = monitorState();
      {
        std::lock_guard g(s.state_lock);
        (setting->kind == Setting::Kind::PreferredCity ? s.preferred_city : s.routing_policy) = setting->value;
      }
      wakeMonitorThreads();
    }
    return true;
  }

  // The state, when it differs from what the peer has; false when the peer cannot take it.
  bool push() {
    PushedState state = readState(monitorState());
    if (sent_ && *sent_ == state) return true;
    if (!sendAll(peer_, stateFrame(state))) return false;
    sent_ = std::move(state);
    return true;
  }

  void drop() {
    if (peer_ >= 0) ::close(peer_);
    peer_ = -1;
  }

 private:
  uid_t uid_;
  int peer_ = -1;
  FrameReader reader_;
  std::optional<PushedState> sent_;
};

}  // namespace

int runHelper(const HelperOptions& options) {
  const auto uid = servedUid();
  if (!uid) {
    say("PKEXEC_UID is not a uid");
    return 2;
  }
  // Children (iptables) get an empty environment, and nothing later can read one.
  ::clearenv();
  ::signal(SIGPIPE, SIG_IGN);
  // Blocked before any thread starts, so only the loop below sees them.
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  const int signals = ::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);

  static FixedEnvironment environment(options.cache);
  static os::ScopedService<os::Environment> fixed(environment);

  std::string error;
  const auto account = options.account_uid ? std::optional<Account>(Account{*options.account_uid, *options.account_uid})
                                           : findAccount(options.account.c_str(), error);
  if (!account) {
    say(error);
    return 1;
  }
  if (!ownFolder(options.cache, 0755, error)) {
    say(error);
    return 1;
  }
  const int folder = prepareFolders(options.base, *uid, *account, error);
  if (folder < 0) {
    say(error);
    return 1;
  }
  bool taken = false;
  const auto path = socketPath(options.base, *uid);
  const int listener = listenOn(path, folder, error, taken);
  if (listener < 0) {
    say(error);
    ::close(folder);
    return taken ? 3 : 1;
  }
  auto cleanUp = [&] {
    ::close(listener);
    ::unlinkat(folder, "socket", 0);
    ::close(folder);
    ::rmdir(peerFolder(options.base, *uid).c_str());
  };
  // Files are written while the helper still may; afterwards it keeps only the packet rights.
  // Its library rules and copies, and its game probe, see the served user only.
  setTrafficOwner(*uid);
  static const auto processes = os::processesOfUser(*uid);
  static os::ScopedService<os::Processes> served_processes(*processes);
  if (!ensureRuntimeFiles()) {
    say(monitorState().last_error);
    cleanUp();
    return 1;
  }
  // The account reads its files after the drop; folders and files stay root's, unwritable to it.
  for (const auto& dir : {runtimeDir().parent_path(), runtimeDir()}) ::chmod(dir.c_str(), 0755);
  // Reopened while the helper may still open another user's pipe.
  unblockStandardError();
  if (!becomePacketAccount(*account, error)) {
    say("cannot drop rights: " + error);
    cleanUp();
    return 1;
  }
  // From here on, what it does is its packet work alone: so are the calls it may make.
  if (!installSyscallFilter(error)) {
    say("cannot filter system calls: " + error);
    cleanUp();
    return 1;
  }
  g_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  setStateChangeHook(&wake);
  if (!startMonitor()) {
    say(monitorState().last_error);
    cleanUp();
    return 1;
  }

  Session session(*uid);
  bool ever = false;
  auto alone_since = Clock::now();
  for (;;) {
    pollfd fds[4] = {{listener, POLLIN, 0}, {g_wake, POLLIN, 0}, {signals, POLLIN, 0}, {session.fd(), POLLIN, 0}};
    // The threads poke on every change; the timeout also catches one that went untold, and
    // while no program is attached it times the grace.
    ::poll(fds, 4, session.attached() ? 2000 : 250);
    if (fds[2].revents) break;
    if (fds[1].revents) {
      std::uint64_t count;
      [[maybe_unused]] auto n = ::read(g_wake, &count, sizeof count);
    }
    if (fds[0].revents & POLLIN) {
      session.accept(listener);
      ever = ever || session.attached();
    }
    if (session.attached() && fds[3].fd == session.fd() && fds[3].revents && !session.read()) {
      session.drop();
      alone_since = Clock::now();
    }
    if (session.attached() && !session.push()) {
      session.drop();
      alone_since = Clock::now();
    }
    if (!session.attached() && Clock::now() - alone_since > (ever ? options.grace : options.first_wait)) {
      say(ever ? "its program is gone: stopping" : "no program came: stopping");
      break;
    }
  }
  session.drop();
  // Held packets leave, the rules go, the threads end.
  stopMonitor();
  setStateChangeHook(nullptr);
  cleanUp();
  return 0;
}

}  // namespace khv::helper
