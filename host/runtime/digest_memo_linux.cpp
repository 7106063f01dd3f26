#include "host/runtime/digest_memo.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host/os/replace_file_linux.h"

namespace khv::runtime {
namespace {

// Longer than the coarsest file-system clock in use (FAT keeps times to 2 s).
constexpr std::int64_t kSettledNs = 3'000'000'000;
constexpr std::size_t kKept = 8;           // versions remembered, the newest first
constexpr std::uint64_t kMemoLimit = 4096;  // a longer memo is not ours: ignored

// Device, inode, size, modification time (s, ns), change time (s, ns).
using Version = std::array<std::uint64_t, 7>;

struct Known {
  Version version{};
  Digest digest{};
  bool operator==(const Known&) const = default;
};

std::mutex g_lock;
std::vector<Known> g_known;

std::int64_t nanoseconds(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// The checked file's version, once it has settled; nothing while it changed in the last seconds.
std::optional<Version> settledVersion(const CheckedFile& file) {
  struct stat st {};
  // The descriptor's own name: the file that was checked, wherever its path leads now.
  if (::stat(file.path().c_str(), &st) != 0) return std::nullopt;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (nanoseconds(now) - std::max(nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)) < kSettledNs) return std::nullopt;
  return Version{static_cast<std::uint64_t>(st.st_dev),          static_cast<std::uint64_t>(st.st_ino),
                 static_cast<std::uint64_t>(st.st_size),         static_cast<std::uint64_t>(st.st_mtim.tv_sec),
                 static_cast<std::uint64_t>(st.st_mtim.tv_nsec), static_cast<std::uint64_t>(st.st_ctim.tv_sec),
                 static_cast<std::uint64_t>(st.st_ctim.tv_nsec)};
}

bool contains(const std::vector<Known>& list, const Known& k) { return std::find(list.begin(), list.end(), k) != list.end(); }

void addFirst(std::vector<Known>& list, const Known& k) {
  std::erase(list, k);
  list.insert(list.begin(), k);
  if (list.size() > kKept) list.resize(kKept);
}

// One line a version: its seven numbers, then the digest in hex.
std::vector<Known> readMemo(const std::filesystem::path& memo) {
  std::vector<Known> known;
  if (memo.empty()) return known;
  // Opened as every runtime file is: no link followed, ours or root's, writable by nobody else.
  const auto file = CheckedFile::open(memo);
  if (!file || file->size() > kMemoLimit) return known;
  std::ifstream in(file->path());
  for (std::string line; std::getline(in, line) && known.size() < kKept;) {
    std::istringstream fields(line);
    Known k;
    std::string hex;
    for (auto& n : k.version) fields >> n;
    fields >> hex;
    if (!fields || hex.size() != 2 * k.digest.size()) continue;
    bool good = true;
    for (std::size_t i = 0; i < k.digest.size() && good; ++i) {
      unsigned byte = 0;
      good = std::sscanf(hex.c_str() + 2 * i, "%2x", &byte) == 1;
      k.digest[i] = static_cast<std::uint8_t>(byte);
    }
    if (good) known.push_back(k);
  }
  return known;
}

void writeMemo(const std::filesystem::path& memo, const std::vector<Known>& known) {
  if (memo.empty()) return;
  std::string text;
  for (const Known& k : known) {
    for (std::uint64_t n : k.version) text += std::to_string(n) + " ";
    char hex[3];
    for (std::uint8_t byte : k.digest) {
      std::snprintf(hex, sizeof hex, "%02x", byte);
      text += hex;
    }
    text += "\n";
  }
  // Not kept is only slower: the next start reads the digest again.
  (void)os::replaceFile(memo, text, 0600);
}

}  // namespace

bool hasDigest(const CheckedFile& file, const Digest& expected, const std::filesystem::path& memo) {
  const std::optional<Version> before = settledVersion(file);
  if (before) {
    const Known wanted{*before, expected};
    std::lock_guard g(g_lock);
    if (contains(g_known, wanted)) return true;
    if (contains(readMemo(memo), wanted)) {
      addFirst(g_known, wanted);
      return true;
    }
  }
  if (file.sha256() != expected) return false;
  // Remembered only when the file stayed as it was while it was read.
  if (before && settledVersion(file) == before) {
    const Known found{*before, expected};
    std::lock_guard g(g_lock);
    addFirst(g_known, found);
    std::vector<Known> kept = readMemo(memo);
    addFirst(kept, found);
    writeMemo(memo, kept);
  }
  return true;
}

void forgetDigests() {
  std::lock_guard g(g_lock);
  g_known.clear();
}

}  // namespace khv::runtime
