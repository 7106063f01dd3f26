/*
 * Loads libraries with LoadLibraryW from absolute paths only, finds exports with GetProcAddress
 * and frees them with FreeLibrary. A null module resolves to null, and releasing a null module
 * does nothing. One shared instance serves systemService.
 */
#include <windows.h>

#include "host/os/dynamic_library.h"

namespace khv::os {
namespace {

class Win32DynamicLibraries final : public DynamicLibraries {
 public:
  Module load(const std::filesystem::path& path) override {
    // A relative name would send LoadLibraryW through the DLL search order.
    if (!path.is_absolute()) return nullptr;
    return reinterpret_cast<Module>(LoadLibraryW(path.wstring().c_str()));
  }
  void* resolve(Module module, const char* name) override {
    if (!module) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
  }
  void release(Module module) override {
    if (module) FreeLibrary(static_cast<HMODULE>(module));
  }
};

}  // namespace

template <>
DynamicLibraries& systemService<DynamicLibraries>() {
  static Win32DynamicLibraries libraries;
  return libraries;
}

}  // namespace khv::os
