// The router's per-packet cost: one decision for an outgoing matchmaking packet to a public
// address with a preference set (one lookup, two normalisations, one event line), against
// the real database; and its two parts alone.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include <arpa/inet.h>

#include "host/router/region_catalogue.h"
#include "host/router/router.h"
#include "host/watcher/geolocation.h"
#include "host/watcher/udp_endpoint.h"

namespace {

std::vector<std::uint8_t> packetTo(const char* dst) {
  std::vector<std::uint8_t> p(20 + 8 + 32, 0);
  p[0] = 0x45;
  p[9] = 17;
  inet_pton(AF_INET, "192.168.1.5", &p[12]);
  inet_pton(AF_INET, dst, &p[16]);
  p[20] = 0xC3, p[21] = 0x50;  // source port 50000
  p[22] = 0x0C, p[23] = 0x03;  // destination port 3075
  return p;
}

void RouterDecision(benchmark::State& state) {
  khv::watcher::GeoDatabase db;
  if (!khv::watcher::openGeoDatabase(db, KHV_GEOIP_DB)) {
    state.SkipWithError("no database at " KHV_GEOIP_DB);
    return;
  }
  // Amsterdam in the database, preference Frankfurt: a delay line each time.
  const auto packet = packetTo("20.50.2.1");
  khv::divert::Address address{};
  khv::divert::setOutbound(address, true);
  const std::string preferred = "Frankfurt";
  for (auto _ : state) {
    auto verdict = khv::decidePacket(packet.data(), static_cast<std::uint32_t>(packet.size()),
                                     address, preferred, db);
    benchmark::DoNotOptimize(verdict);
  }
  khv::watcher::closeGeoDatabase(db);
}
BENCHMARK(RouterDecision)->Repetitions(9)->ReportAggregatesOnly(true);

void ParseUdpEndpoint(benchmark::State& state) {
  const auto packet = packetTo("20.50.2.1");
  khv::watcher::UdpEndpoint e;
  for (auto _ : state) {
    bool ok = khv::watcher::parseUdpEndpoint(packet.data(), static_cast<std::uint32_t>(packet.size()),
                                             true, e);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(ParseUdpEndpoint)->Repetitions(9)->ReportAggregatesOnly(true);

void NormalizeCityName(benchmark::State& state) {
  const std::string names[] = {"Frankfurt am Main", "The Netherlands", "Des Moines", "Zurich"};
  std::size_t i = 0;
  for (auto _ : state) {
    auto key = khv::router::normalizeCityName(names[i++ & 3]);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(NormalizeCityName)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
