// The environment the user started the program with. The program tunes its
// own environment for the libraries inside it (the web engine's processes
// read their tuning from it); none of that is meant for the programs we
// start, so every child starts from the environment kept here.
#pragma once

#include <string>
#include <vector>

namespace taruss {

// Keeps a copy of this process's environment as it is now. Called first thing
// at start-up, before anything in the program sets a variable and before any
// other thread runs.
void keep_start_environment();
// The kept environment as "NAME=value" entries; this process's own
// environment as it is now when none was kept (a test, say).
std::vector<std::string> start_environment();

}  // namespace taruss
