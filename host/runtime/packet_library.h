// One thread's reference to the packet library: loaded by path from the runtime folder,
// its exports resolved by name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "host/os/dynamic_library.h"
#include "host/runtime/checked_file.h"
#include "host/runtime/packet_driver.h"

namespace khv {

struct PacketLibrary {
  os::Module module = nullptr;
  divert::OpenFn open = nullptr;
  divert::RecvFn recv = nullptr;
  divert::SendFn send = nullptr;
  divert::CloseFn close = nullptr;
  // Windows: the library and the driver it installs, held open so nobody can change either
  // while they are in use.
  std::shared_ptr<std::pair<runtime::CheckedFile, runtime::CheckedFile>> pinned;
};

enum class PacketLibraryLoad { Loaded, NotLoaded, ExportsMissing };

// Loads the library and resolves open, receive, send and close; when an export is missing
// the library is freed again.
// Loaded from a checked descriptor of the runtime folder's file, and only when its content
// is the copy this program carries.
PacketLibraryLoad loadPacketLibrary(PacketLibrary& library);
// The packet helper serves one user: every library loaded afterwards is told that uid, so
// its rules and its copies take that user's traffic only (a library that cannot be told
// is used as it is). Without it, as in a root program of its own, every user's.
void setTrafficOwner(std::uint32_t uid);
void freePacketLibrary(PacketLibrary& library);

}  // namespace khv
