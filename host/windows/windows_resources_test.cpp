// The resource set of the desktop program: version block, manifest, icon 101 and the runtime
// files, read back from this executable, which carries the same set.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/runtime/runtime_files.h"
#include "host/runtime/test_support.h"
#include "host/windows/wide_text.h"

namespace khv {
namespace {

// n is the count of characters written, without the terminator.
std::wstring selfPath() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::wstring(path, n);
}

std::string resourceText(WORD type, WORD id) {
  HRSRC info = FindResourceW(nullptr, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(type));
  if (!info) return {};
  HGLOBAL data = LoadResource(nullptr, info);
  // The length comes from SizeofResource, so embedded zero bytes stay in and no terminator is
  // needed.
  return std::string(static_cast<const char*>(LockResource(data)), SizeofResource(nullptr, info));
}

TEST(WindowsResources, VersionBlockFromTheProjectVersion) {
  const std::wstring path = selfPath();
  DWORD ignored = 0;
  // The first call gives the block size and the second fills the block; VerQueryValueW returns
  // pointers into block, so block must outlive fixed and text.
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<char> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  // The MS word holds major << 16 | minor and the LS word build << 16 | revision, so version 0.1.2
  // reads 0x00000001 and 0x00020000.
  EXPECT_EQ(fixed->dwFileVersionMS, (0u << 16) | 1u);
  EXPECT_EQ(fixed->dwFileVersionLS, 2u << 16);
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);

  auto value = [&](const wchar_t* name) {
    wchar_t* text = nullptr;
    UINT n = 0;
    // Only this one language and code-page string table is looked up; values kept under any other
    // pair read as missing.
    const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    // A missing value becomes the text "<missing>", so the comparison prints a readable mismatch
    // instead of using a null pointer.
    if (!VerQueryValueW(block.data(), key.c_str(), reinterpret_cast<void**>(&text), &n) || !text)
      return std::string("<missing>");
    return win::toUtf8(text);
  };
  EXPECT_EQ(value(L"FileVersion"), KHV_VERSION);
  EXPECT_EQ(value(L"ProductVersion"), KHV_VERSION);
  // Pins the macro so that it agrees with the numeric fields checked above.
  EXPECT_EQ(std::string(KHV_VERSION), "0.1.2");
  for (const wchar_t* name : {L"ProductName", L"FileDescription", L"CompanyName", L"InternalName"})
    EXPECT_EQ(value(name), "Keelhaven") << win::toUtf8(name);
  EXPECT_EQ(value(L"OriginalFilename"), "Keelhaven.exe");
}

TEST(WindowsResources, ManifestAndIcon) {
  const std::string manifest = resourceText(24, 1);  // RT_MANIFEST, the process manifest
  // The manifest text must ask for no elevation, declare PerMonitorV2, name that GUID, and set no
  // activeCodePage.
  EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos) << manifest;
  EXPECT_NE(manifest.find(">PerMonitorV2<"), std::string::npos);
  EXPECT_NE(manifest.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"), std::string::npos);
  EXPECT_EQ(manifest.find("activeCodePage"), std::string::npos);
  EXPECT_NE(FindResourceW(nullptr, MAKEINTRESOURCEW(101), MAKEINTRESOURCEW(14)), nullptr);  // RT_GROUP_ICON
  // Confirms the group resource also loads as a usable icon.
  EXPECT_NE(LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(101)), nullptr);
}

TEST(WindowsResources, RuntimeFilesOnlyFromTheConfiguredFolder) {
  khv::testing::TempDir base;
  // The fresh LOCALAPPDATA must be set before forgetRuntimeDir, so the next lookup reads the new
  // folder.
  SetEnvironmentVariableW(L"LOCALAPPDATA", base.path().wstring().c_str());
  runtime::forgetRuntimeDir();
  khv::testing::resetMonitorState();
#ifdef KHV_NO_WINDIVERT
  // Without the packet driver's files the build carries no stand-ins for them.
  EXPECT_FALSE(ensureRuntimeFiles());
  // 1814 is ERROR_RESOURCE_NAME_NOT_FOUND, reported for the first missing file.
  EXPECT_EQ(khv::testing::lastError(), "FindResourceW failed (code=1814) for WinDivert64.dll");
  std::string error;
  EXPECT_TRUE(extractResource({kDatabaseResource, kDatabaseFile, false}, error)) << error;
#else
  EXPECT_TRUE(ensureRuntimeFiles()) << khv::testing::lastError();
#endif
  // Forgotten again so later tests do not reuse this temporary folder.
  runtime::forgetRuntimeDir();
}

}  // namespace
}  // namespace khv
