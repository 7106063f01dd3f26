#include "updates/update_checker.h"

#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <memory>

#include "os/update_start.h"
#include "updates/release_keys.h"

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

void UpdateChecker::httpsGet(const QString& text, std::function<void(std::optional<QByteArray>, QString)> done,
                             const Bounds& bounds) {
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
  // What has come so far, and why the request was cut short, if it was.
  struct Progress {
    QByteArray body;
    QString refused;
  };
  auto progress = std::make_shared<Progress>();
  const auto refuse = [reply, progress](const QString& why) {
    if (!progress->refused.isEmpty() || reply->isFinished()) return;
    progress->refused = why;
    reply->abort();
  };
  if (const auto max = bounds.maxBytes) {
    // Taken as it comes, never more than one byte past the limit: a huge body is refused
    // after the limit, not after it has filled the memory.
    reply->setReadBufferSize(*max + 1);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, refuse, max, bounds] {
      const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
      if (length.isValid() && length.toLongLong() > *max) refuse(bounds.tooLarge);
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, progress, refuse, max, bounds] {
      progress->body += reply->read(*max + 1 - progress->body.size());
      if (progress->body.size() > *max) refuse(bounds.tooLarge);
    });
  }
  if (bounds.deadline) {
    // The transfer timeout counts only silence; a server dripping a byte at a time is cut here.
    auto* timer = new QTimer(reply);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, reply, [refuse, bounds] { refuse(bounds.timedOut); });
    timer->start(*bounds.deadline);
  }
  QObject::connect(reply, &QNetworkReply::finished, this, [client, reply, progress, done = std::move(done)] {
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    std::optional<QByteArray> body;
    QString error;
    if (!progress->refused.isEmpty()) {
      error = progress->refused;
    } else if (status.isValid() && (status.toInt() < 200 || status.toInt() > 299)) {
      error = QStringLiteral("HTTP %1 (%2)").arg(status.toInt()).arg(reply->url().toDisplayString());
    } else if (reply->error() != QNetworkReply::NoError) {
      error = reply->errorString();
    } else {
      body = progress->body + reply->readAll();
    }
    client->deleteLater();
    done(std::move(body), error);
  });
}

void UpdateChecker::fetchUpdateManifest(const QString& url,
                                        std::function<void(std::optional<UpdateManifest>, QString)> done) {
  const qint64 seconds = (checkDeadline_.count() + 999) / 1000;
  const Bounds bounds{kMaxManifestBytes, QStringLiteral("Update manifest is too large."), checkDeadline_,
                      QStringLiteral("Update manifest timed out after %1 s.").arg(seconds)};
  httpsGet(url, [this, done = std::move(done)](std::optional<QByteArray> body, QString error) {
    if (!body) return done(std::nullopt, error);
    // Only the signed bytes are read: the server that serves them is not trusted with them.
    const auto signedBytes = openSignedManifest(*body, keys_, &error);
    if (!signedBytes) return done(std::nullopt, error);
    auto manifest = UpdateManifest::fromJson(*signedBytes, &error);
    done(std::move(manifest), error);
  }, bounds);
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
    const os::UpdateOffer offer = os::updateOffer(version);
    links_.setState([&] { updateStatus_ = offer.status; });
    if (!links_.attached()) return finishUpdateCheck(silent, std::nullopt);
    QPointer<UpdateChecker> self(this);
    links_.ask(offer.title, manifest->notes.value_or(QStringLiteral("A new Keelhaven update is available.")), offer.reject,
               offer.accept, [self, silent, installs = offer.installs, m = *manifest](std::optional<bool> update) {
                 if (!self) return;
                 // Where the package manager replaces the program, nothing is downloaded here.
                 if (!installs || !update.value_or(false)) return self->finishUpdateCheck(silent, std::nullopt);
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
    // Checked before anything touches the disk: a wrong download leaves no file behind.
    const runtime::Digest digest = runtime::sha256(body->constData(), std::size_t(body->size()));
    if (QString::fromStdString(updates::toHex(digest.data(), digest.size())) != manifest.sha256)
      return done(QStringLiteral("Downloaded installer hash did not match."));

    const os::UpdatesFolder folder = os::updatesFolder();
    if (!folder.failure.isEmpty()) return done(folder.failure);
    const QString path = QDir::toNativeSeparators(folder.path + QLatin1Char('/') + installerFileName(manifest.version));
    links_.setState([this] { updateStatus_ = QStringLiteral("Starting installer..."); });
    const QString failure = os::startInstaller(path, *body, digest, installerArguments());
    if (!failure.isEmpty()) return done(failure + QStringLiteral(": ") + path);
    links_.exitProcess(0);
  });
}

}  // namespace khv
