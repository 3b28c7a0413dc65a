// A message bus of a test's own: Debian's dbus-daemon on a socket in a
// temporary folder, ended with the test (or with the test process).
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "temp_files.h"

namespace testfiles {

struct PrivateBus {
  pid_t daemon = -1;
  std::string address;  // empty when dbus-daemon is not installed

  explicit PrivateBus(const fs::path& folder) {
    if (!fs::exists("/usr/bin/dbus-daemon")) return;
    fs::path socket = folder / "bus";
    write_text(folder / "bus.conf",
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig><type>session</type>"
               "<listen>unix:path=" + socket.string() + "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n");
    daemon = ::fork();
    if (daemon == 0) {
      // A test process that dies (a sanitizer's report) takes the bus along,
      // which would otherwise hold the test runner's output open for ever.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::execl("/usr/bin/dbus-daemon", "dbus-daemon", ("--config-file=" + (folder / "bus.conf").string()).c_str(),
              "--nofork", "--nopidfile", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    while (!fs::exists(socket) && ::waitpid(daemon, nullptr, WNOHANG) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    address = "unix:path=" + socket.string();
  }
  ~PrivateBus() {
    if (daemon <= 0) return;
    ::kill(daemon, SIGTERM);
    ::waitpid(daemon, nullptr, 0);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
};

}  // namespace testfiles
