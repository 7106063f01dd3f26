// One thread's reference to the packet library: loaded by path from the runtime folder,
// its exports resolved by name.
#pragma once

#include <string>

#include "host/os/dynamic_library.h"
#include "host/runtime/packet_driver.h"

namespace khv {

struct PacketLibrary {
  os::Module module = nullptr;
  divert::OpenFn open = nullptr;
  divert::RecvFn recv = nullptr;
  divert::SendFn send = nullptr;
  divert::CloseFn close = nullptr;
};

enum class PacketLibraryLoad { Loaded, NotLoaded, ExportsMissing };

// Loads the library and resolves open, receive, send and close; when an export is missing
// the library is freed again.
PacketLibraryLoad loadPacketLibrary(PacketLibrary& library);
void freePacketLibrary(PacketLibrary& library);

}  // namespace khv
