#include "shell/bridge.h"

#include "manifest/manifest.h"
#include "platform/autostart.h"
#include "platform/opener.h"
#include "shell/args.h"
#include "shell/updater.h"

namespace taruss {

namespace {

// Thrown by the parse callback to leave the parser at once; as a type outside the JSON library's
// exceptions it gets its own catch and its own message.
struct DepthExceeded {};

// Turns a platform call's result into a reply. A void success has no value to convert, so it
// becomes JSON null; an error keeps its text.
template <typename T>
Reply as_reply(const std::expected<T, std::string>& result) {
  if (!result) return std::unexpected(result.error());
  if constexpr (std::is_void_v<T>) return nullptr;
  else return nlohmann::json(*result);
}

// Expects an operation that route_call has found granted. Each branch returns, so the reply is
// used once; autostart and opener operations answer before this function returns.
void run_facility(const BridgeCall& call, ReplyFn reply) {
  const std::string& op = call.command;
  if (op == "autostart.is_enabled") return reply(as_reply(autostart_is_enabled()));
  if (op == "autostart.enable") return reply(as_reply(autostart_enable()));
  if (op == "autostart.disable") return reply(as_reply(autostart_disable()));
  if (op == "opener.open_url") {
    auto url = string_arg(call.args, op, "url");
    if (!url) return reply(std::unexpected(url.error()));
    return reply(as_reply(open_url(*url)));
  }
  updater_facility(op, call.args, std::move(reply));
}

}  // namespace

bool own_origin(std::string_view uri) {
  // The origin itself, then nothing or a path, query or fragment: no port,
  // no user, no longer host name can follow it.
  const std::string_view origin = manifest::page_origin;
  // The comparison is byte by byte, so a different letter case in the scheme or host does not
  // match.
  if (!uri.starts_with(origin)) return false;
  std::string_view rest = uri.substr(origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// The page's first service call waits for its start-up steps on the bridge;
// the network process opens the connection to the service meanwhile. An
// address that is not plain http(s), or whose host holds anything but the
// letters, digits and marks of a host name or address, gets no header.
std::string preconnect_link_for(const std::string& url) {
  std::string_view rest(url);
  std::string_view scheme = rest.starts_with("https://") ? "https" : rest.starts_with("http://") ? "http" : "";
  if (scheme.empty()) return {};
  // The 3 is the length of "://".
  rest.remove_prefix(scheme.size() + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  constexpr std::string_view host_chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-:[]";
  // Without '>', ';', spaces or line breaks in the set, the host can end neither the link nor the
  // header line.
  if (authority.empty() || authority.front() == ':' || authority.find_first_not_of(host_chars) != std::string_view::npos)
    return {};
  return "<" + std::string(scheme) + "://" + std::string(authority) + ">; rel=preconnect; crossorigin";
}

std::expected<BridgeCall, std::string> parse_bridge_call(std::string_view text) {
  if (text.size() > bridge_max_message) return std::unexpected(std::string("malformed bridge message: too large"));
  nlohmann::json message;
  try {
    // The outermost value has depth 0, so a value inside 65 nested containers is refused.
    // Returning true keeps each value in the result.
    message = nlohmann::json::parse(text, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
      if (depth > bridge_max_depth) throw DepthExceeded{};
      return true;
    });
  } catch (const DepthExceeded&) {
    return std::unexpected(std::string("malformed bridge message: nested too deeply"));
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("malformed bridge message: ") + e.what());
  }
  if (!message.is_object()) return std::unexpected(std::string("malformed bridge message: not an object"));
  auto command = message.find("command");
  if (command == message.end() || !command->is_string() || command->get_ref<const std::string&>().empty())
    return std::unexpected(std::string("malformed bridge message: no command name"));
  auto args = message.find("args");
  if (args == message.end() || !args->is_object())
    return std::unexpected(std::string("malformed bridge message: args of `") + command->get<std::string>() +
                           "` is not an object");
  auto id = message.find("id");
  // The arguments and id are moved out of the local message, so nothing may read them from it
  // after this.
  return BridgeCall{command->get<std::string>(), std::move(*args), id == message.end() ? nullptr : std::move(*id)};
}

void route_call(const BridgeCall& call, const DispatchFn& dispatch, ReplyFn reply) {
  // Program commands are looked up first, so a name granted in both lists would go to the
  // dispatcher.
  if (manifest::command_granted(call.command)) return dispatch(call.command, call.args, std::move(reply));
  if (manifest::facility_op_granted(call.command)) return run_facility(call, std::move(reply));
  reply(std::unexpected("command `" + call.command + "` is not allowed"));
}


// The script must be a function expression, called here with the origin; dump() quotes and escapes
// the origin as a string literal.
std::string relay_source() {
  return "(" + std::string(manifest::relay_script()) + ")(" + nlohmann::json(manifest::page_origin).dump() + ");";
}

}  // namespace taruss
