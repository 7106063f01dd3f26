#pragma once
// The public keys whose signatures the updater accepts, and the signed manifest's form.
//
// A signed manifest is a JSON object: "manifest" holds the manifest's exact bytes in base64,
// "key_id" names the signing key and "signature" is the ECDSA P-256/SHA-256 signature over
// those bytes (r then s, 32 bytes each, base64). keelhaven-sign writes it.
//
// Rotation: add the new key here and release that build; sign with the new key only once that
// release is out; remove the old key one release later (README, "Signed releases").
#include "host/runtime/sha256.h"

#include <optional>
#include <string>
#include <string_view>

namespace khv::updates {

struct ReleaseKey {
  const char* id;     // keyIdOf(point); `keelhaven-sign public` prints a whole row
  const char* point;  // uncompressed P-256 point, hex
};

inline constexpr ReleaseKey kReleaseKeys[] = {
    {"68e9ea3094d79618",
     "0428bbf05dfcf8aaa01cd309d0ffc2d5fe79de3631bc08aeab0ca41db564b3e5d804bfac2ab926725cdd9673d03092392e87a3f308dead752b0b"
     "40c88527f23430"},
};

inline std::string toHex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

// Nothing unless the text is exactly the point's 130 hexadecimal digits.
inline std::optional<runtime::P256PublicKey> pointFromHex(std::string_view text) {
  runtime::P256PublicKey out{};
  if (text.size() != 2 * out.size()) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

// The first 8 bytes of the point's SHA-256, in lower-case hex.
inline std::string keyIdOf(const runtime::P256PublicKey& point) {
  const runtime::Digest d = runtime::sha256(point.data(), point.size());
  return toHex(d.data(), 8);
}

}  // namespace khv::updates
