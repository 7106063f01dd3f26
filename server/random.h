#pragma once
// Secrets and identifiers come from the kernel's CSPRNG only.
#include <cstddef>
#include <span>
#include <string>

namespace khv::server {

// Fills out from getrandom(2); throws std::system_error when the kernel refuses.
void secureRandom(std::span<unsigned char> out);

// bytes random bytes as lower-case hex (2 * bytes characters).
std::string randomHex(std::size_t bytes);

// length characters drawn uniformly from the lobby-code alphabet.
std::string randomLobbyCode(std::size_t length = 6);

inline constexpr std::string_view kLobbyCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

}  // namespace khv::server
