// Captured output as it is read back (lossy UTF-8) and cut for the page.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/parts.h"
#include "platform/process.h"

using namespace taruss;

namespace {

std::size_t scalar_values(std::string_view valid_utf8) {
  std::size_t n = 0;
  for (char c : valid_utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks how much to keep; the rest is the output.
  std::size_t n = data[0] == 0xFF ? std::string::npos : data[0];
  std::string_view raw(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string text = utf8_lossy(raw);
  // Lossy decoding leaves well-formed text as it is, so a second pass must too.
  if (utf8_lossy(text) != text) std::abort();

  std::string tail = tail_chars(text, n);
  if (text.find(tail) == std::string::npos) std::abort();
  if (n != std::string::npos && scalar_values(tail) > n) std::abort();
  if (utf8_lossy(tail) != tail) std::abort();  // never a cut through a character

  // Bytes that were never decoded must not trip it either.
  (void)tail_chars(raw, n);
  return 0;
}
