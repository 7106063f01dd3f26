#include "host/router/region_catalogue.h"

#include <array>
#include <string_view>

namespace khv::router {
namespace {

struct Row {
  std::string_view key;
  std::array<std::string_view, 2> aliases;  // empty entries are unused
  bool contains;
};

// Order matters: the first row that matches wins.
const std::array<Row, 25> kRows{{
    {"stockholm", {"sweden"}, true},
    {"boydton", {"virginia"}, true},
    {"washington", {}, true},
    {"chicago", {"illinois"}, true},
    {"des moines", {"iowa"}, true},
    {"san antonio", {"texas"}, true},
    {"san jose", {"california", "cali"}, true},
    {"los angeles", {"la"}, true},
    {"cheyenne", {"wyoming"}, true},
    {"amsterdam", {"netherlands"}, true},
    {"dublin", {"ireland"}, true},
    {"london", {"united kingdom"}, true},
    {"paris", {"france"}, true},
    {"campinas", {"brazil"}, true},
    {"frankfurt", {"germany"}, true},
    {"dallas", {}, true},
    {"hong kong", {"hongkong"}, false},
    {"pune", {}, true},
    {"seoul", {}, true},
    {"singapore", {}, true},
    {"tokyo", {}, true},
    {"johannesburg", {}, true},
    {"melbourne", {}, true},
    {"sydney", {}, true},
    {"dubai", {}, true},
}};

}  // namespace

std::string normalizeCityName(const std::string& name) {
  // Fixed ASCII folding: the result must not depend on the locale.
  std::string lower = name;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower.empty() || lower == "any" || lower == "any region" || lower == "no preference")
    return {};
  for (const Row& row : kRows) {
    if (lower == row.key) return std::string(row.key);
    for (std::string_view alias : row.aliases)
      if (!alias.empty() && lower == alias) return std::string(row.key);
    if (row.contains && lower.find(row.key) != std::string::npos) return std::string(row.key);
  }
  return lower;
}

}  // namespace khv::router
