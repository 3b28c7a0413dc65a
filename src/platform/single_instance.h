// One running instance per user, keyed by the application identifier. The
// first start listens on a per-user socket (on Windows a named pipe of the
// user's session); a later start hands its command line and working folder
// to it and ends.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace taruss {

using SecondStartFn = std::function<void(std::vector<std::string> argv, std::string cwd)>;

enum class InstanceRole { primary, handed_over };

// Claims the instance for `key`. As the primary, calls `on_second_start` for
// each later start: on Linux from a watch on the default GLib main context, on
// Windows from a listener thread of its own (the window's side moves the call
// to its own thread). When another instance runs, hands `argv` and the working folder to it
// and returns handed_over; the caller then ends with status 0.
std::expected<InstanceRole, std::string> claim_single_instance(const std::string& key,
                                                               const std::vector<std::string>& argv,
                                                               SecondStartFn on_second_start);
// Stops listening and removes the socket (or pipe); part of the exit clean-up.
void release_single_instance();

}  // namespace taruss
