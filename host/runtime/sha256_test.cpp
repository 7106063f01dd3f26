/*
 * Checks the digest functions against well-known SHA-256 inputs, whole, fed in uneven pieces and
 * read from a file, then checks P-256 verification with one good signature and a set of single
 * changes that must each fail.
 */
#include "host/runtime/sha256.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "host/runtime/test_support.h"

namespace {

// Lowercase hex, high nibble first, so each digest compares as a 64-character string.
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
  // 997 is no multiple of the 64-byte block, so pieces straddle block edges; 1003 pieces of 997
  // make 999991 bytes, and the last piece is the remaining 9.
  for (std::size_t at = 0; at < million.size(); at += 997)
    pieces.update(million.data() + at, std::min<std::size_t>(997, million.size() - at));
  EXPECT_EQ(hex(pieces.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

  khv::testing::TempDir dir;
  // The same bytes through the file path take 16 reads of 64 KiB, the last one partial and setting
  // eof.
  std::ofstream(dir.path() / "f", std::ios::binary) << million;
  EXPECT_EQ(hex(*khv::runtime::sha256File(dir.path() / "f")),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // A file that cannot be opened yields no digest, not the digest of empty input.
  EXPECT_FALSE(khv::runtime::sha256File(dir.path() / "missing"));
}

template <std::size_t N>
std::array<std::uint8_t, N> fromHex(const char* text) {
  std::array<std::uint8_t, N> out{};
  // Two hex digits per byte, so the text must hold at least 2*N digits.
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(std::stoi(std::string(text + 2 * i, 2), nullptr, 16));
  return out;
}

// A signature made with `openssl dgst -sha256 -sign`; each platform's library must take it.
TEST(P256, VerifiesAnOpenSslSignatureAndRefusesEveryChange) {
  using khv::runtime::P256PublicKey;
  using khv::runtime::P256Signature;
  const auto key = fromHex<65>(
      "045c2319c6102cba559758ce4b73db2a41c04dd177e7e42a8f88ad254af8ed02b2651b292fe96c659b53e94c1c895b97a9fa7aa635ea60cc"
      "8616efe1b19ae4065d");
  const auto other = fromHex<65>(
      "049bb88d85c7b5442080bbf9b46e61ea9ecb324eaf70b8e892221e179aee619ec6eb2ab031e8254c01a2a0b70c11c70a963174ac3c7ee324"
      "2c183a47898710a4e3");
  const auto sig = fromHex<64>(
      "6df24a05f267e1d8bcc70d3ee9272fc8f7676db37070a199205727bea34bf628f04efa0bf1ec7d1817c090c087404d7d74b5c15e1658055c"
      "45cbeb81e573b186");
  const std::string message = "Keelhaven test vector";
  EXPECT_TRUE(khv::runtime::verifyP256Sha256(key, message.data(), message.size(), sig));

  std::string changed = message;
  changed[0] ^= 1;
  EXPECT_FALSE(khv::runtime::verifyP256Sha256(key, changed.data(), changed.size(), sig)) << "one bit of the data";
  EXPECT_FALSE(khv::runtime::verifyP256Sha256(key, message.data(), message.size() - 1, sig)) << "one byte fewer";
  EXPECT_FALSE(khv::runtime::verifyP256Sha256(other, message.data(), message.size(), sig)) << "another key";
  // One bit flipped at both ends of r (bytes 0 and 31) and of s (bytes 32 and 63).
  for (std::size_t at : {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{63}}) {
    P256Signature bent = sig;
    bent[at] ^= 0x40;
    EXPECT_FALSE(khv::runtime::verifyP256Sha256(key, message.data(), message.size(), bent)) << "signature byte " << at;
  }
  // An all-zero r and s lies outside the range ECDSA accepts.
  EXPECT_FALSE(khv::runtime::verifyP256Sha256(key, message.data(), message.size(), P256Signature{})) << "r = s = 0";
  P256PublicKey offCurve = key;
  // One bit of Y changed is expected to leave a point that is not on the curve.
  offCurve[64] ^= 1;
  EXPECT_FALSE(khv::runtime::verifyP256Sha256(offCurve, message.data(), message.size(), sig)) << "not a point";
  P256PublicKey compressed = key;
  // Only the 0x04 uncompressed prefix is taken; the Windows code checks that byte directly.
  compressed[0] = 0x02;
  EXPECT_FALSE(khv::runtime::verifyP256Sha256(compressed, message.data(), message.size(), sig)) << "not uncompressed";
}

}  // namespace
