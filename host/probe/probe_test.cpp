// keelhaven-probe as a user runs it: exit codes, the usage line and the snapshot's JSON.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace {

struct ProbeRun {
  int status = -1;
  std::string output;  // standard output, and error too unless left out
};

ProbeRun probe(const std::string& args, bool with_stderr = true) {
  ProbeRun run;
  std::string command = std::string("'") + KHV_PROBE_PATH + "' " + args + (with_stderr ? " 2>&1" : " 2>/dev/null");
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) run.output.append(buffer, n);
  int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(Probe, UsageErrorsExitTwoWithTheUsageLine) {
  for (const char* args : {"", "snapshots", "Snapshot", "snapshot extra", "click now", "monitor --city",
                           "monitor --seconds 0", "monitor --seconds 2x", "monitor --policy off --policy off",
                           "monitor --bogus 1"}) {
    ProbeRun run = probe(args);
    EXPECT_EQ(run.status, 2) << args;
    EXPECT_EQ(run.output,
              "usage: keelhaven-probe snapshot | click | city NAME | geo ADDRESS [--db FILE] | "
              "packet HEX [--inbound] | monitor [--city NAME] [--policy POLICY] [--seconds N] "
              "[--library FILE] [--db FILE]\n")
        << args;
  }
}

TEST(Probe, HelpAndVersionPrintToStandardOutputAndExitZero) {
  ProbeRun version = probe("--version", false);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output, "keelhaven-probe " KHV_APP_VERSION "\n");
  for (const char* flag : {"--help", "-h"}) {
    ProbeRun help = probe(flag, false);
    EXPECT_EQ(help.status, 0) << flag;
    EXPECT_TRUE(help.output.starts_with("usage: keelhaven-probe snapshot")) << help.output;
    for (const char* command : {"\n  snapshot\n", "\n  click\n", "\n  city NAME\n", "\n  geo ADDRESS", "\n  packet HEX",
                                "\n  monitor [--city", "--version"})
      EXPECT_NE(help.output.find(command), std::string::npos) << command;
  }
}

TEST(Probe, SnapshotIsOneJsonObjectWithThirteenKeys) {
  ProbeRun run = probe("snapshot");
  ASSERT_EQ(run.status, 0) << run.output;
  ASSERT_FALSE(run.output.empty());
  EXPECT_EQ(run.output.find('\n'), run.output.size() - 1) << "one line";
  auto json = nlohmann::ordered_json::parse(run.output);
  ASSERT_TRUE(json.is_object());
  EXPECT_EQ(json.size(), 14u);  // the thirteen and "monitor_starting"
  EXPECT_EQ(json.begin().key(), "platform");
  EXPECT_EQ(json["platform"], "linux");
  EXPECT_TRUE(json["server_ip"].is_null() || json["server_ip"].is_string());
  EXPECT_FALSE(json["click_automation_available"]);  // no display here
}

TEST(Probe, ClickWithoutAGameWindowPrintsFalse) {
  ProbeRun run = probe("click");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "false\n");
}

}  // namespace
