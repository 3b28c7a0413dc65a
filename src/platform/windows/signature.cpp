// libgcrypt: Ed25519 through its EdDSA, BLAKE2b-512 among its digests.
#include "platform/signature.h"

#include <gcrypt.h>

#include <mutex>

namespace taruss {

namespace {

// The library must be initialised once, before its first use, by the
// program; no secure memory is needed to check signatures.
bool gcrypt_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    if (!gcry_check_version(GCRYPT_VERSION)) return;
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    ready = true;
  });
  return ready;
}

std::string gcrypt_text(gcry_error_t err) { return std::string("libgcrypt: ") + gcry_strerror(err); }

struct Sexp {
  gcry_sexp_t s = nullptr;
  Sexp() = default;
  Sexp(const Sexp&) = delete;
  Sexp& operator=(const Sexp&) = delete;
  ~Sexp() { gcry_sexp_release(s); }
};

}  // namespace

std::expected<std::array<unsigned char, 64>, std::string> blake2b_512(std::string_view message) {
  if (!gcrypt_ready()) return std::unexpected(std::string("libgcrypt init failed"));
  static_assert(64 == 512 / 8);
  std::array<unsigned char, 64> digest{};
  gcry_md_hash_buffer(GCRY_MD_BLAKE2B_512, digest.data(), message.data(), message.size());
  return digest;
}

std::expected<bool, std::string> ed25519_verify(const std::array<unsigned char, 64>& signature,
                                                std::string_view message,
                                                const std::array<unsigned char, 32>& public_key) {
  if (!gcrypt_ready()) return std::unexpected(std::string("libgcrypt init failed"));
  Sexp key, sig, data;
  const auto* raw = reinterpret_cast<const char*>(signature.data());
  if (auto err = gcry_sexp_build(&key.s, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                                 static_cast<int>(public_key.size()), public_key.data()))
    return std::unexpected(gcrypt_text(err));
  // R and S, the two halves of the signature.
  if (auto err = gcry_sexp_build(&sig.s, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, raw, 32, raw + 32))
    return std::unexpected(gcrypt_text(err));
  if (auto err = gcry_sexp_build(&data.s, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                                 static_cast<int>(message.size()), message.data()))
    return std::unexpected(gcrypt_text(err));
  // Any refusal (a bad signature, a key that is no curve point) is a
  // signature that does not verify.
  return gcry_pk_verify(sig.s, data.s, key.s) == 0;
}

}  // namespace taruss
