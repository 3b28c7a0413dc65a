// Cutting captured output down to what the page gets.
#include <algorithm>

#include "agent/parts.h"

namespace taruss {

namespace {

// UTF-8 continuation bytes have the form 10xxxxxx, so the top two bits alone tell them from lead
// bytes and ASCII.
bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Code point of the UTF-8 sequence at text[i, end); a stray byte stands for itself.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t end) {
  auto b = static_cast<unsigned char>(text[i]);
  std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  // A sequence cut short by `end` is not decoded, so the loop below never reads past the range.
  if (len == 1 || end - i < len) return b;
  // The mask keeps the lead byte's payload bits. E2 80 89 has len 3 and mask 0x0F: cp goes 0x2,
  // 0x80, 0x2009, which is white space.
  char32_t cp = b & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return cp;
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Takes at least one byte, whatever it is, so the trimming loop advances even on malformed text.
std::size_t sequence_end(std::string_view text, std::size_t i) {
  std::size_t j = i + 1;
  while (j < text.size() && j < i + 4 && is_continuation(static_cast<unsigned char>(text[j]))) ++j;
  return j;
}

// Needs `end` above zero. Goes back four bytes at most, the longest UTF-8 sequence.
std::size_t sequence_start(std::string_view text, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && end - i < 4 && is_continuation(static_cast<unsigned char>(text[i]))) --i;
  return i;
}

}  // namespace

std::string tail_chars(std::string_view text, std::size_t n) {
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    std::size_t next = sequence_end(text, begin);
    if (!is_white_space(decode_at(text, begin, next))) break;
    begin = next;
  }
  while (end > begin) {
    std::size_t start = sequence_start(text, end);
    // In a long row of continuation bytes the backward step can land before `begin`, which ends
    // the trimming.
    if (start < begin || !is_white_space(decode_at(text, start, end))) break;
    end = start;
  }
  std::size_t from = end;
  // Counts characters, not bytes: for "abcdé" and n = 2, `from` goes 6, 4, 3 and "dé" is kept,
  // three bytes long.
  for (std::size_t kept = 0; kept < n && from > begin; ++kept) from = std::max(sequence_start(text, from), begin);
  return std::string(text.substr(from, end - from));
}

}  // namespace taruss
