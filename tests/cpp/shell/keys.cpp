#include "keys.h"

#include <atomic>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::string base64(const std::string& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    unsigned v = 0;
    for (std::size_t j = 0; j < 3; ++j) v = v << 8 | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0u);
    for (std::size_t j = 0; j < 4; ++j) out += j <= n ? alphabet[v >> (18 - 6 * j) & 63] : '=';
  }
  return out;
}

// Lenient on line breaks, as the files minisign writes need.
std::string unbase64(const std::string& text) {
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '\n' || c == '=') continue;
    auto pos = alphabet.find(c);
    if (pos == std::string_view::npos) throw std::runtime_error("not Base64");
    v = v << 6 | static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(v >> bits & 0xff);
    }
  }
  return out;
}

SigningKey::SigningKey(const fs::path& d) : dir(d) {
  fs::create_directories(dir);
  run_minisign({"-G", "-W", "-p", dir / "key.pub", "-s", dir / "key.sec"}, dir / "key.pub");
  pubkey_base64 = base64(read_file(dir / "key.pub"));
}

std::string SigningKey::sign(const std::string& bytes, bool legacy) const {
  static std::atomic<int> counter = 0;
  auto work = dir / ("sig-" + std::to_string(counter++));
  fs::create_directories(work);
  auto file = work / "package";
  std::ofstream(file, std::ios::binary) << bytes;
  std::vector<fs::path> args{"-S", "-s", dir / "key.sec", "-m", file, "-x", work / "package.minisig",
                             "-t", "taruss test package"};
  if (legacy) args.emplace_back("-l");
  run_minisign(args, work / "package.minisig");
  auto sig = base64(read_file(work / "package.minisig"));
  std::error_code ec;
  fs::remove_all(work, ec);
  return sig;
}
