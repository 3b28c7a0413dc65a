// The minisign readers and the check, against keys and signatures that
// Debian's minisign makes at test time.
#include <gtest/gtest.h>

#include <functional>

#include "shell/minisign.h"
#include "keys.h"

using namespace taruss;

namespace {

// Replaces line `n` (0-based) of a signature file given as Base64.
std::string with_line(const std::string& sig_base64, std::size_t n, const std::string& line) {
  std::string file = unbase64(sig_base64);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = file.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(file.substr(start, nl - start));
  lines.at(n) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return base64(out);
}

std::string signature_line(const std::string& sig_base64) {
  std::string file = unbase64(sig_base64);
  auto first = file.find('\n') + 1;
  return file.substr(first, file.find('\n', first) - first);
}

using Minisign = WithKeys;

TEST_F(Minisign, KeyReaderRefusesWhatIsNotAKeyFile) {
  std::string file = unbase64(key->pubkey_base64);
  std::string key_line = file.substr(file.find('\n') + 1);
  std::string raw = unbase64(key_line.substr(0, key_line.find('\n')));
  // The same key file with blank lines to one byte past a multiple of three:
  // its Base64 ends in "x==", with four unused bits in x.
  std::string padded_file = file;
  while (padded_file.size() % 3 != 1) padded_file += "\n";
  std::string padded = base64(padded_file);
  std::string bits_set = padded;
  constexpr std::string_view digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  char& last = bits_set[bits_set.size() - 3];
  last = digits[digits.find(last) | 1];
  struct Row {
    const char* name;
    std::string text;
  } rows[] = {
      {"empty", ""},
      {"not Base64", "%%%not base64%%%"},
      {"only the key line", base64(key_line)},
      {"another algorithm", base64("untrusted comment: k\n" + base64("Xy" + raw.substr(2)) + "\n")},
      {"too short", base64("untrusted comment: k\n" + base64(raw.substr(0, 30)) + "\n")},
      {"extra lines", base64(file + "junk\n")},
      {"Base64 without its padding", padded.substr(0, padded.size() - 2)},
      {"Base64 with unused bits set", bits_set},
  };
  for (const auto& row : rows) EXPECT_FALSE(read_minisign_key(row.text)) << row.name;
  EXPECT_TRUE(read_minisign_key(key->pubkey_base64));
  EXPECT_TRUE(read_minisign_key(padded));
}

TEST_F(Minisign, SignatureReaderRefusesBrokenFiles) {
  std::string good = key->sign("package bytes", false);
  std::string sig_raw = unbase64(signature_line(good));
  struct Row {
    const char* name;
    std::string text;
  } rows[] = {
      {"garbage", "this is not a signature"},
      {"truncated", good.substr(0, good.size() / 2)},
      {"no trusted comment", with_line(good, 2, "a comment without its prefix")},
      {"unknown algorithm", with_line(good, 1, base64("Xy" + sig_raw.substr(2)))},
      {"short signature", with_line(good, 1, base64(sig_raw.substr(0, 40)))},
      {"short global signature", with_line(good, 3, base64(std::string(32, 'g')))},
  };
  for (const auto& row : rows) EXPECT_FALSE(read_minisign_signature(row.text)) << row.name;
  EXPECT_TRUE(read_minisign_signature(good));
}

TEST_F(Minisign, VerifiesBothAlgorithmsAndRefusesEveryForgery) {
  const std::string message = "#!/bin/sh\necho a package\n";
  struct Row {
    const char* name;
    bool legacy;
    std::function<std::string()> signature;
    std::string message;
    bool valid;
  } rows[] = {
      {"prehashed", false, [&] { return key->sign(message, false); }, message, true},
      {"legacy", true, [&] { return key->sign(message, true); }, message, true},
      {"tampered message (prehashed)", false, [&] { return key->sign(message, false); }, message + " ", false},
      {"tampered message (legacy)", true, [&] { return key->sign(message, true); }, message + " ", false},
      {"another key", false, [&] { return other->sign(message, false); }, message, false},
      {"another key under our key id", false,
       [&] {
         std::string ours = unbase64(signature_line(key->sign(message, false)));
         std::string sig = other->sign(message, false);
         std::string theirs = unbase64(signature_line(sig));
         return with_line(sig, 1, base64(theirs.substr(0, 2) + ours.substr(2, 8) + theirs.substr(10)));
       },
       message, false},
      {"altered trusted comment", false,
       [&] { return with_line(key->sign(message, false), 2, "trusted comment: something else"); }, message, false},
      {"prehashed signature relabelled legacy", true,
       [&] {
         std::string sig = key->sign(message, false);
         std::string raw = unbase64(signature_line(sig));
         return with_line(sig, 1, base64("Ed" + raw.substr(2)));
       },
       message, false},
  };
  auto pub = read_minisign_key(key->pubkey_base64);
  ASSERT_TRUE(pub);
  for (const auto& row : rows) {
    auto sig = read_minisign_signature(row.signature());
    ASSERT_TRUE(sig) << row.name;
    EXPECT_EQ(sig->prehashed, !row.legacy) << row.name;
    EXPECT_EQ(verify_minisign(*pub, *sig, row.message).has_value(), row.valid) << row.name;
  }
}

}  // namespace
