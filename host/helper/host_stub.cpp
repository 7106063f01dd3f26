// The host side of a Linux keelhaven without Qt, for the helper's tests and benchmark: the
// real helper monitor seam, driven by lines on standard input, answering JSON lines. Its
// elevation runner is scripted (--runner, --copy) and tells the test what it was asked.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "host/bridge/monitor_control.h"
#include "host/bridge/snapshot.h"
#include "host/helper/client.h"
#include "host/helper/packet_monitor.h"
#include "host/os/elevation.h"

namespace {

using nlohmann::json;

void answer(const json& line) {
  std::printf("%s\n", line.dump().c_str());
  std::fflush(stdout);
}

std::atomic<bool> g_runner_ended{false};

// --runner: ok (the test starts the helper, and says "runner-ended" if it ends), fail (cannot
// start), ended (ends at once, as a declined prompt), hang (never answers).
class ScriptedElevation final : public khv::os::Elevation {
 public:
  ScriptedElevation(std::string runner, bool copy_ok) : runner_(std::move(runner)), copy_ok_(copy_ok) {}
  bool startElevated(const std::filesystem::path& program) override {
    answer({{"elevate", program.string()}});
    if (runner_ == "ended") g_runner_ended = true;
    return runner_ != "fail";
  }
  bool elevatedEnded() override { return g_runner_ended.load(); }
  void letGo(bool stop) override { answer({{"let_go", stop}}); }
  bool startCopy() override {
    answer({{"copy", copy_ok_}, {"attached", khv::helper::attached()}});
    return copy_ok_;
  }

 private:
  std::string runner_;
  bool copy_ok_;
};

json snapshotJson() {
  json out = json::object();
  for (const auto& entry : khv::buildSnapshot())
    out[std::string(entry.key)] = std::visit([](const auto& v) { return json(v); }, entry.value);
  return out;
}

std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

void changeSetting(khv::MonitorSetting setting, const std::string& value) {
  khv::storeMonitorSetting(setting, value);
  khv::runMonitorSettingChanged(setting);
}

}  // namespace

int main(int argc, char** argv) {
  std::string runner = "ok";
  bool copy_ok = true;
  khv::helper::PacketMonitorOptions options;
#ifdef KHV_HELPER_BASE
  options.base = KHV_HELPER_BASE;
#endif
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with("--runner=")) runner = a.substr(9);
    if (a == "--copy=fail") copy_ok = false;
    if (a.starts_with("--wait-ms=")) options.relaunch_wait = std::chrono::milliseconds(std::stoi(a.substr(10)));
  }
  ScriptedElevation elevation(runner, copy_ok);
  khv::os::ScopedService<khv::os::Elevation> scripted(elevation);
  khv::helper::installHelperMonitor(options);

  // Lines are read on their own thread: "runner-ended" must arrive during a relaunch.
  std::mutex lock;
  std::condition_variable ready;
  std::deque<std::string> lines;
  bool closed = false;
  std::thread([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "runner-ended") {
        g_runner_ended = true;
        continue;
      }
      std::lock_guard g(lock);
      lines.push_back(line);
      ready.notify_one();
    }
    std::lock_guard g(lock);
    closed = true;
    ready.notify_one();
  }).detach();

  for (;;) {
    std::string line;
    {
      std::unique_lock g(lock);
      ready.wait(g, [&] { return closed || !lines.empty(); });
      if (lines.empty()) break;
      line = std::move(lines.front());
      lines.pop_front();
    }
    const auto space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    if (command == "start") answer({{"started", khv::runMonitorStart()}});
    else if (command == "city") changeSetting(khv::MonitorSetting::PreferredCity, arg), answer({{"ok", true}});
    else if (command == "policy") changeSetting(khv::MonitorSetting::RoutingPolicy, arg), answer({{"ok", true}});
    else if (command == "relaunch") answer({{"relaunch", khv::runMonitorRelaunch()}});
    else if (command == "snapshot") answer(snapshotJson());
    else if (command == "raw") answer({{"sent", khv::helper::sendRaw(unhex(arg))}});
    else if (command == "quit") break;
    else answer({{"unknown", command}});
  }
  khv::runMonitorStop();
  return 0;
}
