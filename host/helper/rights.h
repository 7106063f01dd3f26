// The packet helper's rights after its set-up: CAP_NET_ADMIN and CAP_NET_RAW only.
#pragma once

#include <string>

namespace khv::helper {

// Drops every other capability from the bounding, permitted, effective and inheritable sets,
// raises the two as ambient so the iptables children get them, and stops root's uid from
// granting more through exec. False with the reason when any step fails.
bool keepOnlyPacketRights(std::string& error);

}  // namespace khv::helper
