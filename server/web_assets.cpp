#include "web_assets.h"

#include <algorithm>

#include "peers.h"

namespace khv::server {

const WebAsset* webAsset(std::string_view name) {
  const auto& all = webAssets();
  auto it = std::find_if(all.begin(), all.end(), [&](const WebAsset& a) { return a.name == name; });
  return it == all.end() ? nullptr : &*it;
}

std::string pagePolicy(std::string_view host) {
  std::string connect = "'none'";
  // The Host goes into a header of our own answer: only a well-formed host[:port] does.
  if (!host.empty() && normalOrigin("http://" + std::string(host))) {
    std::string h(host);
    std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    connect = "ws://" + h + "/ws wss://" + h + "/ws";
  }
  return "default-src 'none'; script-src 'self'; style-src 'self'; connect-src " + connect +
         "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

}  // namespace khv::server
