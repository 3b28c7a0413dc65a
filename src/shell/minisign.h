// Readers and the check of minisign public keys and signatures. Plain
// functions over text so that they can be exercised with any input.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace taruss {

struct MinisignKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> public_key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers BLAKE2b-512 of the message
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

// `key_file_base64` is the Base64 text of a whole public key file (an
// untrusted-comment line and the key line).
std::expected<MinisignKey, std::string> read_minisign_key(std::string_view key_file_base64);
// `signature_file_base64` is the Base64 text of a whole .minisig file.
std::expected<MinisignSignature, std::string> read_minisign_signature(std::string_view signature_file_base64);
// Checks the key id, the signature over the message and the global signature
// over the signature and its trusted comment.
std::expected<void, std::string> verify_minisign(const MinisignKey& key, const MinisignSignature& sig,
                                                 std::string_view message);

}  // namespace taruss
