#pragma once

#include <QString>
#include <QVariant>

#include <nlohmann/json.hpp>

#include <optional>

namespace khv {

// Ordered so that what we write keeps the key order the wire and the settings file fix.
using Json = nlohmann::ordered_json;

// Text from outside (the settings file, the server's frames) as JSON; discarded when it is not
// JSON or nests deeper than kMaxJsonDepth. Reading a value as text or as a QVariant recurses
// once per level, and a damaged or hostile text must not overflow the stack.
inline constexpr int kMaxJsonDepth = 128;
Json parseJson(const std::string& text);

// A decoded JSON value as a string-keyed map: an object stays itself, anything else is
// an empty object. JSON object keys are always text, so no key conversion is needed.
Json asMap(const Json& value);
// None for null (or a missing key, which callers pass as null), else asMap.
std::optional<Json> asNullableMap(const Json& value);

// obj[key] when obj is an object holding key, else null: never throws, never inserts.
const Json& member(const Json& obj, const char* key);

// How a value reads as text: strings as they are, numbers in decimal, the rest as JSON.
QString textForm(const Json& value);

QVariant toVariant(const Json& value);

}  // namespace khv
