#pragma once
// Redis's RESP3 told as RESP2, which is all the hiredis we build on can read: with RESP3 one
// connection carries both the answers to commands and pub/sub messages (as pushes), so a node
// needs one link to Redis, not two.
#include <functional>
#include <string>
#include <string_view>

namespace khv::server {

class Resp3Reader {
 public:
  // One whole frame as RESP2. A push comes as the array it would be on a RESP2 subscriber;
  // a RESP3 null or false as a null, true as 1, a map as the array of its keys and values,
  // a double or big number as a string; an attribute is dropped.
  using Frame = std::function<void(bool push, std::string_view resp2)>;

  // Hands over each frame that `bytes` completes, in order, and keeps what is left for the next
  // call. False when the stream is not RESP3: the link cannot be read any further.
  bool feed(std::string_view bytes, const Frame& frame);

 private:
  std::string tail_;
  std::string out_;
};

}  // namespace khv::server
