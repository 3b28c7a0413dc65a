// The settings file on Windows: the token through DPAPI, the whole-file
// replacement under a reader, the default device name.
#include <thread>

#include "lib/settings_store.h"
#include "platform/data_protection.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/windows/handle.h"
#include "windows_env.h"

using namespace taruss;

namespace {

using WindowsSettings = WindowsEnv;

const std::string token = "tok-0123456789-ŐŰ";

TEST_F(WindowsSettings, TokenRoundTripsThroughDpapi) {
  auto sealed = protect_token(token);
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_TRUE(is_protected(*sealed));
  EXPECT_EQ(sealed->find(token), std::string::npos);
  EXPECT_EQ(unprotect_token(*sealed), token);
  // Not the same text twice: DPAPI salts each blob.
  EXPECT_NE(*protect_token(token), *sealed);
  // A token of an earlier version, never protected, comes back as it is.
  EXPECT_FALSE(is_protected(token));
  EXPECT_EQ(unprotect_token(token), token);
  // A protected value that is not a blob at all opens to nothing.
  EXPECT_EQ(unprotect_token("taruss-dpapi:v1:bm90IGEgYmxvYg=="), std::nullopt);
  EXPECT_EQ(unprotect_token("taruss-dpapi:v1:***"), std::nullopt);
}

// The whole store on the real roaming folder of the test prefix: one test, so
// that no other test process shares the file.
TEST_F(WindowsSettings, StoreKeepsTheTokenProtectedAndReadsAnEarlierPlainOne) {
  auto path = settings_path();
  ASSERT_TRUE(path) << path.error();
  ASSERT_TRUE(clear_settings());
  DesktopSettings s = default_settings();
  s.token = token;
  s.device_uuid = "uuid-1";
  ASSERT_TRUE(save_settings(s));
  std::string text = read_file(*path);
  EXPECT_EQ(text.find(token), std::string::npos) << text;
  EXPECT_NE(text.find("taruss-dpapi:v1:"), std::string::npos);
  EXPECT_EQ(load_settings(), s);

  // An earlier version's file with the plain token.
  write_file(*path, "{\n  \"token\": \"" + token + "\"\n}");
  auto loaded = load_settings();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->token, token);
  ASSERT_TRUE(save_settings(*loaded));
  EXPECT_EQ(read_file(*path).find(token), std::string::npos);
  EXPECT_EQ(load_settings()->token, token);

  ASSERT_TRUE(clear_settings());
  EXPECT_FALSE(fs::exists(*path));
}

TEST_F(WindowsSettings, DefaultDeviceName) {
  struct Row {
    std::optional<std::wstring> computername, hostname;
    std::string expected;
  } rows[] = {
      {L"IRODA-PC", L"mas", "IRODA-PC"},
      {std::nullopt, L"gep", "gep"},
      {L"   ", L"gep", "Windows kliens"},  // a blank COMPUTERNAME does not fall through
      {std::nullopt, std::nullopt, "Windows kliens"},
      {L"Gépterem-1", std::nullopt, "Gépterem-1"},
      {std::wstring(L"x\xD800y"), L"gep", "gep"},  // not valid text: HOSTNAME is taken
  };
  for (const auto& row : rows) {
    set_env(L"COMPUTERNAME", row.computername);
    set_env(L"HOSTNAME", row.hostname);
    EXPECT_EQ(default_settings().device_name, row.expected);
  }
}

std::vector<std::wstring> names_in(const fs::path& folder) {
  std::vector<std::wstring> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().wstring());
  return names;
}

TEST_F(WindowsSettings, ReplaceUnderAReaderThatHoldsTheFileOpen) {
  fs::path file = root / "settings.json";
  write_file(file, "old");

  // A reader that holds the file without delete sharing (an editor, a
  // scanner): the system's refusal, the old file whole, no temporary left.
  {
    UniqueHandle reader(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(reader);
    auto refused = replace_file(file, "newer");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error() == os_error_text(ERROR_ACCESS_DENIED) ||
                refused.error() == os_error_text(ERROR_SHARING_VIOLATION))
        << refused.error();
  }
  EXPECT_EQ(read_whole_file(file, 100), "old");
  EXPECT_EQ(names_in(root), std::vector<std::wstring>{L"settings.json"});

  // A reader that lets go within a moment does not make the save fail.
  {
    std::thread holder([&, reader = UniqueHandle(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr))]() mutable {
      Sleep(100);
      reader.reset();
    });
    auto replaced = replace_file(file, "newest");
    holder.join();
    ASSERT_TRUE(replaced) << replaced.error();
  }
  EXPECT_EQ(read_whole_file(file, 100), "newest");
}

TEST_F(WindowsSettings, StaleTemporariesGoAndReadOnlyFilesStay) {
  fs::path file = root / "settings.json";
  write_file(file, "old");
  // Left by a save that was killed: a token in it.
  write_file(root / ".settings.json.1234-5678-0.tmp", "{\"token\": \"taruss-dpapi:v1:AAAA\"}");
  // One a save is writing now: held open without sharing.
  fs::path busy = root / ".settings.json.999-1-0.tmp";
  UniqueHandle writing(CreateFileW(busy.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(writing);
  write_file(root / "other.tmp", "not ours");
  remove_stale_temporaries(file);
  auto names = names_in(root);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::wstring>{L".settings.json.999-1-0.tmp", L"other.tmp", L"settings.json"}));
  writing.reset();

  SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY);
  auto refused = replace_file(file, "newer");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), os_error_text(ERROR_ACCESS_DENIED));
  SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(read_whole_file(file, 100), "old");
  EXPECT_FALSE(read_whole_file(file, 2));  // larger than allowed
}

}  // namespace
