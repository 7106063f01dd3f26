#include "host/game/game_probe.h"

#include <mutex>

#include "host/os/processes.h"

namespace khv {
namespace {

bool equalsLowered(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The game's process as last found, and by which process list: the watcher asks before every
// receive and the snapshot every poll, and one look at a known process is far cheaper than a
// walk over all of them.
struct KnownGame {
  const os::Processes* source = nullptr;
  os::ProcessIdentity process;
};
std::mutex g_known_lock;
KnownGame g_known;

}  // namespace

bool isGameProcessName(std::string_view name) {
  return equalsLowered(name, "sotgame.exe") || equalsLowered(name, "sotgame");
}

bool isGameRunning() {
  auto& processes = os::current<os::Processes>();
  KnownGame known;
  {
    std::lock_guard g(g_known_lock);
    known = g_known;
  }
  if (known.source == &processes && processes.stillRunning(known.process)) return true;
  const auto found = processes.findProcess(isGameProcessName);
  std::lock_guard g(g_known_lock);
  g_known = found && found->id != 0 ? KnownGame{&processes, *found} : KnownGame{};
  return found.has_value();
}

}  // namespace khv
