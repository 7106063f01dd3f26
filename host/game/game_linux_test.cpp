// The game probe against the real process table: a copy of a harmless program named like the game.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "host/game/game_probe.h"

extern char** environ;

namespace khv {
namespace {

namespace fs = std::filesystem;

class FakeGameProcess {
 public:
  explicit FakeGameProcess(const std::string& name) {
    char pattern[] = "/tmp/khv-game-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    fs::path exe = dir_ / name;
    fs::copy_file("/bin/sleep", exe);
    fs::permissions(exe, fs::perms::owner_all);
    std::string path = exe.string();
    char seconds[] = "30";
    char* argv[] = {path.data(), seconds, nullptr};
    if (::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = 0;
  }
  ~FakeGameProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  bool started() const { return pid_ > 0; }

 private:
  fs::path dir_;
  pid_t pid_ = 0;
};

bool waitUntilRunning(bool expected) {  // polls: spawn returns before exec
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (isGameRunning() != expected) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(GameProbeOnLinux, AProcessNamedSotgameIsTheGame) {
  // Only the positive answer is asserted: other programs on a shared machine may be
  // running anything, so "not running" cannot be promised here (the fake covers it).
  FakeGameProcess game("sotgame");
  ASSERT_TRUE(game.started());
  EXPECT_TRUE(waitUntilRunning(true));  // the exec may not have happened yet
}

TEST(GameProbeOnLinux, NoDisplayMeansNoGameWindow) { EXPECT_EQ(findGameWindow(), os::kNoWindow); }

}  // namespace
}  // namespace khv
