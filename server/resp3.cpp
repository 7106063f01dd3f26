/*
 * Turns a RESP3 byte stream into RESP2 frames, one whole top-level value at a time. `value` parses
 * one value recursively and writes its RESP2 form into a string, reporting whether it was
 * complete, cut short or malformed. `line`, `integer` and `count` check each header line, and
 * `bulk` writes length-prefixed strings. `feed` keeps unfinished bytes in `tail_` between calls
 * and hands each finished frame to the callback.
 */
#include "resp3.h"

#include <charconv>
#include <cstdint>

namespace khv::server {
namespace {

// kShort asks for more bytes and leaves the position where it was; kBad ends the stream for good.
enum class Got { kDone, kShort, kBad };

// Answers nest two deep; hiredis reads aggregates seven deep below the top at most, and the bound
// keeps a broken peer from taking the stack.
constexpr int kMaxNesting = 7;

// Moves pos past the line and its CRLF only when the whole line is present and clean.
Got line(std::string_view b, std::size_t& pos, std::string_view& text) {
  std::size_t end = b.find("\r\n", pos);
  if (end == std::string_view::npos) return Got::kShort;
  text = b.substr(pos, end - pos);
  if (text.find_first_of("\r\n") != std::string_view::npos) return Got::kBad;  // a line holds neither
  pos = end + 2;
  return Got::kDone;
}

// As Redis writes them, and hiredis reads them: no sign but '-', no leading zero, no "-0".
bool integer(std::string_view t, std::int64_t& n) {
  std::string_view digits = t.starts_with('-') ? t.substr(1) : t;
  // For example "007" and "-0" are refused, while "0" and "-7" pass on to from_chars.
  if (digits.empty() || (digits[0] == '0' && (digits.size() > 1 || digits.size() < t.size()))) return false;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  return ec == std::errc() && p == t.data() + t.size();
}

// A length or an element count: -1 (none) up to what hiredis reads.
bool count(std::string_view t, std::int64_t& n) { return integer(t, n) && n >= -1 && n <= 0x3fffffff; }

void bulk(std::string& out, std::string_view body) {
  out += '$';
  out += std::to_string(body.size());
  out += "\r\n";
  out += body;
  out += "\r\n";
}

// May write into out before returning kShort, so the caller clears out before each attempt; pos
// moves only on kDone.
Got value(std::string_view b, std::size_t& pos, std::string& out, int depth) {
  if (pos >= b.size()) return Got::kShort;
  char type = b[pos];
  std::size_t p = pos + 1;
  std::string_view t;
  if (Got g = line(b, p, t); g != Got::kDone) return g;
  std::int64_t n = 0;
  switch (type) {
    case ':':
      if (!integer(t, n)) return Got::kBad;
      // An integer is echoed like a simple string once its digits pass the check.
      [[fallthrough]];
    case '+':
    case '-':
      out += type;
      out += t;
      out += "\r\n";
      break;
    case '_':
      out += "$-1\r\n";
      break;
    case '#':
      if (t == "t") out += ":1\r\n";
      else if (t == "f") out += "$-1\r\n";  // a script's false, as RESP2 gives it
      else return Got::kBad;
      break;
    case ',':
    case '(':
      bulk(out, t);
      break;
    case '$':
    case '!':
    case '=': {
      if (!count(t, n)) return Got::kBad;
      if (n == -1) {
        if (type != '$') return Got::kBad;
        out += "$-1\r\n";
        break;
      }
      auto len = static_cast<std::size_t>(n);
      // After `line`, p is at most b.size(), so this difference cannot wrap. For example, a 5-byte
      // body with 3 bytes left is short.
      if (b.size() - p < len + 2) return Got::kShort;
      std::string_view body = b.substr(p, len);
      if (b.substr(p + len, 2) != "\r\n") return Got::kBad;
      p += len + 2;
      if (type == '$') {
        bulk(out, body);
      } else if (type == '=') {
        // A verbatim string "txt:hello" becomes the bulk string "hello".
        if (body.size() < 4 || body[3] != ':') return Got::kBad;
        bulk(out, body.substr(4));  // after its "txt:" format
      } else {
        out += '-';  // a simple error is one line
        for (char c : body) out += c == '\r' || c == '\n' ? ' ' : c;
        out += "\r\n";
      }
      break;
    }
    case '*':
    case '~':
    case '>':
    case '%':
    case '|': {
      // The top value has depth 0, so an aggregate nested eight levels below it is refused.
      if (!count(t, n) || depth > kMaxNesting) return Got::kBad;
      if (n == -1) {
        if (type != '*') return Got::kBad;
        out += "*-1\r\n";
        break;
      }
      // A map of 2 pairs becomes "*4" followed by its keys and values in turn.
      std::int64_t items = type == '%' || type == '|' ? 2 * n : n;
      if (type == '|') {
        // The attribute's pairs are parsed only to skip them; the value after them stands in its
        // place.
        std::string dropped;
        for (std::int64_t i = 0; i < items; ++i)
          if (Got g = value(b, p, dropped, depth + 1); g != Got::kDone) return g;
        if (Got g = value(b, p, out, depth + 1); g != Got::kDone) return g;  // what it was about
        break;
      }
      out += '*';
      out += std::to_string(items);
      out += "\r\n";
      for (std::int64_t i = 0; i < items; ++i)
        if (Got g = value(b, p, out, depth + 1); g != Got::kDone) return g;
      break;
    }
    default:
      return Got::kBad;
  }
  pos = p;
  return Got::kDone;
}

}  // namespace

bool Resp3Reader::feed(std::string_view bytes, const Frame& frame) {
  std::string_view b = bytes;
  // Bytes are copied only when a partial frame is already waiting; otherwise frames are read
  // straight from the caller's view.
  if (!tail_.empty()) {
    tail_.append(bytes);
    b = tail_;
  }
  std::size_t pos = 0;
  bool ok = true;
  while (pos < b.size()) {
    std::size_t p = pos;
    out_.clear();
    Got g = value(b, p, out_, 0);
    if (g == Got::kShort) break;
    if (g == Got::kBad) {
      ok = false;
      break;
    }
    // The frame's first byte is its RESP3 type, so '>' marks a push.
    frame(b[pos] == '>', out_);
    pos = p;
  }
  if (!ok) {
    tail_.clear();
    return false;
  }
  // Copied out first because b may be a view into tail_ itself.
  std::string rest(b.substr(pos));
  tail_ = std::move(rest);
  return true;
}

}  // namespace khv::server
