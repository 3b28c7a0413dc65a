#include "platform/process_common.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <string_view>

#include "platform/environment.h"

namespace taruss {

std::filesystem::path capture_file_path(const std::filesystem::path& work_dir) {
  auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  if (since_epoch < 0) since_epoch = 0;
  return work_dir.parent_path() / ("kimenet-" + std::to_string(since_epoch) + ".txt");
}

std::string read_capture_tail(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  // Opening at the end makes tellg the file size; its failure value of -1 becomes 0, so the result
  // is empty.
  auto size = static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0));
  // A file 5 bytes over the limit is read from offset 5; a smaller one from the start.
  std::size_t from = size > capture_read_limit ? size - capture_read_limit : 0;
  in.seekg(static_cast<std::streamoff>(from));
  // A child left behind may still be writing: read only what was there.
  std::string data(size - from, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  if (in.bad()) return {};
  // A file that shrank meanwhile gives a short read, which sets eof and fail but not bad, so the
  // bytes that did arrive are kept.
  data.resize(static_cast<std::size_t>(in.gcount()));
  // A cut through the middle of a character is ours, not the child's fault.
  if (from > 0) {
    // Continuation bytes look like 10xxxxxx, and a character has at most three. If the cut falls
    // after the E2 of E2 82 AC, the two bytes left over are dropped.
    std::size_t skip = 0;
    while (skip < 3 && skip < data.size() && (static_cast<unsigned char>(data[skip]) & 0xC0) == 0x80) ++skip;
    data.erase(0, skip);
  }
  return data;
}

std::vector<std::string> child_environment(const ProcessCommand& command, bool names_ignore_case) {
  auto same = [&](std::string_view a, std::string_view b) {
    if (!names_ignore_case) return a == b;
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
             return std::tolower(x) == std::tolower(y);
           });
  };
  std::vector<std::string> env;
  // Names being set are removed here too, so the inherited value does not stay beside the new one.
  auto removed = [&](std::string_view entry) {
    // Windows keeps per-drive folders in entries named "=C:"; the name's own '=' is not the separator.
    auto name = entry.substr(0, entry.find('=', 1));
    for (const auto& u : command.unset_env)
      if (same(name, u)) return true;
    for (const auto& [k, v] : command.set_env)
      if (same(name, k)) return true;
    return false;
  };
  for (auto& entry : start_environment())
    if (!removed(entry)) env.push_back(std::move(entry));
  // Settings come last and unfiltered: a name both unset and set ends up set.
  for (const auto& [k, v] : command.set_env) env.push_back(k + "=" + v);
  return env;
}

std::string utf8_lossy(std::string_view in) {
  static constexpr char replacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t len = 0;
    // The narrowed ranges refuse overlong forms (after E0 and F0), surrogates (after ED) and
    // values above U+10FFFF (after F4).
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += replacement;
      ++i;
      continue;
    }
    // k counts the bytes accepted so far, so a broken sequence costs one replacement and the byte
    // that broke it is read again. E2 82 41 gives one replacement, then "A".
    std::size_t k = 1;
    for (; k < len && i + k < in.size(); ++k) {
      auto c = static_cast<unsigned char>(in[i + k]);
      bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
    }
    if (k == len) out.append(in.substr(i, len));
    else out += replacement;
    i += k;
  }
  return out;
}

}  // namespace taruss
