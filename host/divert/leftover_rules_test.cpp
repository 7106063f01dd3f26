// Rule tags, the listing parser and the start-up clean-up over a scripted iptables.
#include "host/divert/leftover_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <unistd.h>

#include "host/os/fake_packet_os.h"

namespace {

using namespace khv::divert;
using rules::Tag;

TEST(RuleTag, RoundTripAndRejects) {
  const Tag tag{4242, 987654321, 3077};
  // The text form is the prefix, then pid, start time and queue, separated by colons.
  EXPECT_EQ(rules::tagText(tag), "keelhaven:4242:987654321:3077");
  EXPECT_EQ(rules::parseTag(rules::tagText(tag)), tag);
  // Empty, short, long, non-numeric, zero or negative pid, wrong-case or other prefix, an empty
  // field and a trailing space are each rejected.
  for (const char* bad : {"", "keelhaven:", "keelhaven:1:2", "keelhaven:1:2:3:4", "keelhaven:x:2:3",
                          "keelhaven:0:2:3", "keelhaven:-1:2:3", "Keelhaven:1:2:3", "other:1:2:3",
                          "keelhaven:1::3", "keelhaven:1:2:3 "})
    EXPECT_EQ(rules::parseTag(bad), std::nullopt) << bad;
}

TEST(RuleArgs, InsertAtTheHeadAndDeleteTheSameRule) {
  const Tag tag{7, 8, 3075};
  // The rule queues to the tag's queue number; --queue-bypass lets packets pass when no program is
  // bound to that queue.
  const std::vector<std::string> body{"-p", "udp", "--dport", "3075", "-m", "comment", "--comment",
                                      "keelhaven:7:8:3075", "-j", "NFQUEUE", "--queue-num", "3075",
                                      "--queue-bypass"};
  // Insert puts the rule at position 1, ahead of existing rules; delete repeats the same body.
  auto insert = std::vector<std::string>{"-w", "5", "-I", "OUTPUT", "1"};
  insert.insert(insert.end(), body.begin(), body.end());
  auto remove = std::vector<std::string>{"-w", "5", "-D", "INPUT"};
  remove.insert(remove.end(), body.begin(), body.end());
  EXPECT_EQ(rules::insertArgs("OUTPUT", tag), insert);
  EXPECT_EQ(rules::deleteArgs("INPUT", tag), remove);

  // One user's rule: the owner match comes before the tag, in both.
  const std::vector<std::string> owner{"-m", "owner", "--uid-owner", "1000"};
  for (auto* args : {&insert, &remove}) {
    // The first "3075" is the destination port's value, so the owner match lands right after it.
    auto at = std::find(args->begin(), args->end(), "3075") + 1;
    args->insert(at, owner.begin(), owner.end());
  }
  EXPECT_EQ(rules::insertArgs("OUTPUT", tag, 1000u), insert);
  EXPECT_EQ(rules::deleteArgs("INPUT", tag, 1000u), remove);
  // kChains holds a single chain, so only OUTPUT gets a rule.
  EXPECT_EQ(std::size(rules::kChains), 1u) << "no inbound rule";
}

// Policy lines, a quoted tag ending in CRLF, a comment that is not a tag, an unquoted tag and an
// untagged rule: only the two tags should be found.
constexpr const char* kListing =
    "-P INPUT ACCEPT\n"
    "-P OUTPUT ACCEPT\n"
    "-A OUTPUT -p udp -m udp --dport 3075 -m comment --comment \"keelhaven:11:22:3075\" -j NFQUEUE "
    "--queue-num 3075 --queue-bypass\r\n"
    "-A INPUT -p tcp -m comment --comment \"keelhaven is a word\" -j ACCEPT\n"
    "-A INPUT -p udp -m udp --dport 3075 -m comment --comment keelhaven:33:44:3076 -j NFQUEUE "
    "--queue-num 3076 --queue-bypass\n"
    "-A FORWARD -j DROP\n";

TEST(TaggedRules, OnlyKeelhavenTagsWithTheirDeleteArguments) {
  const auto found = rules::taggedRules(kListing);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].tag, (Tag{11, 22, 3075}));
  // The -A line becomes "-w 5 -D" plus the chain, with the tag's quotes and the trailing CR
  // stripped.
  EXPECT_EQ(found[0].delete_args,
            (std::vector<std::string>{"-w", "5", "-D", "OUTPUT", "-p", "udp", "-m", "udp", "--dport",
                                      "3075", "-m", "comment", "--comment", "keelhaven:11:22:3075",
                                      "-j", "NFQUEUE", "--queue-num", "3075", "--queue-bypass"}));
  EXPECT_EQ(found[1].tag, (Tag{33, 44, 3076}));
  // Index 3 is the chain name, after "-w 5 -D".
  EXPECT_EQ(found[1].delete_args[3], "INPUT");
  EXPECT_TRUE(rules::taggedRules("").empty());
}

TEST(OwnerAlive, SameProcessOnly) {
  const long self = ::getpid();
  const auto start = rules::processStartTime(self);
  // The own process must give a nonzero start time for the checks below to mean anything.
  ASSERT_NE(start, 0u);
  EXPECT_TRUE(rules::ownerAlive({self, start, 1}));
  EXPECT_FALSE(rules::ownerAlive({self, start + 1, 1})) << "a reused pid is another process";
  // This pid is expected to name no process.
  EXPECT_FALSE(rules::ownerAlive({0x3fffffff, start, 1}));
}

TEST(LeftoverRules, DeletesRulesOfEndedProcessesInBothFamilies) {
  // The fake serves the seam here: its outputs script the listings, keyed by full command line,
  // and its log records each child call.
  khv::os::FakePacketOs os;
  os.children.outputs["/usr/sbin/iptables -w 5 -S"] = kListing;
  os.children.outputs["/usr/sbin/ip6tables -w 5 -S"] =
      "-A OUTPUT -p udp -m udp --dport 3075 -m comment --comment \"keelhaven:33:44:3076\" -j NFQUEUE "
      "--queue-num 3076 --queue-bypass\n";
  // 11 has ended; 33 still runs.
  const int removed = removeLeftoverRules([](const Tag& t) { return t.pid == 33; });
  // Only pid 11's IPv4 rule goes; pid 33's rules stay in both families, so no ip6tables delete
  // runs.
  EXPECT_EQ(removed, 1);
  // Calls are logged in order, each followed by its timeout in milliseconds after "wait".
  EXPECT_EQ(os.log.calls(),
            (std::vector<std::string>{
                "captured /usr/sbin/iptables -w 5 -S wait 5000",
                "run /usr/sbin/iptables -w 5 -D OUTPUT -p udp -m udp --dport 3075 -m comment "
                "--comment keelhaven:11:22:3075 -j NFQUEUE --queue-num 3075 --queue-bypass wait 5000",
                "captured /usr/sbin/ip6tables -w 5 -S wait 5000"}));
}

TEST(LeftoverRules, ToolsThatCannotStartAreSkipped) {
  khv::os::FakePacketOs os;
  os.children.unstartable.insert("/usr/sbin/iptables -w 5 -S");
  os.children.unstartable.insert("/usr/sbin/ip6tables -w 5 -S");
  // Every owner counts as ended, yet nothing is deleted because neither listing starts.
  EXPECT_EQ(removeLeftoverRules([](const Tag&) { return false; }), 0);
  // One listing attempt per family and no deletions.
  EXPECT_EQ(os.log.calls().size(), 2u);
}

}  // namespace
