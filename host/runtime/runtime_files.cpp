#include "host/runtime/runtime_files.h"

#include <array>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "host/bridge/monitor_state.h"
#include "host/os/embedded_resources.h"
#include "host/os/environment.h"
#ifndef _WIN32
#include "host/os/replace_file_linux.h"
#endif
#include "host/runtime/checked_file.h"
#include "host/runtime/digest_memo.h"
#include "host/runtime/packet_driver.h"
#include "host/runtime/runtime_folder.h"
#include "host/runtime/sha256.h"

#ifdef _WIN32
#include <algorithm>

#include "host/os/privileges.h"
#include "host/runtime/admin_only_win.h"
#endif

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace khv {
namespace {

#ifdef _WIN32
constexpr std::array<RuntimeFile, 3> kFiles{{
    {kLibraryResource, divert::kLibraryFile, true},
    {kDriverResource, kDriverFile, true},
    {kDatabaseResource, kDatabaseFile, false},
}};
#else
constexpr std::array<RuntimeFile, 2> kFiles{{
    {kLibraryResource, divert::kLibraryFile, true},
    {kDatabaseResource, kDatabaseFile, false},
}};
#endif

std::mutex g_dir_lock;
std::filesystem::path g_base, g_dir;  // the remembered runtime folder and the base it is in
// Runtime files used where the package installed them, by file name: checked, then read there
// through the descriptor that was checked.
struct InstalledFile {
  std::filesystem::path path;
  std::shared_ptr<const runtime::CheckedFile> checked;
};
std::map<std::string, InstalledFile, std::less<>> g_installed;

const std::filesystem::path kSubFolder = std::filesystem::path("Keelhaven") / "runtime";
// In the runtime folder: the versions of installed files whose digest was read and matched.
constexpr const char* kDigestMemoFile = "checked-digests";

std::filesystem::path baseDir() {
  auto& env = os::current<os::Environment>();
  if (auto fixed = env.fixedRuntimeBase()) return *fixed;
  auto nonEmpty = [&](const char* name) -> std::filesystem::path {
    auto v = env.variable(name);
    return v && !v->empty() ? std::filesystem::path(*v) : std::filesystem::path();
  };
  if (auto p = nonEmpty("LOCALAPPDATA"); !p.empty()) return p;
#ifndef _WIN32
  if (auto p = nonEmpty("XDG_CACHE_HOME"); !p.empty()) return p;
  if (auto p = nonEmpty("HOME"); !p.empty()) return p / ".cache";
#endif
  return env.tempDir();
}

std::string utf8(const std::filesystem::path& p) {
  auto s = p.u8string();
  return std::string(s.begin(), s.end());
}

std::string lookupError(const os::ResourceLookup& r, const RuntimeFile& file) {
  const std::string code = std::to_string(r.code);
#ifdef _WIN32
  if (r.status == os::ResourceLookup::Status::NotFound)
    return "FindResourceW failed (code=" + code + ") for " + file.name;
  return "LoadResource failed (code=" + code + ") for " + file.name;
#else
  if (r.status == os::ResourceLookup::Status::NotFound)
    return "Embedded resource " + std::to_string(file.id) + " missing (this build carries no " +
           file.name + ")";
  return "Failed to load embedded resource (code=" + code + ") for " + file.name;
#endif
}

runtime::Digest embeddedDigest(const os::ResourceLookup& r) {
  if (!r.sha256) return runtime::sha256(r.data, r.size);
  runtime::Digest d;
  std::memcpy(d.data(), r.sha256, d.size());
  return d;
}

// Judged on the checked descriptor: a link, a second name or a file of another user is
// never reused, it is written anew.
bool reusable(const std::filesystem::path& target, const RuntimeFile& file, const os::ResourceLookup& r) {
  const auto found = runtime::CheckedFile::open(target);
  if (!found || found->size() != r.size) return false;
  if (!file.code) return true;
  const auto digest = found->sha256();
  return digest && *digest == embeddedDigest(r);
}

// Writes beside the target and renames over it: a process that has the old file mapped
// keeps its copy, and a link planted under either name is replaced, never followed.
bool writeFile(const std::filesystem::path& target, const std::uint8_t* data, std::size_t size,
               std::string& error) {
#ifdef _WIN32
  // Elevated, the new file is made for Administrators and SYSTEM alone from its first byte.
  std::unique_ptr<runtime::win::AdminOnlyDescriptor> own;
  if (isProcessAdmin()) own = runtime::win::adminOnlyDescriptor(false);
  std::filesystem::path part = target;
  part += L"." + std::to_wstring(GetCurrentProcessId()) + L".part";
  DeleteFileW(part.c_str());
  HANDLE out = CreateFileW(part.c_str(), GENERIC_WRITE, 0, own ? &own->attributes : nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    error = "Failed to open output file: " + utf8(target);
    return false;
  }
  std::size_t done = 0;
  while (done < size) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 20));
    if (!WriteFile(out, data + done, chunk, &n, nullptr) || n == 0) break;
    done += n;
  }
  const bool ok = done == size && FlushFileBuffers(out);
  CloseHandle(out);
  if (!ok) {
    DeleteFileW(part.c_str());
    error = "Failed to write output file: " + utf8(target);
    return false;
  }
  // A link planted under the target's name is replaced, never followed. A target held
  // open (a loaded driver) cannot be replaced: as good as not opened.
  if (!MoveFileExW(part.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DeleteFileW(part.c_str());
    error = "Failed to open output file: " + utf8(target);
    return false;
  }
  return true;
#else
  switch (os::replaceFile(target, {reinterpret_cast<const char*>(data), size}, 0644)) {
    case os::Replaced::Done: return true;
    case os::Replaced::CannotCreate: error = "Failed to open output file: " + utf8(target); return false;
    case os::Replaced::CannotWrite: break;
  }
  error = "Failed to write output file: " + utf8(target);
  return false;
#endif
}

std::string folderError(const runtime::FolderOutcome& outcome) {
  if (outcome.result == runtime::FolderOutcome::Result::NotPrivate)
    return "Runtime folder is not private: " + utf8(outcome.culprit);
  return "Failed to create runtime folder: " + utf8(outcome.culprit);
}

// Held around the set-up of the runtime folder: processes that start together (two users'
// helpers, a copy and its original) write and judge its files one after the other.
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& dir) {
#ifndef _WIN32
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
#else
    (void)dir;
#endif
  }
  ~FolderLock() {
#ifndef _WIN32
    if (fd_ >= 0) ::close(fd_);
#endif
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

// The remembered folder judged again: the library is written and loaded from there next.
bool checkRuntimeFolder(std::string& error) {
  if (runtimeDir(&error).empty()) return false;
  std::filesystem::path base;
  {
    std::lock_guard g(g_dir_lock);
    base = g_base;
  }
  const auto outcome = runtime::makeRuntimeFolder(base, kSubFolder);
  if (outcome.result == runtime::FolderOutcome::Result::Ok) return true;
  error = folderError(outcome);
  return false;
}

// A copy an earlier version wrote into the runtime folder is of no use once the installed
// file is read in place; removed so that the system holds the database once.
void dropOldCopy(const RuntimeFile& file) {
  std::string ignored;
  const auto dir = runtimeDir(&ignored);
  if (dir.empty()) return;
  std::error_code ec;
  if (std::filesystem::is_regular_file(std::filesystem::symlink_status(dir / file.name, ec)))
    std::filesystem::remove(dir / file.name, ec);
}

// An installed file is checked where it lies (size and digest as built) and read from there:
// nothing is copied. A place marked root's counts only when root owns the file, so a program
// with packet rights reads nothing another user could have put there.
bool useInstalled(const RuntimeFile& file, const os::ResourceLookup& r, std::string& error) {
  std::string problem;
  std::string ignored;
  const auto dir = runtimeDir(&ignored);
  const std::filesystem::path memo = dir.empty() ? std::filesystem::path() : dir / kDigestMemoFile;
  for (std::size_t i = 0; i < r.place_count; ++i) {
    const os::InstalledPlace& place = r.places[i];
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(place.path, ec))) continue;
    std::string why;
    auto found = runtime::CheckedFile::open(place.path, &why, !place.root_owned);
    std::string refused;
    if (!found)
      refused = std::string("Cannot use ") + file.name + ": " + why;
    else if (place.root_owned && found->owner() != 0)
      refused = std::string("Cannot use ") + file.name + ": " + place.path + ": not owned by root";
    else if (found->size() != r.size || !r.sha256 || !runtime::hasDigest(*found, embeddedDigest(r), memo))
      refused = std::string(file.name) + " does not match its digest: " + place.path;
    if (refused.empty()) {
      {
        std::lock_guard g(g_dir_lock);
        g_installed[file.name] = {place.path, std::make_shared<const runtime::CheckedFile>(std::move(*found))};
      }
      dropOldCopy(file);
      return true;
    }
    if (problem.empty()) problem = refused;
  }
  if (problem.empty()) {
    problem = std::string("Missing ") + file.name + " (looked in";
    for (std::size_t i = 0; i < r.place_count; ++i) problem += std::string(i ? ", " : " ") + r.places[i].path;
    problem += ")";
  }
  error = problem;
  return false;
}

}  // namespace

std::span<const RuntimeFile> runtimeFileTable() { return kFiles; }

std::filesystem::path runtimeDir(std::string* error) {
  std::lock_guard g(g_dir_lock);
  if (!g_dir.empty()) return g_dir;
  std::filesystem::path base = baseDir();
  auto outcome = runtime::makeRuntimeFolder(base, kSubFolder);
  const bool fixed = os::current<os::Environment>().fixedRuntimeBase().has_value();
  // A cache folder that cannot be made (a read-only home, a file in the way) gives way to
  // the temporary folder; one that is not private does not, it is reported.
  const auto temp = os::current<os::Environment>().tempDir();
  if (outcome.result == runtime::FolderOutcome::Result::CannotCreate && base != temp && !fixed) {
    base = temp;
    outcome = runtime::makeRuntimeFolder(base, kSubFolder);
  }
  if (outcome.result != runtime::FolderOutcome::Result::Ok) {
    if (error) *error = folderError(outcome);
    return {};
  }
  g_base = base;
  g_dir = base / kSubFolder;
  return g_dir;
}

std::filesystem::path runtimeFilePath(const char* name) {
  {
    std::lock_guard g(g_dir_lock);
    if (auto it = g_installed.find(name); it != g_installed.end()) return it->second.path;
  }
  const auto dir = runtimeDir();
  return dir.empty() ? std::filesystem::path() : dir / name;
}

std::shared_ptr<const runtime::CheckedFile> openRuntimeFile(const char* name, std::string* why) {
  {
    std::lock_guard g(g_dir_lock);
    if (auto it = g_installed.find(name); it != g_installed.end()) return it->second.checked;
  }
  auto file = runtime::CheckedFile::open(runtimeFilePath(name), why);
  return file ? std::make_shared<const runtime::CheckedFile>(std::move(*file)) : nullptr;
}

bool extractResource(const RuntimeFile& file, std::string& error) {
  const os::ResourceLookup r = os::current<os::EmbeddedResources>().find(file.id);
  if (r.status != os::ResourceLookup::Status::Found) {
    error = lookupError(r, file);
    return false;
  }
  {
    std::lock_guard g(g_dir_lock);
    g_installed.erase(file.name);
  }
  if (r.place_count > 0) return useInstalled(file, r, error);
  if (r.data == nullptr || r.size == 0) {
#ifdef _WIN32
    error = std::string("LockResource/SizeofResource returned empty for ") + file.name;
#else
    error = std::string("Embedded resource is empty for ") + file.name;
#endif
    return false;
  }
  const auto dir = runtimeDir(&error);
  if (dir.empty()) return false;
  const auto target = dir / file.name;
  std::error_code ec;
  const bool exists = std::filesystem::exists(std::filesystem::symlink_status(target, ec));
  if (ec && ec != std::errc::no_such_file_or_directory) {
    error = "Failed to examine output file: " + utf8(target);
    return false;
  }
  // A file that cannot be judged is treated as wrong: it is written anew.
  if (exists && reusable(target, file, r)) return true;
  const bool written = writeFile(target, r.data, r.size, error);
  os::current<os::EmbeddedResources>().release(r);
  return written;
}

bool ensureRuntimeFiles() {
  if (std::string error; !checkRuntimeFolder(error)) {
    setLastError(error);
    return false;
  }
  const FolderLock lock(runtimeDir());
  for (const RuntimeFile& file : kFiles) {
    std::string error;
    if (!extractResource(file, error)) {
      setLastError(error);
      return false;
    }
  }
  return true;
}

namespace runtime {
void forgetRuntimeDir() {
  std::lock_guard g(g_dir_lock);
  g_base.clear();
  g_dir.clear();
  g_installed.clear();
  forgetDigests();
}
}  // namespace runtime

}  // namespace khv
