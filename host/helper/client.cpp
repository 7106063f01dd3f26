/*
 * Keeps one Unix-socket link to the packet helper serving this user, and mirrors each state it
 * pushes into the monitor state. attach connects and waits up to `wait` for the first frame, since
 * a helper that refuses the uid just closes. It then hands the fd, and a reader holding any bytes
 * left over, to a thread that installs frames until the link ends. detach shuts the socket so that
 * thread wakes, joins it, then closes the fd. Sends share g_link.lock, so frames from different
 * threads never interleave.
 */
#include "host/helper/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "host/bridge/monitor_state.h"
#include "host/helper/paths.h"
#include "host/helper/protocol.h"

namespace khv::helper {
namespace {

// fd is -1 with no link; detaching tells the reader the end was asked for; last is kept so
// reapplyState can replay it.
struct Link {
  std::mutex lock;  // fd, last, reader; sends
  int fd = -1;
  bool detaching = false;
  PushedState last;
  std::thread reader;
};
Link g_link;

void installState(const PushedState& state) {
  {
    std::lock_guard g(g_link.lock);
    g_link.last = state;
  }
  applyState(state, monitorState());
}

// Reads frames until `fd` ends; each accepted frame is one state.
enum class ReadEnd { Closed, Refused };
// Drains every complete frame already buffered before reading more. With first_only, the first
// decoded state returns Closed (accepted), and end of stream before it returns Refused. A timeout
// of -1 skips poll so recv blocks. An oversized frame ends reading as Refused, while an
// undecodable one only sets the last error.
ReadEnd readFrames(int fd, FrameReader& reader, bool first_only, int timeout_ms) {
  char buffer[8192];
  for (;;) {
    std::string body;
    for (auto status = reader.next(body); status != FrameReader::Status::NeedMore; status = reader.next(body)) {
      if (status == FrameReader::Status::TooLong) return ReadEnd::Refused;
      std::string error;
      if (auto state = decodeState(body, error)) {
        installState(*state);
        if (first_only) return ReadEnd::Closed;
      } else {
        setLastError("Packet helper sent a bad message: " + error);
      }
    }
    if (timeout_ms >= 0) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return ReadEnd::Refused;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed; any other error ends the read as well.
    if (n <= 0) return first_only ? ReadEnd::Refused : ReadEnd::Closed;
    reader.feed(buffer, static_cast<std::size_t>(n));
  }
}

// Runs until the link ends, then clears the three flags; detaching is read under the lock, so an
// end that detach asked for reports no error.
void readerLoop(int fd, FrameReader reader) {
  readFrames(fd, reader, false, -1);
  auto& s = monitorState();
  bool quiet;
  std::string last_error;
  {
    std::lock_guard g(g_link.lock);
    quiet = g_link.detaching;
    last_error = g_link.last.last_error;
  }
  s.helper_attached.exchange(false);
  s.packet_capture_active.exchange(false);
  s.packet_policy_active.exchange(false);
  // The helper's own last error says more than its absence.
  if (!quiet && last_error.empty()) setLastError("Packet helper stopped");
  noteStateChange();
}

bool sendFrame(const std::string& body) {
  const std::string bytes = frame(body);
  return sendRaw(bytes);
}

}  // namespace

bool attached() { return monitorState().helper_attached.load(); }

bool attach(const std::filesystem::path& base, std::chrono::milliseconds wait) {
  if (attached()) return true;
  {
    std::unique_lock g(g_link.lock);
    // A link that ended by itself: its reader has finished or is about to.
    if (g_link.reader.joinable()) {
      // Joined without the lock, because the finishing reader takes g_link.lock itself and would
      // otherwise never return.
      std::thread old = std::move(g_link.reader);
      g.unlock();
      old.join();
      g.lock();
    }
    if (g_link.fd >= 0) ::close(g_link.fd);
    g_link.fd = -1;
  }
  const std::string path = socketPath(base, ::getuid()).string();
  sockaddr_un address{};
  // sun_path must also hold the terminating NUL, so a path exactly its size is refused.
  if (path.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return false;
  }
  // A helper that refuses our uid closes the link without a word.
  FrameReader reader;
  if (readFrames(fd, reader, true, static_cast<int>(wait.count())) != ReadEnd::Closed) {
    ::close(fd);
    return false;
  }
  std::lock_guard g(g_link.lock);
  g_link.fd = fd;
  g_link.detaching = false;
  monitorState().helper_attached.exchange(true);
  // The reader is moved in with the bytes that followed the first frame, so none are lost.
  g_link.reader = std::thread(&readerLoop, fd, std::move(reader));
  noteStateChange();
  return true;
}

void detach() {
  std::thread reader;
  int fd;
  {
    std::lock_guard g(g_link.lock);
    g_link.detaching = true;
    fd = g_link.fd;
    g_link.fd = -1;
    // shutdown, not close, wakes the reader's blocking recv while the fd number stays owned, so it
    // cannot be reused before the join; it is closed only afterwards.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    reader = std::move(g_link.reader);
  }
  if (reader.joinable()) reader.join();
  if (fd >= 0) ::close(fd);
}

bool sendSetting(Setting::Kind kind) {
  Setting setting{kind, {}};
  {
    auto& s = monitorState();
    std::lock_guard g(s.state_lock);
    setting.value = kind == Setting::Kind::PreferredCity ? s.preferred_city : s.routing_policy;
  }
  // The helper would refuse it; it is not sent, so no frame ever exceeds the limit.
  if (const std::string reason = settingTooLong(setting); !reason.empty()) {
    setLastError(refusal(reason));
    return false;
  }
  return sendFrame(encodeSetting(setting));
}

bool sendRaw(std::string_view bytes) {
  std::lock_guard g(g_link.lock);
  // After the reader ends by itself, fd stays set until the next attach, so attached() is what
  // refuses sends on a dead link.
  if (g_link.fd < 0 || !attached()) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(g_link.fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void reapplyState() {
  PushedState last;
  {
    std::lock_guard g(g_link.lock);
    last = g_link.last;
  }
  // Nothing is applied when detached, even though `last` still holds the previous link's state.
  if (attached()) applyState(last, monitorState());
}

}  // namespace khv::helper
