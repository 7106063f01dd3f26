#include "host/game/game_probe.h"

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

}  // namespace

bool isGameProcessName(std::string_view name) {
  return equalsLowered(name, "sotgame.exe") || equalsLowered(name, "sotgame");
}

bool isGameRunning() {
  bool found = false;
  os::current<os::Processes>().forEachExecutableName([&](std::string_view name) {
    found = isGameProcessName(name);
    return !found;
  });
  return found;
}

os::WindowId findGameWindow() {
  auto& windows = os::current<os::TopWindows>();
  for (std::string_view title : kGameWindowTitles)
    if (os::WindowId window = windows.findByTitle(title)) return window;
  return os::kNoWindow;
}

}  // namespace khv
