#include "platform/environment.h"

#include <windows.h>

#include <optional>

#include "platform/windows/wide.h"

namespace taruss {

namespace {

std::optional<std::vector<std::string>> kept;

std::vector<std::string> current() {
  std::vector<std::string> env;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return env;
  // Entries end in a null character, and an empty one ends the block.
  for (const wchar_t* e = block; *e; e += wcslen(e) + 1) env.push_back(narrow(e));
  FreeEnvironmentStringsW(block);
  return env;
}

}  // namespace

void keep_start_environment() { kept = current(); }

std::vector<std::string> start_environment() { return kept ? *kept : current(); }

}  // namespace taruss
