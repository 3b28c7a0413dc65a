// The assistant's folders, finding `claude`, and the command lines' common form.
#include <cstdlib>
#include <system_error>

#include "agent/assistant.h"
#include "platform/errors.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

std::expected<fs::path, std::string> assistant_work_dir() {
  auto base = local_data_dir();
  if (!base) return std::unexpected(base.error());
  fs::path w = *base / "mi-kollegak" / "munka";
  std::error_code ec;
  fs::create_directories(w, ec);
  if (ec) return std::unexpected(os_error_text(ec));
  return w;
}

std::optional<fs::path> locate_claude() {
  std::vector<fs::path> candidates;
  const char* home = std::getenv("HOME");
  candidates.push_back(fs::path(home ? home : "") / ".local" / "bin" / "claude");
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    for (;;) {
      auto colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      candidates.push_back(entry.empty() ? fs::path("claude") : fs::path(entry) / "claude");
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const auto& c : candidates) {
    std::error_code ec;
    if (!fs::is_regular_file(c, ec)) continue;
    // The child starts in the work folder, so a relative find must not stay relative.
    auto full = fs::absolute(c, ec);
    if (!ec) return full;
  }
  return std::nullopt;
}

std::expected<ProcessCommand, std::string> claude_command(std::vector<std::string> args) {
  auto claude = locate_claude();
  if (!claude) return std::unexpected(std::string(no_claude_text));
  return ProcessCommand{
      .program = claude->string(),
      .args = std::move(args),
      .unset_env = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"},
      .set_env = {},
  };
}

std::string system_tool_path(std::string_view name) {
  // Debian's bsdtar is the libarchive tar that unpacks ZIP archives; GNU tar does not.
  if (name == "tar") return "/usr/bin/bsdtar";
  return "/usr/bin/" + std::string(name);
}
