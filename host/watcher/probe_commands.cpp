/*
 * Implements the probe's three packet-path commands with the host's own helpers, so city keys,
 * database lookups and packet parsing can be checked outside the monitor. Each command checks its
 * argument list first and returns 2 without printing when it does not fit, returns 1 with a
 * message on standard error when the input cannot be read or the database cannot be opened, and
 * otherwise prints one line and returns 0. geo opens either the file named with --db or the
 * runtime folder's copy through a checked file. packet turns hex text into bytes and reads the UDP
 * endpoint from them.
 */
#include "host/watcher/probe_commands.h"

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/os/embedded_resources.h"
#include "host/router/region_catalogue.h"
#include "host/runtime/checked_file.h"
#include "host/runtime/runtime_files.h"
#include "host/watcher/geolocation.h"
#include "host/watcher/udp_endpoint.h"

namespace khv::probe {
namespace {

// Status for a wrong argument list; every path that returns it prints nothing.
constexpr int kUsageError = 2;

// Value of one hex digit in either case, or -1 so that parseHex rejects the character.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hex digits, blanks and colons between bytes allowed; false on anything else.
bool parseHex(std::string_view text, std::vector<std::uint8_t>& out) {
  // high holds the first digit of a byte still waiting for its second; -1 means the next digit
  // starts a new byte.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '\t') {
      // A separator between the two digits of one byte, as in "4 5", is rejected; separators
      // between bytes are skipped.
      if (high >= 0) return false;
      continue;
    }
    const int d = hexDigit(c);
    if (d < 0) return false;
    if (high < 0) {
      high = d;
    } else {
      // Example: for "4a", high is 4, then d is 10, and 4*16+10 = 74 is pushed.
      out.push_back(static_cast<std::uint8_t>(high * 16 + d));
      high = -1;
    }
  }
  // An odd count of digits leaves half a byte, so "450" fails; empty or blank-only text succeeds
  // with no bytes.
  return high < 0;
}

}  // namespace

// Exactly one argument; the key may be empty, and the tests expect an empty line for "" and for
// "Any Region".
int city(Args args) {
  if (args.size() != 1) return kUsageError;
  std::puts(router::normalizeCityName(args[0]).c_str());
  return 0;
}

int geo(Args args) {
  std::string address, db_path;
  bool have_db = false;
  // The address may come before or after --db. A second address, a repeated --db, an empty
  // argument or --db without a value is a usage error.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--db") {
      if (i + 1 >= args.size() || have_db) return kUsageError;
      db_path = args[++i];
      have_db = true;
    } else if (address.empty() && !a.empty()) {
      address = a;
    } else {
      return kUsageError;
    }
  }
  if (address.empty()) return kUsageError;
  // The runtime folder's copy is read from a checked descriptor, a named one as given.
  std::shared_ptr<const runtime::CheckedFile> checked;
  std::string open_path = db_path;
  // Without --db, the database resource is extracted first when the executable carries it; an
  // extraction error is printed and the open is still tried. db_path then serves only the error
  // message, and open_path stays empty unless the checked runtime file opens.
  if (!have_db) {
    // A database the package installed is checked and read where it lies.
    if (os::current<os::EmbeddedResources>().find(kDatabaseResource).place_count > 0)
      for (const RuntimeFile& file : runtimeFileTable())
        if (std::string error; file.id == kDatabaseResource && !extractResource(file, error))
          std::fprintf(stderr, "%s\n", error.c_str());
    const auto p = runtimeFilePath(kDatabaseFile).u8string();
    db_path.assign(p.begin(), p.end());
    // checked stays alive until the function returns, so the checked file outlives the open made
    // from its path.
    checked = openRuntimeFile(kDatabaseFile);
    const auto q = checked ? checked->path().u8string() : std::u8string();
    open_path.assign(q.begin(), q.end());
  }
  watcher::GeoDatabase db;
  // An empty open_path means the runtime copy was missing or failed its checks. The message names
  // the path the user would look for.
  if (open_path.empty() || !watcher::openGeoDatabase(db, open_path)) {
    std::fprintf(stderr, "cannot open database: %s\n", db_path.c_str());
    return 1;
  }
  const std::string city = watcher::lookupCityName(db, address);
  nlohmann::ordered_json json;
  json["city"] = city;
  json["region"] = watcher::lookupRegionName(db, address);
  json["key"] = router::normalizeCityName(city);
  json["local"] = watcher::isLocalAddress(address);
  watcher::closeGeoDatabase(db);
  // Database names are UTF-8 but not checked as such; replace what is not.
  std::puts(json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  return 0;
}

int packet(Args args) {
  if (args.empty() || args.size() > 2) return kUsageError;
  bool outbound = true;
  if (args.size() == 2) {
    if (std::string_view(args[1]) != "--inbound") return kUsageError;
    outbound = false;
  }
  std::vector<std::uint8_t> bytes;
  watcher::UdpEndpoint endpoint;
  // Bad hex and bytes that are not a UDP packet share one message and status 1.
  if (!parseHex(args[0], bytes) ||
      !watcher::parseUdpEndpoint(bytes.data(), static_cast<std::uint32_t>(bytes.size()), outbound,
                                 endpoint)) {
    std::fprintf(stderr, "not a UDP packet\n");
    return 1;
  }
  nlohmann::ordered_json json;
  json["ip"] = endpoint.ip;
  json["port"] = endpoint.port;
  std::puts(json.dump().c_str());
  return 0;
}

}  // namespace khv::probe
