#include "host/os/root_folders_linux.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <iterator>

namespace khv::os {
namespace {

bool othersMayWrite(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

void keepOnlyIf(const char* name, bool (*judge)(const std::string&)) {
  const std::string value = variable(name);
  if (!value.empty() && !judge(value)) ::unsetenv(name);
}

bool folderOrFile(const std::string& path) { return onlyRootCanChange(path); }
bool temporaryFolder(const std::string& path) { return onlyRootCanChange(path, true); }

// A ':'-separated search path keeps the entries root alone can change, in their order.
void keepRootsEntries(const char* name) {
  const std::string value = variable(name);
  if (value.empty()) return;
  std::string kept;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find(':', start);
    if (end == std::string::npos) end = value.size();
    const std::string entry = value.substr(start, end - start);
    if (!entry.empty() && onlyRootCanChange(entry)) kept += (kept.empty() ? "" : ":") + entry;
    start = end + 1;
  }
  if (kept.empty()) ::unsetenv(name);
  else if (kept != value) ::setenv(name, kept.c_str(), 1);
}

std::string rootsHome() {
  const passwd* entry = ::getpwuid(0);
  if (entry && entry->pw_dir && entry->pw_dir[0] == '/') return entry->pw_dir;
  return "/root";
}

}  // namespace

bool onlyRootCanChange(const std::string& path, bool sticky_end) {
  namespace fs = std::filesystem;
  if (path.empty() || path[0] != '/') return false;
  fs::path wanted = fs::path(path).lexically_normal();
  if (!wanted.has_filename() && wanted != wanted.root_path()) wanted = wanted.parent_path();
  // The deepest part that exists, links resolved; root would make the rest itself.
  fs::path existing = wanted;
  bool whole = true;
  char resolved[PATH_MAX];
  while (!::realpath(existing.c_str(), resolved)) {
    if ((errno != ENOENT && errno != ENOTDIR) || existing == existing.root_path()) return false;
    existing = existing.parent_path();
    whole = false;
  }
  const fs::path real(resolved);
  fs::path at;
  for (auto part = real.begin(); part != real.end(); ++part) {
    at /= *part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || st.st_uid != 0) return false;
    const bool sticky = (st.st_mode & S_ISVTX) != 0;
    if (std::next(part) != real.end()) {
      if (othersMayWrite(st) && !sticky) return false;
      continue;
    }
    // Others could make the missing part first in a folder they may write, sticky or not.
    if (!whole) return S_ISDIR(st.st_mode) && !othersMayWrite(st);
    return !othersMayWrite(st) || (sticky_end && sticky && S_ISDIR(st.st_mode));
  }
  return false;
}

void takeRootsOwnFolders() {
  if (::geteuid() != 0) return;
  std::string home = variable("HOME");
  if (home.empty() || !onlyRootCanChange(home)) {
    home = rootsHome();
    ::setenv("HOME", home.c_str(), 1);
  }
  static constexpr struct {
    const char* name;
    const char* under_home;
  } kBases[] = {{"XDG_CONFIG_HOME", "/.config"},
                {"XDG_CACHE_HOME", "/.cache"},
                {"XDG_DATA_HOME", "/.local/share"},
                {"XDG_STATE_HOME", "/.local/state"}};
  for (const auto& base : kBases) {
    const std::string value = variable(base.name);
    if (value.empty() || !onlyRootCanChange(value)) ::setenv(base.name, (home + base.under_home).c_str(), 1);
  }
  // The instance socket and the session handoff live here; logind makes root's as /run/user/0.
  const std::string runtime = variable("XDG_RUNTIME_DIR");
  if (runtime.empty() || !onlyRootCanChange(runtime)) {
    struct stat st {};
    if (::stat("/run/user/0", &st) == 0 && S_ISDIR(st.st_mode) && onlyRootCanChange("/run/user/0"))
      ::setenv("XDG_RUNTIME_DIR", "/run/user/0", 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
  }
  for (const char* name : {"APPDATA", "LOCALAPPDATA", "QML_DISK_CACHE_PATH", "QT_QPA_FONTDIR", "FONTCONFIG_FILE",
                           "QT_LOGGING_CONF", "QT_QUICK_CONTROLS_CONF"})
    keepOnlyIf(name, &folderOrFile);
  keepOnlyIf("TMPDIR", &temporaryFolder);
  // Qt's plugins and imports, the XDG data and config folders, fontconfig's and the cursor
  // theme's, and those the iptables children load their extensions from.
  for (const char* name : {"QT_PLUGIN_PATH", "QT_QPA_PLATFORM_PLUGIN_PATH", "QML_IMPORT_PATH", "QML2_IMPORT_PATH",
                           "XDG_DATA_DIRS", "XDG_CONFIG_DIRS", "FONTCONFIG_PATH", "XCURSOR_PATH", "XTABLES_LIBDIR",
                           "IPTABLES_LIB_DIR", "IP6TABLES_LIB_DIR"})
    keepRootsEntries(name);
}

}  // namespace khv::os
