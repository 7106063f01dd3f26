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

inline constexpr std::string_view kLobbyCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
// 50 bits: at the failed-join budget a guesser wins next to nothing whatever the lobby count
// (README, "Guessing lobby codes"). The desktop program takes codes of 4 to 10 symbols.
inline constexpr std::size_t kLobbyCodeLength = 10;
inline constexpr std::size_t kShortestLobbyCode = 4;  // what earlier servers made still opens

// length characters drawn uniformly from the lobby-code alphabet.
std::string randomLobbyCode(std::size_t length = kLobbyCodeLength);

}  // namespace khv::server
