#include <windows.h>

#include "host/os/embedded_resources.h"

namespace khv::os {
namespace {

// Build-time digests of the RCDATA entries, registered before main by the generated table.
const EmbeddedFile* g_digests = nullptr;
std::size_t g_count = 0;

const std::uint8_t* digestOf(int id) {
  for (std::size_t i = 0; i < g_count; ++i)
    if (g_digests[i].id == id) return g_digests[i].sha256;
  return nullptr;
}

// RCDATA of this executable's own module; resource memory lives as long as the module.
class Win32EmbeddedResources final : public EmbeddedResources {
 public:
  ResourceLookup find(int id) override {
    ResourceLookup r;
    HRSRC info = FindResourceW(nullptr, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(10));  // RT_RCDATA
    if (!info) {
      r.status = ResourceLookup::Status::NotFound;
      r.code = GetLastError();
      return r;
    }
    HGLOBAL loaded = LoadResource(nullptr, info);
    if (!loaded) {
      r.status = ResourceLookup::Status::LoadFailed;
      r.code = GetLastError();
      return r;
    }
    r.status = ResourceLookup::Status::Found;
    r.data = static_cast<const std::uint8_t*>(LockResource(loaded));
    r.size = SizeofResource(nullptr, info);
    r.sha256 = digestOf(id);
    return r;
  }
};

}  // namespace

void registerEmbeddedFiles(const EmbeddedFile* files, std::size_t count) {
  g_digests = files;
  g_count = count;
}

template <>
EmbeddedResources& systemService<EmbeddedResources>() {
  static Win32EmbeddedResources resources;
  return resources;
}

}  // namespace khv::os
