// The files the executable carries (here: the simulated library and the real database)
// come out into the runtime folder intact and work from there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "host/os/dynamic_library.h"
#include "host/os/embedded_resources.h"
#include "host/runtime/packet_driver.h"
#include "host/runtime/runtime_files.h"
#include "host/runtime/sha256.h"
#include "host/runtime/test_support.h"
#include "host/watcher/geolocation.h"

namespace {

using namespace khv;

TEST(EmbeddedRuntimeFiles, ExtractLoadAndLookUp) {
  khv::testing::TempDir base;
  ::setenv("LOCALAPPDATA", base.path().c_str(), 1);
  const khv::testing::OwnRuntimeBase as_root(base.path());
  runtime::forgetRuntimeDir();

  const auto lib = os::current<os::EmbeddedResources>().find(kLibraryResource);
  ASSERT_EQ(lib.status, os::ResourceLookup::Status::Found);
  // The digest taken at build time is the digest of what the executable carries.
  ASSERT_NE(lib.sha256, nullptr);
  const auto digest = runtime::sha256(lib.data, lib.size);
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), lib.sha256));

  ASSERT_TRUE(ensureRuntimeFiles()) << khv::testing::lastError();
  const auto dir = base.path() / "Keelhaven" / "runtime";
  EXPECT_EQ(runtime::sha256File(dir / divert::kLibraryFile), runtime::sha256File(KHV_SIM_LIBRARY));

  auto& libraries = os::current<os::DynamicLibraries>();
  os::Module module = libraries.load(dir / divert::kLibraryFile);
  ASSERT_NE(module, nullptr);
  for (const char* name : {divert::kOpenExport, divert::kRecvExport, divert::kSendExport,
                           divert::kShutdownExport, divert::kCloseExport})
    EXPECT_NE(libraries.resolve(module, name), nullptr) << name;
  // The last-error seam: a failed call leaves its code where the host reads it.
  auto fail = os::resolveAs<void (*)(const char*, std::uint32_t, int, int)>(module, "KhvSimFailOpen");
  auto open = os::resolveAs<divert::OpenFn>(module, divert::kOpenExport);
  fail("x", 87, 1, 0);
  EXPECT_TRUE(divert::isInvalidHandle(open("x", 0, 0, 0)));
  EXPECT_EQ(divert::lastError(), 87u);
  libraries.release(module);

  watcher::GeoDatabase db;
  ASSERT_TRUE(watcher::openGeoDatabase(db, (dir / kDatabaseFile).string()));
  EXPECT_EQ(watcher::lookupCityName(db, "81.2.69.142"), "East Finchley");
  EXPECT_EQ(watcher::lookupRegionName(db, "81.2.69.142"), "England");
  watcher::closeGeoDatabase(db);
  runtime::forgetRuntimeDir();
}

}  // namespace
