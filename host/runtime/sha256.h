// SHA-256 (FIPS 180-4), for comparing runtime files with the copies the program carries.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace khv::runtime {

using Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  void update(const void* data, std::size_t size);
  Digest finish();

 private:
  void block(const std::uint8_t* p);
  std::array<std::uint32_t, 8> h_;
  std::array<std::uint8_t, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t total_ = 0;
};

Digest sha256(const void* data, std::size_t size);
// Nothing when the file cannot be read to its end.
std::optional<Digest> sha256File(const std::filesystem::path& path);

}  // namespace khv::runtime
