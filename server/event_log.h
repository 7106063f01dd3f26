#pragma once
// One structured line per server event on standard error: key=value pairs (logfmt) or one
// JSON object, picked by --log-format. Callers never pass tokens.
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace khv::server {

enum class LogFormat { logfmt, json };

class EventLog {
 public:
  struct Field {
    Field(std::string_view k, std::string_view v) : key(k), value(v) {}
    Field(std::string_view k, const char* v) : key(k), value(v) {}
    Field(std::string_view k, const std::string& v) : key(k), value(v) {}
    template <class N, std::enable_if_t<std::is_integral_v<N> && !std::is_same_v<N, bool>, int> = 0>
    Field(std::string_view k, N v) : key(k), value(std::to_string(v)), is_number(true) {}
    Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false"), is_number(true) {}

    std::string_view key;
    std::string value;
    bool is_number = false;  // written bare in JSON
  };

  explicit EventLog(LogFormat format = LogFormat::logfmt, std::FILE* out = stderr) : format_(format), out_(out) {}

  // ts and event come first, then conn when it is not 0, then the fields in the order given.
  void write(std::string_view event, std::initializer_list<Field> fields = {}) const { write(event, 0, fields); }
  void write(std::string_view event, std::uint64_t conn, std::initializer_list<Field> fields) const;
  // The line write() prints, without the newline (for tests).
  std::string format(std::string_view timestamp, std::string_view event, std::uint64_t conn,
                     std::initializer_list<Field> fields) const;

 private:
  LogFormat format_;
  std::FILE* out_;
};

}  // namespace khv::server
