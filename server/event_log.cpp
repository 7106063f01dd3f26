/*
 * Formats and writes one line per server event, stamped with the current UTC time to the
 * millisecond. write() takes the time, calls format(), adds a newline and sends the bytes to the
 * stream given at construction in a single fwrite. format() builds either an ordered JSON object,
 * in which number fields are parsed so they print bare, or a logfmt line whose values are quoted
 * and escaped only when they need it.
 */
#include "event_log.h"

#include <chrono>
#include <ctime>

#include <nlohmann/json.hpp>

namespace khv::server {

namespace {

std::string utcNow() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t seconds = system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[96];
  // The milliseconds come from the same time point as the seconds, so the stamp never mixes two
  // clock readings.
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return text;
}

// A logfmt value: bare when it is one plain word, else quoted with \" \\ \n and \xNN escapes.
void logfmtValue(std::string& out, std::string_view value) {
  // An empty value is never plain, so it is written as "" and the key still shows a value.
  bool plain = !value.empty();
  for (unsigned char c : value)
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f) plain = false;
  if (plain) {
    out.append(value);
    return;
  }
  out.push_back('"');
  for (unsigned char c : value) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c < ' ' || c == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out.append(hex);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

}  // namespace

std::string EventLog::format(std::string_view timestamp, std::string_view event, std::uint64_t conn,
                             std::initializer_list<Field> fields) const {
  if (format_ == LogFormat::json) {
    nlohmann::ordered_json line = nlohmann::ordered_json::object();
    line["ts"] = timestamp;
    line["event"] = event;
    // A conn of 0 leaves the key out, in both formats.
    if (conn) line["conn"] = conn;
    for (const Field& f : fields) {
      // Number fields hold to_string output or "true"/"false", which parse as JSON numbers or
      // booleans.
      if (f.is_number)
        line[std::string(f.key)] = nlohmann::ordered_json::parse(f.value);
      else
        line[std::string(f.key)] = f.value;
    }
    // Text from the network may be invalid UTF-8; it is replaced rather than thrown over.
    return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  std::string out = "ts=";
  out.append(timestamp).append(" event=");
  logfmtValue(out, event);
  if (conn) out.append(" conn=").append(std::to_string(conn));
  for (const Field& f : fields) {
    out.push_back(' ');
    out.append(f.key).push_back('=');
    logfmtValue(out, f.value);
  }
  return out;
}

void EventLog::write(std::string_view event, std::uint64_t conn, std::initializer_list<Field> fields) const {
  std::string line = format(utcNow(), event, conn, fields);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), out_);
}

}  // namespace khv::server
