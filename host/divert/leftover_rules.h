// The Linux side of the start-up driver check: firewall rules tagged for Keelhaven whose
// process has ended (a crashed or killed run) are removed. Rules of running processes, this
// one included, stay.
#pragma once

#include <functional>

#include "host/divert/firewall_rules.h"

namespace khv::divert {

// Lists and deletes through the child-process seam; returns how many rules it removed.
int removeLeftoverRules(const std::function<bool(const rules::Tag&)>& alive = rules::ownerAlive);

}  // namespace khv::divert
