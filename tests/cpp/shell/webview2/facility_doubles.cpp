// The shell facilities that the shared bridge names, for the glue's suite:
// the glue tests go as far as the grant, not into the facilities.
#include "platform/autostart.h"
#include "platform/opener.h"
#include "shell/updater.h"

namespace taruss {

namespace {
std::unexpected<std::string> not_here() { return std::unexpected(std::string("not in this test")); }
}  // namespace

std::expected<bool, std::string> autostart_is_enabled() { return not_here(); }
std::expected<void, std::string> autostart_enable() { return not_here(); }
std::expected<void, std::string> autostart_disable() { return not_here(); }
std::expected<void, std::string> open_url(std::string_view) { return not_here(); }
void updater_facility(const std::string&, const nlohmann::json&, ReplyFn reply) { reply(not_here()); }

}  // namespace taruss
