#include "platform/environment.h"

#include <optional>
#include <string_view>

extern char** environ;

namespace taruss {

namespace {

std::optional<std::vector<std::string>> kept;

std::vector<std::string> current() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

// A start-up notice's id belongs to this program's first window alone; the
// toolkit takes it out of our environment for the same reason.
bool launch_notice(std::string_view entry) {
  return entry.starts_with("DESKTOP_STARTUP_ID=") || entry.starts_with("XDG_ACTIVATION_TOKEN=");
}

}  // namespace

void keep_start_environment() {
  std::vector<std::string> env;
  for (auto& entry : current())
    if (!launch_notice(entry)) env.push_back(std::move(entry));
  kept = std::move(env);
}

std::vector<std::string> start_environment() { return kept ? *kept : current(); }

}  // namespace taruss
