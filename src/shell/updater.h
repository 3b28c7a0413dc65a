// The self-update facility: checks the service's update manifest, downloads a
// minisign-signed installer package, verifies it and starts it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/runtime.h"

namespace taruss {

// The page's facility operations "updater.check" and
// "updater.download_and_install" (and the split "updater.download" /
// "updater.install" the grant names). Runs the network work on a worker thread
// and replies on the main thread; a successful installation ends the program
// with exit status 0 through request_exit. Progress goes to the page as the
// event "updater.progress" {downloaded, total}.
void updater_facility(const std::string& op, const nlohmann::json& args, ReplyFn reply);

}  // namespace taruss
