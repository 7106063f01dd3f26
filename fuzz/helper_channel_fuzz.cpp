// The packet helper's channel over arbitrary bytes, cut into frames as the helper reads its
// socket. A setting or state that decodes must come back the same through its encoding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/helper/protocol.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& body) {
  std::fprintf(stderr, "helper_channel_fuzz: %s: %zu bytes\n", what, body.size());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace khv::helper;
  FrameReader reader;
  // Two feeds: a frame may begin in one read and end in the next.
  const std::size_t half = size / 2;
  std::string body;
  for (auto [from, n] : {std::pair{data, half}, std::pair{data + half, size - half}}) {
    reader.feed(reinterpret_cast<const char*>(from), n);
    for (auto status = reader.next(body); status == FrameReader::Status::Frame; status = reader.next(body)) {
      std::string error;
      if (auto setting = decodeSetting(body, error)) {
        auto again = decodeSetting(encodeSetting(*setting), error);
        if (!again || again->kind != setting->kind || again->value != setting->value) fail("a setting changes", body);
      } else if (error.empty()) {
        fail("a refused setting without a reason", body);
      }
      if (auto state = decodeState(body, error)) {
        auto again = decodeState(encodeState(*state), error);
        if (!again || !(*again == *state)) fail("a state changes", body);
      }
    }
  }
  return 0;
}
