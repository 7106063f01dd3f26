#pragma once
// The user's own private folders and files on Linux, judged on what was opened: the name is
// opened without following a link and the descriptor is checked (kind, owner, modes), so
// nothing swapped on the path between the check and the use gets through. Plain C++, for
// the desktop program and the host alike.
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace khv::base {

// Whose a private thing may be, and which of its group and other modes let others in.
struct Privacy {
  // Root's own is as safe as the effective user's (what root set up for the packet helper).
  bool root_may_own = false;
  // 077: nobody else may even look; 022: nobody else may change it.
  mode_t refused_modes = 077;
  // Files: a second hard link would let whoever reaches that name change the content.
  bool one_name = false;
};

enum class Refusal {
  none,
  cannot_create,  // the folder was missing and could not be made (a missing parent, no right)
  cannot_open,    // error() tells why
  link,
  not_folder,
  not_file,
  more_names,
  wrong_owner,
  open_modes,
};

// A descriptor judged private, with what fstat said of it; or the refusal. Closes the
// descriptor it still holds when it goes.
class Opened {
 public:
  Opened(Opened&& other) noexcept;
  Opened& operator=(Opened&&) = delete;
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
  ~Opened();

  explicit operator bool() const { return refusal_ == Refusal::none; }
  Refusal refusal() const { return refusal_; }
  // errno of a failed call, for cannot_create and cannot_open.
  int error() const { return error_; }
  int fd() const { return fd_; }
  const struct stat& status() const { return status_; }
  // Hands the descriptor over; this object no longer closes it.
  int release();

 private:
  friend struct Judging;
  Opened() = default;
  int fd_ = -1;
  Refusal refusal_ = Refusal::none;
  int error_ = 0;
  struct stat status_ {};
};

// A folder (O_PATH, usable as the folder of openat). Needs no right to read it.
Opened openPrivateFolder(const std::string& path, const Privacy& privacy = {});
// Makes `path` with mode 0700 when it is missing (its parent must exist), then judges it as
// openPrivateFolder does. With `narrow`, a folder of the effective user's own that has wider
// modes is narrowed to 0700 first: the folder itself, never a link's target.
Opened makePrivateFolder(const std::string& path, const Privacy& privacy = {}, bool narrow = false);
// A file opened for reading; a fifo or a device under the name neither blocks the open nor
// becomes the controlling terminal.
Opened openPrivateFile(const std::string& path, const Privacy& privacy = {});

// $XDG_RUNTIME_DIR when it is an absolute path to a folder of the effective user's alone;
// empty otherwise (Qt's fallback, /tmp/runtime-<user>, can be made first by anyone).
std::string ownRuntimeFolder();
// $XDG_CACHE_HOME when absolute, else $HOME/.cache when HOME is absolute; empty otherwise.
std::string userCacheFolder();

}  // namespace khv::base
