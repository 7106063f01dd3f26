#pragma once
// The network a client counts against: an IPv4 address, or an IPv6 address cut to its prefix
// (a /64 by default), since one holder of a /64 has every address in it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace khv::server {

struct Network {
  std::array<std::uint8_t, 16> bytes{};  // IPv4 as IPv4-mapped IPv6, the rest of a prefix zero
  bool operator==(const Network&) const = default;

  std::uint64_t high() const { return load(0); }
  std::uint64_t low() const { return load(8); }

 private:
  std::uint64_t load(std::size_t at) const {
    std::uint64_t v;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
  }
};

// A hash keyed by a secret drawn at start, so nobody can pick networks that collide.
std::uint64_t networkHash(const Network& network, std::uint64_t seed);
std::uint64_t randomSeed();

struct NetworkHash {
  std::size_t operator()(const Network& n) const { return networkHash(n, seed); }
  std::uint64_t seed = randomSeed();
};

}  // namespace khv::server
