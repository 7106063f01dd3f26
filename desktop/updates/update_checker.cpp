#include "updates/update_checker.h"

#include <QCryptographicHash>
#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QProcess>
#include <QSaveFile>
#include <QUrl>

#ifndef KHV_APP_VERSION
#error "KHV_APP_VERSION must come from the build"
#endif
#ifndef KHV_DEFAULT_UPDATE_URL
#error "KHV_DEFAULT_UPDATE_URL must come from the build"
#endif

namespace khv {
namespace {

// A stalled server must not keep "Check for Updates" disabled for ever.
constexpr int kTransferTimeoutMs = 60000;

}  // namespace

UpdateChecker::UpdateChecker(Links links, QObject* parent)
    : QObject(parent), links_(std::move(links)), updateUrl_(QStringLiteral(KHV_DEFAULT_UPDATE_URL)) {}

QString UpdateChecker::appVersion() { return QStringLiteral(KHV_APP_VERSION); }

void UpdateChecker::setUpdateUrlController(const QString& text) {
  if (text != updateUrl_) links_.setState([&] { updateUrl_ = text; });
}

void UpdateChecker::httpsGet(const QString& text, std::function<void(std::optional<QByteArray>, QString)> done) {
  const QUrl url(text.trimmed(), QUrl::StrictMode);
  if (!url.isValid()) {
    done(std::nullopt, QStringLiteral("Invalid URL: ") + text);
    return;
  }
  // The manifest decides what program runs next: only an authenticated server may say so.
  if (url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0) {
    done(std::nullopt, QStringLiteral("Update URL must use HTTPS."));
    return;
  }
  if (url.host().isEmpty()) {
    done(std::nullopt, QStringLiteral("Invalid URL: ") + text);
    return;
  }
  // One client per request, thrown away afterwards with any connection it still holds.
  auto* client = new QNetworkAccessManager(this);
  QNetworkRequest request(url);
  if (tls_) request.setSslConfiguration(*tls_);
  // Redirects are followed, but never from HTTPS down to plain HTTP.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  request.setTransferTimeout(kTransferTimeoutMs);
  QNetworkReply* reply = client->get(request);
  QObject::connect(reply, &QNetworkReply::finished, this, [client, reply, done = std::move(done)] {
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    std::optional<QByteArray> body;
    QString error;
    if (status.isValid() && (status.toInt() < 200 || status.toInt() > 299)) {
      error = QStringLiteral("HTTP %1 (%2)").arg(status.toInt()).arg(reply->url().toDisplayString());
    } else if (reply->error() != QNetworkReply::NoError) {
      error = reply->errorString();
    } else {
      body = reply->readAll();
    }
    client->deleteLater();
    done(std::move(body), error);
  });
}

void UpdateChecker::fetchUpdateManifest(const QString& url,
                                        std::function<void(std::optional<UpdateManifest>, QString)> done) {
  httpsGet(url, [done = std::move(done)](std::optional<QByteArray> body, QString error) {
    if (!body) {
      done(std::nullopt, error);
      return;
    }
    auto manifest = UpdateManifest::fromJson(*body, &error);
    done(std::move(manifest), error);
  });
}

void UpdateChecker::checkForUpdates(bool silent) {
  if (checkingUpdates_) return;
  const QString url = updateUrl_.trimmed();
  if (url.isEmpty()) {
    if (!silent) links_.setState([this] { updateStatus_ = QStringLiteral("No update URL configured."); });
    return;
  }
  links_.setState([this] {
    checkingUpdates_ = true;
    updateStatus_ = QStringLiteral("Checking for updates...");
  });
  fetchUpdateManifest(url, [this, silent](std::optional<UpdateManifest> manifest, QString error) {
    if (!manifest) return finishUpdateCheck(silent, error);
    if (!manifest->isValid()) return finishUpdateCheck(silent, QStringLiteral("Update manifest is missing required fields."));
    const QString version = manifest->version;
    if (compareVersions(version) <= 0) {
      links_.setState([this] { updateStatus_ = QStringLiteral("Keelhaven is up to date."); });
      return finishUpdateCheck(silent, std::nullopt);
    }
    links_.setState([&] { updateStatus_ = QStringLiteral("Update ") + version + QStringLiteral(" is available."); });
    if (!links_.attached()) return finishUpdateCheck(silent, std::nullopt);
    QPointer<UpdateChecker> self(this);
    links_.ask(QStringLiteral("Update to ") + version + QStringLiteral("?"),
               manifest->notes.value_or(QStringLiteral("A new Keelhaven update is available.")), QStringLiteral("Not now"),
               QStringLiteral("Update"), [self, silent, m = *manifest](std::optional<bool> update) {
                 if (!self) return;
                 if (!update.value_or(false)) return self->finishUpdateCheck(silent, std::nullopt);
                 // The user asked for this download: its failure shows, silent or not.
                 self->downloadAndRunUpdate(m, [self](QString failure) {
                   if (self) self->finishUpdateCheck(false, failure);
                 });
               });
  });
}

void UpdateChecker::finishUpdateCheck(bool silent, const std::optional<QString>& failure) {
  if (failure) {
    const QString line = QStringLiteral("Update check failed: ") + *failure;
    if (!silent && links_.attached()) links_.setState([&] { updateStatus_ = line; });
    // Silent checks say nothing of a failure, but must not go on saying "Checking...".
    if (silent && links_.attached()) links_.setState([this] { updateStatus_.clear(); });
    links_.log(line);
  }
  if (links_.attached()) links_.setState([this] { checkingUpdates_ = false; });
}

void UpdateChecker::downloadAndRunUpdate(const UpdateManifest& manifest, std::function<void(QString)> done) {
  links_.setState([&] { updateStatus_ = QStringLiteral("Downloading update ") + manifest.version + QStringLiteral("..."); });
  httpsGet(manifest.url, [this, manifest, done = std::move(done)](std::optional<QByteArray> body, QString error) {
    if (!body) return done(error);
    // Check before anything touches the disk: a wrong download leaves no file behind.
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(*body, QCryptographicHash::Sha256).toHex());
    if (digest != manifest.sha256) return done(QStringLiteral("Downloaded installer hash did not match."));

    const QString folder = QDir::tempPath() + QStringLiteral("/Keelhaven/updates");
    if (!QDir().mkpath(folder)) return done(QStringLiteral("Cannot create the folder ") + QDir::toNativeSeparators(folder));
    const QString path = folder + QLatin1Char('/') + installerFileName(manifest.version);
    const QString shown = QDir::toNativeSeparators(path);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return done(QStringLiteral("Cannot write ") + shown + QStringLiteral(": ") + file.errorString());
    if (file.write(*body) != body->size() || !file.commit()) {
      return done(QStringLiteral("Cannot write ") + shown + QStringLiteral(": ") + file.errorString());
    }
#ifndef Q_OS_WIN
    // Started directly, so it must be executable; only by its owner.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                    QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
#endif
    links_.setState([this] { updateStatus_ = QStringLiteral("Starting installer..."); });
    if (!QProcess::startDetached(path, installerArguments())) return done(QStringLiteral("Cannot start the installer ") + shown);
    links_.exitProcess(0);
  });
}

}  // namespace khv
