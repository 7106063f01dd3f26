/*
 * On Windows the offer installs. The download folder is made under LOCALAPPDATA, and starting the
 * installer is handed to startCheckedInstaller, with the path and arguments as wide strings and
 * the bytes copied into a std::string.
 */
#include "os/update_start.h"

#include "updates/installer_start.h"

#include <QDir>

#include <string>
#include <vector>

namespace khv::os {

UpdateOffer updateOffer(const QString& version) {
  return {.status = QStringLiteral("Update ") + version + QStringLiteral(" is available."),
          .title = QStringLiteral("Update to ") + version + QStringLiteral("?"),
          .reject = QStringLiteral("Not now"),
          .accept = QStringLiteral("Update"),
          .installs = true};
}

UpdatesFolder updatesFolder() {
  // The user's own folder, never the shared temporary one: nobody else can place or swap a file there.
  const QString base = qEnvironmentVariable("LOCALAPPDATA");
  if (base.isEmpty()) return {.path = {}, .failure = QStringLiteral("No LOCALAPPDATA folder for the download.")};
  // The path mixes the environment's backslashes with forward slashes; Qt's mkpath takes both, and
  // the failure text shows the folder in native form.
  const QString folder = base + QStringLiteral("/Keelhaven/updates");
  if (!QDir().mkpath(folder))
    return {.path = {}, .failure = QStringLiteral("Cannot create the folder ") + QDir::toNativeSeparators(folder)};
  return {.path = folder, .failure = {}};
}

QString startInstaller(const QString& path, const QByteArray& bytes, const runtime::Digest& digest,
                       const QStringList& arguments) {
  std::vector<std::wstring> wide;
  for (const QString& a : arguments) wide.push_back(a.toStdWString());
  // The helper's text is returned as it is.
  return QString::fromStdString(updates::startCheckedInstaller(
      path.toStdWString(), std::string(bytes.constData(), std::size_t(bytes.size())), digest, wide));
}

}  // namespace khv::os
