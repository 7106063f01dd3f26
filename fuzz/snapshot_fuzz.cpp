// The host's "snapshot" answer as the monitor client reads it: reply bytes through the channel
// codec, then NativeSnapshot::fromMap. What it accepts must read back the same from its own
// page map.
#include <QCborMap>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "channel/method_channel.h"
#include "monitor/native_snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace khv;
  const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const MethodResult reply = codec::decodeReply(bytes);
  if (reply.kind != MethodResult::Kind::Success || !reply.value.isMap()) return 0;

  QString error;
  const auto snapshot = NativeSnapshot::fromMap(reply.value.toMap(), &error);
  if (!snapshot) {
    if (error.isEmpty()) {
      std::fprintf(stderr, "snapshot_fuzz: refused without a reason\n");
      std::abort();
    }
    (void)NativeSnapshot::errorSnapshot(error);
    return 0;
  }
  (void)snapshot->serverInfo();
  (void)snapshot->publishKey();
  const auto again = NativeSnapshot::fromMap(QCborMap::fromVariantMap(snapshot->toVariantMap()), &error);
  if (!again || !(*again == *snapshot)) {
    std::fprintf(stderr, "snapshot_fuzz: the page map does not read back: %s\n",
                 reply.value.toDiagnosticNotation().toUtf8().constData());
    std::abort();
  }
  return 0;
}
