#pragma once
// NativeBridge: the khv/native methods over the host's operations. It keeps no state;
// everything it reads or writes is in MonitorState. What may block (the monitor's start and
// stop, the elevated restart, the clicks) runs on a worker and answers later, so the
// window's thread never waits for it.
//
// "armSetSailClick" {"press_at_us": steady-clock microseconds} focuses the game and moves
// the cursor at once and presses at that instant; it answers when the button is up, with
// {"outcome": "clicked" | "no_window" | "not_focused" | "replaced", "late_ms": integer}.
#include "channel/method_channel.h"
#include "host/game/set_sail_clicker.h"

namespace khv {

class NativeBridge {
 public:
  static constexpr const char* kChannelName = "khv/native";

  // Serves the methods on `channel` for as long as the channel lives.
  static void attach(MethodChannel& channel);
  // One call, one reply: at once, or later from a worker (always from the channel's thread).
  static void handle(const MethodCall& call, MethodReply& reply);
};

// A setter's text: the argument itself when it is a string; from a map, the first string
// value under `ownKey` or "value", walking keys in byte-wise order; else the empty text.
std::string setterText(const QCborValue& argument, const char* ownKey);

// The snapshot as the codec's map.
QCborValue snapshotToCbor();

// The "armSetSailClick" answer.
QCborValue armedOutcomeToCbor(const ArmedClickOutcome& outcome);

}  // namespace khv
