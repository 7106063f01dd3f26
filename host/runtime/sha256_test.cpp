#include "host/runtime/sha256.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "host/runtime/test_support.h"

namespace {

std::string hex(const khv::runtime::Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto b : d) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

TEST(Sha256, KnownVectorsWholeAndInPieces) {
  using khv::runtime::sha256;
  EXPECT_EQ(hex(sha256("", 0)), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(sha256("abc", 3)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(hex(sha256(two.data(), two.size())),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  const std::string million(1000000, 'a');
  khv::runtime::Sha256 pieces;
  for (std::size_t at = 0; at < million.size(); at += 997)
    pieces.update(million.data() + at, std::min<std::size_t>(997, million.size() - at));
  EXPECT_EQ(hex(pieces.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

  khv::testing::TempDir dir;
  std::ofstream(dir.path() / "f", std::ios::binary) << million;
  EXPECT_EQ(hex(*khv::runtime::sha256File(dir.path() / "f")),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_FALSE(khv::runtime::sha256File(dir.path() / "missing"));
}

}  // namespace
