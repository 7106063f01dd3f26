#pragma once
// Wire format: every frame is {"protocol_version":2,"seq":N,"message":{"type":T,"data":{...}}}.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace khv::server {

using Json = nlohmann::ordered_json;

inline constexpr int kProtocolVersion = 2;

// A message body ({"type":..,"data":..}), encoded once and shared by every recipient.
using Body = std::shared_ptr<const std::string>;

struct Inbound {
  std::string type;
  Json data;          // an object, or null when the message carried no "data"
};

struct ProtocolError {
  std::string message;
};

// Parses one text frame into its message; anything malformed yields the error text to answer with.
std::variant<Inbound, ProtocolError> parseEnvelope(std::string_view text);

// Encodes {"type":type,"data":data} (data omitted when null).
Body encodeBody(std::string_view type, const Json& data);

// The part of the envelope that differs per connection: everything before the body.
// The frame on the wire is envelopePrefix(seq) + *body + "}".
std::string envelopePrefix(std::uint64_t seq);

// Number of Unicode code points in valid UTF-8 text.
std::size_t utf8Length(std::string_view text);

// Number of UTF-16 code units of valid UTF-8 text: code points past U+FFFF count two.
std::size_t utf16Length(std::string_view text);

// Text without leading and trailing ASCII white space.
std::string_view trim(std::string_view text);

// Text without leading and trailing Unicode white space (separators, tabs, line breaks, U+0085),
// the set a Qt client trims.
std::string_view trimWhiteSpace(std::string_view text);

// Whether valid UTF-8 text holds a character that draws nothing or steers how others are drawn:
// controls, line and paragraph separators, bidirectional marks, overrides and isolates,
// zero-width and other invisible characters, tags.
bool hasHiddenCharacter(std::string_view text);

// The text without those characters.
std::string withoutHiddenCharacters(std::string_view text);

// A name as two names are compared: each character in its Unicode lower case of its upper case,
// so "ANNE", "anne" and "Anne" are one name, and so are the Greek sigma's two lower forms.
std::string foldedName(std::string_view name);

}  // namespace khv::server
