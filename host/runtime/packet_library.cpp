#include "host/runtime/packet_library.h"

#include "host/runtime/runtime_files.h"

namespace khv {

PacketLibraryLoad loadPacketLibrary(PacketLibrary& library) {
  library = {};
  const auto path = runtimeFilePath(divert::kLibraryFile);
  if (path.empty()) return PacketLibraryLoad::NotLoaded;
  library.module = os::current<os::DynamicLibraries>().load(path);
  if (!library.module) return PacketLibraryLoad::NotLoaded;
  library.open = os::resolveAs<divert::OpenFn>(library.module, divert::kOpenExport);
  library.recv = os::resolveAs<divert::RecvFn>(library.module, divert::kRecvExport);
  library.send = os::resolveAs<divert::SendFn>(library.module, divert::kSendExport);
  library.close = os::resolveAs<divert::CloseFn>(library.module, divert::kCloseExport);
  if (!library.open || !library.recv || !library.send || !library.close) {
    freePacketLibrary(library);
    return PacketLibraryLoad::ExportsMissing;
  }
  return PacketLibraryLoad::Loaded;
}

void freePacketLibrary(PacketLibrary& library) {
  if (library.module) os::current<os::DynamicLibraries>().release(library.module);
  library = {};
}

}  // namespace khv
