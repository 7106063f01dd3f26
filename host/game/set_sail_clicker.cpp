#include "host/game/set_sail_clicker.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "host/game/game_probe.h"
#include "host/os/input.h"
#include "host/os/steady_clock.h"
#include "host/os/top_windows.h"

namespace khv {
namespace {

using os::kNsPerMs;

constexpr double kPictureAspect = 1.7777777777777777;
constexpr double kButtonX = 0.3645833333333333;  // 700 of 1920
constexpr double kButtonY = 0.6944444444444444;  // 750 of 1080

// Width and height as the system's signed 32-bit numbers (wrapping like the Win32 RECT
// arithmetic) so the fitted point always fits in 32 bits.
std::int32_t extent(std::int32_t from, std::int32_t to) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(to) - static_cast<std::uint32_t>(from));
}

// The button's point in client co-ordinates: a fixed place of the largest centred 16:9 picture.
os::Point buttonPoint(double w, double h) {
  double pictureW = 0, pictureH = 0, left = 0, top = 0;
  if (w / h < kPictureAspect) {
    pictureW = w;
    pictureH = w * 9 * 0.0625;
    top = (h - pictureH) * 0.5;
  } else {
    pictureW = h * 16 / 9;
    pictureH = h;
    left = (w - pictureW) * 0.5;
  }
  return {static_cast<std::int32_t>(pictureW * kButtonX + left),
          static_cast<std::int32_t>(pictureH * kButtonY + top)};
}

}  // namespace

namespace {

// `armed`: the focus is tested (the plain click never did) and `replaced` may stop it.
ArmedClickOutcome clickAt(std::int64_t pressAtNs, bool armed, const std::function<bool()>& replaced) {
  using Kind = ArmedClickOutcome::Kind;
  os::WindowId window = findGameWindow();
  if (window == os::kNoWindow) return {Kind::NoWindow};

  auto& windows = os::current<os::TopWindows>();
  auto& input = os::current<os::Input>();
  auto& clock = os::current<os::SteadyClock>();
  auto pause = [&clock](std::int64_t ms) { clock.sleepUntilNs(clock.nowNs() + ms * kNsPerMs); };

  // An Alt press around the focus change lets a background process take the foreground.
  input.altDown();
  const bool focused = windows.setForeground(window);
  input.altUp();
  pause(80);

  auto rect = windows.clientRect(window);
  if (!rect) return {Kind::NoWindow};
  double w = extent(rect->left, rect->right);
  double h = extent(rect->top, rect->bottom);
  if (w <= 0 || h <= 0) return {Kind::NoWindow};

  auto screen = windows.clientToScreen(window, buttonPoint(w, h));
  if (!screen) return {Kind::NoWindow};
  if (armed && !focused) return {Kind::NotFocused};
  if (replaced && replaced()) return {Kind::Replaced};

  input.moveCursor(*screen);
  const std::int64_t movedAt = clock.nowNs();
  const std::int64_t earliest = movedAt + 60 * kNsPerMs;
  if (pressAtNs <= earliest) {
    pause(60);
  } else if (!clock.waitPreciselyUntilNs(pressAtNs, replaced)) {
    return {Kind::Replaced};
  }
  input.leftDown();
  const std::int64_t pressedAt = clock.nowNs();
  pause(35);
  input.leftUp();
  return {Kind::Clicked, pressedAt > pressAtNs && pressAtNs <= earliest ? pressedAt - pressAtNs : 0};
}

}  // namespace

bool clickSetSailButton() {
  return clickAt(os::steadyNowNs(), false, {}).kind == ArmedClickOutcome::Kind::Clicked;
}

ArmedClickOutcome clickSetSailButtonAt(std::int64_t pressAtNs, const std::function<bool()>& replaced) {
  return clickAt(pressAtNs, true, replaced);
}

struct SetSailArm::State {
  std::mutex lock;
  std::condition_variable wake;
  std::uint64_t generation = 0;  // counts arms; a click whose number is old is replaced
  std::uint64_t cancelled = 0;   // the number of the click cancel() disarmed
  bool busy = false;             // the worker is on a click
  struct Job {
    std::int64_t pressAt = 0;
    bool armed = true;
    Done done;
  };
  std::optional<Job> next;
  bool ending = false;
  std::thread worker;

  void run() {
    std::unique_lock guard(lock);
    for (;;) {
      wake.wait(guard, [&] { return ending || next.has_value(); });
      if (ending) return;
      Job job = std::move(*next);
      next.reset();
      const std::uint64_t mine = generation;
      busy = true;
      guard.unlock();
      auto isReplaced = [this, mine] {
        std::lock_guard g(lock);
        return generation != mine || ending;
      };
      ArmedClickOutcome outcome = clickAt(job.armed ? job.pressAt : os::steadyNowNs(),
                                          job.armed, isReplaced);
      guard.lock();
      busy = false;
      if (outcome.kind == ArmedClickOutcome::Kind::Replaced && cancelled == mine)
        outcome.kind = ArmedClickOutcome::Kind::Cancelled;
      guard.unlock();
      if (job.done) job.done(outcome);
      guard.lock();
    }
  }
};

SetSailArm& SetSailArm::instance() {
  static SetSailArm arm;
  return arm;
}

SetSailArm::SetSailArm() : state_(new State) { state_->worker = std::thread([s = state_] { s->run(); }); }

SetSailArm::~SetSailArm() {
  {
    std::lock_guard guard(state_->lock);
    state_->ending = true;
  }
  state_->wake.notify_all();
  state_->worker.join();
  if (state_->next && state_->next->done) state_->next->done({ArmedClickOutcome::Kind::Replaced});
  delete state_;
}

void SetSailArm::arm(std::int64_t pressAtNs, Done done) { queue(pressAtNs, true, std::move(done)); }

void SetSailArm::clickNow(Done done) { queue(0, false, std::move(done)); }

bool SetSailArm::cancel() {
  std::optional<State::Job> dropped;
  bool running = false;
  {
    std::lock_guard guard(state_->lock);
    dropped = std::exchange(state_->next, std::nullopt);
    running = state_->busy && !dropped;
    // The click on the worker sees a newer number and stops before its press.
    if (running) state_->cancelled = state_->generation;
    ++state_->generation;
  }
  if (dropped && dropped->done) dropped->done({ArmedClickOutcome::Kind::Cancelled});
  return running || dropped;
}

void SetSailArm::queue(std::int64_t pressAtNs, bool armed, Done done) {
  std::optional<State::Job> dropped;
  {
    std::lock_guard guard(state_->lock);
    ++state_->generation;
    dropped = std::exchange(state_->next, State::Job{pressAtNs, armed, std::move(done)});
  }
  state_->wake.notify_all();
  // A click still waiting for the worker never started; it is told outside the lock.
  if (dropped && dropped->done) dropped->done({ArmedClickOutcome::Kind::Replaced});
}

}  // namespace khv
