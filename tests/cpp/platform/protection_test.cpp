#include <gmock/gmock.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "platform/data_protection.h"
#include "../lib/settings_env.h"

using namespace taruss;

namespace {

using ProtectionTest = SettingsEnv;

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(ProtectionTest, KeyIsPrivateToTheUser) {
  // An existing, more open data folder is closed down when the key goes in.
  std::filesystem::create_directories(data_folder());
  std::filesystem::permissions(data_folder(), std::filesystem::perms(0755));

  auto sealed = protect_token("titkos");
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(mode_of(data_folder()), 0700u);
  EXPECT_EQ(mode_of(key_file()), 0600u);
  EXPECT_EQ(std::filesystem::file_size(key_file()), 32u);
  // The only file left there is the key: the temporary one was linked and removed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data_folder()), {}), 1);

  // A second sealing keeps the key and uses a fresh nonce.
  std::string key = read_bytes(key_file());
  auto again = protect_token("titkos");
  ASSERT_TRUE(again);
  EXPECT_EQ(read_bytes(key_file()), key);
  EXPECT_NE(*again, *sealed);
  EXPECT_EQ(unprotect_token(*again), "titkos");
}

TEST_F(ProtectionTest, ProtectedFormIsToldApartAndRoundTrips) {
  for (std::string plain : {std::string(""), std::string("a"), std::string("Árvíztűrő tükörfúrógép"),
                            std::string(3000, 'x'), std::string("nul\0byte", 8)}) {
    auto sealed = protect_token(plain);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_TRUE(is_protected(*sealed));
    if (plain.size() >= 8) {
      EXPECT_EQ(sealed->find(plain), std::string::npos);
    }
    EXPECT_EQ(unprotect_token(*sealed), plain);
  }
  // Values without the marker are tokens of earlier versions and come back as they are.
  for (const char* plain : {"", "regi-token", "taruss-protected", "TARUSS-PROTECTED:v1:abc"}) {
    EXPECT_FALSE(is_protected(plain));
    EXPECT_EQ(unprotect_token(plain), plain);
  }
}

// A protected token that cannot be opened loads as no token, the rest of the
// record is kept, and the file stays as it is until the next save.
TEST_F(ProtectionTest, TokenThatCannotBeOpenedLoadsAsNoToken) {
  struct Row {
    const char* name;
    std::function<void(ProtectionTest&)> spoil;
  };
  auto set_stored_token = [](ProtectionTest& t, const std::function<std::string(const std::string&)>& change) {
    auto j = nlohmann::ordered_json::parse(read_bytes(t.file()));
    j["token"] = change(j["token"].get<std::string>());
    write_bytes(t.file(), j.dump(2));
  };
  const Row rows[] = {
      {"another machine's key", [](ProtectionTest& t) { write_bytes(t.key_file(), std::string(32, 'k')); }},
      {"lost key", [](ProtectionTest& t) { std::filesystem::remove(t.key_file()); }},
      {"damaged key", [](ProtectionTest& t) { write_bytes(t.key_file(), "short"); }},
      {"key file is a link", [](ProtectionTest& t) {
         std::filesystem::remove(t.key_file());
         std::filesystem::create_symlink(t.root / "elsewhere", t.key_file());
       }},
      {"flipped byte",
       [&](ProtectionTest& t) {
         set_stored_token(t, [](std::string s) {
           s[s.size() - 3] = s[s.size() - 3] == 'A' ? 'B' : 'A';
           return s;
         });
       }},
      {"not Base64", [&](ProtectionTest& t) { set_stored_token(t, [](auto&) { return "taruss-protected:v1:!!*"; }); }},
      {"too short", [&](ProtectionTest& t) { set_stored_token(t, [](auto&) { return "taruss-protected:v1:AAAA"; }); }},
      {"marker only", [&](ProtectionTest& t) { set_stored_token(t, [](auto&) { return "taruss-protected:v1:"; }); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(root / "data");
    DesktopSettings saved = default_settings();
    saved.token = "titkos-token";
    saved.device_uuid = "u-7";
    saved.agent_enabled = true;
    ASSERT_TRUE(save_settings(saved));
    row.spoil(*this);
    std::string before = read_bytes(file());

    auto loaded = load_settings();
    ASSERT_TRUE(loaded) << loaded.error();
    DesktopSettings expected = saved;
    expected.token.reset();
    EXPECT_EQ(*loaded, expected);
    EXPECT_EQ(read_bytes(file()), before);

    // The user signs in again: the next save works, replacing a key it cannot use.
    saved.token = "uj-token";
    ASSERT_TRUE(save_settings(saved));
    EXPECT_EQ(load_settings()->token, "uj-token");
  }
}

// Processes that seal at the same moment on a fresh account end up sharing
// one key, so every token any of them wrote can be opened afterwards.
TEST_F(ProtectionTest, ConcurrentFirstUseAgreesOnOneKey) {
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 8; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      (void)::read(gate[0], &c, 1);  // returns when the parent closes the gate
      auto sealed = protect_token("token-" + std::to_string(i));
      if (!sealed) ::_exit(1);
      write_bytes(root / ("sealed-" + std::to_string(i)), *sealed);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(unprotect_token(read_bytes(root / ("sealed-" + std::to_string(i)))), "token-" + std::to_string(i));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data_folder()), {}), 1);
}

}  // namespace
