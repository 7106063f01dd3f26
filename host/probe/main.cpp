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

#ifndef _WIN32
#include "host/os/root_folders_linux.h"
#endif

namespace {

constexpr int kUsageError = 2;

using Args = std::span<char* const>;  // the command's own arguments

struct Command {
  std::string_view name;
  std::string_view usage;  // arguments after the name
  int (*run)(Args args);
  std::string_view help;   // one line for --help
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

// New commands go here; the usage line and --help are built from this table.
constexpr Command kCommands[] = {
    {"snapshot", "", &snapshot, "print the status snapshot as one JSON object"},
    {"click", "", &click, "run the Set Sail clicker once; print true or false"},
    {"city", "NAME", &khv::probe::city, "print the city key of a name (an empty line for none)"},
    {"geo", "ADDRESS [--db FILE]", &khv::probe::geo,
     "print the city, region and key of an address as JSON, and whether it is local; the runtime "
     "folder's database unless --db names one"},
    {"packet", "HEX [--inbound]", &khv::probe::packet,
     "print the ip and port of a raw IP packet as JSON; exit 1 for one that is not UDP"},
    {"monitor", "[--city NAME] [--policy POLICY] [--seconds N] [--library FILE] [--db FILE]",
     &khv::probe::monitor,
     "start the monitor with that city and routing policy, print a snapshot line every 2 seconds, "
     "stop after N seconds or at SIGINT/SIGTERM; capture and diversion need root"},
};

std::string usageLine() {
  std::string line = "usage: keelhaven-probe";
  const char* separator = " ";
  for (const auto& command : kCommands) {
    line += separator;
    line += command.name;
    if (!command.usage.empty()) line += " " + std::string(command.usage);
    separator = " | ";
  }
  return line;
}

int usage() {
  std::fprintf(stderr, "%s\n", usageLine().c_str());
  return kUsageError;
}

// The manual page says the same at more length.
void help() {
  std::printf("%s\n\nDiagnostics over the Keelhaven host core, without the window. Exit status 0 on success,\n"
              "2 on usage errors.\n\nCommands:\n",
              usageLine().c_str());
  for (const auto& command : kCommands) {
    std::string head = std::string(command.name) + (command.usage.empty() ? "" : " " + std::string(command.usage));
    std::printf("  %s\n          %.*s\n", head.c_str(), static_cast<int>(command.help.size()), command.help.data());
  }
  std::printf("\nOptions:\n  -h, --help     print this help and exit\n  --version      print the version and exit\n");
}

}  // namespace

int main(int argc, char** argv) {
#ifndef _WIN32
  // As root, its iptables children and the runtime folder see none of a user's folders.
  khv::os::takeRootsOwnFolders();
#endif
  if (argc < 2) return usage();
  std::string_view name = argv[1];
  if (name == "--help" || name == "-h") {
    help();
    return 0;
  }
  if (name == "--version") {
    std::printf("keelhaven-probe %s\n", KHV_APP_VERSION);
    return 0;
  }
  for (const auto& command : kCommands) {
    if (command.name != name) continue;
    int status = command.run(Args(argv + 2, static_cast<std::size_t>(argc - 2)));
    return status == kUsageError ? usage() : status;
  }
  return usage();
}
