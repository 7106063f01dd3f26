#pragma once
// Which control of a keelhaven has the keyboard focus, read as a screen reader reads it: a
// private session bus (the accessibility bus starts on it on demand) and a listener that writes
// down each object taking the focus. A test reaches a control by its accessible name, so a
// control added earlier on a page does not send its Tab presses elsewhere.
#include <algorithm>

#include "host/entry/e2e_support.h"

namespace khv::e2e {

class FocusWatch {
 public:
  // `script` is testdata/atspi_focus.py; `display` the program's.
  FocusWatch(const std::filesystem::path& folder, const std::string& display, const std::string& script)
      : folder_(folder) {
    std::filesystem::create_directories(folder_);
    auto env = environmentWith({{"DISPLAY", display}, {"HOME", folder_.string()}, {"DBUS_SESSION_BUS_ADDRESS", ""}});
    bus_.start({"dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf", "--nofork", "--print-address=1"},
               env, folder_ / "bus.out", folder_ / "bus.err");
    auto address = waitFor<std::string>(milliseconds(5000), [&]() -> std::optional<std::string> {
      std::string out = bus_.readStdout();
      if (out.find('\n') == std::string::npos) return std::nullopt;
      return out.substr(0, out.find('\n'));
    });
    if (!address) throw std::runtime_error("no session bus: " + bus_.readStderr());
    address_ = *address;
    env = environmentWith({{"DISPLAY", display}, {"HOME", folder_.string()}, {"DBUS_SESSION_BUS_ADDRESS", address_}});
    listener_.start({"/usr/bin/python3", script, "Keelhaven"}, env, folder_ / "focus.out", folder_ / "focus.err");
    if (!waitFor<bool>(milliseconds(10000), [&]() -> std::optional<bool> {
          if (listener_.readStdout().rfind("listening\n", 0) == 0) return true;
          return std::nullopt;
        }))
      throw std::runtime_error("the focus listener did not start: " + listener_.readStderr());
  }
  ~FocusWatch() {
    listener_.stop(SIGTERM, milliseconds(5000));
    // The accessibility bus and its registry leave with the session bus they were started on.
    bus_.stop(SIGTERM, milliseconds(5000));
  }
  FocusWatch(const FocusWatch&) = delete;
  FocusWatch& operator=(const FocusWatch&) = delete;

  // What the program's environment adds: its accessibility on, on this bus.
  std::map<std::string, std::string> programEnvironment() const {
    return {{"DBUS_SESSION_BUS_ADDRESS", address_}, {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}, {"NO_AT_BRIDGE", "0"}};
  }

  // The names of the objects that took the focus, oldest first.
  std::vector<std::string> focused() const {
    std::vector<std::string> out;
    std::istringstream in(listener_.readStdout());
    std::string line;
    std::getline(in, line);  // "listening"
    while (std::getline(in, line)) out.push_back(line.substr(line.find('|') + 1));
    return out;
  }

  // Presses Tab until the focused object's name is one of `names`, at most `bound` times. The
  // presses it took, or an error that says where the focus went.
  std::optional<int> tabTo(Desk& desk, const std::vector<std::string>& names, std::string* error, int bound = 30) {
    std::vector<std::string> went;
    for (int presses = 1; presses <= bound; ++presses) {
      const std::size_t before = focused().size();
      desk.press(XK_Tab);
      auto now = waitFor<std::string>(milliseconds(2000), [&]() -> std::optional<std::string> {
        auto seen = focused();
        if (seen.size() <= before) return std::nullopt;
        return seen.back();
      });
      went.push_back(now ? "\"" + *now + "\"" : "(no focus change)");
      if (now && std::find(names.begin(), names.end(), *now) != names.end()) return presses;
    }
    std::string wanted, path;
    for (const auto& n : names) wanted += (wanted.empty() ? "\"" : " or \"") + n + "\"";
    for (const auto& w : went) path += (path.empty() ? "" : ", ") + w;
    *error = "no " + wanted + " within " + std::to_string(bound) + " Tab presses; the focus went to " + path;
    return std::nullopt;
  }

 private:
  std::filesystem::path folder_;
  std::string address_;
  Child bus_, listener_;  // the listener ends before its bus
};

}  // namespace khv::e2e
