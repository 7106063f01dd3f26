// The channel codec's decoders over arbitrary bytes. What decodes must survive its own
// encoding: encode, decode and encode again give the same bytes.
#include <QCborArray>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "channel/method_channel.h"

namespace {

[[noreturn]] void fail(const char* what, const QByteArray& bytes) {
  std::fprintf(stderr, "channel_fuzz: %s: %s\n", what, bytes.toHex().constData());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace khv;
  // Read in place: the fuzzer's buffer has exactly this size, so an overread shows under ASan
  // (a copy would carry a terminating zero past the end).
  const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

  if (auto call = codec::decodeCall(bytes)) {
    const QByteArray once = codec::encodeCall(*call);
    auto again = codec::decodeCall(once);
    if (!again) fail("a decoded call does not decode after encoding", bytes);
    if (codec::encodeCall(*again) != once) fail("a call changes through encoding", bytes);
    (void)call->argument.toDiagnosticNotation();
  }

  const MethodResult reply = codec::decodeReply(bytes);
  QByteArray once;
  if (reply.kind == MethodResult::Kind::Success) once = codec::encodeSuccess(reply.value);
  else if (reply.kind == MethodResult::Kind::Error && reply.errorCode != QLatin1String("invalid_reply"))
    once = codec::encodeError(reply.errorCode, reply.errorMessage, reply.value);
  if (!once.isEmpty()) {
    const MethodResult again = codec::decodeReply(once);
    if (again.kind != reply.kind) fail("a reply changes kind through encoding", bytes);
    const QByteArray twice = again.kind == MethodResult::Kind::Success
                                 ? codec::encodeSuccess(again.value)
                                 : codec::encodeError(again.errorCode, again.errorMessage, again.value);
    if (twice != once) fail("a reply changes through encoding", bytes);
  }
  return 0;
}
