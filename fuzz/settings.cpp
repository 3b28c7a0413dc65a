// The settings file reader over any bytes, then the stored token's opening.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/settings_store.h"
#include "platform/data_protection.h"

using namespace taruss;

namespace {

std::filesystem::path home;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The token key lives under the data folder: a private one, made once, so
  // that sealed tokens in the input reach the real opening step.
  home = std::filesystem::temp_directory_path() / ("taruss-fuzz-settings-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
  });
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  if (!protect_token("seed")) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto settings = read_settings_text(text);
  if (!settings) return 0;
  if (settings->token) (void)unprotect_token(*settings->token);
  // What was read goes back to the page and may come back: it must read the same.
  auto again = settings_from_json(settings_to_json(*settings));
  if (!again || *again != *settings) std::abort();
  return 0;
}
