/*
 * Turns a fetched body into a manifest that can be trusted and read. openSignedManifest parses the
 * envelope and looks up its key_id among the trusted keys. It then strictly decodes the base64
 * "manifest" and "signature" members and checks a P-256 signature over SHA-256 of the inner bytes,
 * which it returns. fromJson reads those bytes into text fields and caps the notes; it does not
 * decide validity. parseVersion and compareVersions order versions piece by piece as numbers, and
 * installerFileName keeps a version from leaving its folder.
 */
#include "updates/update_manifest.h"

#include "updates/release_keys.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>

namespace khv {
namespace {

// Gives every JSON type a text form, so a number such as "version":2 still reads "2" and compares
// like a string version. Null and missing members give a null QString, which trims to empty.
QString jsonTextForm(const QJsonValue& v) {
  switch (v.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined: return {};
    case QJsonValue::String: return v.toString();
    case QJsonValue::Bool: return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double: return v.toVariant().toString();  // shortest form: 2 reads "2", 0.1 "0.1"
    case QJsonValue::Array: return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object: return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
  }
  return {};
}

// Keeps the two failures apart: a parse error reports Qt's message and the byte offset, while
// valid JSON that is not an object (such as "[1]") gets its own line.
std::optional<QJsonObject> jsonObject(const QByteArray& body, QString* error) {
  QJsonParseError parse{};
  const QJsonDocument doc = QJsonDocument::fromJson(body, &parse);
  if (parse.error == QJsonParseError::NoError && doc.isObject()) return doc.object();
  if (error) {
    *error = parse.error != QJsonParseError::NoError
                 ? QStringLiteral("Update manifest is not valid JSON: %1 at offset %2").arg(parse.errorString()).arg(parse.offset)
                 : QStringLiteral("Update manifest is not a JSON object.");
  }
  return std::nullopt;
}

std::optional<QByteArray> strictBase64(const QJsonValue& v) {
  if (!v.isString()) return std::nullopt;
  // AbortOnBase64DecodingErrors turns any stray character into a failure instead of skipping it.
  // toLatin1 maps non-Latin-1 characters to '?', which is not base64, so those fail too.
  auto decoded = QByteArray::fromBase64Encoding(v.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  return *decoded;
}

}  // namespace

// An entry whose point does not parse is dropped without a word, so the list can be shorter than
// the table.
QList<TrustedKey> releaseKeys() {
  QList<TrustedKey> keys;
  for (const auto& key : updates::kReleaseKeys) {
    const auto point = updates::pointFromHex(key.point);
    if (point) keys.append({QString::fromLatin1(key.id), *point});
  }
  return keys;
}

// The checks run in a fixed order: envelope JSON, both members present, known key_id, strict
// base64, signature length, then verification. The failure text tells which step refused the body.
std::optional<QByteArray> openSignedManifest(const QByteArray& body, const QList<TrustedKey>& keys, QString* error) {
  auto fail = [&](const char* text) {
    if (error) *error = QString::fromLatin1(text);
    return std::nullopt;
  };
  const auto obj = jsonObject(body, error);
  if (!obj) return std::nullopt;
  if (!obj->contains(QLatin1String("signature")) || !obj->contains(QLatin1String("manifest")))
    return fail("Update manifest is not signed.");
  // A missing or non-string key_id reads as an empty QString through toString.
  const QString id = obj->value(QLatin1String("key_id")).toString();
  const auto key = std::find_if(keys.begin(), keys.end(), [&](const TrustedKey& k) { return k.id == id; });
  if (key == keys.end()) return fail("Update manifest is signed with an unknown key.");
  const auto manifest = strictBase64(obj->value(QLatin1String("manifest")));
  const auto signature = strictBase64(obj->value(QLatin1String("signature")));
  runtime::P256Signature sig{};
  // The signature must have exactly the size of runtime::P256Signature before it is copied in, so
  // the copy below cannot overrun.
  if (!manifest || !signature || signature->size() != qsizetype(sig.size()))
    return fail("Update manifest signature is not valid.");
  std::copy(signature->begin(), signature->end(), sig.begin());
  // Verification runs over the decoded inner bytes, so the top-level copies of fields in the
  // envelope never change what is read.
  if (!runtime::verifyP256Sha256(key->point, manifest->constData(), std::size_t(manifest->size()), sig))
    return fail("Update manifest signature is not valid.");
  return *manifest;
}

std::optional<UpdateManifest> UpdateManifest::fromJson(const QByteArray& body, QString* error) {
  const auto obj = jsonObject(body, error);
  if (!obj) return std::nullopt;
  // No field is required here; a manifest with blanks still parses, and isValid is what refuses
  // it.
  auto field = [&](const char* key) { return jsonTextForm(obj->value(QLatin1String(key))).trimmed(); };
  UpdateManifest m;
  m.version = field("version");
  m.url = field("url");
  m.sha256 = field("sha256").toLower();
  QString notes = field("notes");
  // Only ever shown, in a dialog: a few screens of text, never megabytes to lay out.
  if (notes.size() > kMaxNotesShown) {
    // With kMaxNotesShown + 1 letters the first kMaxNotesShown are kept plus an ellipsis. If the
    // last kept QChar is a high surrogate, the cut moves back one so a surrogate pair is never
    // split.
    qsizetype cut = kMaxNotesShown;
    if (notes.at(cut - 1).isHighSurrogate()) --cut;
    notes = notes.left(cut) + QChar(0x2026);
  }
  if (!notes.isEmpty()) m.notes = notes;
  return m;
}

// Splits on '.', '+' and '-', and any piece that is not a decimal number becomes 0. "1..2+x" gives
// {1,0,2,0}, "0.1.2-beta" gives {0,1,2,0}, and "" gives {0}.
QList<qint64> parseVersion(const QString& version) {
  static const QRegularExpression separators(QStringLiteral("[.+-]"));
  QList<qint64> pieces;
  for (const QString& piece : version.split(separators)) {
    bool ok = false;
    const qint64 n = piece.toLongLong(&ok, 10);
    pieces.append(ok ? n : 0);
  }
  return pieces;
}

// A shorter list is padded with zeros, so "0.1.2.0.0" equals "0.1.2". The result is 1 when
// `version` is newer, so "0.1.10" beats "0.1.2" as 10 > 2.
int compareVersions(const QString& version, const QString& current) {
  const QList<qint64> a = parseVersion(version);
  const QList<qint64> b = parseVersion(current);
  for (qsizetype i = 0; i < std::max(a.size(), b.size()); ++i) {
    const qint64 x = i < a.size() ? a[i] : 0;
    const qint64 y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

// Any character outside ASCII letters, digits, '.', '-', '+' and '_' becomes '_'. "a b:c*é"
// therefore gives "a_b_c__", and slashes can never reach the path.
QString installerFileName(const QString& version) {
  QString safe = version;
  for (QChar& c : safe) {
    const char16_t u = c.unicode();
    const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.' ||
                      u == '-' || u == '+' || u == '_';
    if (!keep) c = QLatin1Char('_');
  }
  return QStringLiteral("KeelhavenSetup-") + safe + QStringLiteral(".exe");
}

QStringList installerArguments() {
  return {QStringLiteral("/SILENT"), QStringLiteral("/SUPPRESSMSGBOXES"), QStringLiteral("/NORESTART"),
          QStringLiteral("/CLOSEAPPLICATIONS")};
}

}  // namespace khv
