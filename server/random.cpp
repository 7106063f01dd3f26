/*
 * Draws bytes from the kernel through secureRandom, which the hex and lobby-code helpers turn into
 * text.
 */
#include "random.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace khv::server {

void secureRandom(std::span<unsigned char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may return fewer bytes than asked, so the loop asks again for the rest; an
    // interrupted call is retried.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string randomHex(std::size_t bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::vector<unsigned char> raw(bytes);
  secureRandom(raw);
  std::string text;
  text.reserve(bytes * 2);
  for (unsigned char b : raw) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 0x0f]);
  }
  return text;
}

std::string randomLobbyCode(std::size_t length) {
  static_assert(kLobbyCodeAlphabet.size() == 32, "the mask below needs 32 symbols");
  std::vector<unsigned char> raw(length);
  secureRandom(raw);
  std::string code;
  code.reserve(length);
  // The low five bits pick one of 32 symbols; 256 is a multiple of 32, so each symbol is equally
  // likely.
  for (unsigned char b : raw) code.push_back(kLobbyCodeAlphabet[b & 31]);
  return code;
}

}  // namespace khv::server
