// This process's link to the packet helper that serves its user: the helper's pushed state
// is mirrored into MonitorState, the settings go the other way. One link per process.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "host/helper/protocol.h"

namespace khv::helper {

// Connects when a helper serves this user and accepts us (its first state arrives within
// `wait`); true when attached, already or now.
bool attach(const std::filesystem::path& base, std::chrono::milliseconds wait = std::chrono::seconds(1));
bool attached();
// Closes the link; the helper stops a few seconds after its last peer has gone.
void detach();
// The preferred city or routing policy from MonitorState; false when not attached.
bool sendSetting(Setting::Kind kind);
// The bytes as they stand, for tests and benchmarks of the helper's input checks.
bool sendRaw(std::string_view bytes);
// Mirrors the last pushed state again, after something else wrote MonitorState.
void reapplyState();

}  // namespace khv::helper
