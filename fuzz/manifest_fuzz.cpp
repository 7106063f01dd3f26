// The update manifest parser, and what the checker does with its version: compare it with
// ours and name the installer file after it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "updates/update_manifest.h"

namespace {

[[noreturn]] void fail(const char* what, const QString& text) {
  std::fprintf(stderr, "manifest_fuzz: %s: \"%s\"\n", what, text.toUtf8().constData());
  std::abort();
}

void checkVersion(const QString& version) {
  // Comparing a version with itself must give 0, whatever pieces parseVersion makes of it.
  if (khv::compareVersions(version, version) != 0) fail("a version differs from itself", version);
  const QString ours = QStringLiteral("0.1.2");
  // Swapping the arguments must flip the sign: "0.2" against "0.1.2" differs at the second piece,
  // 2 > 1, giving 1, so the reverse must give -1.
  if (khv::compareVersions(version, ours) != -khv::compareVersions(ours, version)) fail("comparison not antisymmetric", version);
  const QString name = khv::installerFileName(version);
  if (!name.startsWith(QLatin1String("KeelhavenSetup-")) || !name.endsWith(QLatin1String(".exe")))
    fail("installer name", name);
  // Only printable ASCII may remain, with no separator or drive colon.
  for (QChar c : name)
    if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char(':') || c.unicode() < 0x20 || c.unicode() > 0x7e)
      fail("installer name leaves its folder or ASCII", name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Read in place, so an overread past the fuzzer's buffer shows under ASan.
  const QByteArray body = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  QString error;
  const auto manifest = khv::UpdateManifest::fromJson(body, &error);
  if (!manifest) {
    if (error.isEmpty()) fail("refused without a reason", QString::fromUtf8(body));
  } else {
    checkVersion(manifest->version);
    if (manifest->sha256 != manifest->sha256.toLower()) fail("digest not lower case", manifest->sha256);
    // Notes that are present must not be empty.
    if (manifest->notes && manifest->notes->isEmpty()) fail("empty notes kept", QString());
  }
  // The raw body is checked as a version as well, so comparison and naming also see text that no
  // valid manifest would carry.
  checkVersion(QString::fromUtf8(body));
  return 0;
}
