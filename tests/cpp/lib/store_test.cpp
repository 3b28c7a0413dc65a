#include <gmock/gmock.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "platform/data_protection.h"
#include "platform/errors.h"
#include "platform/posix/private_temp.h"
#include "settings_env.h"

using namespace taruss;

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

DesktopSettings defaults_with(const std::function<void(DesktopSettings&)>& edit) {
  DesktopSettings s = default_settings();
  if (edit) edit(s);
  return s;
}

// The file's exact layout for a record whose token field is `token_json`.
std::string file_text(const DesktopSettings& s, const std::string& token_json, const std::string& uuid_json,
                      const std::string& name_json) {
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  return "{\n  \"api_base_url\": \"" + s.api_base_url + "\",\n  \"token\": " + token_json +
         ",\n  \"device_uuid\": " + uuid_json + ",\n  \"device_name\": " + name_json +
         ",\n  \"always_on_top\": " + b(s.always_on_top) + ",\n  \"autostart\": " + b(s.autostart) +
         ",\n  \"agent_enabled\": " + b(s.agent_enabled) + "\n}";
}

using StoreTest = SettingsEnv;

// The machine's host name as the kernel has it.
std::string kernel_host_name() {
  std::string name = read_bytes("/proc/sys/kernel/hostname");
  if (name.ends_with('\n')) name.pop_back();
  return name;
}

TEST_F(StoreTest, DefaultsFollowTheEnvironment) {
  const std::string host = kernel_host_name();
  ASSERT_FALSE(host.empty());
  struct Row {
    const char* computername;
    const char* hostname;
    const char* expected;
  };
  const Row rows[] = {
      {"IRODA-PC", "masik", "IRODA-PC"},
      {nullptr, "masik", "masik"},
      {" PC 2 ", nullptr, " PC 2 "},              // taken untrimmed
      {"   ", "masik", "Linux kliens"},           // a blank COMPUTERNAME does not fall through
      {"", "masik", "Linux kliens"},
      {"\xff\xfe", "masik", "masik"},             // not valid text: as if unset
      {nullptr, "\u3000\u00a0\t", "Linux kliens"},  // white space in the Unicode sense
      {nullptr, "\xc3", host.c_str()},  // not valid text: as if unset
      {nullptr, nullptr, host.c_str()},
      {"Kovács gépe", nullptr, "Kovács gépe"},
  };
  for (const Row& row : rows) {
    set_env("COMPUTERNAME", row.computername);
    set_env("HOSTNAME", row.hostname);
    DesktopSettings d = default_settings();
    EXPECT_EQ(d.device_name, row.expected) << (row.computername ? row.computername : "(unset)");
    EXPECT_THAT(d.api_base_url, ::testing::EndsWith("/app/timer/api"));
    EXPECT_EQ(d.api_base_url, manifest::default_api_base_url);
    EXPECT_FALSE(d.token);
    EXPECT_FALSE(d.device_uuid);
    EXPECT_TRUE(d.always_on_top);
    EXPECT_TRUE(d.autostart);
    EXPECT_FALSE(d.agent_enabled);
  }
}

// Without either variable the machine's name is the default, and the fixed
// name only when the machine has none. Needs a host name of its own (a UTS
// namespace), which only root can have.
TEST_F(StoreTest, MachinesNameWithoutTheVariables) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a host name of its own";
  set_env("COMPUTERNAME", nullptr);
  set_env("HOSTNAME", nullptr);
  struct Row {
    std::string host, expected;
  } rows[] = {{"iroda-gep-7", "iroda-gep-7"}, {"", "Linux kliens"}};
  for (const auto& row : rows) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(row.host.data(), row.host.size()) != 0) ::_exit(77);
      ::_exit(default_settings().device_name == row.expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no UTS namespace here";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "host name \"" << row.host << "\"";
  }
}

// Files that load, and files that fail; either way load leaves the file as it was.
TEST_F(StoreTest, LoadReadsLenientlyAndRejectsWhatIsWrong) {
  struct Row {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    std::function<void(DesktopSettings&)> expected;
    std::string error;  // non-empty: load fails with a text holding this
  };
  const Row rows[] = {
      {"no file", std::nullopt, nullptr, ""},
      {"only a null token", R"({"token": null})", nullptr, ""},
      {"missing keys take defaults", R"({"agent_enabled": true})", [](auto& s) { s.agent_enabled = true; }, ""},
      {"unknown keys are skipped", R"({"always_on_top": false, "extra": [1, {"a": {"b": null}}], "n": 2.5})",
       [](auto& s) { s.always_on_top = false; }, ""},
      {"empty token is a present token", R"({"token": ""})", [](auto& s) { s.token = ""; }, ""},
      {"earlier plain token", R"({"token": "regi-token", "device_uuid": "u-1"})",
       [](auto& s) {
         s.token = "regi-token";
         s.device_uuid = "u-1";
       },
       ""},
      {"every key",
       R"({"api_base_url": "https://x.test/api", "token": "t-9", "device_uuid": "u-9", "device_name": "Gép",)"
       R"( "always_on_top": false, "autostart": false, "agent_enabled": true})",
       [](auto& s) {
         s.api_base_url = "https://x.test/api";
         s.token = "t-9";
         s.device_uuid = "u-9";
         s.device_name = "Gép";
         s.always_on_top = false;
         s.autostart = false;
         s.agent_enabled = true;
       },
       ""},
      {"empty file", "", nullptr, "[json.exception.parse_error.101] parse error at line 1, column 1"},
      {"trailing comma", "{\n  \"autostart\": true,\n}", nullptr,
       "[json.exception.parse_error.101] parse error at line 3, column 1"},
      {"two values", "{} {}", nullptr, "parse error at line 1, column 4"},
      {"string for a truth value", "{\n  \"always_on_top\": \"igen\"\n}", nullptr,
       "invalid type for \"always_on_top\": string, expected a boolean at line 2, column 25"},
      {"null for a truth value", R"({"agent_enabled": null})", nullptr,
       "invalid type for \"agent_enabled\": null, expected a boolean at line 1, column 22"},
      {"null for a text", R"({"device_name": null})", nullptr, "invalid type for \"device_name\": null"},
      {"number for a token", R"({"token": 12345})", nullptr,
       "invalid type for \"token\": number, expected a string or null"},
      {"object for a text", R"({"api_base_url": {"x": 1}})", nullptr,
       "invalid type for \"api_base_url\": object, expected a string"},
      {"duplicated key", "{\"autostart\": true,\n \"autostart\": false}", nullptr,
       "duplicate key \"autostart\" at line 2, column 12"},
      {"duplicated unknown key", R"({"x": 1, "x": 2})", nullptr, "duplicate key at line 1, column 12"},
      {"not an object", "[true]", nullptr, "invalid type: array, expected an object at line 1, column 1"},
      {"a bare text", "\"token\"", nullptr, "invalid type: string, expected an object"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(root / "config");
    if (row.file) write_file(*row.file);
    auto loaded = load_settings();
    if (row.error.empty()) {
      ASSERT_TRUE(loaded) << loaded.error();
      EXPECT_EQ(*loaded, defaults_with(row.expected));
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_THAT(loaded.error(), HasSubstr(row.error));
    }
    EXPECT_TRUE(std::filesystem::is_directory(config_folder()));
    if (row.file) EXPECT_EQ(read_bytes(file()), *row.file);
    else EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_FALSE(std::filesystem::exists(key_file()));  // reading never makes a key
  }
}

// Whatever the file holds, load answers with an error text or a record,
// never crashes, and never writes.
TEST_F(StoreTest, BadFilesNeverCrashAndAreLeftAlone) {
  std::string binary;
  for (int i = 0; i < 4096; ++i) binary += static_cast<char>((i * 7919) & 0xFF);
  struct Row {
    const char* name;
    std::string file;
    std::string error;  // empty: loads as the defaults
  };
  const Row rows[] = {
      {"binary", binary, ""},
      {"zero bytes", std::string(64, '\0'), ""},
      {"huge", "{\"x\": \"" + std::string(3 << 20, 'a') + "\"}", os_error_text(EFBIG)},
      {"deeply nested arrays", std::string(500000, '['), ""},
      {"deeply nested under an unknown key",
       "{\"x\": " + std::string(200000, '[') + std::string(200000, ']') + "}", "-"},
      {"deeply nested and unclosed under an unknown key", "{\"x\": " + std::string(200000, '['), ""},
      {"deeply nested under a known key", "{\"token\": " + std::string(200000, '{'), ""},
      {"invalid UTF-8 in a string", "{\"device_name\": \"g\xe9p\"}", os_error_text(EILSEQ)},
      {"overlong encoding", "{\"device_name\": \"\xc0\xaf\"}", os_error_text(EILSEQ)},
      {"surrogate half", "{\"device_name\": \"\xed\xa0\x80\"}", os_error_text(EILSEQ)},
      {"cut-off sequence", "{\"device_name\": \"\xe2\x82", os_error_text(EILSEQ)},
      {"control character in a string", "{\"device_name\": \"a\x01\"}", ""},
      {"bad escape", R"({"device_name": "\uD800"})", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(row.file);
    auto loaded = load_settings();
    if (row.error == "-") {
      ASSERT_TRUE(loaded) << loaded.error();
      EXPECT_EQ(*loaded, default_settings());
    } else {
      ASSERT_FALSE(loaded);
      if (row.error.empty()) EXPECT_FALSE(loaded.error().empty());
      else EXPECT_EQ(loaded.error(), row.error);
    }
    EXPECT_TRUE(read_bytes(file()) == row.file);
  }
}

// A load error names the problem and where it is, never what the file holds:
// in a cut-off file that can be the start of a plain token.
TEST_F(StoreTest, LoadErrorsNeverQuoteTheFile) {
  const struct Row {
    const char* name;
    std::string file, error;
  } rows[] = {
      {"cut-off token", "{\n  \"token\": \"titkos-tok",
       "[json.exception.parse_error.101] parse error at line 2, column 23: syntax error while parsing value - "
       "invalid string: missing closing quote"},
      {"token without quotes", R"({"token": titkos})",
       "[json.exception.parse_error.101] parse error at line 1, column 12: syntax error while parsing value - "
       "invalid literal"},
      {"control character in the token", "{\"token\": \"titkos\x01\"}",
       "[json.exception.parse_error.101] parse error at line 1, column 18: syntax error while parsing value - "
       "invalid string: control character U+0001 (SOH) must be escaped to \\u0001"},
      {"bad escape in the token", R"({"token": "titkos\uD800"})",
       "[json.exception.parse_error.101] parse error at line 1, column 24: syntax error while parsing value - "
       "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
      {"number too large", R"({"x": 98765e99999})",
       "[json.exception.out_of_range.406] number overflow at line 1, column 18"},
      {"an unknown key twice", R"({"titkos": 1, "titkos": 2})", "duplicate key at line 1, column 22"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(row.file);
    auto loaded = load_settings();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), row.error);
    EXPECT_THAT(loaded.error(), Not(HasSubstr("titkos")));
    EXPECT_THAT(loaded.error(), Not(HasSubstr("98765")));
  }
}

TEST_F(StoreTest, SaveWritesTheExactLayoutWithTheTokenProtected) {
  struct Row {
    const char* name;
    DesktopSettings record;
    std::string uuid_json;
    std::string name_json;
  };
  DesktopSettings full = default_settings();
  full.token = "titkos-token-123";
  full.device_uuid = "9b2f6c1e-0000-4000-8000-000000000001";
  full.device_name = "Könyvelés – 2. gép";
  full.always_on_top = false;
  full.agent_enabled = true;
  DesktopSettings empty = default_settings();
  DesktopSettings escaped = default_settings();
  escaped.token = "";
  escaped.device_name = "a\"b\\c\nd\te\x01/";
  const Row rows[] = {
      {"every field", full, "\"9b2f6c1e-0000-4000-8000-000000000001\"", "\"Könyvelés – 2. gép\""},
      {"absent optionals", empty, "null", "\"teszt-gep\""},
      {"escapes only what JSON requires", escaped, "null", R"("a\"b\\c\nd\te\u0001/")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(save_settings(row.record));
    std::string bytes = read_bytes(file());

    std::string token_json = "null";
    if (row.record.token) {
      auto stored = nlohmann::json::parse(bytes).at("token").get<std::string>();
      EXPECT_TRUE(is_protected(stored));
      token_json = "\"" + stored + "\"";
      if (!row.record.token->empty()) {
        EXPECT_THAT(bytes, Not(HasSubstr(*row.record.token)));
      }
    }
    EXPECT_EQ(bytes, file_text(row.record, token_json, row.uuid_json, row.name_json));

    auto loaded = load_settings();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, row.record);

    struct stat st{};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // Only the settings file is left in the folder: the temporary file was renamed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(config_folder()), {}), 1);
}

// Temporaries that killed saves left behind go at every operation; one that a
// save is writing now (its writer holds the lock) stays, and so does anything
// that only looks similar.
TEST_F(StoreTest, EveryOperationRemovesStaleTemporariesOnly) {
  const struct Row {
    const char* name;
    std::function<bool()> operation;
  } rows[] = {
      {"load", [] { return load_settings().has_value(); }},
      {"save", [] { return save_settings(default_settings()).has_value(); }},
      {"clear", [] { return clear_settings().has_value(); }},
  };
  std::filesystem::create_directories(config_folder());
  std::filesystem::create_directories(data_folder());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::filesystem::path stale[] = {config_folder() / ".settings.json.Ab12Cd", data_folder() / ".token.key.x9Y8z7"};
    const std::filesystem::path others[] = {config_folder() / ".settings.json.bak", config_folder() / "settings.json.Ab12Cd",
                                            data_folder() / ".token.key.old-one"};
    for (const auto& p : stale) write_bytes(p, "taruss-protected:v1:AAAA");
    for (const auto& p : others) write_bytes(p, "x");
    auto live = create_private_temp(config_folder(), "settings.json");
    ASSERT_TRUE(live) << live.error();

    ASSERT_TRUE(row.operation());
    for (const auto& p : stale) EXPECT_FALSE(std::filesystem::exists(p)) << p;
    for (const auto& p : others) EXPECT_TRUE(std::filesystem::exists(p)) << p;
    EXPECT_TRUE(std::filesystem::exists(live->path)) << "a live temporary was removed";
    std::filesystem::remove(live->path);
  }
}

TEST_F(StoreTest, NextSaveDropsUnknownKeysAndProtectsAnEarlierPlainToken) {
  write_file(R"({"token": "regi-token", "kiegeszito": {"a": 1}, "autostart": false})");
  auto loaded = load_settings();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->token, "regi-token");
  ASSERT_TRUE(save_settings(*loaded));

  std::string bytes = read_bytes(file());
  EXPECT_THAT(bytes, Not(HasSubstr("kiegeszito")));
  EXPECT_THAT(bytes, Not(HasSubstr("regi-token")));
  EXPECT_TRUE(is_protected(nlohmann::json::parse(bytes).at("token").get<std::string>()));
  auto again = load_settings();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *loaded);
}

TEST_F(StoreTest, ClearRemovesTheFileAndLoadGivesDefaultsAgain) {
  for (bool with_file : {true, false}) {
    SCOPED_TRACE(with_file ? "with a file" : "without a file");
    if (with_file) {
      ASSERT_TRUE(save_settings(defaults_with([](auto& s) { s.autostart = false; })));
    }
    auto cleared = clear_settings();
    ASSERT_TRUE(cleared) << cleared.error();
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_TRUE(std::filesystem::is_directory(config_folder()));
    auto loaded = load_settings();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, default_settings());
  }
}

// System failures come back as the system's own text, and never with the token.
TEST_F(StoreTest, FailuresReturnTheSystemsTextWithoutTheToken) {
  DesktopSettings secret = defaults_with([](auto& s) { s.token = "titkos-token-123"; });

  // The configuration folder cannot be created below a plain file.
  write_bytes(root / "config", "not a folder");
  const std::string not_dir = os_error_text(ENOTDIR);
  auto path = settings_path();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), not_dir);
  EXPECT_EQ(load_settings().error(), not_dir);
  EXPECT_EQ(save_settings(secret).error(), not_dir);
  EXPECT_EQ(clear_settings().error(), not_dir);
  std::filesystem::remove(root / "config");

  // The key's folder cannot be created: save fails before anything is written.
  write_bytes(root / "data", "not a folder");
  auto saved = save_settings(secret);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), not_dir);
  EXPECT_THAT(saved.error(), Not(HasSubstr("titkos")));
  EXPECT_FALSE(std::filesystem::exists(file()));
  std::filesystem::remove(root / "data");

  // A folder where the file should be.
  std::filesystem::create_directories(file());
  EXPECT_EQ(load_settings().error(), os_error_text(EISDIR));
  std::filesystem::remove(file());

  // Refusals by file permissions; root is not bound by them, so as root the
  // checks run in a child that has dropped to an ordinary user.
  ASSERT_TRUE(save_settings(secret));
  auto refusals = [&] {
    std::filesystem::permissions(file(), std::filesystem::perms::owner_read);
    auto refused = save_settings(default_settings());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), os_error_text(EACCES));
    std::filesystem::permissions(file(), std::filesystem::perms::none);
    EXPECT_EQ(load_settings().error(), os_error_text(EACCES));
  };
  if (::geteuid() != 0) return refusals();
  const uid_t nobody = 65534;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    ASSERT_EQ(::lchown(entry.path().c_str(), nobody, nobody), 0);
  ASSERT_EQ(::chown(root.c_str(), nobody, nobody), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(2);
    refusals();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST_F(StoreTest, RecordsFromThePageDecodeWithTheFilesLeniency) {
  struct Row {
    const char* name;
    nlohmann::json input;
    std::function<void(DesktopSettings&)> expected;
    std::string error;
  };
  const Row rows[] = {
      {"empty object", nlohmann::json::object(), nullptr, ""},
      {"plain token in", {{"token", "t-1"}, {"unknown", 3}}, [](auto& s) { s.token = "t-1"; }, ""},
      {"nulls for optionals", {{"token", nullptr}, {"device_uuid", nullptr}}, nullptr, ""},
      {"truth values", {{"always_on_top", false}, {"agent_enabled", true}},
       [](auto& s) {
         s.always_on_top = false;
         s.agent_enabled = true;
       },
       ""},
      {"string for a truth value", {{"autostart", "true"}}, nullptr,
       "invalid type for \"autostart\": string, expected a boolean"},
      {"number for a text", {{"device_name", 7}}, nullptr, "invalid type for \"device_name\": number, expected a string"},
      {"not an object", nlohmann::json::array(), nullptr, "invalid type: array, expected an object"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto decoded = settings_from_json(row.input);
    if (row.error.empty()) {
      ASSERT_TRUE(decoded) << decoded.error();
      EXPECT_EQ(*decoded, defaults_with(row.expected));
      EXPECT_EQ(settings_from_json(settings_to_json(*decoded)), decoded);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), row.error);
    }
  }
  nlohmann::json out = settings_to_json(defaults_with([](auto& s) { s.token = "t-2"; }));
  EXPECT_EQ(out.size(), 7u);
  EXPECT_EQ(out.at("token"), "t-2");  // the page gets the token in plain text
  EXPECT_TRUE(out.at("device_uuid").is_null());
}

}  // namespace
