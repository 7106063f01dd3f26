// The path rule, on copies of the host stub laid out as a build tree and as an install: the
// helper beside the executable, else in ../lib/keelhaven/, never from PATH.
#include <gtest/gtest.h>
#include <poll.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "host/runtime/test_support.h"

namespace {

namespace fs = std::filesystem;

// What the stub's elevation runner was asked to start ("" for nothing), its runner failing.
std::string askedFor(const fs::path& stub, const fs::path& path_dir) {
  const std::string command = "echo relaunch | env PATH=" + path_dir.string() + " " + stub.string() +
                              " --runner=fail 2>/dev/null";
  FILE* out = ::popen(command.c_str(), "r");
  std::string text;
  char buffer[512];
  while (out && std::fgets(buffer, sizeof buffer, out)) text += buffer;
  if (out) ::pclose(out);
  const std::string key = "{\"elevate\":\"";
  const auto at = text.find(key);
  if (at == std::string::npos) return {};
  return text.substr(at + key.size(), text.find('"', at + key.size()) - at - key.size());
}

void place(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

TEST(HelperPath, BesideTheProgramThenLibKeelhavenNeverPath) {
  khv::testing::TempDir root;
  const fs::path stub = root.path() / "usr/bin/keelhaven";
  place(KHV_HOST_STUB, stub);
  const fs::path on_path = root.path() / "elsewhere/keelhaven-packet-helper";
  place("/bin/true", on_path);
  EXPECT_EQ(askedFor(stub, on_path.parent_path()), "") << "PATH is never searched";

  const fs::path installed = root.path() / "usr/lib/keelhaven/keelhaven-packet-helper";
  place("/bin/true", installed);
  EXPECT_EQ(askedFor(stub, on_path.parent_path()), installed.string()) << "the installed layout, normalised";

  const fs::path beside = root.path() / "usr/bin/keelhaven-packet-helper";
  place("/bin/true", beside);
  EXPECT_EQ(askedFor(stub, on_path.parent_path()), beside.string()) << "beside the program comes first";

  // A helper that is not an executable file does not count.
  fs::remove(beside);
  fs::create_directory(beside);
  fs::permissions(installed, fs::perms::owner_read);
  EXPECT_EQ(askedFor(stub, on_path.parent_path()), "");
}

}  // namespace
