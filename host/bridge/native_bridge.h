#pragma once
// NativeBridge: the seven khv/native methods over the host's operations. It keeps no state;
// everything it reads or writes is in MonitorState.
#include "channel/method_channel.h"

namespace khv {

class NativeBridge {
 public:
  static constexpr const char* kChannelName = "khv/native";

  // Serves the methods on `channel` for as long as the channel lives.
  static void attach(MethodChannel& channel);
  // One call, one reply, before it returns.
  static void handle(const MethodCall& call, MethodReply& reply);
};

// A setter's text: the argument itself when it is a string; from a map, the first string
// value under `ownKey` or "value", walking keys in byte-wise order; else the empty text.
std::string setterText(const QCborValue& argument, const char* ownKey);

// The snapshot as the codec's map.
QCborValue snapshotToCbor();

}  // namespace khv
