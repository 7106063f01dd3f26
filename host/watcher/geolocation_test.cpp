#include "host/watcher/geolocation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace khv::watcher;

class GeoFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(openGeoDatabase(db_, KHV_GEO_FIXTURE)); }
  void TearDown() override { closeGeoDatabase(db_); }
  GeoDatabase db_;
};

struct Place {
  const char* address;
  const char* city;
  const char* region;
};

TEST_F(GeoFixture, CityRegionAndTheirFallbacks) {
  const Place cases[] = {
      // City, first of two subdivisions.
      {"81.2.69.170", "Frankfurt am Main", "Hesse"},
      {"67.43.156.1", "Des Moines", "Iowa"},
      // Country only: both fall back to the country.
      {"89.160.20.115", "Sweden", "Sweden"},
      // Names without "en": no other language is used, the country stands in.
      {"2.125.160.217", "Switzerland", "Switzerland"},
      // A record without any place, and an address without a record.
      {"175.16.199.1", "", ""},
      {"203.0.113.9", "", ""},
      // IPv6 with the database's UTF-8 bytes unchanged.
      {"2a02:d9c0::1", "Z\xC3\xBCrich", "Zurich"},
      {"2001:480::7", "London", "England"},
      // No address at all.
      {"", "", ""},
      {"not-an-address", "", ""},
  };
  for (const Place& p : cases) {
    EXPECT_EQ(lookupCityName(db_, p.address), p.city) << p.address;
    EXPECT_EQ(lookupRegionName(db_, p.address), p.region) << p.address;
  }
}

TEST(Geolocation, WithoutDatabaseEveryLookupIsEmpty) {
  GeoDatabase closed;
  EXPECT_EQ(lookupCityName(closed, "81.2.69.170"), "");
  EXPECT_EQ(lookupRegionName(closed, "81.2.69.170"), "");

  const auto dir = std::filesystem::temp_directory_path() / "khv-geo-test";
  std::filesystem::create_directories(dir);
  const auto junk = dir / "junk.mmdb";
  std::ofstream(junk) << "not a database";
  GeoDatabase db;
  EXPECT_FALSE(openGeoDatabase(db, junk.string()));
  EXPECT_FALSE(db.open);
  EXPECT_FALSE(openGeoDatabase(db, (dir / "missing.mmdb").string()));
  EXPECT_EQ(lookupCityName(db, "81.2.69.170"), "");
  closeGeoDatabase(db);  // harmless after a failed open
  std::filesystem::remove_all(dir);
}

TEST(Geolocation, RealDatabaseAnswers) {
  if (!std::filesystem::exists(KHV_GEOIP_DB)) GTEST_SKIP() << "no database at " << KHV_GEOIP_DB;
  GeoDatabase db;
  ASSERT_TRUE(openGeoDatabase(db, KHV_GEOIP_DB));
  // Figures of the pinned GeoLite2 release that scripts/setup fetches.
  EXPECT_EQ(lookupCityName(db, "81.2.69.142"), "East Finchley");
  EXPECT_EQ(lookupRegionName(db, "81.2.69.142"), "England");
  EXPECT_EQ(lookupCityName(db, "8.8.8.8"), "United States");  // no city: the country
  EXPECT_EQ(lookupCityName(db, "2a03:2880:f003:c07:face:b00c::2"), "Ashburn");
  EXPECT_EQ(lookupCityName(db, "10.0.0.1"), "");
  closeGeoDatabase(db);
}

TEST(IsLocalAddress, Ranges) {
  const char* local[] = {"10.255.255.255", "172.31.0.1", "192.168.0.1", "127.8.8.8",
                         "169.254.0.1",    "224.0.0.1",  "192.168.1.20", "10.0.0.7",
                         "172.20.1.1",     "127.0.0.1",  "169.254.3.4",  "239.255.255.250",
                         "172.16.0.0",     "10.0.0.0",   "::1",          "ff02::fb",
                         "ff02::1"};
  for (const char* a : local) EXPECT_TRUE(isLocalAddress(a)) << a;
  const char* remote[] = {"172.32.0.1", "11.0.0.1", "192.169.0.1", "8.8.8.8", "172.15.255.255",
                          "240.0.0.1",  "::",       "fe80::1",     "fd00::1", "::ffff:10.0.0.1",
                          "",           "localhost", "1.2.3",      "10.0.0.1 "};
  for (const char* a : remote) EXPECT_FALSE(isLocalAddress(a)) << '"' << a << '"';
}

}  // namespace
