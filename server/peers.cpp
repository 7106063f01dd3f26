/*
 * Reduces a peer to what the server counts and checks. networkOf turns an address into a Network
 * key, and forwardedClient pulls the client address out of X-Forwarded-For or Forwarded using the
 * local split, trimmed and addressIn helpers. normalOrigin gives an Origin one spelling, which
 * originAllowed compares with the request's own host and the allowed list. Addresses leaving
 * unmapped or addressIn are plain IPv4 when they were IPv4-mapped, so both forms of one IPv4 peer
 * compare equal.
 */
#include "peers.h"

#include <algorithm>
#include <charconv>

namespace khv::server {

namespace asio = boost::asio;

asio::ip::address unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address;
}

Network networkOf(const asio::ip::address& address, int v6_prefix) {
  const auto plain = unmapped(address);
  Network n;
  if (plain.is_v4()) {
    // IPv4 is kept whole and stored mapped, so it shares the 16-byte key with IPv6 prefixes
    // without being cut.
    n.bytes = asio::ip::make_address_v6(asio::ip::v4_mapped, plain.to_v4()).to_bytes();
    return n;
  }
  n.bytes = plain.to_v6().to_bytes();
  // Clears every bit from prefix on: for 64 that zeroes bytes 8 to 15, and the clamp keeps values
  // such as -1 or 200 within 0 to 128.
  const int prefix = std::clamp(v6_prefix, 0, 128);
  for (int bit = prefix; bit < 128; ++bit) n.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  return n;
}

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split(std::string_view s, char by) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    auto next = s.find(by, at);
    // Pieces are trimmed of spaces and tabs; empty input or ",," still yields empty pieces, which
    // addressIn rejects later.
    parts.push_back(trimmed(s.substr(at, next == std::string_view::npos ? next : next - at)));
    if (next == std::string_view::npos) return parts;
    at = next + 1;
  }
}

// An address as a proxy writes it: bare, "[v6]" or "[v6]:port", "v4:port", quoted or not.
std::optional<asio::ip::address> addressIn(std::string_view text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    text = text.substr(1, close - 1);
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    text = text.substr(0, text.find(':'));
  }
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return unmapped(address);
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<asio::ip::address> forwardedClient(const std::optional<std::string>& x_forwarded_for,
                                                 const std::optional<std::string>& forwarded,
                                                 const std::vector<asio::ip::address>& trusted) {
  if (x_forwarded_for.has_value() == forwarded.has_value()) return std::nullopt;
  std::vector<std::string_view> hops;
  if (x_forwarded_for) {
    hops = split(*x_forwarded_for, ',');
  } else {
    for (auto element : split(*forwarded, ',')) {
      std::string_view value;
      // Keeps the last for= of the element; an element without one pushes an empty hop, which then
      // fails to parse.
      for (auto pair : split(element, ';'))
        if (auto eq = pair.find('='); eq != std::string_view::npos && iequals(trimmed(pair.substr(0, eq)), "for"))
          value = trimmed(pair.substr(eq + 1));
      hops.push_back(value);
    }
  }
  std::optional<asio::ip::address> client;
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    client = addressIn(*hop);
    if (!client) return std::nullopt;
    if (std::find(trusted.begin(), trusted.end(), *client) == trusted.end()) return client;
  }
  return client;  // proxies all the way: the first of them
}

std::optional<std::string> normalOrigin(std::string_view origin) {
  std::string text(origin);
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view rest = text;
  std::string_view scheme;
  for (std::string_view s : {"http", "https"})
    if (rest.starts_with(std::string(s) + "://")) scheme = s;
  if (scheme.empty()) return std::nullopt;
  rest.remove_prefix(scheme.size() + 3);
  std::string_view host = rest, port;
  bool has_port = false;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets stay in the result; only the text between them is checked as IPv6.
    host = rest.substr(0, close + 1);
    rest.remove_prefix(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    has_port = !rest.empty();
    if (has_port) port = rest.substr(1);
    boost::system::error_code ec;
    asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (ec) return std::nullopt;
  } else {
    if (auto colon = rest.find(':'); colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      has_port = true;
    }
    // After lower-casing, hosts may hold only letters, digits, dots and hyphens, so a path or
    // userinfo fails here.
    if (host.empty() || host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") != std::string_view::npos)
      return std::nullopt;
  }
  std::string out = std::string(scheme) + "://" + std::string(host);
  if (has_port) {
    unsigned number = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (ec != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535) return std::nullopt;
    if (number != (scheme == "https" ? 443u : 80u)) out += ":" + std::to_string(number);
  }
  return out;
}

bool originAllowed(std::string_view origin, std::string_view host, bool tls, const std::vector<std::string>& allowed) {
  auto o = normalOrigin(origin);
  if (!o) return false;
  if (auto own = normalOrigin(std::string(tls ? "https://" : "http://") + std::string(host)); own && *own == *o)
    return true;
  return std::find(allowed.begin(), allowed.end(), *o) != allowed.end();
}

}  // namespace khv::server
