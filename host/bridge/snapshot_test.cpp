// MonitorState and the status snapshot over the fake system.
#include <gtest/gtest.h>

#include "host/bridge/monitor_state.h"
#include "host/bridge/monitor_state_testing.h"
#include "host/bridge/snapshot.h"
#include "host/os/fake_os.h"

namespace khv {
namespace {

using Lines = std::vector<std::string>;

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::resetMonitorState(); }
  void TearDown() override { testing::resetMonitorState(); }
  void endpoint(const char* ip, std::uint16_t port, const char* city, const char* region) {
    std::lock_guard guard(state.state_lock);
    state.server_ip = ip;
    state.server_port = port;
    state.server_city = city;
    state.server_region = region;
  }
  void gameRuns() { fake.processes.names = {"systemd", "SoTGame.exe"}; }

  static const SnapshotValue& at(const Snapshot& snapshot, std::string_view key) {
    const SnapshotValue* value = findEntry(snapshot, key);
    EXPECT_NE(value, nullptr) << key;
    static const SnapshotValue missing = std::string("missing");
    return value ? *value : missing;
  }
  static bool isNull(const SnapshotValue& v) { return std::holds_alternative<std::nullptr_t>(v); }

  os::FakeOs fake;
  MonitorState& state = monitorState();
};

TEST_F(SnapshotTest, FreshStateHasTheThirteenKeysInOrderThenMonitorStarting) {
  Snapshot snapshot = buildSnapshot();
  std::vector<std::string_view> keys;
  for (const auto& entry : snapshot) keys.push_back(entry.key);
  EXPECT_EQ(keys, (std::vector<std::string_view>{"platform", "is_admin", "game_running", "game_status", "server_ip",
                                                 "server_port", "server_city", "server_region", "packet_capture_active",
                                                 "packet_policy_active", "click_automation_available", "router_events",
                                                 "last_error", "monitor_starting"}));
#ifdef _WIN32
  EXPECT_EQ(at(snapshot, "platform"), SnapshotValue(std::string("windows")));
#else
  EXPECT_EQ(at(snapshot, "platform"), SnapshotValue(std::string("linux")));
#endif
  EXPECT_EQ(at(snapshot, "game_status"), SnapshotValue(std::string("closed")));
  for (auto key : {"is_admin", "game_running", "packet_capture_active", "packet_policy_active", "click_automation_available",
                   "monitor_starting"})
    EXPECT_EQ(at(snapshot, key), SnapshotValue(false)) << key;
  for (auto key : {"server_ip", "server_port", "server_city", "server_region", "router_events", "last_error"})
    EXPECT_TRUE(isNull(at(snapshot, key))) << key;
  EXPECT_EQ(findEntry(snapshot, "Platform"), nullptr);
}

TEST_F(SnapshotTest, GameStatusAndServerKeys) {
  struct Case {
    const char* what;
    bool running;
    const char* ip;
    std::uint16_t port;
    const char* city;
    const char* region;
    const char* status;
    SnapshotValue ipValue, portValue, cityValue, regionValue;
  } cases[] = {
      {"closed with a stale endpoint", false, "20.1.2.3", 30001, "London", "England", "closed", nullptr, nullptr, nullptr, nullptr},
      {"main menu", true, "", 0, "", "", "main_menu", nullptr, nullptr, nullptr, nullptr},
      {"in game, place unknown", true, "20.1.2.3", 30001, "", "", "in_game", std::string("20.1.2.3"), 30001, nullptr, nullptr},
      {"in game, region only", true, "2001:db8::1", 65535, "", "Île-de-France", "in_game", std::string("2001:db8::1"), 65535,
       nullptr, std::string("Île-de-France")},
      {"in game, port 0", true, "20.1.2.3", 0, "Amsterdam", "North Holland", "in_game", std::string("20.1.2.3"), 0,
       std::string("Amsterdam"), std::string("North Holland")},
  };
  for (const auto& c : cases) {
    fake.processes.names = c.running ? Lines{"bash", "sotgame"} : Lines{"bash"};
    endpoint(c.ip, c.port, c.city, c.region);
    Snapshot snapshot = buildSnapshot();
    EXPECT_EQ(at(snapshot, "game_running"), SnapshotValue(c.running)) << c.what;
    EXPECT_EQ(at(snapshot, "game_status"), SnapshotValue(std::string(c.status))) << c.what;
    EXPECT_EQ(at(snapshot, "server_ip"), c.ipValue) << c.what;
    EXPECT_EQ(at(snapshot, "server_port"), c.portValue) << c.what;
    EXPECT_EQ(at(snapshot, "server_city"), c.cityValue) << c.what;
    EXPECT_EQ(at(snapshot, "server_region"), c.regionValue) << c.what;
  }
}

TEST_F(SnapshotTest, LiveChecksAndFlags) {
  gameRuns();
  fake.privileges.elevated = true;
  fake.windows.titles["Sea Of Thieves"] = 3;
  state.packet_capture_active = true;
  Snapshot snapshot = buildSnapshot();
  EXPECT_EQ(at(snapshot, "is_admin"), SnapshotValue(true));
  EXPECT_EQ(at(snapshot, "click_automation_available"), SnapshotValue(true));
  EXPECT_EQ(at(snapshot, "packet_capture_active"), SnapshotValue(true));
  EXPECT_EQ(at(snapshot, "packet_policy_active"), SnapshotValue(false));
  // The process scan and the administrator test come first, the window search after them.
  Lines calls = fake.log.calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "processes");
  EXPECT_EQ(calls[1], "isElevated");
  EXPECT_EQ(calls[2], "findByTitle 'Sea of Thieves'");
}

TEST_F(SnapshotTest, RouterEventsKeepTheNewestThirtyOldestFirst) {
  Lines expected;
  {
    std::lock_guard guard(state.router_lock);
    for (int i = 1; i <= 31; ++i) {  // the log's own rule: the 31st line pushes the oldest out
      state.router_events.push_back("12:00:" + std::to_string(i));
      if (state.router_events.size() > 30) state.router_events.pop_front();
    }
  }
  for (int i = 2; i <= 31; ++i) expected.push_back("12:00:" + std::to_string(i));
  EXPECT_EQ(at(buildSnapshot(), "router_events"), SnapshotValue(expected));
}

TEST_F(SnapshotTest, LastErrorIsCopiedAndNeverClearedByReading) {
  setLastError("Router: open failed (code=5)");
  EXPECT_EQ(at(buildSnapshot(), "last_error"), SnapshotValue(std::string("Router: open failed (code=5)")));
  EXPECT_EQ(at(buildSnapshot(), "last_error"), SnapshotValue(std::string("Router: open failed (code=5)")));
  setLastError("");
  EXPECT_TRUE(isNull(at(buildSnapshot(), "last_error")));
}

TEST(FifoTest, KeepsOrderAcrossCompaction) {
  Fifo<int> fifo;
  for (int i = 0; i < 100; ++i) fifo.push_back(i);
  for (int i = 0; i < 70; ++i) {
    EXPECT_EQ(fifo.front(), i);
    fifo.pop_front();
  }
  fifo.push_back(100);
  EXPECT_EQ(fifo.size(), 31u);
  EXPECT_EQ(std::vector<int>(fifo.begin(), fifo.end()).front(), 70);
  EXPECT_EQ(fifo.back(), 100);
  while (!fifo.empty()) fifo.pop_front();
  EXPECT_EQ(fifo.size(), 0u);
}

}  // namespace
}  // namespace khv
