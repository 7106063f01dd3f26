#include "host/os/embedded_resources.h"

namespace khv::os {
namespace {

// Written before main by the generated table, read-only afterwards.
const EmbeddedFile* g_files = nullptr;
std::size_t g_count = 0;

class LinuxEmbeddedResources final : public EmbeddedResources {
 public:
  ResourceLookup find(int id) override {
    ResourceLookup r;
    for (std::size_t i = 0; i < g_count; ++i) {
      if (g_files[i].id != id) continue;
      r.status = ResourceLookup::Status::Found;
      r.data = g_files[i].begin;
      r.size = static_cast<std::size_t>(g_files[i].end - g_files[i].begin);
      r.sha256 = g_files[i].sha256;
      return r;
    }
    return r;
  }
};

}  // namespace

void registerEmbeddedFiles(const EmbeddedFile* files, std::size_t count) {
  g_files = files;
  g_count = count;
}

template <>
EmbeddedResources& systemService<EmbeddedResources>() {
  static LinuxEmbeddedResources resources;
  return resources;
}

}  // namespace khv::os
