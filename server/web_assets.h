#pragma once
// The lobby page's script and style (server/web/), built into the program and served under
// /web/, and the policy the page itself is served with.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace khv::server {

struct WebAsset {
  std::string_view name;          // as in /web/NAME
  std::string_view content_type;
  std::string_view etag;          // quoted, as the header carries it
  std::string_view body;
};

// Every file, generated at build time.
const std::vector<WebAsset>& webAssets();

// The file of /web/NAME; none for any other name.
const WebAsset* webAsset(std::string_view name);

// The Content-Security-Policy of the invite and lobby page: script and style from this server
// only, and no connection but the WebSocket endpoint of the host the page was asked from
// (a Host that is no host:port gets none at all).
std::string pagePolicy(std::string_view host);

}  // namespace khv::server
