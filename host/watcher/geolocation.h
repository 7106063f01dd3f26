// Places for server addresses from a City database in MaxMind DB format, and the
// test that keeps local addresses out of detection and routing.
#pragma once

#include <maxminddb.h>

#include <string>

namespace khv::watcher {

// One thread's own database; only that thread touches it.
struct GeoDatabase {
  MMDB_s mmdb{};
  bool open = false;
};

// Memory-mapped open. False (and `open` false) when the file is missing or not a database.
bool openGeoDatabase(GeoDatabase& db, const std::string& path_utf8);
void closeGeoDatabase(GeoDatabase& db);

// English city name, else English country name, else empty.
std::string lookupCityName(const GeoDatabase& db, const std::string& address);
// English name of the first subdivision, else English country name, else empty.
std::string lookupRegionName(const GeoDatabase& db, const std::string& address);

// Loopback, private, link-local or multicast (IPv4); ::1 or ff00::/8 (IPv6).
bool isLocalAddress(const std::string& address);

}  // namespace khv::watcher
