// The shell's side of the runtime: the event loop and the exit clean-up.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Remembers the command line for a restart and the clean-up to run before
// the process ends or starts anew.
void runtime_prepare(std::vector<std::string> argv, std::function<void()> exit_cleanup);
// Runs the main loop until request_exit, then the exit clean-up; returns the status.
int runtime_run();
// Ends the loop with status 0 unless an exit has been asked for already (a
// status given to request_exit wins over the window going away with it).
void runtime_window_gone();
// Writes "hiba történt a Taruss időmérő indításakor: <reason>" on the standard
// error stream, the program's only diagnostic; the caller ends with status 101.
void report_startup_failure(std::string_view reason);
