// Windows: CNG (bcrypt). The algorithm providers are opened once and kept for the process.
#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/runtime/sha256.h"

namespace khv::runtime {
namespace {

// Yields null on any failure, so callers test a single value.
BCRYPT_ALG_HANDLE provider(LPCWSTR algorithm) {
  BCRYPT_ALG_HANDLE handle = nullptr;
  if (BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, 0) != 0) return nullptr;
  return handle;
}

BCRYPT_ALG_HANDLE sha256Provider() {
  // A function-local static: opened once on first use, even under concurrent first calls, and
  // never closed, so the handle lasts the process.
  static BCRYPT_ALG_HANDLE handle = provider(BCRYPT_SHA256_ALGORITHM);
  return handle;
}

BCRYPT_ALG_HANDLE ecdsaProvider() {
  static BCRYPT_ALG_HANDLE handle = provider(BCRYPT_ECDSA_P256_ALGORITHM);
  return handle;
}

}  // namespace

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash) BCryptDestroyHash(hash);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  // Only a system without SHA-256 fails here: no digest can be trusted then.
  BCRYPT_ALG_HANDLE alg = sha256Provider();
  if (!alg || BCryptCreateHash(alg, &state_->hash, nullptr, 0, nullptr, 0, 0) != 0) std::abort();
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t size) {
  auto* p = static_cast<PUCHAR>(const_cast<void*>(data));
  // CNG takes at most a ULONG per call.
  while (size) {
    // Keeps each call within a ULONG; e.g. 0x90000000 bytes go in as 0x40000000, 0x40000000, then
    // 0x10000000.
    const ULONG n = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
    if (BCryptHashData(state_->hash, p, n, 0) != 0) std::abort();
    p += n;
    size -= n;
  }
}

Digest Sha256::finish() {
  Digest out{};
  if (BCryptFinishHash(state_->hash, out.data(), static_cast<ULONG>(out.size()), 0) != 0) std::abort();
  return out;
}

bool verifyP256Sha256(const P256PublicKey& key, const void* data, std::size_t size, const P256Signature& signature) {
  BCRYPT_ALG_HANDLE alg = ecdsaProvider();
  // Only the uncompressed form is taken, because its leading byte is dropped below and the CNG
  // blob holds just X and Y.
  if (!alg || key[0] != 0x04) return false;
  // BCRYPT_ECCPUBLIC_BLOB: the blob head, then X and Y.
  std::vector<UCHAR> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 64);
  // The head names the P-256 public key magic and 32 bytes per coordinate.
  BCRYPT_ECCKEY_BLOB head{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
  std::memcpy(blob.data(), &head, sizeof head);
  std::memcpy(blob.data() + sizeof head, key.data() + 1, 64);
  BCRYPT_KEY_HANDLE handle = nullptr;
  // A failed import, as for a point off the curve, returns false with no key handle to destroy.
  if (BCryptImportKeyPair(alg, nullptr, BCRYPT_ECCPUBLIC_BLOB, &handle, blob.data(), static_cast<ULONG>(blob.size()),
                          0) != 0)
    return false;
  // CNG verifies a precomputed hash, so the message is digested here; the signature is already in
  // the r-then-s form CNG takes.
  Digest digest = sha256(data, size);
  // Copied because CNG takes the signature through a non-const pointer.
  P256Signature copy = signature;
  const bool ok = BCryptVerifySignature(handle, nullptr, digest.data(), static_cast<ULONG>(digest.size()), copy.data(),
                                        static_cast<ULONG>(copy.size()), 0) == 0;
  BCryptDestroyKey(handle);
  return ok;
}

}  // namespace khv::runtime
