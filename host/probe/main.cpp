// keelhaven-probe: diagnostics over the host core, one command per run.
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/bridge/snapshot.h"
#include "host/game/set_sail_clicker.h"
#include "host/probe/monitor_command.h"
#include "host/watcher/probe_commands.h"

namespace {

constexpr int kUsageError = 2;

using Args = std::span<char* const>;  // the command's own arguments

struct Command {
  std::string_view name;
  std::string_view usage;  // arguments after the name
  int (*run)(Args args);
};

int snapshot(Args args) {
  if (!args.empty()) return kUsageError;
  khv::probe::printSnapshotLine();
  return 0;
}

int click(Args args) {
  if (!args.empty()) return kUsageError;
  std::puts(khv::clickSetSailButton() ? "true" : "false");
  return 0;
}

// New commands go here; the usage line is built from this table.
constexpr Command kCommands[] = {
    {"snapshot", "", &snapshot},
    {"click", "", &click},
    {"city", "NAME", &khv::probe::city},
    {"geo", "ADDRESS [--db FILE]", &khv::probe::geo},
    {"packet", "HEX [--inbound]", &khv::probe::packet},
    {"monitor", "[--city NAME] [--policy POLICY] [--seconds N] [--library FILE] [--db FILE]",
     &khv::probe::monitor},
};

int usage() {
  std::string line = "usage: keelhaven-probe";
  const char* separator = " ";
  for (const auto& command : kCommands) {
    line += separator;
    line += command.name;
    if (!command.usage.empty()) line += " " + std::string(command.usage);
    separator = " | ";
  }
  std::fprintf(stderr, "%s\n", line.c_str());
  return kUsageError;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string_view name = argv[1];
  for (const auto& command : kCommands) {
    if (command.name != name) continue;
    int status = command.run(Args(argv + 2, static_cast<std::size_t>(argc - 2)));
    return status == kUsageError ? usage() : status;
  }
  return usage();
}
