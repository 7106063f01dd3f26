/*
 * Builds the iptables arguments that insert or delete a tagged NFQUEUE rule for UDP port 3075, and
 * reads such rules back from a `-S` listing. The tag, kPrefix followed by pid, process start time
 * and queue, is written by tagText and read back by parseTag, and taggedRules uses parseTag to
 * pick out tagged rules together with the arguments that delete them. processStartTime reads the
 * start time from /proc, and ownerAlive compares it with a tag's, so a rule counts as live only
 * while the very process that made it still runs.
 */
#include "host/divert/firewall_rules.h"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace khv::divert::rules {
namespace {

constexpr std::string_view kPrefix = "keelhaven:";

// Consumes one field: up to the next ':' (dropping the colon) when not last, else the rest of the
// text. An empty field, a missing colon or any character from_chars leaves unread fails. For
// example, "42:9001:3" yields 42 and leaves "9001:3". On failure the text may be partly consumed,
// and parseTag then discards it.
template <class T>
bool parseNumber(std::string_view& text, T& out, bool last) {
  const auto end = last ? text.size() : text.find(':');
  if (end == std::string_view::npos || end == 0) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + end, out);
  if (ec != std::errc() || p != text.data() + end) return false;
  text.remove_prefix(last ? end : end + 1);
  return true;
}

// The match and target every Keelhaven rule has; the queue keeps traffic flowing if nobody
// listens (bypass), so a crashed run never blackholes the game.
void appendRuleBody(std::vector<std::string>& args, const Tag& tag, std::optional<std::uint32_t> owner) {
  // insertArgs and deleteArgs share this body, so a delete names exactly the match and target that
  // were inserted, which iptables -D needs in order to find the rule.
  for (const char* a : {"-p", "udp", "--dport", "3075"}) args.emplace_back(a);
  if (owner) {
    for (const char* a : {"-m", "owner", "--uid-owner"}) args.emplace_back(a);
    args.push_back(std::to_string(*owner));
  }
  for (const char* a : {"-m", "comment", "--comment"}) args.emplace_back(a);
  args.push_back(tagText(tag));
  for (const char* a : {"-j", "NFQUEUE", "--queue-num"}) args.emplace_back(a);
  args.push_back(std::to_string(tag.queue));
  args.emplace_back("--queue-bypass");
}

// Splits one listing line into words; double quotes group (iptables quotes comments).
std::vector<std::string> splitWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, have = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '\\' && i + 1 < line.size()) {
        word.push_back(line[++i]);
      } else if (c == '"') {
        quoted = false;
      } else {
        word.push_back(c);
      }
    } else if (c == '"') {
      quoted = have = true;
    } else if (c == ' ' || c == '\t') {
      if (have) words.push_back(std::move(word));
      word.clear();
      have = false;
    } else {
      word.push_back(c);
      have = true;
    }
  }
  if (have) words.push_back(std::move(word));
  return words;
}

}  // namespace

// For pid 42, start 9001 and queue 3 this gives kPrefix followed by "42:9001:3".
std::string tagText(const Tag& tag) {
  return std::string(kPrefix) + std::to_string(tag.pid) + ":" + std::to_string(tag.start) + ":" +
         std::to_string(tag.queue);
}

// The queue field takes all the remaining text, so anything after it makes from_chars stop early
// and the tag fails; a pid of 0 or below is also rejected.
std::optional<Tag> parseTag(std::string_view text) {
  if (!text.starts_with(kPrefix)) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  Tag tag;
  if (!parseNumber(text, tag.pid, false) || !parseNumber(text, tag.start, false) ||
      !parseNumber(text, tag.queue, true) || tag.pid <= 0)
    return std::nullopt;
  return tag;
}

std::vector<std::string> insertArgs(const char* chain, const Tag& tag, std::optional<std::uint32_t> owner) {
  // "-w 5" waits up to 5 s for the firewall lock; inserting at position 1 puts the rule ahead of
  // every existing rule in the chain.
  std::vector<std::string> args{"-w", "5", "-I", chain, "1"};
  appendRuleBody(args, tag, owner);
  return args;
}

std::vector<std::string> deleteArgs(const char* chain, const Tag& tag, std::optional<std::uint32_t> owner) {
  std::vector<std::string> args{"-w", "5", "-D", chain};
  appendRuleBody(args, tag, owner);
  return args;
}

// Only "-A" lines count; if several "--comment" words appear, the last one decides the tag. The
// delete arguments reuse the listed words after "-A", chain included, so the rule removed is
// exactly the one listed, whatever owner match it has.
std::vector<ListedRule> taggedRules(const std::string& listing) {
  std::vector<ListedRule> found;
  std::istringstream in(listing);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> words = splitWords(line);
    if (words.size() < 2 || words[0] != "-A") continue;
    std::optional<Tag> tag;
    for (std::size_t i = 0; i + 1 < words.size(); ++i)
      if (words[i] == "--comment") tag = parseTag(words[i + 1]);
    if (!tag) continue;
    ListedRule rule{*tag, {"-w", "5", "-D"}};
    rule.delete_args.insert(rule.delete_args.end(), words.begin() + 1, words.end());
    found.push_back(std::move(rule));
  }
  return found;
}

// Returns 0 when the process does not exist or the line cannot be parsed. rfind skips a ')' inside
// the name, and the loop leaves the 20th field after the name in `field`.
std::uint64_t processStartTime(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  // The name in parentheses may hold blanks; the fields after its closing one are plain.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // Field 22 (starttime) is the 20th after the name.
  for (int i = 0; i < 20 && fields >> field; ++i) {
  }
  std::uint64_t start = 0;
  auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), start);
  return ec == std::errc() && p == field.data() + field.size() ? start : 0;
}

// A start time of 0 means unknown, so such a process never counts as alive.
bool ownerAlive(const Tag& tag) {
  const std::uint64_t start = processStartTime(tag.pid);
  return start != 0 && start == tag.start;
}

}  // namespace khv::divert::rules
