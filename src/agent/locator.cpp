// The assistant's folders, finding `claude`, and the command lines' common form.
#include <chrono>
#include <system_error>

#include "agent/parts.h"
#include "platform/agent_os.h"
#include "platform/errors.h"
#include "platform/paths.h"

namespace taruss {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> agent_work_dir() {
  auto base = local_data_dir();
  if (!base) return std::unexpected(base.error());
  fs::path w = *base / "mi-kollegak" / "munka";
  std::error_code ec;
  fs::create_directories(w, ec);
  if (ec) return std::unexpected(os_error_text(ec));
  return w;
}

namespace {

std::filesystem::file_time_type modified(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  // Unreadable times count as the Unix epoch.
  return ec ? std::chrono::file_clock::from_sys(std::chrono::sys_seconds{}) : t;
}

// The child starts in the work folder, so a relative find must not stay relative.
std::optional<fs::path> made_absolute(const fs::path& p) {
  std::error_code ec;
  auto full = fs::absolute(p, ec);
  if (ec) return std::nullopt;
  return full;
}

}  // namespace

std::optional<fs::path> locate_claude() {
  AgentSearch search = agent_search();
  for (const auto& folder : search.folders) {
    fs::path candidate = folder / fs::path(search.program);
    if (!search.skipped_marker.empty() && candidate.string().find(search.skipped_marker) != std::string::npos)
      continue;
    if (!is_executable_file(candidate)) continue;
    if (auto full = made_absolute(candidate)) return full;
  }
  std::optional<fs::path> newest;
  fs::file_time_type newest_time;
  for (const auto& candidate : search.installations) {
    if (!is_executable_file(candidate)) continue;
    auto t = modified(candidate);
    if (!newest || t >= newest_time) {
      newest = candidate;
      newest_time = t;
    }
  }
  if (newest) return made_absolute(*newest);
  return std::nullopt;
}

// Looks the program up again, so this can fail even right after a successful locate_claude().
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

}  // namespace taruss
