// keelhaven-sign: makes release signing keys and signs update manifests (release_keys.h has
// the signed form). The private key stays in its file; only the public point is printed.
//   keelhaven-sign keygen KEY.pem           new P-256 key, written only if the file is new
//   keelhaven-sign public KEY.pem           the key's row for release_keys.h
//   keelhaven-sign sign KEY.pem MANIFEST    the signed manifest, on standard output
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "updates/release_keys.h"

namespace {

using khv::runtime::P256PublicKey;
using khv::runtime::P256Signature;

// Prints the message on standard error and returns 1, so each caller can return it directly as the
// exit status.
int fail(const std::string& text) {
  std::cerr << "keelhaven-sign: " << text << "\n";
  return 1;
}

// Room for 4 characters per 3 bytes, rounded up, plus the terminating NUL that EVP_EncodeBlock
// writes; for example, 5 bytes reserve 4 × 2 + 1 = 9, and the result is cut back to the 8
// characters returned.
std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Returns null when the file cannot be opened or holds no readable private key; the caller must
// free a key that is returned.
EVP_PKEY* readKey(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return nullptr;
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return key;
}

// Accepts only a prime256v1 key whose encoded public point exactly fills P256PublicKey and starts
// with 0x04, the uncompressed form that release_keys.h stores as hex.
std::optional<P256PublicKey> pointOf(EVP_PKEY* key) {
  P256PublicKey point{};
  std::size_t size = 0;
  char group[32] = {};
  if (EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, nullptr) != 1 ||
      std::string(group) != "prime256v1")
    return std::nullopt;
  if (EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", point.data(), point.size(), &size) != 1 ||
      size != point.size() || point[0] != 0x04)
    return std::nullopt;
  return point;
}

// Prints an entry in the form of a kReleaseKeys row: the key id, then the point in hex.
void printRow(const P256PublicKey& point) {
  std::cout << "    {\"" << khv::updates::keyIdOf(point) << "\",\n     \""
            << khv::updates::toHex(point.data(), point.size()) << "\"},\n";
}

int keygen(const std::string& path) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return fail("cannot make a key");
  // Only its owner may read the key, and an existing file is never overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("cannot create " + path + " (it must not exist yet)");
  FILE* f = ::fdopen(fd, "w");
  const bool written = f && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // After a successful fdopen, fclose also closes the descriptor; only when fdopen failed is the
  // descriptor closed directly.
  const bool closed = f ? std::fclose(f) == 0 : ::close(fd) == 0;
  if (!written || !closed) return fail("cannot write " + path);
  const auto point = pointOf(key);
  EVP_PKEY_free(key);
  printRow(*point);
  return 0;
}

int sign(const std::string& keyPath, const std::string& manifestPath) {
  std::ifstream in(manifestPath, std::ios::binary);
  if (!in) return fail("cannot read " + manifestPath);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Parsing without exceptions gives a discarded value on bad JSON, which is not an object, so
  // malformed text and a non-object both fail at the next check.
  const nlohmann::json manifest = nlohmann::json::parse(bytes, nullptr, false);
  if (!manifest.is_object()) return fail(manifestPath + " is not a JSON object");
  // Each of these three must be a non-empty string; "notes" is optional and passes through
  // unchecked.
  for (const char* key : {"version", "url", "sha256"})
    if (!manifest.contains(key) || !manifest[key].is_string() || manifest[key].get<std::string>().empty())
      return fail(manifestPath + " has no \"" + key + "\"");

  EVP_PKEY* key = readKey(keyPath);
  if (!key) return fail("cannot read the private key " + keyPath);
  const auto point = pointOf(key);
  if (!point) return fail(keyPath + " is not a P-256 key");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t derSize = 0;
  std::string der;
  // The first call, with no buffer, gives the largest DER size; the second writes the signature
  // and sets the size to its real length, which varies from signature to signature.
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestSign(ctx, nullptr, &derSize, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1) {
    der.resize(derSize);
    if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(der.data()), &derSize,
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1)
      der.resize(derSize);
    else
      der.clear();
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (der.empty()) return fail("cannot sign");

  // The program takes r and s as two 32-byte numbers.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // The DER form is parsed into r and s; BN_bn2binpad left-pads each to 32 bytes and returns 32
  // only when the number fits.
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  P256Signature raw{};
  const bool split = sig && BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), 32) == 32 &&
                     BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + 32, 32) == 32;
  ECDSA_SIG_free(sig);
  // What the program will check, checked here first.
  if (!split || !khv::runtime::verifyP256Sha256(*point, bytes.data(), bytes.size(), raw))
    return fail("the signature does not verify");

  // The manifest travels as its exact input bytes in base64, so the signature covers those bytes
  // and not a re-serialized form of the JSON.
  nlohmann::json out = {{"manifest", base64(bytes)},
                        {"key_id", khv::updates::keyIdOf(*point)},
                        {"signature", base64(std::string(raw.begin(), raw.end()))}};
  // Programs before signed manifests read these unsigned; current ones ignore them.
  for (const char* field : {"version", "url", "sha256", "notes"})
    if (manifest.contains(field)) out[field] = manifest[field];
  std::cout << out.dump(2) << "\n";
  // A failed flush, for example to a closed output, gives exit status 1 even though the signature
  // was made.
  return std::cout.flush() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // With no arguments the command is empty, matches no branch and falls through to the usage text.
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "keygen" && argc == 3) return keygen(argv[2]);
  if (command == "public" && argc == 3) {
    EVP_PKEY* key = readKey(argv[2]);
    // A key that cannot be read gives no point; EVP_PKEY_free does nothing with a null key.
    const auto point = key ? pointOf(key) : std::nullopt;
    EVP_PKEY_free(key);
    if (!point) return fail(std::string("cannot read a P-256 key from ") + argv[2]);
    printRow(*point);
    return 0;
  }
  if (command == "sign" && argc == 4) return sign(argv[2], argv[3]);
  // Exit status 2 marks wrong usage, apart from the status 1 that fail() returns.
  std::cerr << "usage: keelhaven-sign keygen KEY.pem | public KEY.pem | sign KEY.pem MANIFEST.json\n";
  return 2;
}
