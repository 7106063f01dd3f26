#pragma once
// Test helper: a strict reader of the Prometheus text exposition format (version 0.0.4), so
// tests check /metrics the way a scraper would read it.
#include <map>
#include <string>
#include <vector>

namespace khv::server::testing {

struct PromSample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

struct PromScrape {
  std::map<std::string, std::string> types;  // family name -> counter, gauge, histogram, ...
  std::vector<PromSample> samples;

  // The value of the one sample with this name and exactly these labels; throws when none.
  double value(const std::string& name, const std::map<std::string, std::string>& labels = {}) const;
  // The sum over samples of this name whose labels include these.
  double sum(const std::string& name, const std::map<std::string, std::string>& labels = {}) const;
};

// Throws std::runtime_error naming the line for anything a scraper would reject: bad names,
// labels or values, a TYPE after its samples or twice, a repeated series, a histogram whose
// buckets are not cumulative or whose +Inf bucket differs from its _count.
PromScrape parsePrometheusText(const std::string& text);

}  // namespace khv::server::testing
