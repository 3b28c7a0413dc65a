// Our web-view shell: the window `main` with the embedded page from the
// program's own origin, the bridge and the event loop, over the web engine
// whose backend folder the build picked (webkitgtk/ or webview2/).
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "shell/runtime.h"

struct ShellConfig {
  std::vector<std::string> argv;       // the command line, kept for a restart
  DispatchFn dispatch;                 // the program's command handler
  std::function<void()> startup_hook;  // runs once the loop runs and the window exists
  std::function<void()> exit_cleanup;  // the host's part of the exit clean-up
  bool automation = false;             // testing builds: started by WebKitWebDriver
  std::string service_url;             // the service the page will call first, or empty
};

// Opens the display or loads the web engine; its failure is a start-up failure.
std::expected<void, std::string> shell_init(int& argc, char**& argv);
// Builds the window and runs the event loop until the program ends; returns the exit status.
int shell_run(ShellConfig config);
