// A throw-away home for each test: HOME and the XDG folders point into a fresh
// temporary folder, and the device-name variables are under the test's control.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lib/settings_store.h"
#include "manifest/manifest.h"

inline void set_env(const char* name, const char* value) {
  if (value) ::setenv(name, value, 1);
  else ::unsetenv(name);
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class SettingsEnv : public ::testing::Test {
 public:
  void SetUp() override {
    for (const char* name : saved_names) {
      const char* v = std::getenv(name);
      saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "taruss-settings-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    set_env("HOME", (root / "home").c_str());
    set_env("XDG_CONFIG_HOME", (root / "config").c_str());
    set_env("XDG_DATA_HOME", (root / "data").c_str());
    set_env("COMPUTERNAME", nullptr);
    set_env("HOSTNAME", "teszt-gep");
  }
  void TearDown() override {
    for (std::size_t i = 0; i < saved.size(); ++i) set_env(saved_names[i], saved[i] ? saved[i]->c_str() : nullptr);
    std::error_code ec;
    std::filesystem::permissions(root, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(root, ec);
  }

  std::filesystem::path config_folder() const { return root / "config" / std::string(taruss::manifest::app_id); }
  std::filesystem::path data_folder() const { return root / "data" / std::string(taruss::manifest::app_id); }
  std::filesystem::path file() const { return config_folder() / "settings.json"; }
  std::filesystem::path key_file() const { return data_folder() / "token.key"; }
  void write_file(const std::string& bytes) const {
    std::filesystem::create_directories(config_folder());
    write_bytes(file(), bytes);
  }

  std::filesystem::path root;

 private:
  static constexpr const char* saved_names[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "COMPUTERNAME",
                                                "HOSTNAME"};
  std::vector<std::optional<std::string>> saved;
};
