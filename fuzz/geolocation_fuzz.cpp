// The geolocation look-up with arbitrary address text over the test fixture database. An
// input that begins with 0x00 and holds 4 or 16 more bytes is an address in binary, turned
// into its text first, so the fuzzer also reaches the fixture's records.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/watcher/geolocation.h"

namespace {

khv::watcher::GeoDatabase g_db;

std::string addressText(const std::uint8_t* data, std::size_t size) {
  if (size == 5 || size == 17) {
    if (data[0] == 0) {
      char text[INET6_ADDRSTRLEN];
      if (inet_ntop(size == 5 ? AF_INET : AF_INET6, data + 1, text, sizeof text)) return text;
    }
  }
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!khv::watcher::openGeoDatabase(g_db, KHV_GEO_FIXTURE)) {
    std::fprintf(stderr, "geolocation_fuzz: cannot open %s\n", KHV_GEO_FIXTURE);
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string address = addressText(data, size);
  const std::string city = khv::watcher::lookupCityName(g_db, address);
  const std::string region = khv::watcher::lookupRegionName(g_db, address);
  // Every named place in the fixture has a country, so both names are empty or neither is.
  if (city.empty() != region.empty()) {
    std::fprintf(stderr, "geolocation_fuzz: city \"%s\" but region \"%s\" for %s\n", city.c_str(),
                 region.c_str(), address.c_str());
    std::abort();
  }
  (void)khv::watcher::isLocalAddress(address);
  return 0;
}
