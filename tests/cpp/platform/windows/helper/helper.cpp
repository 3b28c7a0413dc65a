// A child for the Windows tests: each first argument is one behaviour.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/single_instance.h"
#include "platform/windows/wide.h"

using namespace taruss;

namespace {

void put(DWORD stream, const std::string& text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(stream), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::wstring self() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
}

}  // namespace

int wmain(int argc, wchar_t** wargv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(narrow(wargv[i]));
  const std::string mode = argc > 1 ? args[1] : "";
  if (mode == "streams") {
    put(STD_OUTPUT_HANDLE, "out1 ");
    put(STD_ERROR_HANDLE, "err1 ");
    put(STD_OUTPUT_HANDLE, "out2");
    return 0;
  }
  if (mode == "sleep") {  // sleep <ms>, printing first
    put(STD_OUTPUT_HANDLE, "asleep");
    Sleep(static_cast<DWORD>(std::stoul(args.at(2))));
    return 0;
  }
  if (mode == "exit") return std::stoi(args.at(2));
  if (mode == "args") {
    for (std::size_t i = 2; i < args.size(); ++i) put(STD_OUTPUT_HANDLE, "[" + args[i] + "]");
    return 0;
  }
  if (mode == "env") {  // env NAME...: "NAME=value;" or "NAME unset;"
    for (std::size_t i = 2; i < args.size(); ++i) {
      auto v = env_wide(widen(args[i]).c_str());
      put(STD_OUTPUT_HANDLE, v ? args[i] + "=" + narrow(*v) + ";" : args[i] + " unset;");
    }
    return 0;
  }
  if (mode == "stdin") {  // what reading standard input gives
    char c;
    DWORD n = 0;
    BOOL ok = ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr);
    put(STD_OUTPUT_HANDLE, ok && n == 0 ? "eof" : "data");
    return 0;
  }
  if (mode == "console") {  // a console of its own (not the parent's), without a window
    DWORD attached[4];
    DWORD count = GetConsoleProcessList(attached, 4);
    put(STD_OUTPUT_HANDLE, std::string(GetConsoleWindow() ? "window" : "no window") +
                               (count == 1 ? ", own console" : ", shared console"));
    return 0;
  }
  // tree: starts a grandchild that sleeps, prints its id, sleeps too;
  // started <code>: the same, but exits at once with <code>.
  if (mode == "tree" || mode == "started") {
    std::wstring line = L"\"" + self() + L"\" sleep 60000";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
      return 9;
    put(STD_OUTPUT_HANDLE, std::to_string(pi.dwProcessId));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    if (mode == "started") return std::stoi(args.at(2));
    Sleep(60000);
    return 0;
  }
  if (mode == "second-start") {  // second-start <key> args...: the role it got
    auto role = claim_single_instance(args.at(2), args, [](std::vector<std::string>, std::string) {});
    if (!role) {
      put(STD_OUTPUT_HANDLE, role.error());
      return 4;
    }
    put(STD_OUTPUT_HANDLE, *role == InstanceRole::handed_over ? "handed over" : "primary");
    return *role == InstanceRole::handed_over ? 0 : 3;
  }
  put(STD_ERROR_HANDLE, "unknown mode");
  return 2;
}
