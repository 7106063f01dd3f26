/*
 * Reads Prometheus text line by line into a PromScrape: TYPE lines fill types, HELP lines are only
 * checked, and other non-comment lines go through parseSample into samples. seen_families records
 * families that already have samples, so a later TYPE for them fails, and series rejects a
 * repeated name and label set. After the last line, checkHistograms checks every histogram family
 * against its buckets and _count. Any error is thrown again with the line number and text in
 * front.
 */
#include "test_prometheus.h"

#include <cmath>
#include <cstdlib>
#include <set>
#include <sstream>
#include <stdexcept>

namespace khv::server::testing {

namespace {

// Letters and underscore may start a name; digits may follow. Colons are allowed only when colon
// is set, which callers use for metric names but not for label names.
bool nameChar(char c, bool first, bool colon) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
  return first ? alpha : alpha || (c >= '0' && c <= '9');
}

// Returns the index just past the name; equal to at when no name starts there.
std::size_t readName(const std::string& line, std::size_t at, bool colon) {
  std::size_t end = at;
  while (end < line.size() && nameChar(line[end], end == at, colon)) ++end;
  return end;
}

double readValue(const std::string& text) {
  if (text == "+Inf") return INFINITY;
  if (text == "-Inf") return -INFINITY;
  if (text == "NaN") return NAN;
  char* end = nullptr;
  // strtod alone would also take spellings such as "inf" or "nan", so any i, I, n or N outside the
  // three exact forms above is rejected. An empty string and trailing characters are rejected too:
  // "1e3" gives 1000, "1x" throws.
  double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || text.find_first_of("iInN") != std::string::npos)
    throw std::runtime_error("bad value \"" + text + "\"");
  return v;
}

// The family a sample belongs to: a histogram's _bucket, _sum and _count belong to it.
std::string familyOf(const std::string& name, const std::map<std::string, std::string>& types) {
  // "req_seconds_bucket" maps to "req_seconds" only when req_seconds was typed histogram or
  // summary; otherwise the name is its own family.
  for (const char* suffix : {"_bucket", "_sum", "_count"}) {
    std::string s = suffix;
    if (name.size() > s.size() && name.ends_with(s)) {
      std::string base = name.substr(0, name.size() - s.size());
      auto it = types.find(base);
      if (it != types.end() && (it->second == "histogram" || it->second == "summary")) return base;
    }
  }
  return name;
}

PromSample parseSample(const std::string& line) {
  PromSample s;
  // For `a{x="1"} 2` the name is "a", the labels {x: "1"} and the value 2.
  std::size_t at = readName(line, 0, true);
  if (at == 0) throw std::runtime_error("bad metric name");
  s.name = line.substr(0, at);
  if (at < line.size() && line[at] == '{') {
    ++at;
    while (at < line.size() && line[at] != '}') {
      std::size_t end = readName(line, at, false);
      // A label name must be followed directly by `="`.
      if (end == at || end + 1 >= line.size() || line[end] != '=' || line[end + 1] != '"')
        throw std::runtime_error("bad label");
      std::string key = line.substr(at, end - at);
      std::string value;
      at = end + 2;
      for (; at < line.size() && line[at] != '"'; ++at) {
        if (line[at] == '\\') {
          if (++at >= line.size()) throw std::runtime_error("bad escape");
          char c = line[at];
          if (c == 'n') value.push_back('\n');
          else if (c == '\\' || c == '"') value.push_back(c);
          else throw std::runtime_error("bad escape");
        } else {
          value.push_back(line[at]);
        }
      }
      if (at >= line.size()) throw std::runtime_error("unterminated label value");
      ++at;
      // A label name given twice is rejected.
      if (!s.labels.emplace(key, value).second) throw std::runtime_error("label " + key + " twice");
      // A comma after a value is consumed, so a comma right before the closing brace is also
      // accepted.
      if (at < line.size() && line[at] == ',') ++at;
    }
    if (at >= line.size()) throw std::runtime_error("unterminated labels");
    ++at;
  }
  // Exactly one space must follow the name or the closing brace.
  if (at >= line.size() || line[at] != ' ') throw std::runtime_error("no value");
  std::istringstream rest(line.substr(at + 1));
  std::string value, timestamp, extra;
  rest >> value >> timestamp >> extra;
  if (!extra.empty()) throw std::runtime_error("trailing text");
  s.value = readValue(value);
  // A timestamp is checked as a number and then dropped.
  if (!timestamp.empty()) readValue(timestamp);
  return s;
}

// Checks each histogram family: bucket samples are grouped by their labels other than le, for
// example "code=200,". In each group the le bounds must rise strictly and counts must not fall, in
// the order the lines appeared, and the last bound must be infinite.
void checkHistograms(const PromScrape& scrape) {
  for (const auto& [family, type] : scrape.types) {
    if (type != "histogram") continue;
    std::map<std::string, std::vector<std::pair<double, double>>> buckets;  // other labels -> (le, count)
    for (const PromSample& s : scrape.samples) {
      if (s.name != family + "_bucket") continue;
      auto labels = s.labels;
      auto le = labels.find("le");
      if (le == labels.end()) throw std::runtime_error(family + ": bucket without le");
      double bound = readValue(le->second);
      labels.erase(le);
      std::string key;
      for (const auto& [k, v] : labels) key += k + "=" + v + ",";
      buckets[key].emplace_back(bound, s.value);
    }
    if (buckets.empty()) throw std::runtime_error(family + ": histogram without buckets");
    for (auto& [key, list] : buckets) {
      for (std::size_t i = 1; i < list.size(); ++i)
        if (list[i].first <= list[i - 1].first || list[i].second < list[i - 1].second)
          throw std::runtime_error(family + ": buckets not in order or not cumulative");
      if (!std::isinf(list.back().first)) throw std::runtime_error(family + ": no +Inf bucket");
      // Only the group with no other labels is compared, because value looks up _count with no
      // labels.
      if (key.empty() && list.back().second != scrape.value(family + "_count"))
        throw std::runtime_error(family + ": +Inf bucket differs from _count");
    }
  }
}

}  // namespace

double PromScrape::value(const std::string& name, const std::map<std::string, std::string>& labels) const {
  for (const PromSample& s : samples)
    if (s.name == name && s.labels == labels) return s.value;
  throw std::runtime_error("no sample " + name);
}

// Sums samples whose labels contain every given pair: with {a: "1"}, both x{a="1"} and
// x{a="1",b="2"} count. No match gives 0, not an error.
double PromScrape::sum(const std::string& name, const std::map<std::string, std::string>& labels) const {
  double total = 0;
  for (const PromSample& s : samples) {
    if (s.name != name) continue;
    bool match = true;
    for (const auto& [k, v] : labels) {
      auto it = s.labels.find(k);
      match = match && it != s.labels.end() && it->second == v;
    }
    if (match) total += s.value;
  }
  return total;
}

PromScrape parsePrometheusText(const std::string& text) {
  // Empty text is allowed and gives an empty scrape.
  if (!text.empty() && text.back() != '\n') throw std::runtime_error("text does not end with a line break");
  PromScrape scrape;
  std::set<std::string> seen_families, series;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    try {
      if (line.empty()) continue;
      if (line[0] == '#') {
        std::istringstream words(line.substr(1));
        std::string kind, name, rest;
        words >> kind >> name;
        if (kind != "HELP" && kind != "TYPE") continue;  // a plain comment
        // The family name must be a metric name from its first character to its last.
        if (readName(name, 0, true) != name.size() || name.empty()) throw std::runtime_error("bad family name");
        if (kind == "TYPE") {
          words >> rest;
          static const std::set<std::string> kinds = {"counter", "gauge", "histogram", "summary", "untyped"};
          if (!kinds.count(rest)) throw std::runtime_error("unknown type " + rest);
          if (seen_families.count(name)) throw std::runtime_error("TYPE after samples of " + name);
          if (!scrape.types.emplace(name, rest).second) throw std::runtime_error("TYPE twice for " + name);
        }
        continue;
      }
      PromSample s = parseSample(line);
      // Uses only the types seen so far, so a bucket line before its TYPE counts as a family of
      // its own.
      seen_families.insert(familyOf(s.name, scrape.types));
      std::string id = s.name;
      // The labels come from a sorted map, so `a{x="1",y="2"}` and `a{y="2",x="1"}` give the same
      // id.
      for (const auto& [k, v] : s.labels) id += "|" + k + "=" + v;
      if (!series.insert(id).second) throw std::runtime_error("series twice");
      scrape.samples.push_back(std::move(s));
    } catch (const std::runtime_error& e) {
      throw std::runtime_error("line " + std::to_string(number) + " \"" + line + "\": " + e.what());
    }
  }
  checkHistograms(scrape);
  return scrape;
}

}  // namespace khv::server::testing
