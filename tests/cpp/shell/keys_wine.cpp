// Under wine the test program starts the build machine's minisign: wine
// runs a Unix program named by its Unix path, but hands back no process
// handle, so the outcome is told by the file the program renames into place
// (or a ".failed" marker) at the end.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "../common/unix_path_wine.h"
#include "keys.h"

namespace fs = std::filesystem;

namespace {

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

void run_minisign(const std::vector<fs::path>& args, const fs::path& made) {
  fs::path part = made.string() + ".part", failed = made.string() + ".failed";
  std::string cmd = "PATH=/usr/local/bin:/usr/bin:/bin minisign";
  for (const auto& a : args) cmd += " " + quoted(a.is_absolute() ? unix_path(a == made ? part : a) : a.string());
  cmd += " </dev/null >/dev/null 2>&1 && mv " + quoted(unix_path(part)) + " " + quoted(unix_path(made)) +
         " || touch " + quoted(unix_path(failed)) + "\n";
  fs::path script = made.string() + ".sh";
  std::ofstream(script, std::ios::binary) << cmd;

  std::wstring line = L"/bin/sh " + fs::path(unix_path(script)).wstring();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    throw std::runtime_error("cannot start /bin/sh");
  if (pi.hProcess) CloseHandle(pi.hProcess);
  if (pi.hThread) CloseHandle(pi.hThread);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(made)) {
    if (fs::exists(failed)) throw std::runtime_error("minisign failed");
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("minisign did not finish");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  fs::remove(script);
}

fs::path make_key_folder() {
  static std::atomic<int> counter = 0;
  auto dir = fs::temp_directory_path() /
             ("taruss-keys-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++));
  fs::create_directories(dir);
  return dir;
}
