#include "host/runtime/runtime_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/os/fake_packet_os.h"
#include "host/runtime/digest_memo.h"
#include "host/runtime/packet_driver.h"
#include "host/runtime/sha256.h"
#include "host/runtime/test_support.h"

namespace {

using namespace khv;
using khv::testing::lastError;
using khv::testing::TempDir;

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

ino_t inode(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class RuntimeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    khv::testing::resetMonitorState();
    runtime::forgetRuntimeDir();
    os_.environment.variables["LOCALAPPDATA"] = base_.path().string();
    os_.resources.files[kLibraryResource].bytes = bytes("library-v2");
    os_.resources.files[kDriverResource].bytes = bytes("driver");
    os_.resources.files[kDatabaseResource].bytes = bytes("database-content");
  }
  void TearDown() override { runtime::forgetRuntimeDir(); }

  std::filesystem::path dir() const { return base_.path() / "Keelhaven" / "runtime"; }

  TempDir base_;
  os::FakePacketOs os_;
};

TEST_F(RuntimeFiles, FolderFromTheEnvironmentInOrderOfPreference) {
  EXPECT_EQ(runtimeDir(), dir());
  EXPECT_TRUE(std::filesystem::is_directory(dir()));
  // Remembered: a changed environment does not move it.
  os_.environment.variables["LOCALAPPDATA"] = "/elsewhere";
  EXPECT_EQ(runtimeDir(), dir());

  TempDir temp;
  os_.environment.temp = temp.path();
  struct Case {
    std::map<std::string, std::string> vars;
    std::filesystem::path base;
  };
  const Case cases[] = {
      {{{"LOCALAPPDATA", ""}, {"XDG_CACHE_HOME", (temp.path() / "xdg").string()}},
       temp.path() / "xdg"},
      {{{"HOME", (temp.path() / "home").string()}}, temp.path() / "home" / ".cache"},
      {{}, temp.path()},  // nothing set: the temporary folder
  };
  for (const Case& c : cases) {
    runtime::forgetRuntimeDir();
    os_.environment.variables = c.vars;
    EXPECT_EQ(runtimeDir(), c.base / "Keelhaven" / "runtime");
  }
}

TEST_F(RuntimeFiles, WritesMissingFilesAndReusesMatchingOnes) {
  ASSERT_TRUE(ensureRuntimeFiles());
  EXPECT_EQ(readFile(dir() / divert::kLibraryFile), "library-v2");
  EXPECT_EQ(readFile(dir() / kDatabaseFile), "database-content");
  EXPECT_EQ(lastError(), "");
  EXPECT_FALSE(std::filesystem::exists(dir() / "libkhvdivert.so.part"));

  // Right sizes, right content: nothing is written (a rewrite would be a new file).
  const auto before_lib = inode(dir() / divert::kLibraryFile);
  const auto before_db = inode(dir() / kDatabaseFile);
  EXPECT_TRUE(ensureRuntimeFiles());
  EXPECT_EQ(inode(dir() / divert::kLibraryFile), before_lib);
  EXPECT_EQ(inode(dir() / kDatabaseFile), before_db);
}

TEST_F(RuntimeFiles, LibraryOfTheRightSizeButOtherContentIsReplaced) {
  std::filesystem::create_directories(dir());
  std::ofstream(dir() / divert::kLibraryFile, std::ios::binary) << "library-v1";  // same size
  std::ofstream(dir() / kDatabaseFile, std::ios::binary) << "DATABASE-CONTENT";   // same size
  ASSERT_TRUE(ensureRuntimeFiles());
  EXPECT_EQ(readFile(dir() / divert::kLibraryFile), "library-v2");
  // The database keeps the size rule: same size, left alone.
  EXPECT_EQ(readFile(dir() / kDatabaseFile), "DATABASE-CONTENT");

  // A truncated database is rewritten.
  std::ofstream(dir() / kDatabaseFile, std::ios::binary | std::ios::trunc) << "data";
  ASSERT_TRUE(ensureRuntimeFiles());
  EXPECT_EQ(readFile(dir() / kDatabaseFile), "database-content");
}

TEST_F(RuntimeFiles, PlantedLinkIsReplacedNotFollowed) {
  std::filesystem::create_directories(dir());
  TempDir elsewhere;
  const auto victim = elsewhere.path() / "victim";
  std::ofstream(victim) << "keep me";
  std::filesystem::create_symlink(victim, dir() / divert::kLibraryFile);
  std::filesystem::create_symlink(victim, dir() / "libkhvdivert.so.part");
  ASSERT_TRUE(ensureRuntimeFiles());
  EXPECT_EQ(readFile(victim), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(dir() / divert::kLibraryFile));
  EXPECT_EQ(readFile(dir() / divert::kLibraryFile), "library-v2");
}

TEST_F(RuntimeFiles, FailuresGoToLastErrorAndStopTheSequence) {
  // No library in this build: nothing after it is attempted.
  os_.resources.files.erase(kLibraryResource);
  EXPECT_FALSE(ensureRuntimeFiles());
  EXPECT_EQ(lastError(), "Embedded resource 201 missing (this build carries no libkhvdivert.so)");
  EXPECT_FALSE(std::filesystem::exists(dir() / kDatabaseFile));

  os_.resources.files[kLibraryResource].bytes = bytes("library-v2");
  os_.resources.files[kDatabaseResource].bytes.clear();
  EXPECT_FALSE(ensureRuntimeFiles());
  EXPECT_EQ(lastError(), "Embedded resource is empty for GeoLite2-City.mmdb");
  EXPECT_TRUE(std::filesystem::exists(dir() / divert::kLibraryFile));  // not rolled back

  os_.resources.files[kDatabaseResource] = {bytes("x"), os::ResourceLookup::Status::LoadFailed, 8};
  EXPECT_FALSE(ensureRuntimeFiles());
  EXPECT_EQ(lastError(), "Failed to load embedded resource (code=8) for GeoLite2-City.mmdb");

  // The target cannot be written: a folder stands in its place.
  os_.resources.files[kDatabaseResource] = {bytes("database-content")};
  std::filesystem::create_directories(dir() / kDatabaseFile / "inner");
  EXPECT_FALSE(ensureRuntimeFiles());
  EXPECT_EQ(lastError(), "Failed to write output file: " + (dir() / kDatabaseFile).string());
  std::filesystem::remove_all(dir() / kDatabaseFile);

  // Success leaves last_error as it was.
  EXPECT_TRUE(ensureRuntimeFiles());
  EXPECT_EQ(lastError(), "Failed to write output file: " + (dir() / kDatabaseFile).string());
}

// As root, no variable may move the folder: root's own fixed folder is used, and when it
// cannot be made nothing else is tried.
TEST_F(RuntimeFiles, AFixedBaseOutranksEveryVariable) {
  TempDir fixed, temp;
  os_.environment.temp = temp.path();
  os_.environment.fixed_base = fixed.path();
  os_.environment.variables = {{"LOCALAPPDATA", base_.path().string()}, {"XDG_CACHE_HOME", base_.path().string()},
                               {"HOME", base_.path().string()}};
  EXPECT_EQ(runtimeDir(), fixed.path() / "Keelhaven" / "runtime");
  ASSERT_TRUE(ensureRuntimeFiles()) << lastError();
  EXPECT_FALSE(std::filesystem::exists(base_.path() / "Keelhaven"));

  runtime::forgetRuntimeDir();
  std::ofstream(fixed.path() / "file") << "x";
  os_.environment.fixed_base = fixed.path() / "file";
  EXPECT_EQ(runtimeDir(), std::filesystem::path());
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "Keelhaven")) << "no way round to the temporary folder";
}

// Processes setting up one folder together (two users' helpers) each end with the right
// files: the set-up is locked and every writer has a temporary name of its own.
TEST_F(RuntimeFiles, ProcessesSettingUpTogetherAllSucceed) {
  constexpr int kProcesses = 4, kRounds = 25;
  ASSERT_TRUE(ensureRuntimeFiles());
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int round = 0; round < kRounds; ++round) {
        // A cut database makes every process write it anew.
        std::filesystem::resize_file(dir() / kDatabaseFile, 3);
        if (!ensureRuntimeFiles()) ++failures;
      }
      ::_exit(failures);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "failed rounds: " << WEXITSTATUS(status);
  }
  ASSERT_TRUE(ensureRuntimeFiles());
  EXPECT_EQ(readFile(dir() / kDatabaseFile), "database-content");
  for (const auto& entry : std::filesystem::directory_iterator(dir()))
    EXPECT_FALSE(entry.path().string().ends_with(".part")) << entry.path() << " left behind";
}

TEST_F(RuntimeFiles, ACacheFolderThatCannotBeMadeGivesWayToTheTemporaryFolder) {
  std::ofstream(base_.path() / "file") << "x";
  os_.environment.variables["LOCALAPPDATA"] = (base_.path() / "file").string();
  TempDir temp;
  os_.environment.temp = temp.path();
  EXPECT_EQ(runtimeDir(), temp.path() / "Keelhaven" / "runtime");
  EXPECT_TRUE(ensureRuntimeFiles());
  EXPECT_EQ(readFile(temp.path() / "Keelhaven" / "runtime" / kDatabaseFile), "database-content");

  // Neither can be made.
  runtime::forgetRuntimeDir();
  os_.environment.temp = base_.path() / "file" / "temp";
  EXPECT_EQ(runtimeDir(), std::filesystem::path());
  EXPECT_FALSE(ensureRuntimeFiles());
  EXPECT_EQ(lastError(), "Failed to create runtime folder: " + (base_.path() / "file" / "temp").string());
}

// The packet library runs with packet rights from this folder: another user able to write
// there could swap it between the digest check and the load.
TEST_F(RuntimeFiles, AFolderOthersCanChangeIsRefused) {
  namespace fs = std::filesystem;
  const fs::path keelhaven = base_.path() / "Keelhaven";
  struct Case {
    const char* what;
    std::function<void()> plant;
    fs::path culprit;
  } cases[] = {
      {"runtime open to all", [&] { fs::create_directories(dir()); ::chmod(dir().c_str(), 0777); }, dir()},
      {"Keelhaven writable by its group", [&] { fs::create_directories(dir()); ::chmod(keelhaven.c_str(), 0770); },
       keelhaven},
      {"Keelhaven of another user",
       [&] {
         fs::create_directories(dir());
         ASSERT_EQ(::chown(keelhaven.c_str(), 65534, 65534), 0) << "needs root";
       },
       keelhaven},
      {"runtime a link to a private folder",
       [&] {
         fs::create_directories(keelhaven);
         fs::create_directory(base_.path() / "real");
         fs::create_directory_symlink(base_.path() / "real", dir());
       },
       dir()},
  };
  for (const Case& c : cases) {
    if (std::string(c.what) == "Keelhaven of another user" && ::geteuid() != 0) continue;
    runtime::forgetRuntimeDir();
    khv::testing::resetMonitorState();
    fs::remove_all(keelhaven);
    fs::remove_all(base_.path() / "real");
    c.plant();
    EXPECT_EQ(runtimeDir(), fs::path()) << c.what;
    EXPECT_FALSE(ensureRuntimeFiles()) << c.what;
    EXPECT_EQ(lastError(), "Runtime folder is not private: " + c.culprit.string()) << c.what;
    EXPECT_FALSE(fs::exists(dir() / divert::kLibraryFile)) << c.what << ": nothing written";
  }
}

TEST_F(RuntimeFiles, APrivateFolderIsUsedAndJudgedAgainAtEveryStart) {
  namespace fs = std::filesystem;
  // Folders this program makes are its user's alone, whatever the umask; so is a base it
  // had to make.
  const mode_t old_mask = ::umask(0);
  os_.environment.variables["LOCALAPPDATA"] = (base_.path() / "made" / "here").string();
  ASSERT_EQ(runtimeDir(), base_.path() / "made" / "here" / "Keelhaven" / "runtime");
  ::umask(old_mask);
  for (const fs::path& p : {base_.path() / "made", base_.path() / "made" / "here" / "Keelhaven",
                            runtimeDir()})
    EXPECT_EQ(fs::status(p).permissions(), fs::perms::owner_all) << p;
  ASSERT_TRUE(ensureRuntimeFiles()) << lastError();
  EXPECT_EQ(lastError(), "");

  ::chmod(runtimeDir().c_str(), 0757);
  EXPECT_FALSE(ensureRuntimeFiles());
  EXPECT_EQ(lastError(), "Runtime folder is not private: " + runtimeDir().string());
}

}  // namespace

namespace {

// The database as a package installs it: the build's size and digest, and the places to look.
class InstalledDatabase : public RuntimeFiles {
 protected:
  void SetUp() override {
    RuntimeFiles::SetUp();
    const auto& bytes = os_.resources.files[kDatabaseResource].bytes;
    const auto digest = runtime::sha256(bytes.data(), bytes.size());
    auto& db = os_.resources.installed[kDatabaseResource];
    db.digest.assign(digest.begin(), digest.end());
    db.places = {{root_.c_str(), true}, {tree_.c_str(), false}};
  }
  static void write(const std::string& path, const std::string& content) { std::ofstream(path) << content; }

  TempDir places_;
  const std::string root_ = (places_.path() / "installed.mmdb").string();  // must be root's
  const std::string tree_ = (places_.path() / "tree.mmdb").string();       // the build tree's
};

// Checked where it lies and read from there, never copied; the first place that passes wins.
// A build tree's copy may have other names (trees share it by hard link).
TEST_F(InstalledDatabase, IsCheckedAndUsedInPlace) {
  write(tree_, "database-content");
  ASSERT_FALSE(runtimeDir().empty());
  write((dir() / kDatabaseFile).string(), "an earlier version's copy");
  std::filesystem::create_hard_link(tree_, places_.path() / "other-tree.mmdb");
  ASSERT_TRUE(ensureRuntimeFiles()) << lastError();
  EXPECT_EQ(runtimeFilePath(kDatabaseFile), tree_);
  EXPECT_TRUE(openRuntimeFile(kDatabaseFile));
  EXPECT_TRUE(std::filesystem::exists(dir() / divert::kLibraryFile));
  EXPECT_FALSE(std::filesystem::exists(dir() / kDatabaseFile));
  if (::geteuid() != 0) return;  // the installed place counts only as root's file
  write(root_, "database-content");
  ASSERT_TRUE(ensureRuntimeFiles()) << lastError();
  EXPECT_EQ(runtimeFilePath(kDatabaseFile), root_);
  EXPECT_TRUE(openRuntimeFile(kDatabaseFile));
}

// Its readers get the descriptor that was checked, not a second open of its path.
TEST_F(InstalledDatabase, ReadersGetTheCheckedDescriptor) {
  write(tree_, "database-content");
  ASSERT_TRUE(ensureRuntimeFiles()) << lastError();
  std::filesystem::rename(tree_, tree_ + ".moved");
  write(tree_, "database-CONTENT");
  const auto db = openRuntimeFile(kDatabaseFile);
  ASSERT_TRUE(db);
  EXPECT_EQ(readFile(db->path()), "database-content");
}

// A digest read holds for that version of the file (device, inode, size, times), in this
// process and, through the runtime folder, in the next; a file changed since is read again.
// A file changed in the last seconds is not remembered.
TEST_F(InstalledDatabase, ItsDigestIsRememberedForThatVersionOfTheFile) {
  const auto memo = dir() / "checked-digests";
  write(tree_, "database-content");
  ASSERT_TRUE(ensureRuntimeFiles()) << lastError();
  EXPECT_FALSE(std::filesystem::exists(memo)) << "remembered a file that had just changed";
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  ASSERT_TRUE(ensureRuntimeFiles()) << lastError();
  ASSERT_TRUE(std::filesystem::exists(memo));
  EXPECT_EQ(std::filesystem::status(memo).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  runtime::forgetDigests();  // as the next process
  ASSERT_TRUE(ensureRuntimeFiles()) << lastError();
  write(tree_, "database-CONTENT");  // same inode, same size
  EXPECT_FALSE(ensureRuntimeFiles());
  EXPECT_EQ(lastError(), "GeoLite2-City.mmdb does not match its digest: " + tree_);
}

// Anything else is refused with the reason in last_error, and the monitor start fails.
TEST_F(InstalledDatabase, AnythingElseIsRefusedWithItsReason) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;  // given the installed place
    std::string error;
    int who;  // 0: any user runs it; 1: root only; 2: others only
  };
  const std::string digestError = "GeoLite2-City.mmdb does not match its digest: " + root_;
  const Case cases[] = {
      // Judged only once it is root's (as a user, that is the reason given).
      {"other content", [](const std::string& p) { write(p, "database-CONTENT"); }, digestError, 1},
      {"other size", [](const std::string& p) { write(p, "database-content+"); }, digestError, 1},
      {"another owner",
       [](const std::string& p) {
         write(p, "database-content");
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       "Cannot use GeoLite2-City.mmdb: " + root_ + ": owned by another user", 1},
      // A program with packet rights that is not root (the helper's own user) reads no file
      // of its own user's there.
      {"the program's own user's", [](const std::string& p) { write(p, "database-content"); },
       "Cannot use GeoLite2-City.mmdb: " + root_ + ": not owned by root", 2},
      {"two names",
       [](const std::string& p) {
         write(p, "database-content");
         std::filesystem::create_hard_link(p, p + ".2");
       },
       "Cannot use GeoLite2-City.mmdb: " + root_ + ": has more than one name", 0},
      {"a link",
       [this](const std::string& p) {
         write(tree_ + ".real", "database-content");
         std::filesystem::create_symlink(tree_ + ".real", p);
       },
       "Cannot use GeoLite2-City.mmdb: " + root_ + ": is a link", 0},
      {"nowhere", [](const std::string&) {}, "Missing GeoLite2-City.mmdb (looked in " + root_ + ", " + tree_ + ")", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if ((c.who == 1 && ::geteuid() != 0) || (c.who == 2 && ::geteuid() == 0)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(places_.path())) std::filesystem::remove(entry);
    khv::testing::resetMonitorState();
    c.make(root_);
    EXPECT_FALSE(ensureRuntimeFiles());
    EXPECT_EQ(lastError(), c.error);
    EXPECT_FALSE(std::filesystem::exists(dir() / kDatabaseFile));
  }
}

}  // namespace
