// The installer start under Windows (wine in CI): this program is its own "installer", started
// with --installer-child, and writes the arguments it got to the file the first one names.
#include "updates/installer_start.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string, because the
// stream fails and both iterators compare equal at once.
std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {(std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()};
}

// The running test program's own executable is the "installer" written, so the program that is
// started is this one, and main's --installer-child branch records what it was given.
std::string ownBytes() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return readAll(self);
}

class InstallerStart : public ::testing::Test {
 protected:
  void SetUp() override {
    // One folder per process, so concurrent runs don't share files; the space in its name means
    // the installer path and the record path both need quoting on the command line.
    folder_ = fs::temp_directory_path() / ("khv installer " + std::to_string(GetCurrentProcessId()));
    fs::create_directories(folder_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  // Waits for the child's record of its arguments.
  std::string record(const fs::path& file) {
    // Polls for up to 300 × 100 ms, about 30 seconds; the child renames a finished file into
    // place, so once it exists it is whole.
    for (int i = 0; i < 300 && !fs::exists(file); ++i) Sleep(100);
    Sleep(100);
    return readAll(file);
  }
  fs::path folder_;
};

TEST_F(InstallerStart, WritesChecksAndStartsWithTheArgumentsAsGiven) {
  const std::string bytes = ownBytes();
  const fs::path installer = folder_ / "KeelhavenSetup-9.0.exe";
  const fs::path out = folder_ / "args.txt";
  // A quote and a trailing backslash must reach the child as they are.
  const std::vector<std::wstring> args = {L"--installer-child", out.wstring(), L"/SILENT", L"a \"b\"", L"c\\"};
  // A file already at the installer path, so the test can show that CREATE_ALWAYS replaces it
  // rather than keeping any of it.
  std::ofstream(installer, std::ios::binary) << "an older file";
  EXPECT_EQ(khv::updates::startCheckedInstaller(installer.wstring(), bytes, khv::runtime::sha256(bytes.data(), bytes.size()),
                                                args),
            "");
  // The child records argv[3] onward, one per line, so the switch and the record path are left out
  // of the record.
  EXPECT_EQ(record(out), "/SILENT\na \"b\"\nc\\\n");
  EXPECT_EQ(readAll(installer), bytes) << "the earlier file is replaced whole";
}

TEST_F(InstallerStart, NothingStartsWhenTheDigestDiffersOrTheFileIsHeldByAnother) {
  const std::string bytes = ownBytes();
  const fs::path out = folder_ / "args.txt";
  const std::vector<std::wstring> args = {L"--installer-child", out.wstring()};
  khv::runtime::Digest wrong = khv::runtime::sha256(bytes.data(), bytes.size());
  // Flipping one bit of the first byte makes the digest differ while the written bytes stay
  // correct, so the failure comes from the check after reading back.
  wrong[0] ^= 1;
  EXPECT_EQ(khv::updates::startCheckedInstaller((folder_ / "a.exe").wstring(), bytes, wrong, args),
            "The installer changed on disk before it started");

  // Someone else has the file open: it is not written, let alone started.
  const fs::path held = folder_ / "b.exe";
  std::ofstream(held, std::ios::binary) << "theirs";
  // This handle shares reading and writing, but startCheckedInstaller opens for writing with no
  // sharing at all, so its open fails with a sharing violation.
  HANDLE other = CreateFileW(held.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  const std::string failure =
      khv::updates::startCheckedInstaller(held.wstring(), bytes, khv::runtime::sha256(bytes.data(), bytes.size()), args);
  CloseHandle(other);
  // Only the prefix is compared, since the error code after it depends on the system.
  EXPECT_EQ(failure.rfind("Cannot write the installer (code=", 0), 0u) << failure;
  EXPECT_EQ(readAll(held), "theirs");
  // Gives a wrongly started child time to write its record before checking that none exists.
  Sleep(500);
  EXPECT_FALSE(fs::exists(out)) << "nothing was started";
}

}  // namespace

int main(int argc, char** argv) {
  // The child writes to a ".part" file and then renames it, so the parent's record() never reads a
  // half-written record.
  if (argc >= 3 && std::string(argv[1]) == "--installer-child") {
    std::ofstream out(std::string(argv[2]) + ".part", std::ios::binary);
    for (int i = 3; i < argc; ++i) out << argv[i] << "\n";
    out.close();
    fs::rename(std::string(argv[2]) + ".part", argv[2]);
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
