#pragma once
#include "host/os/service.h"

namespace khv::os {

class Privileges {
 public:
  virtual ~Privileges() = default;
  // Whether this process runs with administrator rights (Linux: effective uid 0).
  virtual bool isElevated() = 0;
  // Starts this executable again with administrator rights and no arguments; true when the
  // system accepted the start. This process keeps running. (Linux: always false; see
  // host/helper for how a Linux process gets its packet rights.)
  virtual bool relaunchElevated() = 0;
};

template <>
Privileges& systemService<Privileges>();

}  // namespace khv::os

namespace khv {

inline bool isProcessAdmin() { return os::current<os::Privileges>().isElevated(); }
inline bool relaunchElevated() { return os::current<os::Privileges>().relaunchElevated(); }

}  // namespace khv
