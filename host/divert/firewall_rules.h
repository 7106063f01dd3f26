// The firewall rules that send matchmaking packets to the diverting handle's queue, and how
// a rule names its owner: "keelhaven:<pid>:<process start>:<queue>". Shared by the packet
// library, which installs and removes them, and by the host's start-up clean-up, which
// removes the ones a crashed run left behind. Free of system calls except the liveness test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace khv::divert::rules {

inline constexpr const char* kIptables = "/usr/sbin/iptables";
inline constexpr const char* kIp6tables = "/usr/sbin/ip6tables";
// Only the way out: the router decides nothing about packets coming in.
inline constexpr const char* kChains[] = {"OUTPUT"};

struct Tag {
  long pid = 0;
  std::uint64_t start = 0;  // the process's start time in clock ticks since boot
  unsigned queue = 0;
  bool operator==(const Tag&) const = default;
};

std::string tagText(const Tag& tag);
std::optional<Tag> parseTag(std::string_view text);

// Arguments (after the program) that insert the rule at the head of `chain`, or delete it.
// With an owner, the rule takes only packets of that uid's sockets.
std::vector<std::string> insertArgs(const char* chain, const Tag& tag,
                                    std::optional<std::uint32_t> owner = std::nullopt);
std::vector<std::string> deleteArgs(const char* chain, const Tag& tag,
                                    std::optional<std::uint32_t> owner = std::nullopt);

struct ListedRule {
  Tag tag;
  std::vector<std::string> delete_args;  // arguments that remove exactly this rule
};

// The Keelhaven rules among the "-A ..." lines of `iptables -S` output.
std::vector<ListedRule> taggedRules(const std::string& listing);

// This process's tag start time and whether a tagged process still runs (same pid, same
// start time, so a reused pid does not count).
std::uint64_t processStartTime(long pid);
bool ownerAlive(const Tag& tag);

}  // namespace khv::divert::rules
