#pragma once
// Files carried inside the executable, found by integer id.
#include <cstddef>
#include <cstdint>

#include "host/os/service.h"

namespace khv::os {

// A runtime file installed with the program rather than carried in it (a Linux package holds
// the database once): where to find it, in order; a `root_owned` place counts only when root
// owns the file there.
struct InstalledPlace {
  const char* path;
  bool root_owned;
};

struct ResourceLookup {
  enum class Status { Found, NotFound, LoadFailed };
  Status status = Status::NotFound;
  std::uint32_t code = 0;              // system error code when not found or not loaded
  const std::uint8_t* data = nullptr;  // valid for the life of the process
  std::size_t size = 0;
  const std::uint8_t* sha256 = nullptr;  // 32-byte digest taken at build time, or null
  // An installed file: no data, `size` and `sha256` as built, the places to look in.
  const InstalledPlace* places = nullptr;
  std::size_t place_count = 0;
};

class EmbeddedResources {
 public:
  virtual ~EmbeddedResources() = default;
  virtual ResourceLookup find(int id) = 0;
  // Once a file has been copied out, its pages need not stay resident (the database alone
  // is tens of megabytes); the bytes stay readable and are paged in again when needed.
  virtual void release(const ResourceLookup&) {}
};

template <>
EmbeddedResources& systemService<EmbeddedResources>();

// One embedded file; the build generates the table of them for each executable that
// carries runtime files (see host/runtime/embed_runtime_files.cmake).
struct EmbeddedFile {
  int id;
  const std::uint8_t* begin;  // both null for an installed file
  const std::uint8_t* end;
  const std::uint8_t* sha256;
  std::size_t installed_size = 0;
  const InstalledPlace* places = nullptr;
  std::size_t place_count = 0;
};

// Called once, before main, by the generated table.
void registerEmbeddedFiles(const EmbeddedFile* files, std::size_t count);

}  // namespace khv::os
