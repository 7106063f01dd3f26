// Every refusal of a private folder or file, against real files in a temporary folder.
#include "base/private_files_linux.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace khv::base {
namespace {

namespace fs = std::filesystem;
// The owner given in the root-only cases; when running as root it differs from the effective uid
// 0.
constexpr uid_t kNobody = 65534;

class PrivateFilesTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::string name = (fs::temp_directory_path() / "khv-private-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, which is why the string's own buffer is passed.
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    dir_ = name;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The cases below build their fixtures with these.

  std::string at(const std::string& name) const { return (dir_ / name).string(); }
  // mkdir then chmod, so the umask cannot narrow the mode asked for. A gid of -1 keeps the group,
  // and giving the folder to another owner succeeds only as root.
  void folder(const std::string& name, mode_t mode, uid_t owner = ::geteuid()) {
    ASSERT_EQ(::mkdir(at(name).c_str(), 0700), 0);
    ASSERT_EQ(::chmod(at(name).c_str(), mode), 0);
    ASSERT_EQ(::chown(at(name).c_str(), owner, static_cast<gid_t>(-1)), 0);
  }
  void file(const std::string& name, mode_t mode, uid_t owner = ::geteuid()) {
    // O_EXCL fails on a name that is already there rather than reusing it; the mode is set by
    // chmod afterwards, as in folder.
    const int fd = ::open(at(name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "secret", 6), 6);
    ::close(fd);
    ASSERT_EQ(::chmod(at(name).c_str(), mode), 0);
    ASSERT_EQ(::chown(at(name).c_str(), owner, static_cast<gid_t>(-1)), 0);
  }
  void link(const std::string& name, const std::string& target) {
    ASSERT_EQ(::symlink(at(target).c_str(), at(name).c_str()), 0);
  }

  fs::path dir_;
};

enum class Call { open_folder, make_folder, open_file };

// One row of the table: a label for the trace, the fixture to build, which opener to call on which
// name under dir_, the Privacy to pass, and the refusal expected.
struct Case {
  const char* what;
  std::function<void(PrivateFilesTest&)> setup;
  Call call;
  const char* name;
  Privacy privacy;
  Refusal expected;
  // Set where the fixture chowns to kNobody; such rows are skipped unless running as root.
  bool needs_root = false;
};

TEST_F(PrivateFilesTest, RefusesEverythingThatIsNotOursAlone) {
  using T = PrivateFilesTest;
  // Root may own it and only 022 is refused, so 0755 passes while 0775 and 0602 do not.
  const Privacy shared{.root_may_own = true, .refused_modes = 022, .one_name = false};
  // Default modes plus one_name, so a second hard link is refused.
  const Privacy oneName{.root_may_own = false, .refused_modes = 077, .one_name = true};
  // Empty braces pick the default Privacy: the owner must be the effective user and any bit of 077
  // is refused.
  const std::vector<Case> cases = {
      {"private folder", [](T& t) { t.folder("d", 0700); }, Call::open_folder, "d", {}, Refusal::none},
      {"link to a private folder", [](T& t) { t.folder("d", 0700); t.link("l", "d"); }, Call::open_folder, "l", {},
       Refusal::link},
      {"folder of another user", [](T& t) { t.folder("d", 0700, kNobody); }, Call::open_folder, "d", {},
       Refusal::wrong_owner, true},
      {"folder the group may enter", [](T& t) { t.folder("d", 0750); }, Call::open_folder, "d", {},
       Refusal::open_modes},
      {"folder others may enter", [](T& t) { t.folder("d", 0701); }, Call::open_folder, "d", {}, Refusal::open_modes},
      {"readable folder where only writing is refused", [](T& t) { t.folder("d", 0755); }, Call::open_folder, "d",
       shared, Refusal::none},
      {"group-writable folder where writing is refused", [](T& t) { t.folder("d", 0775); }, Call::open_folder, "d",
       shared, Refusal::open_modes},
      {"a file where a folder belongs", [](T& t) { t.file("f", 0600); }, Call::open_folder, "f", {},
       Refusal::not_folder},
      {"missing folder", [](T&) {}, Call::open_folder, "none", {}, Refusal::cannot_open},
      {"missing folder is made", [](T&) {}, Call::make_folder, "new", {}, Refusal::none},
      {"folder under a missing parent", [](T&) {}, Call::make_folder, "none/new", {}, Refusal::cannot_create},
      {"a file where a folder is made", [](T& t) { t.file("f", 0600); }, Call::make_folder, "f", {},
       Refusal::not_folder},
      {"link where a folder is made", [](T& t) { t.folder("d", 0700); t.link("l", "d"); }, Call::make_folder, "l",
       {}, Refusal::link},
      {"existing wide folder is not narrowed unasked", [](T& t) { t.folder("d", 0755); }, Call::make_folder, "d",
       {}, Refusal::open_modes},
      {"private file", [](T& t) { t.file("f", 0600); }, Call::open_file, "f", {}, Refusal::none},
      {"link to a private file", [](T& t) { t.file("f", 0600); t.link("l", "f"); }, Call::open_file, "l", {},
       Refusal::link},
      {"file of another user", [](T& t) { t.file("f", 0600, kNobody); }, Call::open_file, "f", {},
       Refusal::wrong_owner, true},
      {"file the group may read", [](T& t) { t.file("f", 0640); }, Call::open_file, "f", {}, Refusal::open_modes},
      {"file others may write", [](T& t) { t.file("f", 0602); }, Call::open_file, "f", shared, Refusal::open_modes},
      {"a folder where a file belongs", [](T& t) { t.folder("d", 0700); }, Call::open_file, "d", {},
       Refusal::not_file},
      {"a fifo where a file belongs", [](T& t) { ASSERT_EQ(::mkfifo(t.at("p").c_str(), 0600), 0); },
       Call::open_file, "p", {}, Refusal::not_file},
      {"file with a second name", [](T& t) { t.file("f", 0600); ASSERT_EQ(::link(t.at("f").c_str(), t.at("g").c_str()), 0); },
       Call::open_file, "f", oneName, Refusal::more_names},
      {"file with a second name where that is allowed",
       [](T& t) { t.file("f", 0600); ASSERT_EQ(::link(t.at("f").c_str(), t.at("g").c_str()), 0); }, Call::open_file,
       "f", {}, Refusal::none},
      {"missing file", [](T&) {}, Call::open_file, "none", {}, Refusal::cannot_open},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a file away
    // Each case wipes and recreates the shared folder, because names such as d, f and l repeat
    // across rows.
    fs::remove_all(dir_);
    ASSERT_TRUE(fs::create_directory(dir_));
    c.setup(*this);
    const std::string path = at(c.name);
    // Every row calls makePrivateFolder without narrow, so an existing wide folder stays refused.
    const Opened got = c.call == Call::open_folder  ? openPrivateFolder(path, c.privacy)
                       : c.call == Call::make_folder ? makePrivateFolder(path, c.privacy)
                                                     : openPrivateFile(path, c.privacy);
    EXPECT_EQ(got.refusal(), c.expected);
    EXPECT_EQ(bool(got), c.expected == Refusal::none);
    EXPECT_TRUE(!got || got.fd() >= 0);
    // Both errno-carrying refusals here come from names that do not exist, directly or under the
    // missing parent none.
    if (c.expected == Refusal::cannot_open || c.expected == Refusal::cannot_create) {
      EXPECT_EQ(got.error(), ENOENT);
    }
  }
}

TEST_F(PrivateFilesTest, MadeFolderIsPrivateAndNarrowingTouchesOnlyOurOwn) {
  ASSERT_TRUE(makePrivateFolder(at("new")));
  // perms::mask keeps all twelve mode bits, so this asks for exactly 0700.
  EXPECT_EQ(fs::status(at("new")).permissions() & fs::perms::mask, fs::perms::owner_all);

  folder("wide", 0755);
  // With narrow, the 0755 folder of the effective user is narrowed and judged again, so the
  // returned stat already shows 0700.
  const Opened narrowed = makePrivateFolder(at("wide"), {}, true);
  EXPECT_TRUE(narrowed);
  EXPECT_EQ(narrowed.status().st_mode & 07777, 0700u);

  // A link to a wide folder of ours: neither followed nor narrowed.
  link("l", "wide");
  // Widened again after the narrowing above, so the target is wide when the link is reached.
  ASSERT_EQ(::chmod(at("wide").c_str(), 0755), 0);
  EXPECT_EQ(makePrivateFolder(at("l"), {}, true).refusal(), Refusal::link);
  // The target keeps 0755 because the link was refused before any chmod.
  EXPECT_EQ(fs::status(at("wide")).permissions() & fs::perms::mask, fs::perms(0755));

  if (::geteuid() != 0) return;
  folder("theirs", 0755, kNobody);
  // Narrowing needs the stat owner to be the effective user, so this folder is refused and left
  // unchanged.
  EXPECT_EQ(makePrivateFolder(at("theirs"), {}, true).refusal(), Refusal::wrong_owner);
  EXPECT_EQ(fs::status(at("theirs")).permissions() & fs::perms::mask, fs::perms(0755));
}

TEST_F(PrivateFilesTest, RuntimeFolderOnlyWhenAbsoluteAndOurs) {
  // Saved here and restored at the end, so later tests see the variable as it was, set or unset.
  const char* before = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = before ? before : "";
  folder("run", 0700);
  folder("open", 0755);
  struct Row {
    std::string value;
    std::string expected;
  };
  // Only the own 0700 folder is returned; a 0755 folder, a missing one, a relative path and an
  // empty value all give empty.
  for (const Row& row : {Row{at("run"), at("run")}, Row{at("open"), ""}, Row{at("none"), ""},
                         Row{"relative/run", ""}, Row{"", ""}}) {
    SCOPED_TRACE(row.value);
    ::setenv("XDG_RUNTIME_DIR", row.value.c_str(), 1);
    EXPECT_EQ(ownRuntimeFolder(), row.expected);
  }
  if (before) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace khv::base
