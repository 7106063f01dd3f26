/*
 * Resolves addresses to English place names in a memory-mapped MaxMind database, and classifies
 * local addresses. Each lookup parses the address and finds its record, then tries the city or
 * first-subdivision path and falls back to the country; a closed database or any failure along the
 * way yields an empty string.
 */
#include "host/watcher/geolocation.h"

#include <cstdint>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace khv::watcher {
namespace {

enum class Path { City, Subdivision, Country };

// Country is reached by breaking out of the switch, so the final return covers every outcome.
int getValue(MMDB_entry_s& entry, MMDB_entry_data_s& data, Path path) {
  switch (path) {
    case Path::City:
      return MMDB_get_value(&entry, &data, "city", "names", "en", nullptr);
    case Path::Subdivision:
      return MMDB_get_value(&entry, &data, "subdivisions", "0", "names", "en", nullptr);
    case Path::Country:
      break;
  }
  return MMDB_get_value(&entry, &data, "country", "names", "en", nullptr);
}

// Counts only a UTF-8 string at the path; the bytes are not terminated.
bool readName(MMDB_entry_s& entry, Path path, std::string& out) {
  MMDB_entry_data_s data{};
  if (getValue(entry, data, path) != MMDB_SUCCESS) return false;
  if (!data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING) return false;
  // The data is a pointer and length into the mapped file, so it is copied by length.
  out.assign(data.utf8_string, data.data_size);
  return true;
}

std::string lookupName(const GeoDatabase& db, const std::string& address,
                       Path first) {
  if (!db.open) return {};
  int gai_error = 0;
  int mmdb_error = MMDB_SUCCESS;
  MMDB_lookup_result_s result =
      MMDB_lookup_string(&db.mmdb, address.c_str(), &gai_error, &mmdb_error);
  // The library parses the text as IPv4 or IPv6; an empty or malformed address fails here through
  // gai_error or mmdb_error.
  if (gai_error != 0 || mmdb_error != MMDB_SUCCESS || !result.found_entry) return {};
  std::string name;
  if (readName(result.entry, first, name)) return name;
  if (readName(result.entry, Path::Country, name)) return name;
  return {};
}

}  // namespace

bool openGeoDatabase(GeoDatabase& db, const std::string& path_utf8) {
  db.open = MMDB_open(path_utf8.c_str(), MMDB_MODE_MMAP, &db.mmdb) == MMDB_SUCCESS;
  return db.open;
}

void closeGeoDatabase(GeoDatabase& db) {
  if (db.open) MMDB_close(&db.mmdb);
  db.open = false;
}

std::string lookupCityName(const GeoDatabase& db, const std::string& address) {
  return lookupName(db, address, Path::City);
}

std::string lookupRegionName(const GeoDatabase& db, const std::string& address) {
  return lookupName(db, address, Path::Subdivision);
}

bool isLocalAddress(const std::string& address) {
  unsigned char bytes[16];
  if (inet_pton(AF_INET, address.c_str(), bytes) == 1) {
    const std::uint32_t a = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                            (std::uint32_t{bytes[2]} << 8) | bytes[3];
    auto in = [a](std::uint32_t net, int prefix) {
      const std::uint32_t mask = ~std::uint32_t{0} << (32 - prefix);
      return (a & mask) == net;
    };
    return in(0x0A000000u, 8) || in(0xAC100000u, 12) || in(0xC0A80000u, 16) ||
           in(0x7F000000u, 8) || in(0xA9FE0000u, 16) || in(0xE0000000u, 4);
  }
  if (inet_pton(AF_INET6, address.c_str(), bytes) != 1) return false;
  static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(bytes, kLoopback, 16) == 0 || bytes[0] == 0xFF;
}

}  // namespace khv::watcher
