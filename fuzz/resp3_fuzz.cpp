// The RESP3 reader on whatever a peer may send, cut in two where the first byte says. Each frame it
// hands over must be one whole RESP2 reply to hiredis's own reader, a push must be an array, and
// the cut must not change what comes out.
#include <hiredis/hiredis.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "resp3.h"

namespace {

using Frames = std::vector<std::pair<bool, std::string>>;

bool read(std::string_view in, std::size_t cut, Frames& out) {
  khv::server::Resp3Reader reader;
  auto frame = [&](bool push, std::string_view f) { out.emplace_back(push, std::string(f)); };
  return reader.feed(in.substr(0, cut), frame) && reader.feed(in.substr(cut), frame);
}

void checkResp2(const std::string& frame, bool push) {
  if (push && frame.front() != '*') std::abort();
  redisReader* r = redisReaderCreate();
  redisReaderFeed(r, frame.data(), frame.size());
  void* reply = nullptr;
  if (redisReaderGetReply(r, &reply) != REDIS_OK || !reply) std::abort();
  freeReplyObject(reply);
  void* more = nullptr;
  if (redisReaderGetReply(r, &more) != REDIS_OK || more) std::abort();  // one reply, nothing after it
  redisReaderFree(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t cut = in.empty() ? 0 : data[0] % (in.size() + 1);
  Frames whole, split;
  bool ok_whole = read(in, in.size(), whole);
  bool ok_split = read(in, cut, split);
  if (ok_whole && ok_split && whole != split) std::abort();
  for (const auto& [push, f] : whole) checkResp2(f, push);
  for (const auto& [push, f] : split) checkResp2(f, push);
  return 0;
}
