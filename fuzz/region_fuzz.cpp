// normalizeCityName and the catalogue behind it: a key is lower-case ASCII-folded and is its
// own key, so normalizing twice changes nothing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/router/region_catalogue.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  const std::string key = khv::router::normalizeCityName(name);
  for (char c : key)
    if (c >= 'A' && c <= 'Z') {
      std::fprintf(stderr, "region_fuzz: upper-case letter in key \"%s\"\n", key.c_str());
      std::abort();
    }
  if (khv::router::normalizeCityName(key) != key) {
    std::fprintf(stderr, "region_fuzz: key \"%s\" is not its own key\n", key.c_str());
    std::abort();
  }
  return 0;
}
