// The layout of a packed installer: the installer program, then the new
// program's bytes, then a 16-byte trailer (payload length, little-endian
// 64-bit, and a marker). Shared by the installer and its packer.
#pragma once

#include <cstdint>
#include <string_view>

namespace taruss {

inline constexpr std::string_view payload_marker = "TARUSSPL";
inline constexpr std::size_t payload_trailer_size = 8 + payload_marker.size();

inline void put_le64(unsigned char* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline std::uint64_t get_le64(const unsigned char* in) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}

}  // namespace taruss
