// Linux: libcrypto's EVP interface.
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>

#include "host/runtime/sha256.h"

namespace khv::runtime {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  // Only an exhausted heap or a libcrypto without SHA-256 fails here: no digest can be trusted then.
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) std::abort();
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t size) {
  if (size && EVP_DigestUpdate(state_->ctx, data, size) != 1) std::abort();
}

Digest Sha256::finish() {
  Digest out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->ctx, out.data(), &length) != 1 || length != out.size()) std::abort();
  return out;
}

bool verifyP256Sha256(const P256PublicKey& key, const void* data, std::size_t size, const P256Signature& signature) {
  // The SubjectPublicKeyInfo of a P-256 key is this fixed head and the point.
  static constexpr std::uint8_t kHead[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d,
                                           0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01,
                                           0x07, 0x03, 0x42, 0x00};
  std::uint8_t spki[sizeof kHead + 65];
  std::memcpy(spki, kHead, sizeof kHead);
  std::memcpy(spki + sizeof kHead, key.data(), key.size());
  const unsigned char* p = spki;
  EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, sizeof spki);
  if (!pkey) return false;

  // libcrypto takes the DER form of (r, s).
  bool ok = false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
  unsigned char* der = nullptr;
  int der_size = 0;
  if (sig && r && s && ECDSA_SIG_set0(sig, r, s) == 1) {
    r = s = nullptr;  // owned by sig now
    der_size = i2d_ECDSA_SIG(sig, &der);
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (der_size > 0 && ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pkey) == 1)
    ok = EVP_DigestVerify(ctx, der, static_cast<std::size_t>(der_size), static_cast<const unsigned char*>(data), size) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  BN_free(r);
  BN_free(s);
  ECDSA_SIG_free(sig);
  EVP_PKEY_free(pkey);
  return ok;
}

}  // namespace khv::runtime
