#pragma once

// The host's entry routine: assembles the shell, installs the command table and
// runs the event loop on the main thread. Returns the process exit status.
int run_host(int argc, char** argv);
