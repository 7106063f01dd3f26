/*
 * Walks the arguments in pairs, finds each flag in the map and hands the argument after it to that
 * flag's reader. It stops at the first unknown flag, or at a flag that is the last argument.
 */
#include "flags.h"

#include <cstdio>

namespace khv::bench {

bool readFlags(int argc, char** argv, const std::map<std::string, FlagReader>& flags, const std::string& usage) {
  for (int i = 1; i < argc; ++i) {
    auto it = flags.find(argv[i]);
    if (it == flags.end() || i + 1 == argc) {
      std::string program = argv[0];
      // With no '/' in the name, rfind gives npos, and npos + 1 wraps to 0, so the whole name is
      // kept.
      program = program.substr(program.rfind('/') + 1);
      std::fprintf(stderr, "%s: %s %s\n%s", program.c_str(), it == flags.end() ? "unknown flag" : "no value for",
                   argv[i], usage.c_str());
      return false;
    }
    // The pre-increment consumes the value, so the loop goes on at the next flag.
    it->second(argv[++i]);
  }
  return true;
}

}  // namespace khv::bench
