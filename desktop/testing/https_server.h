#pragma once
// An HTTPS server on loopback with a throw-away certificate made by the openssl tool, and the
// TLS configuration that trusts it.
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTimer>

#include "testing/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>

namespace khv::testing {

struct TestCertificate {
  QSslCertificate certificate;
  QSslKey key;

  // One per process: making a key takes a moment.
  static const TestCertificate& get() {
    static const TestCertificate made = make();
    return made;
  }
  // Client TLS that trusts this certificate and nothing else; checks stay on.
  QSslConfiguration trusting() const {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates({certificate});
    return tls;
  }

 private:
  static TestCertificate make() {
    QTemporaryDir dir;
    const QString key = dir.filePath("key.pem"), cert = dir.filePath("cert.pem");
    QProcess openssl;
    openssl.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                              "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                              "subjectAltName=IP:127.0.0.1,DNS:localhost"});
    EXPECT_TRUE(openssl.waitForFinished(20000) && openssl.exitCode() == 0) << openssl.readAllStandardError().toStdString();
    QFile k(key), c(cert);
    EXPECT_TRUE(k.open(QIODevice::ReadOnly) && c.open(QIODevice::ReadOnly));
    TestCertificate out{QSslCertificate(c.readAll()), QSslKey(k.readAll(), QSsl::Ec)};
    EXPECT_FALSE(out.certificate.isNull());
    EXPECT_FALSE(out.key.isNull());
    return out;
  }
};

// Serves scripted responses by path, one request per connection.
class HttpsServer : public QObject {
 public:
  struct Response {
    int status = 200;
    QByteArray body = {};
    QByteArray extraHeaders = {};  // "Name: value\r\n" lines
    // Content-Length in the head; without it the end of the connection ends the body.
    bool announce = true;
    // After `body`, this many bytes more, written as fast as the client takes them.
    qint64 stream = 0;
    // `body` one byte at a time at this pace.
    int dripEveryMs = 0;
  };

  HttpsServer() {
    const auto& cert = TestCertificate::get();
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(cert.certificate);
    tls.setPrivateKey(cert.key);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    server_.setSslConfiguration(tls);
    EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&server_, &QTcpServer::pendingConnectionAvailable, this, [this] {
      while (auto* socket = static_cast<QSslSocket*>(server_.nextPendingConnection())) serve(socket);
    });
  }
  QString url(const QString& path) const { return QStringLiteral("https://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path); }
  void route(const QString& path, Response response) { routes_[path] = std::move(response); }
  int requests(const QString& path) const {
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }
  // Body bytes handed to the connections of `path` so far.
  qint64 sent(const QString& path) const {
    auto it = sent_.find(path);
    return it == sent_.end() ? 0 : it->second;
  }

 private:
  void serve(QSslSocket* socket) {
    socket->setParent(this);
    auto buffer = std::make_shared<QByteArray>();
    QObject::connect(socket, &QSslSocket::readyRead, this, [this, socket, buffer] {
      *buffer += socket->readAll();
      if (!buffer->contains("\r\n\r\n")) return;
      const QList<QByteArray> first = buffer->left(buffer->indexOf("\r\n")).split(' ');
      const QString path = first.size() > 1 ? QString::fromLatin1(first[1]) : QString();
      ++hits_[path];
      auto it = routes_.find(path);
      const Response r = it == routes_.end() ? Response{404, "no such path", {}} : it->second;
      buffer->clear();
      const QByteArray length = QByteArray::number(r.body.size() + r.stream);
      socket->write("HTTP/1.1 " + QByteArray::number(r.status) + " Scripted\r\n" +
                    (r.announce ? "Content-Length: " + length + "\r\n" : QByteArray()) + "Connection: close\r\n" +
                    r.extraHeaders + "\r\n");
      if (r.dripEveryMs > 0) return drip(socket, path, r.body, r.dripEveryMs);
      socket->write(r.body);
      sent_[path] += r.body.size();
      stream(socket, path, r.stream);
    });
    QObject::connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
  }

  // Keeps about a megabyte queued, before and after encryption, until `total` bytes are
  // written or the client has gone.
  void stream(QSslSocket* socket, const QString& path, qint64 total) {
    auto left = std::make_shared<qint64>(total);
    auto pump = [this, socket, path, left] {
      static const QByteArray chunk(64 * 1024, 'x');
      while (*left > 0 && socket->state() == QAbstractSocket::ConnectedState &&
             socket->bytesToWrite() + socket->encryptedBytesToWrite() < (1 << 20)) {
        const qint64 n = std::min<qint64>(*left, chunk.size());
        socket->write(chunk.constData(), n);
        *left -= n;
        sent_[path] += n;
      }
      if (*left == 0) socket->disconnectFromHost();
    };
    QObject::connect(socket, &QSslSocket::encryptedBytesWritten, socket, pump);
    pump();
  }
  void drip(QSslSocket* socket, const QString& path, const QByteArray& body, int everyMs) {
    auto* timer = new QTimer(socket);
    auto at = std::make_shared<qsizetype>(0);
    QObject::connect(timer, &QTimer::timeout, socket, [this, socket, path, body, at] {
      if (*at >= body.size()) return socket->disconnectFromHost();
      socket->write(body.mid((*at)++, 1));
      ++sent_[path];
    });
    timer->start(everyMs);
  }

  QSslServer server_;
  std::map<QString, Response> routes_;
  std::map<QString, int> hits_;
  std::map<QString, qint64> sent_;
};

// The temporary folder, a place a download could land; tests check nothing does on Linux.
class ScopedTempFolder : public ScopedFolderVariable {
 public:
  ScopedTempFolder() : ScopedFolderVariable("TMPDIR") {}
  QString updates() const { return path() + QStringLiteral("/Keelhaven/updates"); }
};

}  // namespace khv::testing
