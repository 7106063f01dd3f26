/*
 * Reads the calling thread's last failure code: GetLastError on Windows, errno elsewhere.
 */
#include "host/runtime/packet_driver.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#endif

namespace khv::divert {

std::uint32_t lastError() {
#ifdef _WIN32
  return static_cast<std::uint32_t>(GetLastError());
#else
  return static_cast<std::uint32_t>(errno);
#endif
}

}  // namespace khv::divert
