#pragma once
// Loading a library by path and finding its exports by name.
#include <filesystem>

#include "host/os/service.h"

namespace khv::os {

using Module = void*;  // null: none

class DynamicLibraries {
 public:
  virtual ~DynamicLibraries() = default;
  // Loads the file at exactly this path (never a search); null when it cannot be loaded.
  virtual Module load(const std::filesystem::path& path) = 0;
  // The export's address, or null when the module has no such export.
  virtual void* resolve(Module module, const char* name) = 0;
  // Drops this reference; the library unloads with its last one.
  virtual void release(Module module) = 0;
};

template <>
DynamicLibraries& systemService<DynamicLibraries>();

// Resolves an export as the function type the caller declares.
template <class Fn>
Fn resolveAs(Module module, const char* name) {
  return reinterpret_cast<Fn>(current<DynamicLibraries>().resolve(module, name));
}

}  // namespace khv::os
