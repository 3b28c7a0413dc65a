// Throw-away minisign keys and signatures made with Debian's minisign, for
// the signature tests of both editions (under wine the Windows test program
// starts the build machine's minisign).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

std::string base64(const std::string& bytes);
std::string unbase64(const std::string& text);

// Runs minisign with `args` (paths as the test program sees them) and waits
// for `made`, the file it writes; throws with what went wrong otherwise.
void run_minisign(const std::vector<std::filesystem::path>& args, const std::filesystem::path& made);
// A fresh folder for keys and signatures, removed by the suite.
std::filesystem::path make_key_folder();

// An unencrypted key pair in `dir`.
struct SigningKey {
  std::filesystem::path dir;
  std::string pubkey_base64;  // Base64 of the whole public key file
  explicit SigningKey(const std::filesystem::path& dir);
  // Base64 of the .minisig file; `legacy` signs the message itself ("Ed").
  std::string sign(const std::string& bytes, bool legacy) const;
};

// A suite with two throw-away key pairs: the program's and a stranger's.
class WithKeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new std::filesystem::path(make_key_folder());
    key = new SigningKey(*dir / "key");
    other = new SigningKey(*dir / "other");
  }
  static void TearDownTestSuite() {
    delete key;
    delete other;
    std::error_code ec;
    std::filesystem::remove_all(*dir, ec);
    delete dir;
  }
  static inline std::filesystem::path* dir;
  static inline SigningKey* key;
  static inline SigningKey* other;
};
