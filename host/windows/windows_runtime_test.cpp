// Runtime files from this executable's own RCDATA resources (201 library, 202 driver,
// 203 database, 208 empty; 209 absent), into a folder picked by the real environment.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "host/bridge/monitor_state.h"
#include "host/os/dynamic_library.h"
#include "host/os/privileges.h"
#include "host/runtime/checked_file.h"
#include "host/runtime/packet_library.h"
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

// Administrator rights as the test says; wine itself runs every program as an administrator.
class Rights final : public os::Privileges {
 public:
  explicit Rights(bool elevated) : elevated_(elevated) {}
  bool isElevated() override { return elevated_; }
  bool relaunchElevated() override { return false; }

 private:
  bool elevated_;
  os::ScopedService<os::Privileges> guard_{*this};
};

class WindowsRuntimeFiles : public ::testing::Test {
 protected:
  Rights rights_{false};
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

// Elevated, the files come from a folder only Administrators and SYSTEM may change (the
// machine's program data; here a test folder in its place), and are checked, pinned and
// refused by what they are, not by their name.
class ElevatedRuntimeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::resetMonitorState();
    setLastError("before");
    runtime::forgetRuntimeDir();
  }
  void TearDown() override { runtime::forgetRuntimeDir(); }

  fs::path dir() const { return base_.path() / "Keelhaven" / "runtime"; }
  fs::path library() const { return dir() / "WinDivert64.dll"; }
  fs::path driver() const { return dir() / "WinDivert64.sys"; }

  static std::string whyRefused(const fs::path& p) {
    std::string why;
    return runtime::CheckedFile::open(p, &why) ? std::string("taken") : why;
  }
  // Made as an unelevated program of the user could: everyone may change it.
  static void plantOpen(const fs::path& p, const std::string& content) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;WD)", SDDL_REVISION_1, &sd, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
    DeleteFileW(p.c_str());
    HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    LocalFree(sd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD put = 0;
    WriteFile(h, content.data(), DWORD(content.size()), &put, nullptr);
    CloseHandle(h);
  }

  Rights rights_{true};
  TempDir base_;
  testing::OwnRuntimeBase fixed_{base_.path()};
};

TEST_F(ElevatedRuntimeFiles, FolderAndFilesAreForAdministratorsAlone) {
  SetEnvironmentVariableW(L"LOCALAPPDATA", L"C:\\nowhere-the-user-chose");
  ASSERT_TRUE(ensureRuntimeFiles()) << lastError();
  EXPECT_TRUE(fs::equivalent(runtimeDir(), dir())) << "the fixed base wins over LOCALAPPDATA";
  EXPECT_EQ(read(library()), kLibrary);
  EXPECT_EQ(whyRefused(library()), "taken");
  EXPECT_EQ(whyRefused(driver()), "taken");
}

// Whether the system keeps what a test plants: wine keeps no access lists and follows links
// that ask not to be followed, so there those cases cannot be staged.
bool everyoneMayWrite(const fs::path& p) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &sd) != ERROR_SUCCESS)
    return false;
  bool found = false;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    GetAce(dacl, i, &ace);
    if (static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE &&
        IsWellKnownSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, WinWorldSid) &&
        (static_cast<ACCESS_ALLOWED_ACE*>(ace)->Mask & (FILE_WRITE_DATA | FILE_APPEND_DATA)))
      found = true;
  }
  LocalFree(sd);
  return found;
}
bool isLink(const fs::path& p) {
  const DWORD attributes = GetFileAttributesW(p.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

TEST_F(ElevatedRuntimeFiles, AFolderOthersMayChangeIsRefused) {
  // Made before, by an unelevated program, with the access everyone gets.
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;WD)", SDDL_REVISION_1, &sd, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
  const fs::path planted = base_.path() / "Keelhaven";
  ASSERT_TRUE(CreateDirectoryW(planted.c_str(), &sa));
  LocalFree(sd);
  if (!everyoneMayWrite(planted)) GTEST_SKIP() << "this system keeps no access list (wine)";
  EXPECT_FALSE(ensureRuntimeFiles());
  EXPECT_EQ(lastError(), "Runtime folder is not private: " + win::toUtf8(planted.wstring()));
  EXPECT_FALSE(fs::exists(library()));
}

// The loader as the packet threads reach it: records each load and, while it runs, tries to
// change both files as another program would.
class WatchingLoader final : public os::DynamicLibraries {
 public:
  WatchingLoader(fs::path library, fs::path driver) : library_(std::move(library)), driver_(std::move(driver)) {}
  os::Module load(const fs::path& path) override {
    ++loads;
    for (const fs::path& p : {library_, driver_}) {
      HANDLE w = CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
      if (w != INVALID_HANDLE_VALUE) {
        CloseHandle(w);
        ++changeable;
      }
      if (DeleteFileW(p.c_str()) || MoveFileExW(p.c_str(), (p.wstring() + L".moved").c_str(), 0)) ++changeable;
    }
    loaded = path;
    return nullptr;  // the stand-ins are no real library
  }
  void* resolve(os::Module, const char*) override { return nullptr; }
  void release(os::Module) override {}

  int loads = 0;
  int changeable = 0;
  fs::path loaded;

 private:
  fs::path library_, driver_;
  os::ScopedService<os::DynamicLibraries> guard_{*this};
};

TEST_F(ElevatedRuntimeFiles, OnlyTheCarriedFilesAreLoadedAndNobodyCanChangeThemMeanwhile) {
  ASSERT_TRUE(ensureRuntimeFiles()) << lastError();
  WatchingLoader loader(library(), driver());
  PacketLibrary lib;
  ASSERT_EQ(whyRefused(library()), "taken");
  ASSERT_EQ(whyRefused(driver()), "taken");
  loadPacketLibrary(lib);
  EXPECT_EQ(loader.loads, 1);
  EXPECT_TRUE(fs::equivalent(loader.loaded, library()));
  EXPECT_EQ(loader.changeable, 0) << "the library or the driver could be changed while it was loaded";
  freePacketLibrary(lib);  // lets go of both files

  // Altered in place, library or driver: not loaded; the next start writes them anew.
  for (const fs::path& p : {library(), driver()}) {
    SCOPED_TRACE(p.string());
    write(p, std::string(fs::file_size(p), 'x'));
    loader.loads = 0;
    EXPECT_EQ(loadPacketLibrary(lib), PacketLibraryLoad::NotLoaded);
    EXPECT_EQ(loader.loads, 0);
    ASSERT_TRUE(ensureRuntimeFiles()) << lastError();
  }
  EXPECT_EQ(read(library()), kLibrary);
  EXPECT_EQ(read(driver()), kDriver);

  // Swapped for one anybody may change, or for a link: refused by what it is.
  plantOpen(library(), kLibrary);
  if (everyoneMayWrite(library())) {
    EXPECT_EQ(whyRefused(library()), library().string() + ": writable by others");
    loader.loads = 0;
    EXPECT_EQ(loadPacketLibrary(lib), PacketLibraryLoad::NotLoaded);
    EXPECT_EQ(loader.loads, 0);
  }
  DeleteFileW(library().c_str());
  const fs::path elsewhere = base_.path() / "elsewhere.dll";
  plantOpen(elsewhere, kLibrary);
  if (CreateSymbolicLinkW(library().c_str(), elsewhere.c_str(), 0) && isLink(library())) {
    EXPECT_EQ(whyRefused(library()), library().string() + ": is a link");
    loader.loads = 0;
    EXPECT_EQ(loadPacketLibrary(lib), PacketLibraryLoad::NotLoaded);
    EXPECT_EQ(loader.loads, 0);
  }
  ASSERT_TRUE(ensureRuntimeFiles()) << lastError();
  EXPECT_EQ(whyRefused(library()), "taken");
  EXPECT_FALSE(isLink(library()));
}

}  // namespace
}  // namespace khv
