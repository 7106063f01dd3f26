#include "host/runtime/packet_library.h"

#include <atomic>
#include <cstring>

#include "host/os/embedded_resources.h"
#include "host/runtime/checked_file.h"
#include "host/runtime/runtime_files.h"

namespace khv {
namespace {

using ServeUserFn = void (*)(std::uint32_t uid);
constexpr const char* kServeUserExport = "KhvDivertServeUser";
std::atomic<std::int64_t> g_owner{-1};

// Only the copy this program carries is loaded: hashed from the descriptor it is loaded
// through, so the bytes checked are the bytes mapped.
bool carriedCopy(const runtime::CheckedFile& file, int resource = kLibraryResource) {
  auto& resources = os::current<os::EmbeddedResources>();
  const os::ResourceLookup r = resources.find(resource);
  if (r.status != os::ResourceLookup::Status::Found || !r.data || r.size != file.size()) {
    resources.release(r);
    return false;
  }
  runtime::Digest carried;
  if (r.sha256) std::memcpy(carried.data(), r.sha256, carried.size());
  else carried = runtime::sha256(r.data, r.size);
  resources.release(r);
  const auto found = file.sha256();
  return found && *found == carried;
}

}  // namespace

PacketLibraryLoad loadPacketLibrary(PacketLibrary& library) {
  library = {};
  const auto path = runtimeFilePath(divert::kLibraryFile);
  if (path.empty()) return PacketLibraryLoad::NotLoaded;
  auto file = runtime::CheckedFile::open(path);
  if (!file || !carriedCopy(*file)) return PacketLibraryLoad::NotLoaded;
#ifdef _WIN32
  // The library installs the driver from beside itself on its first open: the driver is
  // checked the same way and held, unchangeable, for as long as the library is loaded.
  auto driver = runtime::CheckedFile::open(runtimeFilePath(kDriverFile));
  if (!driver || !carriedCopy(*driver, kDriverResource)) return PacketLibraryLoad::NotLoaded;
  library.pinned = std::make_shared<std::pair<runtime::CheckedFile, runtime::CheckedFile>>(std::move(*file),
                                                                                            std::move(*driver));
  const auto& loaded = library.pinned->first;
#else
  const auto& loaded = *file;
#endif
  library.module = os::current<os::DynamicLibraries>().load(loaded.path());
  if (!library.module) return PacketLibraryLoad::NotLoaded;
  library.open = os::resolveAs<divert::OpenFn>(library.module, divert::kOpenExport);
  library.recv = os::resolveAs<divert::RecvFn>(library.module, divert::kRecvExport);
  library.send = os::resolveAs<divert::SendFn>(library.module, divert::kSendExport);
  library.close = os::resolveAs<divert::CloseFn>(library.module, divert::kCloseExport);
  if (!library.open || !library.recv || !library.send || !library.close) {
    freePacketLibrary(library);
    return PacketLibraryLoad::ExportsMissing;
  }
  if (const std::int64_t uid = g_owner.load(); uid >= 0)
    if (auto serve = os::resolveAs<ServeUserFn>(library.module, kServeUserExport))
      serve(static_cast<std::uint32_t>(uid));
  return PacketLibraryLoad::Loaded;
}

void setTrafficOwner(std::uint32_t uid) { g_owner.store(uid); }

void freePacketLibrary(PacketLibrary& library) {
  if (library.module) os::current<os::DynamicLibraries>().release(library.module);
  library = {};  // and only then lets go of the files
}

}  // namespace khv
