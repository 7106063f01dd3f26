#include "join_page.h"

#include <openssl/evp.h>

#include "random.h"

namespace khv::server {
namespace {

constexpr std::string_view kStyle =
    "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
    "background:#101418;color:#e0e3e3;font-family:system-ui,sans-serif}"
    "main{max-width:28rem;padding:2rem;text-align:center}"
    "h1{font-size:1.25rem;font-weight:500;margin:0 0 1.5rem}"
    ".code{font-size:2.5rem;font-weight:700;letter-spacing:.2rem;color:#2fb6a8;margin:0 0 1.5rem;"
    "font-family:ui-monospace,monospace}"
    ".gone{font-size:1.25rem;margin:0 0 1.5rem}"
    "a.join{display:inline-block;padding:.8rem 2rem;border-radius:2rem;background:#2fb6a8;color:#003731;"
    "text-decoration:none;font-weight:600}"
    ".install{margin-top:2rem;color:#8a9391;font-size:.9rem}";

std::string base64(const unsigned char* data, unsigned size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  return out;
}

}  // namespace

std::string joinCodeOf(std::string_view text) {
  if (text.size() < kShortestLobbyCode || text.size() > kLobbyCodeLength) return {};
  std::string code;
  for (char c : text) {
    char up = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (kLobbyCodeAlphabet.find(up) == std::string_view::npos) return {};
    code.push_back(up);
  }
  return code;
}

std::string joinPage(const std::string& code) {
  // The code holds only alphabet symbols (joinCodeOf), so it goes into the page as it is.
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
      "<meta name=\"referrer\" content=\"no-referrer\"><title>Keelhaven invite</title><style>";
  page += kStyle;
  page += "</style></head><body><main>";
  if (code.empty()) {
    page += "<h1>Keelhaven</h1><p class=\"gone\">This lobby is not open any more.</p>";
  } else {
    page += "<h1>You are invited to a Keelhaven crew</h1><p class=\"code\" id=\"code\">" + code + "</p>";
    page += "<a class=\"join\" id=\"join\" href=\"keelhaven://join/" + code + "\">Open in Keelhaven</a>";
  }
  page +=
      "<p class=\"install\">No Keelhaven yet? Install the keelhaven package (on Windows, KeelhavenSetup), "
      "then open this link again.</p></main></body></html>\n";
  return page;
}

const std::string& joinPagePolicy() {
  static const std::string policy = [] {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_Digest(kStyle.data(), kStyle.size(), digest, &size, EVP_sha256(), nullptr);
    return "default-src 'none'; style-src 'sha256-" + base64(digest, size) +
           "'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  }();
  return policy;
}

}  // namespace khv::server
