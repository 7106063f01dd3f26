// keelhaven-probe city, geo and packet as a user runs them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

struct ProbeRun {
  int status = -1;
  std::string output;
};

// Runs the probe through the shell with stderr joined to stdout, so error messages appear in
// output; the single quotes keep a path with spaces as one word.
ProbeRun probe(const std::string& args) {
  ProbeRun run;
  const std::string command = std::string("'") + KHV_PROBE_PATH + "' " + args + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  // If popen fails, status stays -1, which no case expects.
  if (!pipe) return run;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) run.output += buffer;
  const int status = ::pclose(pipe);
  // A run ended by a signal also reports -1.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Quoted so that a fixture path with spaces stays one argument.
const std::string kDb = std::string("--db '") + KHV_GEO_FIXTURE + "'";

TEST(ProbePacketCommands, CityGeoPacket) {
  struct Case {
    std::string args;
    int status;
    std::string output;
  };
  // Covers each command's success, lookups with and without a place, a missing database, malformed
  // hex and the argument-count rules.
  const Case cases[] = {
      {"city 'Frankfurt am Main'", 0, "frankfurt\n"},
      {"city ''", 0, "\n"},
      {"city 'Any Region'", 0, "\n"},
      {"geo 81.2.69.170 " + kDb, 0,
       R"({"city":"Frankfurt am Main","region":"Hesse","key":"frankfurt","local":false})" "\n"},
      {"geo", 2, ""},
      {"geo 89.160.20.115 " + kDb, 0,
       R"({"city":"Sweden","region":"Sweden","key":"stockholm","local":false})" "\n"},
      {"geo 192.168.1.1 " + kDb, 0, R"({"city":"","region":"","key":"","local":true})" "\n"},
      {"geo 1.2.3.4 --db /nonexistent.mmdb", 1, "cannot open database: /nonexistent.mmdb\n"},
      {"packet 4500001c000000004011000001010101080808087918138000080000", 0,
       R"({"ip":"8.8.8.8","port":4992})" "\n"},
      {"packet '45 00 00 1c 00 00 00 00 40 11 00 00 01 01 01 01 08 08 08 08 79 18 13 80 00 08 00 00' --inbound",
       0, R"({"ip":"1.1.1.1","port":31000})" "\n"},
      {"packet 4500001c000000004006000001010101080808087918138000080000", 1, "not a UDP packet\n"},
      {"packet 45zz", 1, "not a UDP packet\n"},
      {"packet 450", 1, "not a UDP packet\n"},
      {"packet 4500 --outbound", 2, ""},
      {"city", 2, ""},
  };
  for (const Case& c : cases) {
    const ProbeRun r = probe(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    // Output is compared only when the status is not 2; the output of a usage error is not
    // checked.
    if (c.status != 2) {
      EXPECT_EQ(r.output, c.output) << c.args;
    }
  }
}

}  // namespace
