/*
 * Tests the driver-service check against a fake operating system. The fixture points LOCALAPPDATA
 * at a temporary base, so that runtimeDir lies there, sets up a fake service tool, and maps the
 * tool's query command to canned output. Each test then reads the fake's call log to see whether
 * only the query ran or whether stop and delete followed it. The pure helpers for line splitting
 * and path normalization are tested directly, and one test runs against the real system seam.
 */
#include "host/runtime/driver_service.h"

#include <gtest/gtest.h>

#include "host/os/fake_packet_os.h"
#include "host/runtime/runtime_files.h"
#include "host/runtime/test_support.h"

namespace {

using namespace khv;

TEST(SplitLines, LineFeedsCarriageReturnsAndTheLastLine) {
  using V = std::vector<std::string>;
  EXPECT_EQ(splitLines(""), V{});
  // The blank line between two line feeds is kept as "", and the unterminated "c" is kept too.
  EXPECT_EQ(splitLines("a\r\nb\n\nc"), (V{"a", "b", "", "c"}));
  EXPECT_EQ(splitLines("a\n"), V{"a"});
  EXPECT_EQ(splitLines("a\r\n\r\n"), (V{"a", ""}));
  EXPECT_EQ(splitLines("x\ry\n"), V{"xy"});
}

TEST(NormalizeServicePath, PrefixSlashesAndCase) {
  EXPECT_EQ(normalizeServicePath("\\??\\C:/Users/Ann/WinDivert64.SYS"), "c:\\users\\ann\\windivert64.sys");
  // Three bytes are not the four-byte prefix, so nothing is removed.
  EXPECT_EQ(normalizeServicePath("\\??"), "\\??");
  // The UTF-8 bytes of a non-ASCII letter stay as they are; only ASCII letters are lowered.
  EXPECT_EQ(normalizeServicePath("D:\\\xC3\x84pfel"), "d:\\\xC3\x84pfel");
}

class DriverService : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runtime folder is remembered for the whole process; forgetting it here and in TearDown
    // makes each test derive it from its own temporary base.
    runtime::forgetRuntimeDir();
    os_.environment.variables["LOCALAPPDATA"] = base_.path().string();
    os_.environment.tool = "/sys32/sc.exe";
    // What the tool would print for our own folder, with "\" and other letter case.
    std::string own = runtimeDir().string();
    // Upper case and backslashes copy the tool's style, so a match depends on both sides being
    // normalized.
    for (char& c : own)
      if (c == '/') c = '\\';
    for (char& c : own)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    own_dir_ = own;
    own_ = own + "\\WINDIVERT64.SYS";
  }
  void TearDown() override { runtime::forgetRuntimeDir(); }

  // The fake answers the query keyed by its full command line, kQuery.
  void answer(const std::string& output) { os_.children.outputs[kQuery] = output; }

  static constexpr const char* kQuery = "/sys32/sc.exe qc WinDivert";
  khv::testing::TempDir base_;
  os::FakePacketOs os_;
  std::string own_dir_;
  std::string own_;
};

TEST_F(DriverService, OwnDriverIsLeftAlone) {
  answer("[SC] QueryServiceConfig SUCCESS\r\n\r\nSERVICE_NAME: WinDivert\r\n"
         "        BINARY_PATH_NAME   : \\??\\" + own_ + "  \r\n");
  checkDriverService();
  EXPECT_EQ(os_.log.calls(), std::vector<std::string>{"captured /sys32/sc.exe qc WinDivert wait 5000"});
}

TEST_F(DriverService, ForeignDriverIsStoppedThenDeleted) {
  answer("SERVICE_NAME: WinDivert\n        BINARY_PATH_NAME   : \"C:\\Other\\WinDivert64.sys\"\n");
  // The quotes around the value are trimmed away.
  EXPECT_EQ(queryDriverServicePath(), "C:\\Other\\WinDivert64.sys");
  // Clears the query just logged, so the next expectation sees exactly one run of
  // checkDriverService.
  os_.log.clear();
  checkDriverService();
  EXPECT_EQ(os_.log.calls(), (std::vector<std::string>{
                                 "captured /sys32/sc.exe qc WinDivert wait 5000",
                                 "run /sys32/sc.exe stop WinDivert wait 3000",
                                 "run /sys32/sc.exe delete WinDivert wait 3000"}));
}

TEST_F(DriverService, OnlyPathsBelowTheRuntimeFolderCountAsOurs) {
  struct Case {
    std::string path;
    bool ours;
  };
  const Case cases[] = {
      {own_, true},
      {own_dir_ + "\\SUB\\WinDivert64.sys", true},
      {own_dir_ + "/WinDivert64.sys", true},             // the tool may print either separator
      {own_dir_ + "2\\WinDivert64.sys", false},          // a sibling folder whose name starts the same
      {own_dir_ + "WinDivert64.sys", false},
      {own_dir_, false},                                 // the folder itself is no driver
      {own_dir_ + "\\", false},
      {own_dir_ + "\\\\\\", false},
      {own_dir_.substr(0, own_dir_.size() - 1), false},  // a shorter name
      {"C:\\Other\\WinDivert64.sys", false},
  };
  for (const Case& c : cases) {
    answer("  BINARY_PATH_NAME   : \\??\\" + c.path + "\r\n");
    os_.log.clear();
    checkDriverService();
    // One logged call means the query alone; three mean that stop and delete followed it.
    EXPECT_EQ(os_.log.calls().size(), c.ours ? 1u : 3u) << c.path;
  }
}

TEST_F(DriverService, NothingToLearnChangesNothing) {
  const std::string outputs[] = {
      "[SC] OpenService FAILED 1060:\r\n\r\nThe specified service does not exist as an installed service.\r\n",
      "BINARY_PATH_NAME\n",                     // shorter than 16 bytes
      "  BINARY_PATH_NAME   : \"  \"\n",        // nothing left after trimming
      "  BINARY_PATH_NAME   = x.sys\n",        // no colon after the word
  };
  for (const auto& out : outputs) {
    answer(out);
    os_.log.clear();
    checkDriverService();
    // Only the query is logged: without a usable path, nothing is stopped or deleted.
    EXPECT_EQ(os_.log.calls().size(), 1u) << out;
  }
  // The tool cannot be started.
  os_.children.unstartable.insert(kQuery);
  // With the query unstartable, the result is no path at all rather than an empty string.
  EXPECT_EQ(queryDriverServicePath(), std::nullopt);
  // A later line with a value counts.
  os_.children.unstartable.clear();
  // The first value is only quotes and becomes empty, so parsing moves on to the second line.
  answer("  BINARY_PATH_NAME   : \"\"\n  BINARY_PATH_NAME   : C:\\b.sys\n");
  EXPECT_EQ(queryDriverServicePath(), "C:\\b.sys");
}

TEST_F(DriverService, NoServiceToolNoServiceCommand) {
  // With no tool, the Windows build returns before any query, while the Linux build turns to
  // leftover firewall rules.
  os_.environment.tool.reset();
  checkDriverService();
#ifdef _WIN32
  EXPECT_TRUE(os_.log.calls().empty());
#else
  // Linux looks for leftover firewall rules instead (host/divert/leftover_rules_test.cpp).
  EXPECT_EQ(os_.log.calls(), (std::vector<std::string>{
                                 "captured /usr/sbin/iptables -w 5 -S wait 5000",
                                 "captured /usr/sbin/ip6tables -w 5 -S wait 5000"}));
#endif
}

TEST(DriverServiceOnThisSystem, FindsNothing) {
  // The real seam: Linux has no packet-driver service and no tool to ask.
  EXPECT_EQ(queryDriverServicePath(), std::nullopt);
}

}  // namespace
