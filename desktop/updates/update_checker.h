#pragma once
// Update checks against the signed manifest. On Linux the package manager updates the
// program: the updater only tells of a new version. On Windows: ask, download into the user's
// own folder, verify, start the installer, exit.
#include "state/part_links.h"
#include "updates/update_manifest.h"

#include <QByteArray>
#include <QObject>
#include <QSslConfiguration>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace khv {

class UpdateChecker : public QObject {
 public:
  // What the update checker needs from the rest of the program.
  struct Links {
    SetState setState;
    LogLine log;
    // Whether the screen shows the state: the dialog and the status lines need it.
    std::function<bool()> attached;
    AskUser ask;
    // Ends the process once the installer has started.
    std::function<void(int code)> exitProcess;
  };

  explicit UpdateChecker(Links links, QObject* parent = nullptr);

  // The program's own version, from the build's project version.
  static QString appVersion();
  static int compareVersions(const QString& version) { return khv::compareVersions(version, appVersion()); }
  virtual void checkForUpdates(bool silent);
  // `done` gets the manifest once its signature checks out, or none with the failure's text.
  void fetchUpdateManifest(const QString& url, std::function<void(std::optional<UpdateManifest>, QString)> done);
  // Where the platform's updater installs (os/update_start.h). On success the process ends
  // and `done` is not called; otherwise it gets the failure's text.
  void downloadAndRunUpdate(const UpdateManifest& manifest, std::function<void(QString)> done);

  // How long a whole manifest check may take, from the request to its last byte; tests
  // shorten it.
  void setCheckDeadline(std::chrono::milliseconds deadline) { checkDeadline_ = deadline; }
  // TLS for the downloads (tests add their own certificate authority).
  void setTlsConfiguration(const QSslConfiguration& tls) { tls_ = tls; }
  // The keys whose manifests are accepted (tests sign with their own).
  void setTrustedKeys(QList<TrustedKey> keys) { keys_ = std::move(keys); }

  QString updateUrlController() const { return updateUrl_; }
  void setUpdateUrlController(const QString& text);
  bool checkingUpdates() const { return checkingUpdates_; }
  QString updateStatus() const { return updateStatus_; }

 private:
  void finishUpdateCheck(bool silent, const std::optional<QString>& failure);
  // Limits of one GET: a body larger than `maxBytes` fails with `tooLarge`, a request that
  // has not ended within `deadline` with `timedOut` (either aborts the request at once).
  struct Bounds {
    std::optional<qint64> maxBytes;
    QString tooLarge;
    std::optional<std::chrono::milliseconds> deadline;
    QString timedOut;
  };
  // GET over HTTPS into memory; `done` gets the body, or none with the failure's text.
  void httpsGet(const QString& url, std::function<void(std::optional<QByteArray>, QString)> done,
                const Bounds& bounds = {});

  Links links_;
  QString updateUrl_;
  bool checkingUpdates_ = false;
  QString updateStatus_;
  std::chrono::milliseconds checkDeadline_ = std::chrono::seconds(30);
  std::optional<QSslConfiguration> tls_;
  QList<TrustedKey> keys_ = releaseKeys();
};

}  // namespace khv
