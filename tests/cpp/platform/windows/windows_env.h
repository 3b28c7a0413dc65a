// Shared pieces of the Windows tests: a temporary folder, environment
// variables set for one test and put back after, the helper child program.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "platform/windows/wide.h"

namespace fs = std::filesystem;

inline fs::path this_program_folder() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path(path).parent_path();
}

inline std::string helper_program() { return taruss::narrow((this_program_folder() / L"taruss_win_helper.exe").wstring()); }

inline void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class WindowsEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    root = fs::path(base) / (L"taruss-test-" + std::to_wstring(GetCurrentProcessId()));
    fs::remove_all(root);
    fs::create_directories(root);
    old_cwd = fs::current_path();
  }
  void TearDown() override {
    fs::current_path(old_cwd);
    for (const auto& [name, value] : saved) SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Sets (or with nullopt removes) a variable until the test ends.
  void set_env(const std::wstring& name, std::optional<std::wstring> value) {
    if (!saved.count(name)) saved[name] = taruss::env_wide(name.c_str());
    SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
  }

  fs::path root, old_cwd;
  std::map<std::wstring, std::optional<std::wstring>> saved;
};
