#include "shell/minisign.h"

#include <cstring>
#include <optional>
#include <vector>

#include "platform/signature.h"

namespace taruss {

namespace {

constexpr std::string_view bad_key = "A frissítések aláíró kulcsa hibás.";
constexpr std::string_view bad_signature = "A frissítés aláírása hibás.";

// Strict Base64 (the standard alphabet, padding required, nothing after it,
// unused bits zero), so that one key or signature has one spelling only.
std::optional<std::string> base64_decode(std::string_view text) {
  // Empty text passes and decodes to an empty string; the callers' length checks refuse that.
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    // Padding counts only in the last group, and a '=' in third place only when the fourth is one
    // too. In "QQ=Q" the '=' therefore reaches value(), which refuses it.
    int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
    unsigned bits = 0;
    for (int j = 0; j < 4 - pad; ++j) {
      int v = value(text[i + j]);
      if (v < 0) return std::nullopt;
      bits = bits << 6 | static_cast<unsigned>(v);
    }
    // Moves a short group up to the full 24 bits, so the bytes sit where they do in a whole one.
    // "QQ==" gives 0x410 and then 0x410000, whose top byte is "A"; "QR==" gives 0x411000 and is
    // refused for its leftover bits.
    bits <<= 6 * pad;
    if ((pad == 1 && (bits & 0xff)) || (pad == 2 && (bits & 0xffff))) return std::nullopt;
    out += static_cast<char>(bits >> 16);
    if (pad < 2) out += static_cast<char>(bits >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(bits & 0xff);
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The lines are views into `text`, which must outlive them. A final newline adds no empty line,
// but blank lines in between are kept: "a\r\n\nb\n" gives "a", "" and "b".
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

// Copies N bytes without looking at the length of `from`, so callers must have checked it first.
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
  // Blank lines may follow the key line, but no other content.
  for (std::size_t i = 2; i < lines.size(); ++i)
    if (!trim(lines[i]).empty()) return std::unexpected(std::string(bad_key));
  MinisignKey key;
  copy_into(key.key_id, std::string_view(*raw).substr(2, 8));
  // Offset 10 skips the two algorithm letters and the 8-byte key id.
  copy_into(key.public_key, std::string_view(*raw).substr(10, 32));
  return key;
}

std::expected<MinisignSignature, std::string> read_minisign_signature(std::string_view signature_file_base64) {
  auto fail = [] { return std::unexpected(std::string(bad_signature)); };
  auto file = base64_decode(trim(signature_file_base64));
  if (!file) return fail();
  auto lines = split_lines(*file);
  constexpr std::string_view trusted_prefix = "trusted comment: ";
  // Four lines are needed: the untrusted comment, the signature, the trusted comment and the
  // global signature. Checking the count first keeps the indexing below in range.
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(trusted_prefix))
    return fail();
  for (std::size_t i = 4; i < lines.size(); ++i)
    if (!trim(lines[i]).empty()) return fail();

  auto raw = base64_decode(trim(lines[1]));
  // The algorithm, the 8-byte key id, the 64-byte Ed25519 signature.
  if (!raw || raw->size() != 2 + 8 + 64) return fail();
  MinisignSignature sig;
  auto alg = raw->substr(0, 2);
  // The two algorithm names differ only in the case of the second letter, so the comparison must
  // stay case-sensitive.
  if (alg == "ED")
    sig.prehashed = true;
  else if (alg != "Ed")
    return fail();
  copy_into(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(sig.signature, std::string_view(*raw).substr(10, 64));

  // Kept untrimmed, because the global signature covers these exact bytes; a removed trailing
  // space would make a valid signature fail.
  sig.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  auto global = base64_decode(trim(lines[3]));
  if (!global || global->size() != 64) return fail();
  copy_into(sig.global_signature, *global);
  return sig;
}

std::expected<void, std::string> verify_minisign(const MinisignKey& key, const MinisignSignature& sig,
                                                 std::string_view message) {
  // A foreign key id ends here with its own message, before any hashing.
  if (sig.key_id != key.key_id)
    return std::unexpected(std::string("A frissítést nem a program kulcsával írták alá."));

  // Declared outside the branch because `message` may point into it until the signature has been
  // checked.
  std::array<unsigned char, 64> digest{};
  if (sig.prehashed) {
    auto hashed = blake2b_512(message);
    if (!hashed) return std::unexpected(hashed.error());
    digest = *hashed;
    message = std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
  constexpr std::string_view invalid = "A frissítés aláírása nem érvényes.";
  auto valid = ed25519_verify(sig.signature, message, key.public_key);
  // An error means that the check could not be carried out; a false result means that it ran and
  // the signature does not match.
  if (!valid) return std::unexpected(valid.error());
  if (!*valid) return std::unexpected(std::string(invalid));

  // The trusted comment is only trustworthy through the global signature.
  std::string global_msg(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  // The signed text is the 64 raw signature bytes followed directly by the comment. It is passed
  // unhashed even when the message itself was prehashed.
  global_msg += sig.trusted_comment;
  valid = ed25519_verify(sig.global_signature, global_msg, key.public_key);
  if (!valid) return std::unexpected(valid.error());
  if (!*valid) return std::unexpected(std::string(invalid));
  return {};
}

}  // namespace taruss
