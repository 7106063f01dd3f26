#include "host/helper/syscall_filter.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace khv::helper {
namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "the packet helper's system-call filter knows x86_64 and aarch64"
#endif

// The helper's loop, the monitor's threads, the packet library, and what posix_spawn, the
// dynamic loader and iptables (xtables over nfnetlink) do in the children.
constexpr int kAllowed[] = {
    // memory and the loader
    __NR_brk, __NR_mmap, __NR_munmap, __NR_mremap, __NR_mprotect, __NR_madvise,
    // descriptors and files (the runtime folder judged again, /proc, the xtables lock)
    __NR_read, __NR_write, __NR_readv, __NR_writev, __NR_pread64, __NR_openat, __NR_close, __NR_close_range,
    __NR_newfstatat, __NR_fstat, __NR_statx, __NR_statfs, __NR_fstatfs, __NR_lseek, __NR_fcntl, __NR_dup, __NR_dup3,
    __NR_pipe2, __NR_getdents64, __NR_readlinkat, __NR_faccessat, __NR_faccessat2, __NR_mkdirat, __NR_unlinkat,
    __NR_renameat, __NR_renameat2, __NR_fsync, __NR_fdatasync, __NR_flock, __NR_umask, __NR_getcwd,
    // sockets: the peer, the packet queue and socket, nfnetlink for the rules
    __NR_bind, __NR_listen, __NR_accept4, __NR_connect, __NR_getsockname, __NR_getpeername, __NR_getsockopt,
    __NR_setsockopt, __NR_sendto, __NR_recvfrom, __NR_sendmsg, __NR_recvmsg, __NR_sendmmsg, __NR_recvmmsg,
    __NR_shutdown,
    // waiting, time and wake-ups
    __NR_ppoll, __NR_pselect6, __NR_eventfd2, __NR_nanosleep, __NR_clock_nanosleep, __NR_clock_gettime,
    __NR_clock_getres, __NR_gettimeofday, __NR_sched_yield, __NR_sched_getaffinity, __NR_futex,
    // threads, children and signals
    __NR_set_robust_list, __NR_rseq, __NR_set_tid_address, __NR_execve, __NR_wait4, __NR_waitid, __NR_exit,
    __NR_exit_group, __NR_kill, __NR_tgkill, __NR_rt_sigaction, __NR_rt_sigprocmask, __NR_rt_sigreturn,
    __NR_sigaltstack, __NR_restart_syscall,
    // who it is, and limits
    __NR_getpid, __NR_getppid, __NR_gettid, __NR_getuid, __NR_geteuid, __NR_getgid, __NR_getegid, __NR_getgroups,
    __NR_getresuid, __NR_getresgid, __NR_capget, __NR_prlimit64, __NR_getrlimit, __NR_uname, __NR_sysinfo,
    __NR_getrandom,
#if defined(__x86_64__)
    // what the C library on x86_64 still calls by its older names
    __NR_poll, __NR_select, __NR_stat, __NR_lstat, __NR_access, __NR_readlink, __NR_mkdir, __NR_rmdir, __NR_unlink,
    __NR_rename, __NR_dup2, __NR_pipe, __NR_vfork, __NR_getpgrp, __NR_arch_prctl, __NR_time,
#endif
};

// Answered with an error, not the end of the process: the code goes on without them.
constexpr struct {
  int nr;
  int error;
} kRefused[] = {
    {__NR_clone3, ENOSYS},
    {__NR_io_uring_setup, EPERM},
    {__NR_io_uring_enter, EPERM},
    {__NR_io_uring_register, EPERM},
    {__NR_ioctl, ENOTTY},
};

constexpr std::uint32_t kNamespaces =
    CLONE_NEWNS | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWCGROUP;

// Socket families the helper opens; prctl options its children ask (libcap reads the bounding
// set, threads name themselves).
constexpr std::uint32_t kFamilies[] = {AF_UNIX, AF_INET, AF_INET6, AF_NETLINK, AF_PACKET};
constexpr std::uint32_t kPrctls[] = {PR_CAPBSET_READ, PR_GET_NAME, PR_SET_NAME, PR_GET_DUMPABLE, PR_SET_PDEATHSIG};

constexpr std::uint32_t kKill = SECCOMP_RET_KILL_PROCESS;
constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;

// The low word of an argument (both architectures are little-endian).
constexpr std::uint32_t argument(int i) {
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * static_cast<std::size_t>(i));
}

class Program {
 public:
  // A call made through another architecture's numbers (x32 too) is none of ours.
  void requireArch() {
    load(offsetof(seccomp_data, arch));
    code_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0));
    ret(kKill);
    load(offsetof(seccomp_data, nr));
#if defined(__x86_64__)
    code_.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, __X32_SYSCALL_BIT, 0, 1));
    ret(kKill);
#endif
  }
  // When the call is `nr`, return `action`; else go on.
  void returnIf(int nr, std::uint32_t action) {
    code_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 1));
    ret(action);
  }
  // When the call is `nr`, allow it only with argument `arg` among `values`.
  template <std::size_t N>
  void allowWith(int nr, int arg, const std::uint32_t (&values)[N]) {
    skipUnless(nr, static_cast<std::uint8_t>(2 + 2 * N));
    load(argument(arg));
    for (std::uint32_t v : values) {
      code_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, v, 0, 1));
      ret(kAllow);
    }
    ret(kKill);
  }
  // When the call is `nr`, allow it only with none of `bits` in argument `arg`.
  void allowWithout(int nr, int arg, std::uint32_t bits) {
    skipUnless(nr, 4);
    load(argument(arg));
    code_.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, bits, 0, 1));
    ret(kKill);
    ret(kAllow);
  }
  void ret(std::uint32_t action) { code_.push_back(BPF_STMT(BPF_RET | BPF_K, action)); }
  sock_fprog fprog() { return {static_cast<unsigned short>(code_.size()), code_.data()}; }

 private:
  void load(std::uint32_t offset) { code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
  // The argument blocks end in a return, so the call's number stays loaded past them.
  void skipUnless(int nr, std::uint8_t block) {
    code_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, block));
  }
  std::vector<sock_filter> code_;
};

}  // namespace

bool installSyscallFilter(std::string& error) {
#if defined(__SANITIZE_ADDRESS__)
  // The leak checker stops the world at exit with calls the filter refuses (ptrace among
  // them): in an instrumented build it checks now, before the filter, and not at exit.
  __lsan_do_leak_check();
#endif
  Program p;
  p.requireArch();
  for (const auto& r : kRefused) p.returnIf(r.nr, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(r.error));
  p.allowWithout(__NR_clone, 0, kNamespaces);
  p.allowWith(__NR_socket, 0, kFamilies);
  p.allowWith(__NR_prctl, 0, kPrctls);
  for (int nr : kAllowed) p.returnIf(nr, kAllow);
  p.ret(kKill);
  sock_fprog program = p.fprog();
  // Every thread at once, so none runs on unfiltered.
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) != 0) {
    error = std::string("seccomp: ") + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace khv::helper
