#pragma once
// Who a request comes from: the network it counts against, the client a trusted proxy forwards
// it for, and whether the page that opened it may.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "network.h"

namespace khv::server {

// IPv4-mapped IPv6 as the IPv4 address it is.
boost::asio::ip::address unmapped(const boost::asio::ip::address& address);

// IPv4 by address, IPv6 by its first v6_prefix bits.
Network networkOf(const boost::asio::ip::address& address, int v6_prefix);

// The client a trusted proxy forwards a request for: the rightmost address of X-Forwarded-For,
// or of Forwarded's for= parameters, that is not a trusted proxy itself. None when neither
// header came, when both did (a client may have written either, the proxy the other), or when
// what stands there is not an address (RFC 7239's "unknown" and obfuscated names included).
// Each header's lines come joined by commas.
std::optional<boost::asio::ip::address> forwardedClient(const std::optional<std::string>& x_forwarded_for,
                                                         const std::optional<std::string>& forwarded,
                                                         const std::vector<boost::asio::ip::address>& trusted);

// An origin as browsers send it, scheme://host[:port], in lower case with the scheme's default
// port left out; none for anything else ("null" included).
std::optional<std::string> normalOrigin(std::string_view origin);

// Whether a WebSocket upgrade with this Origin may go on: the server's own origin (the request's
// Host, by the scheme of the listener) or one of those allowed (each already normal).
bool originAllowed(std::string_view origin, std::string_view host, bool tls, const std::vector<std::string>& allowed);

}  // namespace khv::server
