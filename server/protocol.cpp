#include "protocol.hpp"

namespace khv::server {

std::variant<Inbound, ProtocolError> parseEnvelope(std::string_view text) {
  Json envelope = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (envelope.is_discarded()) return ProtocolError{"Invalid JSON."};
  if (!envelope.is_object()) return ProtocolError{"Invalid envelope."};
  auto version = envelope.find("protocol_version");
  if (version == envelope.end() || !version->is_number_integer() ||
      version->get<std::int64_t>() != kProtocolVersion)
    return ProtocolError{"Unsupported protocol version."};
  auto message = envelope.find("message");
  if (message == envelope.end() || !message->is_object()) return ProtocolError{"Missing message object."};
  auto type = message->find("type");
  if (type == message->end() || !type->is_string()) return ProtocolError{"Missing message type."};
  Inbound in{type->get<std::string>(), nullptr};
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
  return std::make_shared<const std::string>(body.dump());
}

std::string envelopePrefix(std::uint64_t seq) {
  return "{\"protocol_version\":" + std::to_string(kProtocolVersion) + ",\"seq\":" + std::to_string(seq) +
         ",\"message\":";
}

std::size_t utf8Length(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xc0) != 0x80) ++n;
  return n;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\f\v";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

}  // namespace khv::server
