// The game probe against the real process table: a copy of a harmless program named like the game.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "host/game/game_probe.h"
#include "host/os/processes.h"
#include "host/os/processes_linux.h"

extern char** environ;

namespace khv {
namespace {

namespace fs = std::filesystem;

class FakeGameProcess {
 public:
  // A copy of sleep under the file name `name`, started with argv[0] (the path when empty).
  explicit FakeGameProcess(const std::string& name, std::string argv0 = {}) {
    char pattern[] = "/tmp/khv-game-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    fs::path exe = dir_ / name;
    fs::copy_file("/bin/sleep", exe);
    fs::permissions(exe, fs::perms::owner_all);
    std::string path = exe.string();
    char seconds[] = "30";
    if (argv0.empty()) argv0 = path;
    char* argv[] = {argv0.data(), seconds, nullptr};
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

// A forked child of this test that renames itself, as Wine names its processes: the exe
// link and argv[0] stay this test's, only comm names the game.
class RenamedChild {
 public:
  // SIGUSR1 renames it again to `later`, as a process that runs another program keeps its
  // pid and start time under a new name.
  explicit RenamedChild(const char* comm, const char* later = "other") {
    pid_ = ::fork();
    if (pid_ == 0) {
      static const char* next;
      next = later;
      ::signal(SIGUSR1, [](int) { ::prctl(PR_SET_NAME, next); });
      ::prctl(PR_SET_NAME, comm);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) ::pause();
    }
  }
  void rename() const { ::kill(pid_, SIGUSR1); }
  pid_t pid() const { return pid_; }
  ~RenamedChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
};

TEST(GameProbeOnLinux, AWineLoaderWithTheGamesArgv0IsTheGame) {
  FakeGameProcess game("wine64-preloader", "Z:\\home\\crew\\Sea of Thieves\\SoTGame.exe");
  ASSERT_TRUE(game.started());
  EXPECT_TRUE(waitUntilRunning(true));
}

TEST(GameProbeOnLinux, AProcessWhoseKernelNameIsTheGamesIsTheGame) {
  RenamedChild game("SoTGame.exe");
  ASSERT_TRUE(game.started());
  EXPECT_TRUE(waitUntilRunning(true));
}

// A kernel name no other test process uses (tests run side by side).
std::string uniqueName() { return "khv" + std::to_string(::getpid()); }

std::optional<os::ProcessIdentity> findNamed(const std::string& wanted) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    auto found = os::current<os::Processes>().findProcess([&](std::string_view name) { return name == wanted; });
    if (found || std::chrono::steady_clock::now() > deadline) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Once found, a process is checked by its pid alone; a pid that now belongs to another
// process (started later, or running another program) is not it any more.
TEST(GameProbeOnLinux, AKnownProcessIsCheckedByPidStartTimeAndName) {
  auto& processes = os::current<os::Processes>();
  const std::string name = uniqueName();
  RenamedChild child(name.c_str());
  ASSERT_TRUE(child.started());
  const auto found = findNamed(name);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, static_cast<std::uint64_t>(child.pid()));
  EXPECT_EQ(std::string(found->name.data()), name);
  EXPECT_TRUE(processes.stillRunning(*found));

  os::ProcessIdentity reused = *found;  // the same pid, handed to a process started later
  ++reused.start;
  EXPECT_FALSE(processes.stillRunning(reused));
  EXPECT_FALSE(processes.stillRunning(os::ProcessIdentity{}));

  child.rename();  // same pid and start time, another program now
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (processes.stillRunning(*found) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(processes.stillRunning(*found));
}

TEST(GameProbeOnLinux, AKnownProcessThatExitedIsNotRunning) {
  std::optional<os::ProcessIdentity> found;
  {
    const std::string name = uniqueName();
    RenamedChild child(name.c_str());
    ASSERT_TRUE(child.started());
    found = findNamed(name);
    ASSERT_TRUE(found);
    EXPECT_TRUE(os::current<os::Processes>().stillRunning(*found));
  }
  EXPECT_FALSE(os::current<os::Processes>().stillRunning(*found));
}

// The game found once is then known by its pid: it is still reported while it runs, and a
// game under a new process after it is found by the next full walk.
TEST(GameProbeOnLinux, TheGameIsFoundAgainAfterItsKnownProcessEnds) {
  {
    RenamedChild first("SoTGame.exe");
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(waitUntilRunning(true));
    EXPECT_TRUE(isGameRunning());
  }
  RenamedChild second("SoTGame.exe");
  ASSERT_TRUE(second.started());
  EXPECT_TRUE(waitUntilRunning(true));
}

// The names /proc gives, as the probe judges them: any one naming the game is enough; the exe
// and argv[0] count only where comm and the exe cannot tell (unread, cut short, Wine).
TEST(GameProbeOnLinux, ProcessNamesFromExeCommAndArgv0) {
  using namespace std::string_literals;
  struct Case {
    std::string exe, comm, cmdline;
    bool game;
  } cases[] = {
      {"/usr/bin/sotgame", "sotgame\n", "sotgame\0"s, true},
      {"/opt/games/SoTGame.EXE", "", "", true},
      {"/opt/games/SoTGame.exe (deleted)", "", "", true},
      // Proton and Wine: the loader is the exe, the game's name is in comm and argv[0].
      {"/usr/lib/wine/wine64-preloader", "SoTGame.exe\n", "Z:\\steam\\SoTGame.exe\0-foo\0"s, true},
      {"/usr/bin/wine64", "wine64\n", "C:\\Program Files\\Sea of Thieves\\SOTGAME.EXE\0"s, true},
      {"/usr/bin/wine-preloader", "SoTGame.exe\n", "", true},
      {"/usr/bin/wine", "wine\n", "Z:/games/sotgame.exe\0"s, true},
      {"", "SoTGame.exe\n", "", true},  // another user's process: no exe link
      {"", "", "/home/crew/sotgame\0--x\0"s, true},
      {"", "", "sotgame.exe", true},  // a cmdline rewritten without its NUL
      // Look-alikes.
      {"/usr/bin/wine64-preloader", "wine64-preload\n", "Z:\\SoTGame.exe.bak\0"s, false},
      {"/opt/xsotgame.exe", "xsotgame.exe\n", "C:\\xsotgame.exe\0"s, false},
      {"/opt/sotgame2.exe", "sotgame2.exe\n", "sotgame2.exe\0"s, false},
      {"/opt/a", "sotgame \n", " sotgame.exe\0"s, false},
      {"/opt/a", "a\n", "\0sotgame.exe\0"s, false},  // only argv[0] counts, not argv[1]
      {"/opt/a", "a\n", "Z:\\sotgame.exe\\\0"s, false},  // a folder of that name
      {"", "", "", false},
  };
  for (const Case& c : cases) {
    const auto names = os::linuxProcessNames(c.exe, c.comm, c.cmdline);
    const bool exeRead = os::exeCanTellMore(names.comm);
    const auto exe = exeRead ? names.exe : std::string_view();
    const bool game = isGameProcessName(names.comm) || isGameProcessName(exe) ||
                      (exeRead && os::argv0CanTellMore(exe, names.comm) && isGameProcessName(names.argv0));
    EXPECT_EQ(game, c.game) << "exe=" << c.exe << " comm=" << c.comm << " argv0=" << names.argv0;
  }
}

TEST(GameProbeOnLinux, NoDisplayMeansNoGameWindow) { EXPECT_EQ(findGameWindow(), os::kNoWindow); }

}  // namespace
}  // namespace khv
