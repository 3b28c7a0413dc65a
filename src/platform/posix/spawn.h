// The children the Linux shell starts itself (restart, installer) rather
// than through run_captured.
#pragma once

#include <spawn.h>

#include <string>
#include <vector>

namespace taruss {

// Spawn attributes for a child that is on its own: a new session (so no
// controlling terminal, and a process group that holds what it starts) and
// default signal handling rather than whatever the toolkit set up in the host.
void set_detached_defaults(posix_spawnattr_t& attr);

// The start environment (platform/environment.h) in the form posix_spawn
// takes, for the children that do not go through run_captured.
class SpawnEnvironment {
 public:
  SpawnEnvironment();
  SpawnEnvironment(const SpawnEnvironment&) = delete;
  SpawnEnvironment& operator=(const SpawnEnvironment&) = delete;
  char* const* get() const { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

}  // namespace taruss
