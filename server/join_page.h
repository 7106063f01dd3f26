#pragma once
// The invite page at GET /join/<CODE>: the code, a button into the desktop program, one line on
// getting it, and the lobby page's script (web_assets.h), which offers a seat in the browser.
// Nothing loads from elsewhere.
#include <string>
#include <string_view>

namespace khv::server {

// A code as servers make them (4 to 10 symbols of the lobby-code alphabet), in upper case;
// empty when the text cannot be one, so nothing the client sent is echoed back.
std::string joinCodeOf(std::string_view text);

// The page for an open lobby's code; with an empty code the neutral page, which says only
// that the lobby is not open any more.
std::string joinPage(const std::string& code);

}  // namespace khv::server
