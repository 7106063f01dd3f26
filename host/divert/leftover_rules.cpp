/*
 * Lists each firewall family's rules through the child-process seam and deletes the tagged ones
 * whose owner the alive test rejects, counting only deletions that succeed.
 */
#include "host/divert/leftover_rules.h"

#include <chrono>

#include "host/os/child_process.h"

namespace khv::divert {

int removeLeftoverRules(const std::function<bool(const rules::Tag&)>& alive) {
  using std::chrono::milliseconds;
  auto& children = os::current<os::ChildProcesses>();
  int removed = 0;
  for (const char* tool : {rules::kIptables, rules::kIp6tables}) {
    const auto listing = children.runCaptured(tool, {"-w", "5", "-S"}, milliseconds(5000));
    // A family whose listing fails is skipped; the other family still runs.
    if (!listing) continue;
    for (const auto& rule : rules::taggedRules(*listing)) {
      if (alive(rule.tag)) continue;
      if (children.run(tool, rule.delete_args, milliseconds(5000))) ++removed;
    }
  }
  return removed;
}

}  // namespace khv::divert
