// Temporary folders and whole-file reads and writes, shared by the C++ test
// suites. Header only: this folder is not a suite of its own.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

namespace testfiles {

namespace fs = std::filesystem;

// A fresh folder that is removed with everything in it.
struct TempDir {
  fs::path path;
  TempDir() {
    // Fixed at first use, so that a test that points TMPDIR elsewhere keeps
    // its own folder to itself.
    static const fs::path base = fs::temp_directory_path();
    std::string tmpl = (base / "taruss-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes the file's folder first, when it is missing.
inline void write_text(const fs::path& p, std::string_view text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(p, mode);
}

}  // namespace testfiles
