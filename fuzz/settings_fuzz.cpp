// The settings file as the store loads it: decodeSettings over the fields as they stand.
// Content that is refused leaves them untouched; what is taken is saved and loads back the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "settings/settings_store.h"

namespace {

[[noreturn]] void fail(const char* what, const QByteArray& content) {
  std::fprintf(stderr, "settings_fuzz: %s: %s\n", what, content.toHex().constData());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using khv::SettingsValues;
  const QByteArray content(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const SettingsValues before{QStringLiteral("Anne"), QStringLiteral("ws://127.0.0.1:7420/ws"),
                              QStringLiteral("https://updates.example/update.json"), QStringLiteral("london"),
                              QStringLiteral("off")};
  SettingsValues values = before;
  if (!khv::decodeSettings(content, values)) {
    if (!(values == before)) fail("refused content changed the fields", content);
    return 0;
  }
  const QByteArray saved = khv::encodeSettings(values);
  SettingsValues loaded;
  if (!khv::decodeSettings(saved, loaded)) fail("a saved file does not load", content);
  if (!(loaded == values)) fail("a saved file loads other values", content);
  return 0;
}
