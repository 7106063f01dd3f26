/*
 * Turns the host's decoded snapshot map into a NativeSnapshot and builds the JSON that lobby
 * updates are compared by. fromMap reads each key through a Reader. Missing or null values get
 * defaults, and the first wrong type in an optional text or integer key is recorded. Any recorded
 * failure discards the whole snapshot. serverInfo and publishKey then work only from the parsed
 * fields.
 */
#include "monitor/native_snapshot.h"

#include <QCborArray>

namespace khv {
namespace {

// Null and undefined are treated alike, so a key sent as null takes its default or stays empty.
bool absent(const QCborValue& v) { return v.isUndefined() || v.isNull(); }

// Other types become text instead of failing: integer 7 gives "7", true gives "true", anything
// else its compact diagnostic form.
QString cborTextForm(const QCborValue& v) {
  if (v.isString()) return v.toString();
  if (v.isInteger()) return QString::number(v.toInteger());
  if (v.isDouble()) return QString::number(v.toDouble());
  if (v.isBool()) return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
  return v.toDiagnosticNotation(QCborValue::Compact);
}

// Walks the keys once, keeping the first failure.
struct Reader {
  const QCborMap& map;
  QString failure;

  QCborValue at(const char* key) const { return map.value(QLatin1String(key)); }
  QString text(const char* key, const char* fallback) const {
    const QCborValue v = at(key);
    return absent(v) ? QString::fromLatin1(fallback) : cborTextForm(v);
  }
  // Only a CBOR true counts; the string "true" or the integer 1 reads as false and records no
  // failure.
  bool flag(const char* key) const { return at(key) == QCborValue(true); }
  std::optional<QString> optionalText(const char* key) {
    const QCborValue v = at(key);
    if (absent(v)) return std::nullopt;
    if (!v.isString()) {
      fail(key, "text");
      return std::nullopt;
    }
    return v.toString();
  }
  std::optional<qint64> optionalInteger(const char* key) {
    const QCborValue v = at(key);
    if (absent(v)) return std::nullopt;
    if (!v.isInteger()) {
      fail(key, "an integer");
      return std::nullopt;
    }
    return v.toInteger();
  }
  // Later mismatches keep the first message; a string port "80" yields ...must be an integer, got
  // "80".
  void fail(const char* key, const char* want) {
    if (failure.isEmpty()) {
      failure = QStringLiteral("Snapshot value \"%1\" must be %2, got %3")
                    .arg(QLatin1String(key), QLatin1String(want), at(key).toDiagnosticNotation(QCborValue::Compact));
    }
  }
};

}  // namespace

std::optional<NativeSnapshot> NativeSnapshot::fromMap(const QCborMap& map, QString* error) {
  Reader r{map, {}};
  NativeSnapshot s;
  s.platform = r.text("platform", "unknown");
  s.isAdmin = r.flag("is_admin");
  s.gameRunning = r.flag("game_running");
  s.gameStatus = r.text("game_status", "closed");
  s.serverIp = r.optionalText("server_ip");
  s.serverPort = r.optionalInteger("server_port");
  s.serverCity = r.optionalText("server_city");
  s.serverRegion = r.optionalText("server_region");
  s.packetCaptureActive = r.flag("packet_capture_active");
  s.packetPolicyActive = r.flag("packet_policy_active");
  s.clickAutomationAvailable = r.flag("click_automation_available");
  const QCborValue events = r.at("router_events");
  // A router_events value that is not an array is ignored, and non-string entries are skipped
  // without a failure.
  if (events.isArray()) {
    for (const QCborValue& line : events.toArray()) {
      if (line.isString()) s.routerEvents.append(line.toString());
    }
  }
  s.lastError = r.optionalText("last_error");
  // Absent from hosts before the start ran off the window's thread.
  s.monitorStarting = r.flag("monitor_starting");
  // Checked only after every key is read; on success `error` is left untouched.
  if (!r.failure.isEmpty()) {
    if (error) *error = r.failure;
    return std::nullopt;
  }
  return s;
}

NativeSnapshot NativeSnapshot::errorSnapshot(const QString& error) {
  NativeSnapshot s;
  s.lastError = error;
  return s;
}

std::optional<Json> NativeSnapshot::serverInfo() const {
  // City and region missing become JSON null; a missing address or port drops the whole object.
  if (!serverIp || !serverPort) return std::nullopt;
  auto text = [](const std::optional<QString>& v) { return v ? Json(v->toStdString()) : Json(nullptr); };
  return Json{{"ip", serverIp->toStdString()}, {"port", *serverPort}, {"city", text(serverCity)}, {"region", text(serverRegion)}};
}

QString NativeSnapshot::publishKey(bool withClick) const {
  const auto info = serverInfo();
  Json key{{"status", gameStatus.toStdString()}, {"server_info", info ? *info : Json(nullptr)}};
  if (withClick) key["can_click"] = clickAutomationAvailable;
  // Indent -1 gives a single compact line; invalid UTF-8 is replaced instead of throwing.
  return QString::fromStdString(key.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace khv
