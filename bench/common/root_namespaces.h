#pragma once
// The start of every root-only bench that runs between two network namespaces: the pair, or
// a "skipped:" line that says why not (such a bench is skipped, not failed, without root).
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "host/divert/netns_support.h"

namespace khv::bench {

inline std::unique_ptr<netns::Pair> rootNamespacePair(const char* needsRootFor) {
  if (::geteuid() != 0) {
    std::printf("skipped: needs root %s\n", needsRootFor);
    return nullptr;
  }
  auto pair = std::make_unique<netns::Pair>();
  if (!pair->ok()) {
    std::printf("skipped: %s\n", pair->error().c_str());
    return nullptr;
  }
  return pair;
}

}  // namespace khv::bench
