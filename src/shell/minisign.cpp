#include "shell/minisign.h"

#include <cstring>
#include <optional>
#include <vector>

#include <sodium.h>

namespace {

constexpr std::string_view bad_key = "A frissítések aláíró kulcsa hibás.";
constexpr std::string_view bad_signature = "A frissítés aláírása hibás.";

std::optional<std::string> base64_decode(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  // A null end pointer makes libsodium refuse anything after the Base64 text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

template <std::size_t N>
void copy_into(std::array<unsigned char, N>& to, std::string_view from) {
  std::memcpy(to.data(), from.data(), N);
}

}  // namespace

std::expected<MinisignKey, std::string> read_minisign_key(std::string_view key_file_base64) {
  auto file = base64_decode(trim(key_file_base64));
  if (!file) return std::unexpected(std::string(bad_key));
  auto lines = split_lines(*file);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:"))
    return std::unexpected(std::string(bad_key));
  auto raw = base64_decode(trim(lines[1]));
  // "Ed", the 8-byte key id, the 32-byte Ed25519 key.
  if (!raw || raw->size() != 2 + 8 + 32 || raw->substr(0, 2) != "Ed")
    return std::unexpected(std::string(bad_key));
  for (std::size_t i = 2; i < lines.size(); ++i)
    if (!trim(lines[i]).empty()) return std::unexpected(std::string(bad_key));
  MinisignKey key;
  copy_into(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(key.public_key, std::string_view(*raw).substr(10, 32));
  return key;
}

std::expected<MinisignSignature, std::string> read_minisign_signature(std::string_view signature_file_base64) {
  auto fail = [] { return std::unexpected(std::string(bad_signature)); };
  auto file = base64_decode(trim(signature_file_base64));
  if (!file) return fail();
  auto lines = split_lines(*file);
  constexpr std::string_view trusted_prefix = "trusted comment: ";
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(trusted_prefix))
    return fail();
  for (std::size_t i = 4; i < lines.size(); ++i)
    if (!trim(lines[i]).empty()) return fail();

  auto raw = base64_decode(trim(lines[1]));
  // The algorithm, the 8-byte key id, the 64-byte Ed25519 signature.
  if (!raw || raw->size() != 2 + 8 + 64) return fail();
  MinisignSignature sig;
  auto alg = raw->substr(0, 2);
  if (alg == "ED")
    sig.prehashed = true;
  else if (alg != "Ed")
    return fail();
  copy_into(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(sig.signature, std::string_view(*raw).substr(10, 64));

  sig.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  auto global = base64_decode(trim(lines[3]));
  if (!global || global->size() != 64) return fail();
  copy_into(sig.global_signature, *global);
  return sig;
}

std::expected<void, std::string> verify_minisign(const MinisignKey& key, const MinisignSignature& sig,
                                                 std::string_view message) {
  if (sodium_init() < 0) return std::unexpected(std::string("libsodium init failed"));
  if (sig.key_id != key.key_id)
    return std::unexpected(std::string("A frissítést nem a program kulcsával írták alá."));

  const auto* msg = reinterpret_cast<const unsigned char*>(message.data());
  std::size_t msg_len = message.size();
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  if (sig.prehashed) {
    static_assert(crypto_generichash_BYTES_MAX == 64);
    crypto_generichash(digest.data(), digest.size(), msg, msg_len, nullptr, 0);
    msg = digest.data();
    msg_len = digest.size();
  }
  constexpr std::string_view invalid = "A frissítés aláírása nem érvényes.";
  if (crypto_sign_verify_detached(sig.signature.data(), msg, msg_len, key.public_key.data()) != 0)
    return std::unexpected(std::string(invalid));

  // The trusted comment is only trustworthy through the global signature.
  std::string global_msg(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global_msg += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global_msg.data()), global_msg.size(),
                                  key.public_key.data()) != 0)
    return std::unexpected(std::string(invalid));
  return {};
}
