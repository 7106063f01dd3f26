/*
 * Implements the JSON helpers: a depth-limited parse, lenient readers that turn the wrong shapes
 * into empty objects or null, and conversions to text and to QVariant.
 */
#include "state/json_map.h"

namespace khv {

Json parseJson(const std::string& text) {
  bool too_deep = false;
  // Refusing a container at the limit also keeps its contents from being built.
  Json value = Json::parse(
      text,
      [&](int depth, Json::parse_event_t, Json&) {
        // Once one event passes the limit, every later event is refused too, and the result is
        // replaced by a discarded value; with exceptions off, text that does not parse is
        // discarded by the parser itself.
        if (depth > kMaxJsonDepth) too_deep = true;
        return !too_deep;
      },
      /*allow_exceptions=*/false);
  return too_deep ? Json(Json::value_t::discarded) : value;
}

Json asMap(const Json& value) { return value.is_object() ? value : Json::object(); }

std::optional<Json> asNullableMap(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return asMap(value);
}

const Json& member(const Json& obj, const char* key) {
  // A static null lets a missing key be returned by reference without a dangling temporary.
  static const Json null;
  if (!obj.is_object()) return null;
  auto it = obj.find(key);
  return it == obj.end() ? null : *it;
}

QString textForm(const Json& value) {
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  // The replace handler puts U+FFFD in place of invalid UTF-8 inside strings instead of throwing.
  return QString::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

QVariant toVariant(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return QVariant::fromValue<qint64>(value.get<qint64>());
    case Json::value_t::number_unsigned: return QVariant::fromValue<quint64>(value.get<quint64>());
    case Json::value_t::number_float: return value.get<double>();
    case Json::value_t::string: return QString::fromStdString(value.get<std::string>());
    case Json::value_t::array: {
      QVariantList list;
      for (const auto& item : value) list.append(toVariant(item));
      return list;
    }
    case Json::value_t::object: {
      QVariantMap map;
      for (const auto& [k, v] : value.items()) map.insert(QString::fromStdString(k), toVariant(v));
      return map;
    }
    // Null and discarded values become an invalid QVariant, so a JSON null reads as null.
    default: return {};
  }
}

}  // namespace khv
