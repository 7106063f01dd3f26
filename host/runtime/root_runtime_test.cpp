// A root program started with another user's HOME and cache folders kept (sudo -E) while that
// user swaps folders under them: root loads nothing of the user's. Run as root, inside a
// private mount namespace with its own /var/cache and a network namespace of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "host/divert/netns_support.h"
#include "host/runtime/test_support.h"

namespace {

using khv::netns::Child;
namespace fs = std::filesystem;

constexpr uid_t kUser = 65533;

void ownTree(const fs::path& root) {
  ASSERT_EQ(::chown(root.c_str(), kUser, kUser), 0);
  for (const auto& entry : fs::recursive_directory_iterator(root))
    ASSERT_EQ(::lchown(entry.path().c_str(), kUser, kUser), 0) << entry.path();
}

TEST(RootRuntime, AUserSwappingFoldersUnderRootNeverGetsALibraryLoaded) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the namespaces and another user";
  khv::testing::TempDir temp;
  fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path home = temp.path() / "home";
  const fs::path cache = home / ".cache";
  // The user's twin of a runtime folder, swapped with the one root would make beside it.
  fs::create_directories(cache / "Twin" / "runtime");
  fs::copy_file(KHV_FOREIGN_LIBRARY, cache / "Twin" / "runtime" / "libkhvdivert.so");
  ownTree(home);
  const fs::path mark = temp.path() / "foreign-loads";

  Child swapper({"/usr/bin/setpriv", "--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kUser),
                 "--clear-groups", KHV_SWAP_FOLDERS, (cache / "Keelhaven").string(), (cache / "Twin").string()});
  ASSERT_TRUE(swapper.started());

  // Twenty starts of root's monitor, each one second, in one private /var/cache.
  const std::string runs =
      "mount -t tmpfs tmpfs /var/cache || exit 9; i=0; ok=0; "
      "while [ $i -lt 20 ]; do i=$((i+1)); \"$@\" > /dev/null 2>&1 && ok=$((ok+1)); done; "
      "ls -ld /var/cache/keelhaven/Keelhaven/runtime/libkhvdivert.so > /dev/null || exit 8; echo $ok";
  const auto result = khv::netns::run(
      {"/usr/bin/unshare", "--mount", "--net", "--propagation", "private", "/bin/sh", "-c", runs, "sh",
       "/usr/bin/env", "HOME=" + home.string(), "XDG_CACHE_HOME=" + cache.string(), "LOCALAPPDATA=" + cache.string(),
       "KHV_FOREIGN_MARK=" + mark.string(), KHV_PROBE, "monitor", "--seconds", "1"},
      false);
  swapper.kill(SIGKILL);
  swapper.wait();
  EXPECT_EQ(result.status, 0) << "the runtime folder is root's own under /var/cache";
  EXPECT_EQ(result.output, "20\n") << "every start succeeded";
  EXPECT_FALSE(fs::exists(mark)) << "a library of the user's ran as root";
  EXPECT_FALSE(fs::exists(cache / "Keelhaven")) << "root made nothing in the user's folders";
}

}  // namespace
