/*
 * Counts lobby messages, WebSocket closes, cap refusals and fan-out latency, then writes them
 * together with caller-supplied gauges as Prometheus text exposition. The recording methods only
 * bump maps and counters, and `render` reads them without changing anything. Messages are labelled
 * by type, and every listed type is emitted even at 0. Close codes go into a few fixed labels and
 * inbound types into the listed names, so the number of series stays bounded.
 */
#include "metrics.h"

#include <algorithm>
#include <cstdio>

namespace khv::server {

namespace {

// Listed so every series exists from the first scrape, at 0.
constexpr std::string_view kInboundTypes[] = {"create_lobby",  "join_lobby",    "leave_lobby",
                                              "set_ready",     "trigger_action", "update_game",
                                              "update_selected_city", "update_routing_policy",
                                              "time_sync",     "resume_session", "stop_action",
                                              "sail_result",   "remove_member",  "set_lobby_open",
                                              "unknown",       "invalid"};
constexpr std::string_view kOutboundTypes[] = {"connected",       "lobby_created", "lobby_joined",
                                               "session_resumed", "lobby_updated", "action_scheduled",
                                               "time_sync",       "error",         "action_cancelled",
                                               "removed"};

// Codes 1000 to 1015 and 4001 keep their own label; any other code, such as the 4002 that `--help`
// names for idle timeouts, becomes "other".
std::string closeCodeLabel(std::uint16_t code) {
  if ((code >= 1000 && code <= 1015) || code == 4001) return std::to_string(code);
  return "other";
}

// "%.9g" gives short forms such as "0.005", or "1e-05" for small values.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

// Each metric family gets one call before its samples, writing its HELP line and then its TYPE
// line.
void head(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// Labels go inside braces; with no labels only the bare name is written.
void sample(std::string& out, std::string_view name, std::string_view labels, std::uint64_t value) {
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.append(" ").append(std::to_string(value)).append("\n");
}

// The recorded counts are copied and any listed name not yet seen is added at 0; `try_emplace`
// leaves real counts as they are. Types outside the list still appear if they were recorded. The
// map orders series alphabetically by type.
void byType(std::string& out, std::string_view name, std::string_view help,
            const std::map<std::string, std::uint64_t, std::less<>>& counts,
            const std::string_view* listed, std::size_t listed_count) {
  head(out, name, "counter", help);
  std::map<std::string, std::uint64_t, std::less<>> all(counts);
  for (std::size_t i = 0; i < listed_count; ++i) all.try_emplace(std::string(listed[i]), 0);
  for (const auto& [type, value] : all) sample(out, name, "type=\"" + type + "\"", value);
}

}  // namespace

// Any type not in the list, including the literal texts "unknown" and "invalid" sent by a client,
// maps to "unknown", so clients cannot create new series.
std::string_view inboundTypeLabel(std::string_view type) {
  for (std::string_view known : kInboundTypes)
    if (known == type && known != "unknown" && known != "invalid") return known;
  return "unknown";
}

// `messageIn` stores whatever type it is given without mapping it, so callers are expected to pass
// a label from `inboundTypeLabel`. The transparent comparator lets the lookup take a
// `string_view`, so a string is built only for a new type.
void Metrics::messageIn(std::string_view type) {
  auto it = in_.find(type);
  if (it == in_.end()) it = in_.emplace(std::string(type), 0).first;
  ++it->second;
}

// `count` lets one broadcast add one per recipient; a `lobby_updated` to 5 members adds 5.
void Metrics::messageOut(std::string_view type, std::uint64_t count) {
  auto it = out_.find(type);
  if (it == out_.end()) it = out_.emplace(std::string(type), 0).first;
  it->second += count;
}

// With no close frame the code passed in is ignored and 1006 is recorded.
void Metrics::websocketClosed(std::uint16_t code, CloseBy by) {
  const char* who = by == CloseBy::client ? "client" : by == CloseBy::server ? "server" : "none";
  ++closes_[{closeCodeLabel(by == CloseBy::none ? 1006 : code), who}];
}

// `lower_bound` picks the first bound not below the value, so a value equal to a bound lands in
// that bucket, matching Prometheus's inclusive "le". A value above the last bound adds only to the
// count and the sum. Buckets are stored per interval, not cumulatively.
void Metrics::fanOut(std::chrono::steady_clock::duration queued_to_written) {
  double seconds = std::chrono::duration<double>(queued_to_written).count();
  auto bucket = std::lower_bound(kBuckets.begin(), kBuckets.end(), seconds);
  if (bucket != kBuckets.end()) ++fanout_buckets_[static_cast<std::size_t>(bucket - kBuckets.begin())];
  ++fanout_count_;
  fanout_sum_ += seconds;
}

// Output order is gauges, then the optional cluster block, counters and the histogram. Reserving
// 4096 bytes up front cuts reallocation as the text grows.
std::string Metrics::render(const MetricsGauges& g) const {
  std::string out;
  out.reserve(4096);
  auto gauge = [&](std::string_view name, std::string_view help, std::size_t value) {
    head(out, name, "gauge", help);
    sample(out, name, "", value);
  };
  gauge("keelhaven_connections_open", "Connections held against the connection caps, HTTP or WebSocket.",
        g.connections_open);
  gauge("keelhaven_websockets_open", "WebSocket sessions open.", g.websockets_open);
  gauge("keelhaven_lobbies", "Lobbies that exist.", g.lobbies);
  gauge("keelhaven_players_seated", "Lobby seats held by a live connection.", g.players_seated);
  gauge("keelhaven_players_dropped", "Lobby seats whose connection dropped, waiting for a resume.",
        g.players_dropped);

  // The cluster series are written only when cluster figures are supplied; otherwise they are
  // absent, not zero.
  if (const auto& c = g.cluster) {
    // One link carries commands and pub/sub; the label stays for dashboards that select it.
    head(out, "keelhaven_redis_up", "gauge", "1 while this node's Redis link is up, by link.");
    sample(out, "keelhaven_redis_up", "link=\"commands\"", c->up ? 1 : 0);
    gauge("keelhaven_redis_pending_commands", "Redis commands sent and not yet answered.",
          c->pending_commands);
    head(out, "keelhaven_redis_oldest_pending_seconds", "gauge", "Age of the oldest unanswered Redis command.");
    // This value is a double, so it is written through `number` rather than `sample`, which takes
    // integers.
    out.append("keelhaven_redis_oldest_pending_seconds ").append(number(c->oldest_pending_seconds)).append("\n");
    head(out, "keelhaven_redis_reconnects_total", "counter", "Redis links (re)established after the first, by link.");
    sample(out, "keelhaven_redis_reconnects_total", "link=\"commands\"", c->reconnects);
    head(out, "keelhaven_redis_stalls_total", "counter", "Times the link was dropped because Redis did not answer in time.");
    sample(out, "keelhaven_redis_stalls_total", "", c->stalls);
    head(out, "keelhaven_cluster_nodes_declared_dead_total", "counter", "Other nodes this node's sweeps declared dead.");
    sample(out, "keelhaven_cluster_nodes_declared_dead_total", "", c->nodes_declared_dead);
  }

  head(out, "keelhaven_connections_accepted_total", "counter", "TCP connections accepted.");
  sample(out, "keelhaven_connections_accepted_total", "", connections_accepted_);
  head(out, "keelhaven_connections_refused_total", "counter", "Connections refused by a cap (503 or no answer).");
  sample(out, "keelhaven_connections_refused_total", "", connections_refused_);

  byType(out, "keelhaven_messages_received_total", "Lobby messages received, by type.", in_, kInboundTypes,
         std::size(kInboundTypes));
  byType(out, "keelhaven_messages_sent_total", "Lobby messages sent, by type (one per recipient).", out_,
         kOutboundTypes, std::size(kOutboundTypes));

  head(out, "keelhaven_websocket_closes_total", "counter",
       "WebSocket closes by close code and by who sent the close frame (none: the connection was lost, 1006).");
  // Only (code, by) pairs that have occurred are written; there is no zero pre-fill here.
  for (const auto& [key, value] : closes_)
    sample(out, "keelhaven_websocket_closes_total", "code=\"" + key.first + "\",by=\"" + key.second + "\"", value);

  head(out, "keelhaven_rate_limit_closes_total", "counter", "Connections closed for sending over 40 messages in one second.");
  sample(out, "keelhaven_rate_limit_closes_total", "", rate_limit_closes_);
  head(out, "keelhaven_join_refusals_total", "counter", "Join attempts refused unread, past a failed-join budget.");
  sample(out, "keelhaven_join_refusals_total", "", join_refusals_);

  constexpr std::string_view h = "keelhaven_fanout_latency_seconds";
  head(out, h, "histogram", "Time from a message being queued for a connection until its write completed.");
  // Each bucket sample is the running total up to its bound: per-bucket counts 2, 1, 0 come out as
  // 2, 3, 3. "+Inf" uses the total count, which includes values past the last bound.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kBuckets.size(); ++i) {
    cumulative += fanout_buckets_[i];
    sample(out, std::string(h) + "_bucket", "le=\"" + number(kBuckets[i]) + "\"", cumulative);
  }
  sample(out, std::string(h) + "_bucket", "le=\"+Inf\"", fanout_count_);
  out.append(h).append("_sum ").append(number(fanout_sum_)).append("\n");
  sample(out, std::string(h) + "_count", "", fanout_count_);
  return out;
}

}  // namespace khv::server
