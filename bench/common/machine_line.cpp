/*
 * Prints a single line with the CPU model, the number of hardware threads, the kernel name and
 * release from uname, and the raw contents of /proc/loadavg.
 */
#include "machine_line.h"

#include <sys/utsname.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace khv::bench {

void printMachineLine() {
  std::string model = "unknown CPU";
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);)
    if (line.rfind("model name\t: ", 0) == 0) {
      // 13 is the length of "model name\t: ", so only the model text is kept, and only from the
      // first processor's entry.
      model = line.substr(13);
      break;
    }
  utsname u{};
  ::uname(&u);
  std::ostringstream load;
  load << std::ifstream("/proc/loadavg").rdbuf();
  // There is no newline in the format, because the /proc/loadavg text ends with its own.
  std::printf("machine: %s, %u threads, %s %s, load %s", model.c_str(), std::thread::hardware_concurrency(), u.sysname,
              u.release, load.str().c_str());
}

}  // namespace khv::bench
