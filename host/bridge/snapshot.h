#pragma once
// The status snapshot as a plain value: 14 named entries in a fixed order, each null, a bool,
// a 32-bit integer, a string or a list of strings. The bridge turns it into CBOR, the probe
// into JSON.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace khv {

using SnapshotValue = std::variant<std::nullptr_t, bool, std::int32_t, std::string, std::vector<std::string>>;

struct SnapshotEntry {
  std::string_view key;
  SnapshotValue value;
};

using Snapshot = std::array<SnapshotEntry, 14>;

#ifdef _WIN32
inline constexpr std::string_view kPlatform = "windows";
#else
inline constexpr std::string_view kPlatform = "linux";
#endif

// Never fails: what is unknown is null or false. Runs the process scan, the administrator
// test and the window search outside the locks.
Snapshot buildSnapshot();

// The entry's value, or null when the key is not in the snapshot.
const SnapshotValue* findEntry(const Snapshot& snapshot, std::string_view key);

}  // namespace khv
