#pragma once
// Reads /proc/PID/comm of many processes in one io_uring submission, keeping each file open
// from one call to the next as a registered ("direct") descriptor. A walk of /proc then costs
// one batch instead of an open, a read and a close per process, which on a machine with
// costly system calls is most of the walk; and the open files take no place in the process's
// descriptor table. An open comm file stays bound to the process it was opened for: once that
// process is gone it answers ESRCH, even when its pid has been handed to another, so a file
// kept open never tells another process's name.
#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace khv::os {

class CommReader {
 public:
  enum class Read : std::uint8_t {
    kName,      // comm holds the process's current kernel name
    kGone,      // the process ended, or its file cannot be read
    kNotTried,  // no slot was left for it: the caller reads it the plain way
  };
  struct Result {
    std::uint32_t pid = 0;
    Read read = Read::kNotTried;
    std::string_view comm;  // newline kept, as the file has it; valid until the next call
    bool kept = false;      // read through the file of the last call: the same process as then
  };

  // Null when io_uring cannot be used here (an older kernel, io_uring switched off, a
  // sandbox that forbids it). At most `slots` files are kept open, fewer where the
  // descriptor limit is lower.
  static std::unique_ptr<CommReader> open(unsigned slots);
  ~CommReader();
  CommReader(const CommReader&) = delete;
  CommReader& operator=(const CommReader&) = delete;

  // Every process /proc lists now, ascending by pid, with its comm; files of processes no
  // longer listed are closed. False when the listing or the ring failed: nothing in `results`
  // counts, and the reader is not to be used again.
  bool read(std::vector<Result>& results);

  // The /proc the reader lists and opens in, for reading more of a listed process.
  int procFd() const;

 private:
  struct Ring;
  explicit CommReader(std::unique_ptr<Ring> ring, unsigned slots);
  bool listPids();

  struct Open {
    std::uint32_t pid;
    std::uint32_t slot;
  };
  std::unique_ptr<Ring> ring_;
  std::vector<Open> open_;  // ascending by pid
  std::vector<std::uint32_t> freeSlots_;
  std::vector<std::array<char, 64>> buffers_;
  std::vector<std::array<char, 24>> paths_;  // read by the kernel at submission
  std::vector<std::uint32_t> pids_;
  std::vector<char> listing_ = std::vector<char>(32768);
  bool broken_ = false;
};

}  // namespace khv::os
