#include "host/os/comm_reader_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <liburing.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string>
#include <utility>

namespace khv::os {
namespace {

constexpr unsigned kQueueDepth = 512;

enum Op : std::uint64_t { kOpenOp = 0, kReadOp = 1, kCloseOp = 2 };

std::uint64_t tag(std::size_t index, Op op) { return static_cast<std::uint64_t>(index) << 2 | op; }

// The answers that mean "this process is not there to read", as the plain walk takes them;
// anything else is the ring failing.
bool meansGone(int error) { return error == ENOENT || error == ESRCH || error == EACCES || error == EPERM; }

}  // namespace

struct CommReader::Ring {
  io_uring ring{};
  bool up = false;
  int procFd = -1;
  unsigned queued = 0;  // taken from the submission queue and not yet reaped
  ~Ring() {
    if (up) io_uring_queue_exit(&ring);
    if (procFd >= 0) ::close(procFd);
  }
};

std::unique_ptr<CommReader> CommReader::open(unsigned slots) {
  // A registered table may not be larger than the descriptor limit.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    slots = static_cast<unsigned>(std::min<rlim_t>(slots, limit.rlim_cur));
  if (slots == 0) return nullptr;
  auto ring = std::make_unique<Ring>();
  ring->procFd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (ring->procFd < 0) return nullptr;
  if (io_uring_queue_init(kQueueDepth, &ring->ring, 0) < 0) return nullptr;
  ring->up = true;
  if (io_uring_register_files_sparse(&ring->ring, slots) < 0) return nullptr;
  return std::unique_ptr<CommReader>(new CommReader(std::move(ring), slots));
}

CommReader::CommReader(std::unique_ptr<Ring> ring, unsigned slots) : ring_(std::move(ring)) {
  freeSlots_.reserve(slots);
  for (unsigned slot = slots; slot-- > 0;) freeSlots_.push_back(slot);
}

int CommReader::procFd() const { return ring_->procFd; }

CommReader::~CommReader() {
  // Reads still in flight after a failure write into buffers_ whenever the kernel gets to
  // them: leave the ring and the buffers to the end of the process rather than free them.
  if (ring_ && ring_->queued > 0) {
    (void)ring_.release();
    (void)new std::vector<std::array<char, 64>>(std::move(buffers_));
  }
}

// The pids /proc lists now, ascending.
bool CommReader::listPids() {
  pids_.clear();
  if (::lseek(ring_->procFd, 0, SEEK_SET) < 0) return false;
  for (;;) {
    const ssize_t n = ::getdents64(ring_->procFd, listing_.data(), listing_.size());
    if (n < 0) return false;
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(listing_.data() + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      const char* end = name + std::char_traits<char>::length(name);
      std::uint32_t pid = 0;
      if (name != end && std::from_chars(name, end, pid).ptr == end) pids_.push_back(pid);
    }
  }
  if (!std::is_sorted(pids_.begin(), pids_.end())) std::sort(pids_.begin(), pids_.end());
  return true;
}

bool CommReader::read(std::vector<Result>& results) {
  if (broken_ || !listPids()) return false;
  io_uring& ring = ring_->ring;
  const std::size_t count = pids_.size();
  results.assign(count, Result{});
  for (std::size_t i = 0; i < count; ++i) results[i].pid = pids_[i];
  if (buffers_.size() < count) buffers_.resize(count);
  if (paths_.size() < count) paths_.resize(count);
  // Each listed process's slot and the kernel's answers for it.
  struct Entry {
    std::int64_t slot = -1;
    int opened = 0, read = 0;
    bool occupied = false;  // the slot holds a file, to be closed if unused
    bool reopened = false;  // opened in this call, not kept from the last
  };
  std::vector<Entry> entries(count);
  std::vector<std::uint32_t> closing;  // freed once their close has been reaped

  auto drain = [&]() -> bool {
    unsigned reaped = 0;
    while (reaped < ring_->queued) {
      const int ret = io_uring_submit_and_wait(&ring, ring_->queued - reaped);
      if (ret < 0 && ret != -EINTR && ret != -EAGAIN && ret != -EBUSY) return false;
      unsigned head = 0, seen = 0;
      io_uring_cqe* cqe = nullptr;
      io_uring_for_each_cqe(&ring, head, cqe) {
        ++seen;
        const auto op = cqe->user_data & 3;
        if (op == kOpenOp) entries[cqe->user_data >> 2].opened = cqe->res;
        if (op == kReadOp) entries[cqe->user_data >> 2].read = cqe->res;
      }
      io_uring_cq_advance(&ring, seen);
      reaped += seen;
    }
    ring_->queued = 0;
    return true;
  };
  // Room for `n` entries in this submission; an open and its linked read must not be cut apart.
  auto room = [&](unsigned n) { return io_uring_sq_space_left(&ring) >= n || drain(); };
  auto queueRead = [&](std::size_t i) {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    io_uring_prep_read(sqe, static_cast<int>(entries[i].slot), buffers_[i].data(), buffers_[i].size(), 0);
    // A /proc file offers no read that cannot block, so the ring would try, fail and hand the
    // read to its workers anyway: hand it over at once.
    sqe->flags |= IOSQE_FIXED_FILE | IOSQE_ASYNC;
    sqe->user_data = tag(i, kReadOp);
    ++ring_->queued;
  };
  // Opens into the entry's slot, replacing what it held, then reads.
  auto queueOpenAndRead = [&](std::size_t i) -> bool {
    if (!room(2)) return false;
    entries[i].reopened = true;
    std::snprintf(paths_[i].data(), paths_[i].size(), "%u/comm", pids_[i]);
    io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    io_uring_prep_openat_direct(sqe, ring_->procFd, paths_[i].data(), O_RDONLY, 0,
                                static_cast<unsigned>(entries[i].slot));
    sqe->flags |= IOSQE_IO_LINK;
    sqe->user_data = tag(i, kOpenOp);
    ++ring_->queued;
    queueRead(i);
    return true;
  };
  auto queueClose = [&](std::uint32_t slot) -> bool {
    if (!room(1)) return false;
    io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    io_uring_prep_close_direct(sqe, slot);
    sqe->user_data = tag(0, kCloseOp);
    ++ring_->queued;
    closing.push_back(slot);
    return true;
  };
  auto fail = [&] {
    broken_ = true;
    return false;
  };

  // Round one: a read of every file kept open, an open and a read for every newcomer, a close
  // for every process no longer listed.
  std::size_t j = 0;
  for (std::size_t i = 0; i < count; ++i) {
    while (j < open_.size() && open_[j].pid < pids_[i])
      if (!queueClose(open_[j++].slot)) return fail();
    Entry& e = entries[i];
    if (j < open_.size() && open_[j].pid == pids_[i]) {
      e.slot = open_[j++].slot;
      e.occupied = true;
      if (!room(1)) return fail();
      queueRead(i);
    } else if (!freeSlots_.empty()) {
      e.slot = freeSlots_.back();
      freeSlots_.pop_back();
      if (!queueOpenAndRead(i)) return fail();
    }
  }
  while (j < open_.size())
    if (!queueClose(open_[j++].slot)) return fail();
  if (!drain()) return fail();

  // A kept file whose process is gone while its pid is listed: the pid was handed on, or the
  // process ended just now. Round two opens it afresh in the same slot.
  std::vector<std::size_t> again;
  auto settle = [&](std::size_t i, bool retryStale) -> bool {
    Entry& e = entries[i];
    if (e.reopened && e.opened >= 0) e.occupied = true;
    if (e.read >= 0) {
      results[i].read = Read::kName;
      results[i].comm = std::string_view(buffers_[i].data(), static_cast<std::size_t>(e.read));
      results[i].kept = !e.reopened;
      return true;
    }
    const int error = e.reopened && e.opened < 0 ? -e.opened : -e.read;
    if (!meansGone(error)) return false;
    if (retryStale && !e.reopened && error == ESRCH) {
      again.push_back(i);
      return true;
    }
    results[i].read = Read::kGone;
    const auto slot = static_cast<std::uint32_t>(std::exchange(e.slot, -1));
    if (e.occupied) return queueClose(slot);
    freeSlots_.push_back(slot);
    return true;
  };
  for (std::size_t i = 0; i < count; ++i)
    if (entries[i].slot >= 0 && !settle(i, true)) return fail();
  if (!again.empty()) {
    for (std::size_t i : again)
      if (!queueOpenAndRead(i)) return fail();
    if (!drain()) return fail();
    for (std::size_t i : again)
      if (!settle(i, false)) return fail();
  }
  if (ring_->queued > 0 && !drain()) return fail();
  freeSlots_.insert(freeSlots_.end(), closing.begin(), closing.end());

  open_.clear();
  for (std::size_t i = 0; i < count; ++i)
    if (entries[i].slot >= 0) open_.push_back({pids_[i], static_cast<std::uint32_t>(entries[i].slot)});
  return true;
}

}  // namespace khv::os
