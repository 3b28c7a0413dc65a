// The Windows half of hearing that the network came back: the network list
// manager's connectivity events, over COM on the calling thread's apartment.
#pragma once

#include <windows.h>

#include <netlistmgr.h>

#include <expected>
#include <functional>
#include <string>

namespace taruss {

// A sink for the manager's events that calls `on_return` when the
// connectivity goes from nothing usable to a usable network, starting from
// `initial`. Its reference count starts at one.
INetworkListManagerEvents* new_network_events(std::function<void()> on_return, NLM_CONNECTIVITY initial);

// Registers such a sink with the system's network list manager; it stays
// registered as long as the process lives.
std::expected<void, std::string> start_network_watch(std::function<void()> on_return);

}  // namespace taruss
