#include <dlfcn.h>

#include "host/os/dynamic_library.h"

namespace khv::os {
namespace {

class LinuxDynamicLibraries final : public DynamicLibraries {
 public:
  Module load(const std::filesystem::path& path) override {
    // A name without a slash would make dlopen search; the caller gives a full path.
    if (!path.has_parent_path()) return nullptr;
    return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  void* resolve(Module module, const char* name) override {
    return module ? ::dlsym(module, name) : nullptr;
  }
  void release(Module module) override {
    if (module) ::dlclose(module);
  }
};

}  // namespace

template <>
DynamicLibraries& systemService<DynamicLibraries>() {
  static LinuxDynamicLibraries libraries;
  return libraries;
}

}  // namespace khv::os
