// Minisign key and signature files as Base64 text: first line the key, second
// the signature, the rest the signed message.
#include <cstdint>
#include <string_view>

#include "shell/minisign.h"

using namespace taruss;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto line = [&input]() {
    auto nl = input.find('\n');
    std::string_view l = input.substr(0, nl);
    input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);
    return l;
  };
  std::string_view key_text = line();
  std::string_view sig_text = line();
  auto key = read_minisign_key(key_text);
  auto sig = read_minisign_signature(sig_text);
  // Either reader may be handed the other's file.
  (void)read_minisign_key(sig_text);
  (void)read_minisign_signature(key_text);
  if (key && sig) (void)verify_minisign(*key, *sig, input);
  return 0;
}
