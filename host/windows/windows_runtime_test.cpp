// Runtime files from this executable's own RCDATA resources (201 library, 202 driver,
// 203 database, 208 empty; 209 absent), into a folder picked by the real environment.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "host/bridge/monitor_state.h"
#include "host/runtime/runtime_files.h"
#include "host/runtime/test_support.h"
#include "host/windows/wide_text.h"

namespace khv {
namespace {

namespace fs = std::filesystem;
using testing::lastError;
using testing::TempDir;

const std::string kLibrary = "library-content-A";
const std::string kDriver = "driver-content";
const std::string kDatabase = "database-content-0123";

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void write(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

class WindowsRuntimeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::resetMonitorState();
    setLastError("before");
    SetEnvironmentVariableW(L"LOCALAPPDATA", base_.path().wstring().c_str());
    runtime::forgetRuntimeDir();
  }
  void TearDown() override { runtime::forgetRuntimeDir(); }

  fs::path dir() const { return base_.path() / "Keelhaven" / "runtime"; }
  fs::path library() const { return dir() / "WinDivert64.dll"; }
  fs::path driver() const { return dir() / "WinDivert64.sys"; }
  fs::path database() const { return dir() / "GeoLite2-City.mmdb"; }

  // Marks every file old, so that a rewrite shows in its time.
  void age() {
    for (const auto& p : {library(), driver(), database()})
      if (fs::exists(p)) fs::last_write_time(p, old_);
  }
  bool untouched(const fs::path& p) const {
    return fs::last_write_time(p) < old_ + std::chrono::hours(1);
  }

  TempDir base_;
  const fs::file_time_type old_ = fs::file_time_type::clock::now() - std::chrono::hours(48);
};

TEST_F(WindowsRuntimeFiles, EmptyFolderGetsAllThreeAndTheErrorStays) {
  ASSERT_TRUE(ensureRuntimeFiles()) << lastError();
  EXPECT_EQ(read(library()), kLibrary);
  EXPECT_EQ(read(driver()), kDriver);
  EXPECT_EQ(read(database()), kDatabase);
  EXPECT_EQ(lastError(), "before");
}

TEST_F(WindowsRuntimeFiles, KeptWhenEqualRewrittenWhenSizeOrLibraryContentDiffers) {
  ASSERT_TRUE(ensureRuntimeFiles());
  age();
  ASSERT_TRUE(ensureRuntimeFiles());
  EXPECT_TRUE(untouched(library()) && untouched(driver()) && untouched(database()));

  write(database(), kDatabase.substr(0, 5));                  // truncated
  write(library(), std::string(kLibrary.size(), 'x'));        // same size, other code
  write(driver(), std::string(kDriver.size(), 'y'));          // same size, other code
  age();
  ASSERT_TRUE(ensureRuntimeFiles());
  EXPECT_EQ(read(library()), kLibrary);
  EXPECT_EQ(read(driver()), kDriver);
  EXPECT_EQ(read(database()), kDatabase);

  // For the database only the size counts.
  write(database(), std::string(kDatabase.size(), 'z'));
  age();
  ASSERT_TRUE(ensureRuntimeFiles());
  EXPECT_TRUE(untouched(database()));
  EXPECT_EQ(read(database()), std::string(kDatabase.size(), 'z'));
}

TEST_F(WindowsRuntimeFiles, ALockedDriverOfAnotherSizeStopsBeforeTheDatabase) {
  ASSERT_TRUE(fs::create_directories(dir()));
  write(driver(), "old driver of another size");
  // Held open without sharing, as a loaded driver keeps its file.
  HANDLE lock = CreateFileW(driver().wstring().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(ensureRuntimeFiles());
  CloseHandle(lock);
  EXPECT_EQ(lastError(), "Failed to open output file: " + win::toUtf8(driver().wstring()));
  EXPECT_EQ(read(library()), kLibrary);  // the library came first
  EXPECT_FALSE(fs::exists(database()));  // the database was not examined
}

TEST_F(WindowsRuntimeFiles, ResourceErrorsNameTheFile) {
  // The executable has RCDATA, only not this id.
  std::string error;
  EXPECT_FALSE(extractResource({209, "Missing.bin", false}, error));
  EXPECT_EQ(error, "FindResourceW failed (code=1814) for Missing.bin");
  EXPECT_FALSE(extractResource({208, "Empty.bin", false}, error));
  EXPECT_EQ(error, "LockResource/SizeofResource returned empty for Empty.bin");
  EXPECT_FALSE(fs::exists(dir() / "Empty.bin"));
}

TEST_F(WindowsRuntimeFiles, WithoutLocalAppDataTheTemporaryFolderIsTheBase) {
  TempDir temp;
  const std::wstring tempDir = temp.path().wstring() + L"\\";
  wchar_t oldTmp[MAX_PATH + 1] = {};
  const DWORD hadTmp = GetEnvironmentVariableW(L"TMP", oldTmp, MAX_PATH + 1);
  SetEnvironmentVariableW(L"TMP", tempDir.c_str());  // GetTempPathW reads TMP first

  for (const wchar_t* value : {static_cast<const wchar_t*>(nullptr), L""}) {
    SCOPED_TRACE(value ? "empty" : "unset");
    SetEnvironmentVariableW(L"LOCALAPPDATA", value);
    runtime::forgetRuntimeDir();
    EXPECT_TRUE(fs::equivalent(runtimeDir(), temp.path() / "Keelhaven" / "runtime"));
    ASSERT_TRUE(ensureRuntimeFiles()) << lastError();
    EXPECT_EQ(read(temp.path() / "Keelhaven" / "runtime" / "GeoLite2-City.mmdb"), kDatabase);
  }
  SetEnvironmentVariableW(L"TMP", hadTmp ? oldTmp : nullptr);
}

}  // namespace
}  // namespace khv
