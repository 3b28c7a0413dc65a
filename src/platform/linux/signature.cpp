#include "platform/signature.h"

#include <sodium.h>

namespace taruss {

namespace {

bool sodium_ready() { return sodium_init() >= 0; }

}  // namespace

std::expected<std::array<unsigned char, 64>, std::string> blake2b_512(std::string_view message) {
  if (!sodium_ready()) return std::unexpected(std::string("libsodium init failed"));
  static_assert(crypto_generichash_BYTES_MAX == 64);
  std::array<unsigned char, 64> digest{};
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(message.data()),
                     message.size(), nullptr, 0);
  return digest;
}

std::expected<bool, std::string> ed25519_verify(const std::array<unsigned char, 64>& signature,
                                                std::string_view message,
                                                const std::array<unsigned char, 32>& public_key) {
  if (!sodium_ready()) return std::unexpected(std::string("libsodium init failed"));
  return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), public_key.data()) == 0;
}

}  // namespace taruss
