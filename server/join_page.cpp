#include "join_page.h"

#include "random.h"

namespace khv::server {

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
      "<meta name=\"referrer\" content=\"no-referrer\"><title>Keelhaven invite</title>"
      "<link rel=\"stylesheet\" href=\"/web/page.css\">";
  // The lobby in the browser: its script offers the seat; without it the page is the invite alone.
  if (!code.empty()) page += "<script type=\"module\" src=\"/web/lobby.js\"></script>";
  page += "</head><body><main id=\"invite\">";
  if (code.empty()) {
    page += "<h1>Keelhaven</h1><p class=\"gone\">This lobby is not open any more.</p>";
  } else {
    page += "<h1>You are invited to a Keelhaven crew</h1><p class=\"code\" id=\"code\">" + code + "</p>";
    page += "<div class=\"ways\"><a class=\"join\" id=\"join\" href=\"keelhaven://join/" + code +
            "\">Open in Keelhaven</a><button class=\"join second\" id=\"browser-join\" type=\"button\" hidden>"
            "Join in the browser</button></div>";
  }
  page +=
      "<p class=\"install\">No Keelhaven yet? Install the keelhaven package (on Windows, KeelhavenSetup), "
      "then open this link again.</p></main></body></html>\n";
  return page;
}

}  // namespace khv::server
