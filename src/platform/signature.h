// The two primitives of the update signature check, from each OS edition's
// crypto library (libsodium on Linux, libgcrypt on Windows, where libsodium
// has no mingw-w64 package). The minisign formats are read elsewhere.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace taruss {

// BLAKE2b-512 of `message` (minisign's prehashed form signs this digest).
std::expected<std::array<unsigned char, 64>, std::string> blake2b_512(std::string_view message);
// True when `signature` is a valid Ed25519 signature of `message` under
// `public_key`; an error only when the library itself fails.
std::expected<bool, std::string> ed25519_verify(const std::array<unsigned char, 64>& signature,
                                                std::string_view message,
                                                const std::array<unsigned char, 32>& public_key);

}  // namespace taruss
