#pragma once
// The names a Linux process goes by. A Windows game under Wine or Proton runs as the wine
// loader (the exe link), while the kernel name and argv[0] carry the game's own name.
#include <sys/types.h>

#include <memory>
#include <string_view>

#include "host/os/processes.h"

namespace khv::os {

struct LinuxProcessNames {
  std::string_view exe;    // file name of the /proc/PID/exe target, " (deleted)" removed
  std::string_view comm;   // the kernel's short name, newline removed
  std::string_view argv0;  // last component of argv[0], split on '/' and on '\'
};

// Which names are worth reading beyond comm, the cheapest: the exe link only when comm is
// unreadable, cut short or a Wine loader's; argv[0] only behind a Wine loader or when neither
// the exe nor comm could be read. A program's comm is its exe's name unless it renamed itself,
// which the game does only under Wine.
bool exeCanTellMore(std::string_view comm);
bool argv0CanTellMore(std::string_view exe, std::string_view comm);

// From the raw exe link target, comm file and cmdline file (each may be empty).
LinuxProcessNames linuxProcessNames(std::string_view exeLink, std::string_view comm,
                                    std::string_view cmdline);

// The processes whose effective user is `uid`, and no others: the packet helper looks for
// the game of the one user it serves.
std::unique_ptr<Processes> processesOfUser(uid_t uid);

// Every process, as the system's own list, keeping up to `commFiles` comm files open between
// walks and reading them in one batch; 0 opens and reads each one in turn at every walk.
std::unique_ptr<Processes> processesKeepingOpen(unsigned commFiles);

}  // namespace khv::os
