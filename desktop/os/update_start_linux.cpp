/*
 * On Linux the offer only points to the package manager. It never installs, and the folder and
 * installer calls always fail with one fixed text.
 */
#include "os/update_start.h"

namespace khv::os {
namespace {
// Never shown: nothing offers the download here.
const QString kPackageManager = QStringLiteral("Updates come from the package manager.");
}  // namespace

UpdateOffer updateOffer(const QString& version) {
  // For version "2.1" the status reads "Keelhaven 2.1 is available. Update it with your package
  // manager."
  return {.status = QStringLiteral("Keelhaven ") + version + QStringLiteral(" is available. Update it with your package manager."),
          .title = QStringLiteral("Keelhaven ") + version + QStringLiteral(" is available"),
          .reject = QStringLiteral("Close"),
          .accept = QStringLiteral("Update with package manager"),
          .installs = false};
}

UpdatesFolder updatesFolder() { return {.path = {}, .failure = kPackageManager}; }

QString startInstaller(const QString&, const QByteArray&, const runtime::Digest&, const QStringList&) {
  return kPackageManager;
}

}  // namespace khv::os
