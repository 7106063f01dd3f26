// SHA-256 (FIPS 180-4) and ECDSA P-256 signature checks over the platform's own crypto
// (libcrypto on Linux, CNG on Windows): for comparing runtime files with the copies the
// program carries, and for checking signed update manifests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace khv::runtime {

using Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(const void* data, std::size_t size);
  // Once per object; afterwards the object holds no digest.
  Digest finish();

  struct State;  // the platform's hash object

 private:
  std::unique_ptr<State> state_;
};

Digest sha256(const void* data, std::size_t size);
// Nothing when the file cannot be read to its end.
std::optional<Digest> sha256File(const std::filesystem::path& path);

// An uncompressed P-256 public point: 0x04, then X and Y, 32 bytes each, big-endian.
using P256PublicKey = std::array<std::uint8_t, 65>;
// r then s, 32 bytes each, big-endian (IEEE P1363 form, as CNG gives and takes it).
using P256Signature = std::array<std::uint8_t, 64>;

// True only when `signature` is a valid ECDSA signature by `key` over SHA-256 of the bytes;
// a key that is not a point of the curve fails.
bool verifyP256Sha256(const P256PublicKey& key, const void* data, std::size_t size, const P256Signature& signature);

}  // namespace khv::runtime
