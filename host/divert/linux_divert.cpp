// The Linux packet library behind the packet driver contract. The router's filter diverts
// through NFQUEUE: firewall rules queue matchmaking packets to this handle, each received
// packet waits in the kernel until its send gives it the accept verdict. The watcher's filter
// sniffs copies from a packet socket with a kernel filter. Failures leave the Windows code the
// host expects in errno, the thread's last-error slot on this platform.
#include <arpa/inet.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/divert/firewall_rules.h"
#include "host/runtime/packet_driver.h"
#include "host/watcher/ipv6_udp.h"

#define KHV_EXPORT extern "C" __attribute__((visibility("default")))

extern char** environ;

namespace {

using khv::divert::Address;
using khv::divert::Handle;
namespace rules = khv::divert::rules;

// Windows system error codes, as the host reads them.
constexpr int kErrorFileNotFound = 2;
constexpr int kErrorAccessDenied = 5;
constexpr int kErrorInvalidHandle = 6;
constexpr int kErrorNotEnoughMemory = 8;
constexpr int kErrorGenFailure = 31;
constexpr int kErrorNotSupported = 50;
constexpr int kErrorInvalidParameter = 87;
constexpr int kErrorNoData = 232;
constexpr int kErrorOperationAborted = 995;
constexpr int kErrorTimeout = 1460;

constexpr unsigned kQueueBase = 3075;
constexpr unsigned kQueueCount = 64;
constexpr std::uint32_t kQueueMaxLen = 8192;
constexpr int kSocketBuffer = 8 << 20;
constexpr std::size_t kNetlinkBuffer = 0xffff + 4096;  // a whole packet plus its attributes
// Room for one verdict or queue setting, zeroed whole: the attribute padding goes to the
// kernel too, and libmnl leaves it as it found it.
constexpr std::size_t kControlMessage = 256;
constexpr std::uint32_t kTicketMagic = 0x6b687664;  // "khvd"
// A sniff receive returns at least this often, so its caller's timers run without traffic.
constexpr std::int64_t kSniffWaitNs = 500'000'000;
// Copies that waited longer than this in the socket are dropped when read, as the driver
// drops queued packets: a reader that comes back after a pause sees no old traffic.
constexpr std::int64_t kSniffQueueTimeNs = 2'000'000'000;
// A divert receive returns at least this often too: the router reads its settings between
// receives, and "off" must not wait for the next matchmaking packet.
constexpr std::int64_t kDivertWaitNs = 250'000'000;
// How stale the served user's list of UDP ports may be before an unknown port is looked up.
constexpr std::int64_t kPortListAgeNs = 200'000'000;

// The uid whose traffic this library touches, -1 for every user's (a root program of its
// own). Set once by the packet helper before it opens a handle.
std::atomic<std::int64_t> g_owner{-1};

std::optional<std::uint32_t> owner() {
  const std::int64_t uid = g_owner.load();
  if (uid < 0) return std::nullopt;
  return static_cast<std::uint32_t>(uid);
}

// Every errno maps to a code of its own here: an errno passed on raw could read as one of
// the quiet receive codes (121 is EREMOTEIO).
int windowsCode(int err) {
  switch (err) {
    case EPERM:
    case EACCES:
      return kErrorAccessDenied;
    case ENOMEM:
    case ENOBUFS:
      return kErrorNotEnoughMemory;
    case ENOENT:
      return kErrorFileNotFound;
    case EINVAL:
      return kErrorInvalidParameter;
    case EBADF:
      return kErrorInvalidHandle;
    case EINTR:
      return kErrorOperationAborted;
    case EPROTONOSUPPORT:
    case EOPNOTSUPP:
    case EAFNOSUPPORT:
      return kErrorNotSupported;
    default:
      return kErrorGenFailure;
  }
}

std::int64_t clockNs(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t monotonicNs() { return clockNs(CLOCK_MONOTONIC); }

// What a diverted packet's address record carries for its send.
struct Ticket {
  std::uint32_t magic;
  std::uint32_t packet_id;
  std::uint64_t serial;
  std::uint16_t queue;
};
static_assert(sizeof(Ticket) <= sizeof(Address::data));

enum class Kind { Divert, Sniff };

struct LinuxHandle {
  Kind kind = Kind::Sniff;
  std::uint64_t serial = 0;
  int fd = -1;    // netlink socket (divert) or packet socket (sniff)
  int wake = -1;  // eventfd, readable once the receive side is shut down
  mnl_socket* nl = nullptr;
  unsigned queue = 0;
  std::vector<const char*> tools;     // iptables programs whose rules are installed
  rules::Tag tag;
  std::optional<std::uint32_t> owner;  // the uid the rules match, as installed
  std::atomic<bool> recv_shutdown{false};
  std::atomic<std::uint32_t> highest_id{0};
  int users = 0;  // calls in progress; guarded by the registry lock

  std::mutex recv_lock;  // one receiver at a time reads the netlink buffer
  std::vector<std::uint8_t> rx;
  std::size_t rx_len = 0, rx_off = 0;

  // Sniffing for one user: the local UDP ports that user's sockets hold.
  std::set<std::uint16_t> owned_ports;
  std::int64_t ports_read_at = 0;
};

struct Registry {
  std::mutex lock;
  std::condition_variable idle;
  std::vector<LinuxHandle*> handles;
  std::uint64_t next_serial = 1;
};

Registry& registry() {
  static Registry r;
  return r;
}

// A call's hold on a handle: the handle is not torn down while one exists.
class Use {
 public:
  explicit Use(Handle h) {
    auto& r = registry();
    std::lock_guard g(r.lock);
    for (LinuxHandle* lh : r.handles)
      if (lh == h) {
        handle_ = lh;
        ++lh->users;
      }
  }
  ~Use() {
    if (!handle_) return;
    auto& r = registry();
    {
      std::lock_guard g(r.lock);
      --handle_->users;
    }
    r.idle.notify_all();
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  LinuxHandle* get() const { return handle_; }

 private:
  LinuxHandle* handle_ = nullptr;
};

int fail(int code) {
  errno = code;
  return 0;
}

Handle failOpen(int code) {
  errno = code;
  return reinterpret_cast<Handle>(~std::uintptr_t{0});
}

// ---- firewall rules -------------------------------------------------------------------

// Runs an iptables program by full path with an argument list (never a shell); 0 when it
// exited with success, else the Windows code of the failure.
int runTool(const char* program, const std::vector<std::string>& args) {
  std::vector<std::string> text{program};
  text.insert(text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return kErrorNotEnoughMemory;
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return rc == ENOENT ? kErrorFileNotFound : windowsCode(rc);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return kErrorGenFailure;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : kErrorGenFailure;
}

bool ipv6Present() { return ::access("/proc/net/if_inet6", F_OK) == 0; }

void removeRules(LinuxHandle& h) {
  for (const char* tool : h.tools)
    for (const char* chain : rules::kChains) runTool(tool, rules::deleteArgs(chain, h.tag, h.owner));
  h.tools.clear();
}

// Both chains of iptables, and of ip6tables where the kernel has IPv6; all or nothing.
int installRules(LinuxHandle& h) {
  std::vector<const char*> tools{rules::kIptables};
  if (ipv6Present()) tools.push_back(rules::kIp6tables);
  for (const char* tool : tools) {
    for (const char* chain : rules::kChains) {
      if (const int code = runTool(tool, rules::insertArgs(chain, h.tag, h.owner))) {
        // The chain that failed has no rule of ours; the other one of this tool may.
        h.tools.push_back(tool);
        removeRules(h);
        return code;
      }
    }
    h.tools.push_back(tool);
  }
  return 0;
}

// ---- netlink queue ----------------------------------------------------------------------

nlmsghdr* queueMessage(char* buf, std::uint16_t type, unsigned queue, std::uint16_t flags) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = static_cast<std::uint16_t>((NFNL_SUBSYS_QUEUE << 8) | type);
  nlh->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
  auto* nfg = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
  nfg->nfgen_family = AF_UNSPEC;
  nfg->version = NFNETLINK_V0;
  nfg->res_id = htons(static_cast<std::uint16_t>(queue));
  return nlh;
}

int sendVerdict(LinuxHandle& h, std::uint16_t type, std::uint32_t id) {
  // No payload goes back: the kernel keeps the packet as it was queued, checksum state
  // included (a copied-back payload would be marked complete while its checksum is not).
  alignas(nlmsghdr) char buf[kControlMessage] = {};
  nlmsghdr* nlh = queueMessage(buf, type, h.queue, 0);
  nfqnl_msg_verdict_hdr verdict{htonl(NF_ACCEPT), htonl(id)};
  mnl_attr_put(nlh, NFQA_VERDICT_HDR, sizeof verdict, &verdict);
  if (mnl_socket_sendto(h.nl, nlh, nlh->nlmsg_len) < 0) return windowsCode(errno);
  return 0;
}

struct PacketView {
  std::uint32_t id = 0;
  std::uint8_t hook = 0;
  const std::uint8_t* payload = nullptr;
  std::uint32_t length = 0;
};

int collectAttr(const nlattr* attr, void* data) {
  auto** tb = static_cast<const nlattr**>(data);
  const int type = mnl_attr_get_type(attr);
  if (mnl_attr_type_valid(attr, NFQA_MAX) >= 0) tb[type] = attr;
  return MNL_CB_OK;
}

// A queued-packet message, or false for anything else (verdict errors, acks).
bool parsePacket(const nlmsghdr* nlh, PacketView& out) {
  if ((nlh->nlmsg_type >> 8) != NFNL_SUBSYS_QUEUE || (nlh->nlmsg_type & 0xff) != NFQNL_MSG_PACKET)
    return false;
  const nlattr* tb[NFQA_MAX + 1] = {};
  if (mnl_attr_parse(nlh, sizeof(nfgenmsg), collectAttr, tb) < 0) return false;
  if (!tb[NFQA_PACKET_HDR] || mnl_attr_get_payload_len(tb[NFQA_PACKET_HDR]) < sizeof(nfqnl_msg_packet_hdr))
    return false;
  nfqnl_msg_packet_hdr hdr;
  std::memcpy(&hdr, mnl_attr_get_payload(tb[NFQA_PACKET_HDR]), sizeof hdr);
  out.id = ntohl(hdr.packet_id);
  out.hook = hdr.hook;
  if (tb[NFQA_PAYLOAD]) {
    out.payload = static_cast<const std::uint8_t*>(mnl_attr_get_payload(tb[NFQA_PAYLOAD]));
    out.length = mnl_attr_get_payload_len(tb[NFQA_PAYLOAD]);
  }
  return true;
}

void noteId(LinuxHandle& h, std::uint32_t id) {
  std::uint32_t seen = h.highest_id.load();
  while (id > seen && !h.highest_id.compare_exchange_weak(seen, id)) {
  }
}

// A configuration request and its acknowledgement; 0 or the errno of the refusal. A packet
// that a stale rule queues to us meanwhile is let through at once.
int configure(LinuxHandle& h, nlmsghdr* nlh) {
  const std::uint32_t seq = static_cast<std::uint32_t>(monotonicNs());
  nlh->nlmsg_seq = seq;
  if (mnl_socket_sendto(h.nl, nlh, nlh->nlmsg_len) < 0) return errno;
  std::vector<std::uint8_t> buf(kNetlinkBuffer);
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(h.nl, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    int remaining = static_cast<int>(n);
    for (auto* msg = reinterpret_cast<nlmsghdr*>(buf.data()); mnl_nlmsg_ok(msg, remaining);
         msg = mnl_nlmsg_next(msg, &remaining)) {
      PacketView packet;
      if (parsePacket(msg, packet)) {
        noteId(h, packet.id);
        sendVerdict(h, NFQNL_MSG_VERDICT, packet.id);
        continue;
      }
      if (msg->nlmsg_type == NLMSG_ERROR && msg->nlmsg_seq == seq) {
        const auto* err = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(msg));
        return -err->error;
      }
    }
  }
}

int bindQueue(LinuxHandle& h, unsigned queue) {
  alignas(nlmsghdr) char buf[kControlMessage] = {};
  nlmsghdr* nlh = queueMessage(buf, NFQNL_MSG_CONFIG, queue, NLM_F_ACK);
  nfqnl_msg_config_cmd cmd{};
  cmd.command = NFQNL_CFG_CMD_BIND;
  mnl_attr_put(nlh, NFQA_CFG_CMD, sizeof cmd, &cmd);
  h.queue = queue;
  return configure(h, nlh);
}

// Whole packets; a full queue lets packets through instead of dropping them.
int setQueueParams(LinuxHandle& h) {
  alignas(nlmsghdr) char buf[kControlMessage] = {};
  nlmsghdr* nlh = queueMessage(buf, NFQNL_MSG_CONFIG, h.queue, NLM_F_ACK);
  nfqnl_msg_config_params params{htonl(0xffff), NFQNL_COPY_PACKET};
  mnl_attr_put(nlh, NFQA_CFG_PARAMS, sizeof params, &params);
  mnl_attr_put_u32(nlh, NFQA_CFG_QUEUE_MAXLEN, htonl(kQueueMaxLen));
  mnl_attr_put_u32(nlh, NFQA_CFG_MASK, htonl(NFQA_CFG_F_FAIL_OPEN));
  mnl_attr_put_u32(nlh, NFQA_CFG_FLAGS, htonl(NFQA_CFG_F_FAIL_OPEN));
  return configure(h, nlh);
}

void growReceiveBuffer(int fd) {
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kSocketBuffer, sizeof kSocketBuffer) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
}

void destroy(LinuxHandle* h) {
  if (h->nl) mnl_socket_close(h->nl);
  else if (h->fd >= 0) ::close(h->fd);
  if (h->wake >= 0) ::close(h->wake);
  delete h;
}

// Returns the Windows code of the failure; on success the handle is ready.
int openDivert(LinuxHandle& h) {
  h.kind = Kind::Divert;
  h.nl = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
  if (!h.nl) return windowsCode(errno);
  h.fd = mnl_socket_get_fd(h.nl);
  if (mnl_socket_bind(h.nl, 0, MNL_SOCKET_AUTOPID) < 0) return windowsCode(errno);
  int on = 1;
  // Overflow is handled by the queue's fail-open; the socket must not report it as an error.
  mnl_socket_setsockopt(h.nl, NETLINK_NO_ENOBUFS, &on, sizeof on);
  growReceiveBuffer(h.fd);
  int err = EBUSY;
  for (unsigned q = kQueueBase; q < kQueueBase + kQueueCount && err == EBUSY; ++q) err = bindQueue(h, q);
  if (err) return windowsCode(err);
  if ((err = setQueueParams(h))) return windowsCode(err);
  h.rx.resize(kNetlinkBuffer);
  h.tag = {static_cast<long>(::getpid()), rules::processStartTime(::getpid()), h.queue};
  h.owner = owner();
  return installRules(h);
}

constexpr std::uint16_t kWatchLow = 30000, kWatchHigh = 32000;

bool watchedPort(std::uint16_t port) { return port >= kWatchLow && port <= kWatchHigh; }

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// The watcher's filter in full, on a copy the kernel filter let through: UDP with either port
// in range, behind any IPv6 extension headers. A later fragment carries no UDP header, so
// it has no ports to match (its datagram's first fragment does).
bool sniffWanted(const std::uint8_t* p, std::size_t n) {
  if (n < 1) return false;
  std::size_t off = 0;
  if ((p[0] >> 4) == 4) {
    off = static_cast<std::size_t>(p[0] & 0x0f) * 4;
    if (off < 20 || n < off + 8 || p[9] != 17 || (be16(p + 6) & 0x1fff) != 0) return false;
  } else if ((p[0] >> 4) == 6) {
    const auto udp = khv::watcher::findIpv6Udp(p, n);
    if (!udp || !udp->first_fragment) return false;
    off = udp->offset;
  } else {
    return false;
  }
  return watchedPort(be16(p + off)) || watchedPort(be16(p + off + 2));
}

// The kernel's pre-filter: IPv4 UDP (first fragments) and IPv6 UDP right behind the fixed
// header with either port in range; IPv6 with an extension header goes up whole, as classic
// BPF cannot walk the chain, and sniffWanted decides. A datagram packet socket runs it from
// the IP header on.
int openSniff(LinuxHandle& h) {
  h.kind = Kind::Sniff;
  static const sock_filter code[] = {
      /* 0*/ BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0),
      /* 1*/ BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xf0),
      /* 2*/ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x40, 0, 6),
      // IPv4: UDP, not a later fragment, ports behind the header length.
      /* 3*/ BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),
      /* 4*/ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 17, 0, 21),
      /* 5*/ BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 6),
      /* 6*/ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x1fff, 19, 0),
      /* 7*/ BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),
      /* 8*/ BPF_JUMP(BPF_JMP | BPF_JA, 9, 0, 0),
      /* 9*/ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x60, 0, 16),
      // IPv6: UDP right behind the fixed header, or an extension header to walk up here.
      /*10*/ BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 6),
      /*11*/ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 17, 5, 0),
      /*12*/ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 8, 0),
      /*13*/ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 43, 7, 0),
      /*14*/ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 44, 6, 0),
      /*15*/ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 51, 5, 0),
      /*16*/ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 60, 4, 9),
      /*17*/ BPF_STMT(BPF_LDX | BPF_IMM, 40),
      // X: UDP header offset. Source port, then destination port.
      /*18*/ BPF_STMT(BPF_LD | BPF_H | BPF_IND, 0),
      /*19*/ BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kWatchLow, 0, 2),
      /*20*/ BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, kWatchHigh, 1, 0),
      /*21*/ BPF_STMT(BPF_RET | BPF_K, 0x40000),
      /*22*/ BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2),
      /*23*/ BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kWatchLow, 0, 2),
      /*24*/ BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, kWatchHigh, 1, 0),
      /*25*/ BPF_STMT(BPF_RET | BPF_K, 0x40000),
      /*26*/ BPF_STMT(BPF_RET | BPF_K, 0),
  };
  // Opened for no protocol, filtered, then bound: nothing unfiltered is queued before.
  h.fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (h.fd < 0) return windowsCode(errno);
  sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]),
                  const_cast<sock_filter*>(code)};
  if (::setsockopt(h.fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0)
    return windowsCode(errno);
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  if (::bind(h.fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) return windowsCode(errno);
  growReceiveBuffer(h.fd);
  // Arrival times for the queue time, stamped by the kernel on the wall clock.
  const int on = 1;
  if (::setsockopt(h.fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) return windowsCode(errno);
  h.owner = owner();
  return 0;
}

// A packet socket does not say whose socket a packet belongs to; the kernel's socket tables
// do. Adds the local ports of `uid`'s UDP sockets in one table (/proc/thread-self/net/udp or
// udp6: "sl local_address rem_address st queues tr retrnsmt uid ...").
void readOwnedPorts(const char* table, std::uint32_t uid, std::set<std::uint16_t>& ports) {
  FILE* in = std::fopen(table, "re");
  if (!in) return;
  char line[512];
  if (!std::fgets(line, sizeof line, in)) {  // the header
    std::fclose(in);
    return;
  }
  while (std::fgets(line, sizeof line, in)) {
    char local[128];
    unsigned port = 0;
    unsigned long sock_uid = 0;
    // "%*[^:]" skips the slot; the local field is address:port in hex.
    if (std::sscanf(line, " %*[^:]: %127[0-9A-Fa-f:] %*s %*s %*s %*s %*s %lu", local, &sock_uid) != 2) continue;
    const char* colon = std::strrchr(local, ':');
    if (!colon || std::sscanf(colon + 1, "%x", &port) != 1) continue;
    if (sock_uid == uid) ports.insert(static_cast<std::uint16_t>(port));
  }
  std::fclose(in);
}

// The local port of a watched datagram: the source going out, the destination coming in.
std::optional<std::uint16_t> localPort(const std::uint8_t* p, std::size_t n, bool outbound) {
  std::size_t off = 0;
  if ((p[0] >> 4) == 4) {
    off = static_cast<std::size_t>(p[0] & 0x0f) * 4;
  } else {
    const auto udp = khv::watcher::findIpv6Udp(p, n);
    if (!udp) return std::nullopt;
    off = udp->offset;
  }
  if (n < off + 8) return std::nullopt;
  return be16(p + off + (outbound ? 0 : 2));
}

// Whether the datagram belongs to a socket of the served user. An unknown port rereads the
// tables, at most every kPortListAgeNs, so a new game socket is seen within that time.
bool ownedFlow(LinuxHandle& h, const std::uint8_t* p, std::size_t n, bool outbound) {
  const auto port = localPort(p, n, outbound);
  if (!port) return false;
  const std::int64_t now = monotonicNs();
  const std::int64_t age = now - h.ports_read_at;
  // A known port is trusted for a while; a port closed and taken by another user is not
  // trusted for long.
  if (h.ports_read_at && h.owned_ports.count(*port) && age < 10 * kPortListAgeNs) return true;
  if (h.ports_read_at && !h.owned_ports.count(*port) && age < kPortListAgeNs) return false;
  h.owned_ports.clear();
  readOwnedPorts("/proc/thread-self/net/udp", *h.owner, h.owned_ports);
  readOwnedPorts("/proc/thread-self/net/udp6", *h.owner, h.owned_ports);
  h.ports_read_at = now;
  return h.owned_ports.count(*port) != 0;
}

bool sameText(const char* a, const char* b) { return a && std::strcmp(a, b) == 0; }

// Waits until the socket has data or the receive side is shut down; 0 when readable. With a
// deadline (monotonic ns, 0 for none), the timeout code once it has passed.
int waitReadable(LinuxHandle& h, std::int64_t deadline = 0) {
  for (;;) {
    if (h.recv_shutdown.load()) return kErrorNoData;
    int timeout_ms = -1;
    if (deadline) {
      const std::int64_t left = deadline - monotonicNs();
      if (left <= 0) return kErrorTimeout;
      timeout_ms = static_cast<int>((left + 999'999) / 1'000'000);
    }
    pollfd fds[2] = {{h.fd, POLLIN, 0}, {h.wake, POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout_ms);
    if (n < 0) return errno == EINTR ? kErrorOperationAborted : windowsCode(errno);
    if (n == 0) continue;  // the deadline test above answers
    if (fds[1].revents || h.recv_shutdown.load()) return kErrorNoData;
    if (fds[0].revents & (POLLERR | POLLNVAL)) return kErrorGenFailure;
    if (fds[0].revents) return 0;
  }
}

void fillAddress(Address* address, bool outbound, bool sniffed) {
  if (!address) return;
  std::memset(address, 0, sizeof *address);
  address->timestamp = monotonicNs();
  address->flags = sniffed ? (1u << 16) : 0u;
  khv::divert::setOutbound(*address, outbound);
}

int recvDivert(LinuxHandle& h, void* packet, std::uint32_t packet_len, std::uint32_t* recv_len,
               Address* address) {
  std::lock_guard g(h.recv_lock);
  const std::int64_t deadline = monotonicNs() + kDivertWaitNs;
  for (;;) {
    if (h.rx_off >= h.rx_len) {
      if (const int code = waitReadable(h, deadline)) return code;
      const ssize_t n = ::recv(h.fd, h.rx.data(), h.rx.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == ENOBUFS) continue;
        return windowsCode(errno);
      }
      h.rx_len = static_cast<std::size_t>(n);
      h.rx_off = 0;
    }
    auto* msg = reinterpret_cast<nlmsghdr*>(h.rx.data() + h.rx_off);
    const int remaining = static_cast<int>(h.rx_len - h.rx_off);
    if (!mnl_nlmsg_ok(msg, remaining)) {
      h.rx_off = h.rx_len;
      continue;
    }
    h.rx_off += std::min<std::size_t>(NLMSG_ALIGN(msg->nlmsg_len), static_cast<std::size_t>(remaining));
    PacketView view;
    if (!parsePacket(msg, view)) continue;  // errors of earlier verdicts and the like
    noteId(h, view.id);
    if (view.length == 0 || view.length > packet_len) {
      // Nothing the caller can take: it goes on unchanged rather than being lost.
      sendVerdict(h, NFQNL_MSG_VERDICT, view.id);
      continue;
    }
    std::memcpy(packet, view.payload, view.length);
    if (recv_len) *recv_len = view.length;
    fillAddress(address, view.hook == NF_INET_LOCAL_OUT, false);
    if (address) {
      const Ticket ticket{kTicketMagic, view.id, h.serial, static_cast<std::uint16_t>(h.queue)};
      std::memcpy(address->data, &ticket, sizeof ticket);
    }
    return 0;
  }
}

int recvSniff(LinuxHandle& h, void* packet, std::uint32_t packet_len, std::uint32_t* recv_len,
              Address* address) {
  std::lock_guard g(h.recv_lock);
  const std::int64_t deadline = monotonicNs() + kSniffWaitNs;
  for (;;) {
    // The deadline also ends a drain of many old or unwanted copies.
    if (const int code = waitReadable(h, deadline)) return code;
    sockaddr_ll from{};
    iovec iov{packet, packet_len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(h.fd, &msg, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return windowsCode(errno);
    }
    // A copy too large for the buffer is skipped; nothing is held, so nothing is lost.
    if (n == 0 || static_cast<std::size_t>(n) > packet_len) continue;
    std::int64_t age = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts;
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        age = clockNs(CLOCK_REALTIME) - (static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec);
      }
    }
    if (age > kSniffQueueTimeNs) continue;
    if (!sniffWanted(static_cast<const std::uint8_t*>(packet), static_cast<std::size_t>(n))) continue;
    if (h.owner && !ownedFlow(h, static_cast<const std::uint8_t*>(packet), static_cast<std::size_t>(n),
                              from.sll_pkttype == PACKET_OUTGOING))
      continue;
    if (recv_len) *recv_len = static_cast<std::uint32_t>(n);
    fillAddress(address, from.sll_pkttype == PACKET_OUTGOING, true);
    // A wall clock set back makes the age negative: the copy counts as fresh.
    if (address && age > 0) address->timestamp -= age;
    return 0;
  }
}

// At close every packet still in the kernel queue is accepted: those waiting in the socket
// and those a caller received but never sent. Packet ids rise, so one batch verdict up to
// the highest id seen covers them all.
void releaseQueued(LinuxHandle& h) {
  std::vector<std::uint8_t> buf(kNetlinkBuffer);
  for (;;) {
    const ssize_t n = ::recv(h.fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    int remaining = static_cast<int>(n);
    for (auto* msg = reinterpret_cast<nlmsghdr*>(buf.data()); mnl_nlmsg_ok(msg, remaining);
         msg = mnl_nlmsg_next(msg, &remaining)) {
      PacketView view;
      if (parsePacket(msg, view)) noteId(h, view.id);
    }
  }
  if (const std::uint32_t id = h.highest_id.load()) sendVerdict(h, NFQNL_MSG_VERDICT_BATCH, id);
}

}  // namespace

KHV_EXPORT Handle WinDivertOpen(const char* filter, int layer, std::int16_t priority,
                                std::uint64_t flags) {
  (void)priority;  // one user per filter: nothing to order
  using khv::divert::kRouterFilter;
  using khv::divert::kWatcherFilter;
  Kind kind;
  if (layer == kWatcherFilter.layer && flags == kWatcherFilter.flags &&
      sameText(filter, kWatcherFilter.text)) {
    kind = Kind::Sniff;
  } else if (layer == kRouterFilter.layer && flags == kRouterFilter.flags &&
             sameText(filter, kRouterFilter.text)) {
    kind = Kind::Divert;
  } else {
    return failOpen(kErrorInvalidParameter);
  }
  auto* h = new (std::nothrow) LinuxHandle;
  if (!h) return failOpen(kErrorNotEnoughMemory);
  h->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int code = h->wake < 0 ? windowsCode(errno) : 0;
  if (!code) code = kind == Kind::Divert ? openDivert(*h) : openSniff(*h);
  if (code) {
    // Rules that were in place for a moment may have queued packets: they go on.
    if (h->nl) releaseQueued(*h);
    destroy(h);
    return failOpen(code);
  }
  auto& r = registry();
  {
    std::lock_guard g(r.lock);
    h->serial = r.next_serial++;
    r.handles.push_back(h);
  }
  return h;
}

KHV_EXPORT int WinDivertRecv(Handle handle, void* packet, std::uint32_t packet_len,
                             std::uint32_t* recv_len, Address* address) {
  Use use(handle);
  LinuxHandle* h = use.get();
  if (!h) return fail(kErrorInvalidHandle);
  if (!packet) return fail(kErrorInvalidParameter);
  const int code = h->kind == Kind::Divert ? recvDivert(*h, packet, packet_len, recv_len, address)
                                           : recvSniff(*h, packet, packet_len, recv_len, address);
  return code ? fail(code) : 1;
}

KHV_EXPORT int WinDivertSend(Handle handle, const void* packet, std::uint32_t packet_len,
                             std::uint32_t* send_len, const Address* address) {
  (void)packet;
  Use use(handle);
  LinuxHandle* h = use.get();
  if (!h) return fail(kErrorInvalidHandle);
  // Copies cannot be sent, and only a packet this handle diverted can be let go.
  if (h->kind != Kind::Divert || !address) return fail(kErrorInvalidParameter);
  Ticket ticket;
  std::memcpy(&ticket, address->data, sizeof ticket);
  if (ticket.magic != kTicketMagic || ticket.serial != h->serial || ticket.queue != h->queue)
    return fail(kErrorInvalidParameter);
  if (const int code = sendVerdict(*h, NFQNL_MSG_VERDICT, ticket.packet_id)) return fail(code);
  if (send_len) *send_len = packet_len;
  return 1;
}

KHV_EXPORT int WinDivertShutdown(Handle handle, int how) {
  Use use(handle);
  LinuxHandle* h = use.get();
  if (!h) return fail(kErrorInvalidHandle);
  if (how & khv::divert::kShutdownRecv) {
    h->recv_shutdown.exchange(true);
    const std::uint64_t one = 1;
    // The eventfd stays readable from now on: every later wait returns at once.
    if (::write(h->wake, &one, sizeof one) < 0) {
    }
  }
  return 1;
}

// Beyond the contract: the packet helper names the one user whose traffic it serves.
KHV_EXPORT void KhvDivertServeUser(std::uint32_t uid) { g_owner.store(uid); }

KHV_EXPORT int WinDivertClose(Handle handle) {
  auto& r = registry();
  LinuxHandle* h = nullptr;
  {
    std::unique_lock g(r.lock);
    for (auto it = r.handles.begin(); it != r.handles.end(); ++it)
      if (*it == handle) {
        h = *it;
        r.handles.erase(it);
        break;
      }
    if (!h) return fail(kErrorInvalidHandle);
    // A receive still pending on another thread is woken and let finish first.
    h->recv_shutdown.exchange(true);
    const std::uint64_t one = 1;
    if (::write(h->wake, &one, sizeof one) < 0) {
    }
    r.idle.wait(g, [&] { return h->users == 0; });
  }
  if (h->kind == Kind::Divert) {
    // Rules first, so nothing new is queued; then everything queued goes on its way.
    removeRules(*h);
    releaseQueued(*h);
  }
  destroy(h);
  return 1;
}
