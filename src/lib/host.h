#pragma once

namespace taruss {

// The host's entry routine: assembles the shell, installs the command table and
// runs the event loop on the main thread. Ends the process with its exit
// status once the loop is over (returns only the start-up failures).
int run_host(int argc, char** argv);

}  // namespace taruss
