/*
 * Reads and writes the JSON frames and checks the text inside them. parseEnvelope validates an
 * incoming frame step by step and returns the first failure as the text to answer with. encodeBody
 * and envelopePrefix build an outgoing frame in two parts, so one encoded body is shared while
 * each connection adds its own seq. The text helpers walk valid UTF-8 one code point at a time
 * through decodeAt to count, filter, trim or case-fold it.
 */
#include "protocol.h"

#include <locale.h>
#include <wctype.h>

#include <utility>

namespace khv::server {

std::variant<Inbound, ProtocolError> parseEnvelope(std::string_view text) {
  // Without exceptions, bad JSON yields a discarded value, reported before any field is looked at.
  Json envelope = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (envelope.is_discarded()) return ProtocolError{"Invalid JSON."};
  if (!envelope.is_object()) return ProtocolError{"Invalid envelope."};
  auto version = envelope.find("protocol_version");
  // Only an integer equal to kProtocolVersion passes; 2.0 or "2" is refused as unsupported.
  if (version == envelope.end() || !version->is_number_integer() ||
      version->get<std::int64_t>() != kProtocolVersion)
    return ProtocolError{"Unsupported protocol version."};
  auto message = envelope.find("message");
  if (message == envelope.end() || !message->is_object()) return ProtocolError{"Missing message object."};
  auto type = message->find("type");
  if (type == message->end() || !type->is_string()) return ProtocolError{"Missing message type."};
  Inbound in{type->get<std::string>(), nullptr};
  // Absent or null data leaves in.data null; anything else that is not an object is an error.
  if (auto data = message->find("data"); data != message->end() && !data->is_null()) {
    if (!data->is_object()) return ProtocolError{"Invalid message data."};
    in.data = std::move(*data);
  }
  return in;
}

Body encodeBody(std::string_view type, const Json& data) {
  Json body = Json::object();
  body["type"] = type;
  if (!data.is_null()) body["data"] = data;
  // Dumped once into a shared string, so every recipient holds the same bytes.
  return std::make_shared<const std::string>(body.dump());
}

std::string envelopePrefix(std::uint64_t seq) {
  return "{\"protocol_version\":" + std::to_string(kProtocolVersion) + ",\"seq\":" + std::to_string(seq) +
         ",\"message\":";
}

std::size_t utf8Length(std::string_view text) {
  std::size_t n = 0;
  // Counts bytes that are not continuation bytes (10xxxxxx): "é" is two bytes and one code point.
  for (unsigned char c : text)
    if ((c & 0xc0) != 0x80) ++n;
  return n;
}

std::size_t utf16Length(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xc0) == 0x80) continue;
    // A lead byte of 0xF0 or more starts a four-byte sequence past U+FFFF, which takes two UTF-16
    // units.
    n += c >= 0xf0 ? 2 : 1;
  }
  return n;
}

namespace {

// Decodes the code point starting at text[i] (valid UTF-8) and its byte length.
std::pair<char32_t, std::size_t> decodeAt(std::string_view text, std::size_t i) {
  auto c = static_cast<unsigned char>(text[i]);
  std::size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
  // A sequence cut off by the end of the text is taken as its lead byte alone, one byte long, so
  // callers still advance.
  if (i + len > text.size()) return {c, 1};
  char32_t cp = len == 1 ? c : len == 2 ? c & 0x1f : len == 3 ? c & 0x0f : c & 0x07;
  for (std::size_t k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3f);
  return {cp, len};
}

bool isWhiteSpace(char32_t cp) {
  return cp == 0x20 || (cp >= 0x09 && cp <= 0x0d) || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
         cp == 0x3000;
}

bool isHidden(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return true;  // C0, DEL, C1
  // Past the controls nothing below U+00AD is hidden, so ASCII text leaves early.
  if (cp < 0xad) return false;
  return cp == 0xad || cp == 0x34f || cp == 0x61c || cp == 0x115f || cp == 0x1160 || cp == 0x17b4 || cp == 0x17b5 ||
         (cp >= 0x180b && cp <= 0x180f) ||  // Mongolian selectors and vowel separator
         (cp >= 0x200b && cp <= 0x200f) ||  // zero-width space, joiners, LRM, RLM
         (cp >= 0x2028 && cp <= 0x202e) ||  // line and paragraph separators, embeddings, overrides
         (cp >= 0x2060 && cp <= 0x206f) ||  // word joiner, invisible operators, isolates
         cp == 0x3164 || cp == 0xfeff || cp == 0xffa0 || (cp >= 0xfff0 && cp <= 0xfffb) ||
         (cp >= 0x1bca0 && cp <= 0x1bca3) || (cp >= 0x1d173 && cp <= 0x1d17a) ||
         (cp >= 0xe0000 && cp <= 0xe0fff);  // tags, supplementary selectors
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // Two bytes for U+0080 to U+07FF: U+00E9 becomes 0xC3 0xA9.
    out.push_back(static_cast<char>(0xc0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

}  // namespace

bool hasHiddenCharacter(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = decodeAt(text, i);
    if (isHidden(cp)) return true;
    i += len;
  }
  return false;
}

std::string withoutHiddenCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = decodeAt(text, i);
    // Copies each kept code point's original bytes rather than re-encoding it.
    if (!isHidden(cp)) out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

std::string foldedName(std::string_view name) {
  // The C library's own Unicode case tables; C.UTF-8 is built into glibc, whatever the locale.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    auto [cp, len] = decodeAt(name, i);
    i += len;
    // Upper then lower, so "Anne" goes to "ANNE" then "anne"; without the locale only ASCII A to Z
    // are lowered.
    if (utf8) {
      cp = static_cast<char32_t>(towlower_l(towupper_l(static_cast<wint_t>(cp), utf8), utf8));
    } else if (cp >= 'A' && cp <= 'Z') {
      cp += 'a' - 'A';
    }
    appendUtf8(out, cp);
  }
  return out;
}

std::string_view trimWhiteSpace(std::string_view text) {
  std::size_t first = 0;
  while (first < text.size()) {
    auto [cp, len] = decodeAt(text, first);
    if (!isWhiteSpace(cp)) break;
    first += len;
  }
  // For " a b " last stops after "b"; text all of white space leaves last equal to first and an
  // empty result.
  std::size_t last = first, i = first;  // one past the last non-space code point
  while (i < text.size()) {
    auto [cp, len] = decodeAt(text, i);
    i += len;
    if (!isWhiteSpace(cp)) last = i;
  }
  return text.substr(first, last - first);
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\f\v";
  auto first = text.find_first_not_of(space);
  // Empty or all-space text has nothing to keep and gives an empty view.
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

}  // namespace khv::server
