#pragma once
#include <cstdint>
#include <functional>

namespace khv {

// Brings the game window to the front and left-clicks the Set Sail button of its 16:9
// picture. Blocks about 175 ms. True when the whole sequence was sent.
bool clickSetSailButton();

// How an armed click ended.
struct ArmedClickOutcome {
  enum class Kind {
    Clicked,     // pressed and released; `lateNs` > 0 when the instant was too near or past
    NoWindow,    // no game window, or no usable client area: nothing pressed
    NotFocused,  // the window would not come to the front: nothing pressed
    Replaced,    // a later arm took its place before the press
    Cancelled,   // disarmed (SetSailArm::cancel) before the press: nothing pressed
  };
  Kind kind = Kind::NoWindow;
  std::int64_t lateNs = 0;  // how long after the instant the button went down
};

// The same click with its press at `pressAtNs` on the steady clock (os::steadyNowNs):
// focus and cursor move first, the button down at the instant, up 35 ms later. The move
// comes at least 60 ms before the press; an instant too near for that is pressed late.
// Blocks until the button is up. `replaced` is looked at before the press.
ArmedClickOutcome clickSetSailButtonAt(std::int64_t pressAtNs, const std::function<bool()>& replaced = {});

// One click at a time on a thread of its own. arm() returns at once; `done` runs on that
// thread when the click ends. A second arm() replaces a click that has not pressed yet
// (its `done` gets Replaced); one that is pressing finishes first.
class SetSailArm {
 public:
  using Done = std::function<void(ArmedClickOutcome)>;
  static SetSailArm& instance();

  void arm(std::int64_t pressAtNs, Done done);
  // The plain click (clickSetSailButton) on the same thread: Clicked or NoWindow, or
  // Replaced by a later one.
  void clickNow(Done done);
  // Disarms the click that is armed or waiting: its `done` gets Cancelled and nothing is
  // pressed. A click already pressing finishes. True when there was one to disarm.
  bool cancel();

  SetSailArm();
  ~SetSailArm();
  SetSailArm(const SetSailArm&) = delete;
  SetSailArm& operator=(const SetSailArm&) = delete;

 private:
  struct State;
  void queue(std::int64_t pressAtNs, bool armed, Done done);
  State* state_;
};

}  // namespace khv
