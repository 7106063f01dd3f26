#include "host/os/embedded_resources.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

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
      r.sha256 = g_files[i].sha256;
      if (g_files[i].place_count > 0) {
        r.size = g_files[i].installed_size;
        r.places = g_files[i].places;
        r.place_count = g_files[i].place_count;
        return r;
      }
      r.data = g_files[i].begin;
      r.size = static_cast<std::size_t>(g_files[i].end - g_files[i].begin);
      return r;
    }
    return r;
  }

  // The table points into the executable's own read-only image, so dropping the pages
  // loses nothing: a later read faults them in from the file again.
  void release(const ResourceLookup& r) override {
    if (!r.data || r.size == 0) return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(r.data);
    const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
    const std::uintptr_t last = (begin + r.size) & ~(page - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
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
