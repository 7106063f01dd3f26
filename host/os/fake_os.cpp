#include "host/os/fake_os.h"

namespace khv::os {
namespace {

std::string text(Point p) { return std::to_string(p.x) + "," + std::to_string(p.y); }

}  // namespace

void CallLog::add(std::string call) {
  std::lock_guard guard(lock_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> CallLog::calls() const {
  std::lock_guard guard(lock_);
  return calls_;
}

void CallLog::clear() {
  std::lock_guard guard(lock_);
  calls_.clear();
}

bool FakeProcesses::forEachExecutableName(const std::function<bool(std::string_view)>& visit) {
  log_.add("processes");
  if (!listable) return false;
  for (const auto& name : names) {
    ++visited;
    if (!visit(name)) break;
  }
  return true;
}

WindowId FakeTopWindows::findByTitle(std::string_view title) {
  log_.add("findByTitle '" + std::string(title) + "'");
  auto it = titles.find(title);
  return it == titles.end() ? kNoWindow : it->second;
}

bool FakeTopWindows::setForeground(WindowId window) {
  log_.add("setForeground " + std::to_string(window));
  return foregroundResult;
}

std::optional<Rect> FakeTopWindows::clientRect(WindowId window) {
  log_.add("clientRect " + std::to_string(window));
  auto it = rects.find(window);
  return it == rects.end() ? std::nullopt : it->second;
}

std::optional<Point> FakeTopWindows::clientToScreen(WindowId window, Point client) {
  log_.add("clientToScreen " + std::to_string(window) + " " + text(client));
  if (!screenOrigin) return std::nullopt;
  return Point{client.x + screenOrigin->x, client.y + screenOrigin->y};
}

void FakeInput::altDown() { log_.add("altDown"); }
void FakeInput::altUp() { log_.add("altUp"); }
void FakeInput::moveCursor(Point screen) { log_.add("moveCursor " + text(screen)); }
void FakeInput::leftDown() { log_.add("leftDown"); }
void FakeInput::leftUp() { log_.add("leftUp"); }

bool FakePrivileges::isElevated() {
  log_.add("isElevated");
  return elevated;
}

bool FakePrivileges::relaunchElevated() {
  log_.add("relaunchElevated");
  return relaunchResult;
}

void FakeClock::sleepUntilNs(std::int64_t deadline) {
  log_.add("sleep " + std::to_string((deadline - now.load()) / kNsPerMs));
  if (now.load() < deadline) now.store(deadline);
}

bool FakeClock::waitPreciselyUntilNs(std::int64_t deadline, const std::function<bool()>& stop) {
  log_.add("sleepUntil " + std::to_string(deadline / kNsPerMs));
  if (stop && stop()) return false;
  if (now.load() < deadline) now.store(deadline);
  return true;
}

}  // namespace khv::os
