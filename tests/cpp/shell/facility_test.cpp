// The update facility against a loopback https server: the manifest check,
// and the download, verification and start of a package made and signed at
// test time.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "shell/backend.h"
#include "shell/updater_steps.h"
#include "support.h"

using namespace taruss;

namespace {

const std::string manifest_path = "/app/timer_desktop/update/latest.json";

class Facility : public WithKeys {
 protected:
  static void SetUpTestSuite() {
    WithKeys::SetUpTestSuite();
    server = new TlsServer(*dir / "tls");
  }
  static void TearDownTestSuite() {
    delete server;
    WithKeys::TearDownTestSuite();
  }
  void SetUp() override { fresh_tmp(); }
  // The installer's private folders land here, where the test can see them.
  void fresh_tmp() {
    tmp = std::make_unique<TempDir>();
    ::setenv("TMPDIR", tmp->path.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TMPDIR"); }

  static UpdaterSettings settings() {
    UpdaterSettings s;
    s.manifest_url = server->url(manifest_path);
    s.pubkey = key->pubkey_base64;
    s.running_version = "0.2.1";
    s.platform_keys = update_platform_keys("linux", "x86_64", "run");
    s.extra_ca_file = server->ca_file().string();
    return s;
  }

  // A package that records its arguments where the test looks for them.
  std::string package_recording_to(const fs::path& record) {
    return "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + ".tmp' && mv '" + record.string() +
           ".tmp' '" + record.string() + "'\n";
  }

  bool installer_folder_made() { return !fs::is_empty(tmp->path); }

  static inline TlsServer* server;
  std::unique_ptr<TempDir> tmp;
};

// Runs one facility operation and turns the main loop until it replies.
struct OpOutcome {
  Reply reply;
  std::optional<int> exit_status;
};
OpOutcome run_op(const UpdaterSettings& s, const std::string& op, const nlohmann::json& args) {
  std::optional<Reply> reply;
  std::optional<int> exit_status;
  run_updater_op(s, op, args, [&](Reply r) { reply = std::move(r); }, [&](int st) { exit_status = st; });
  while (!reply) g_main_context_iteration(nullptr, TRUE);
  return {std::move(*reply), exit_status};
}

TEST_F(Facility, CheckReadsTheServicesAnswer) {
  auto manifest = [](const std::string& version, const std::string& url = "https://127.0.0.1/p.run") {
    return R"({"version":")" + version + R"(","pub_date":"2024-05-01T12:00:00Z","platforms":{"linux-x86_64-run":{"url":")" +
           url + R"(","signature":"S"}}})";
  };
  enum Kind { offered, nothing, error };
  struct Row {
    const char* name;
    TlsServer::Answer answer;
    Kind kind;
    std::string error_part = "";
  } rows[] = {
      {"204", {204, ""}, nothing},
      {"server error", {500, "oops"}, error, "500"},
      {"not found", {404, ""}, error, "404"},
      {"malformed JSON", {200, "{\"version\":"}, error},
      {"missing platform entry",
       {200, R"({"version":"0.3.0","platforms":{"linux-aarch64":{"url":"https://h/p","signature":"S"}}})"},
       error},
      {"bad pub_date", {200, R"({"version":"0.3.0","pub_date":"2024-13-01","url":"https://h/p","signature":"S"})"},
       error},
      {"same version", {200, manifest("0.2.1")}, nothing},
      {"lower version", {200, manifest("0.1.9")}, nothing},
      {"higher version", {200, manifest("0.3.0")}, offered},
      {"http package address", {200, manifest("0.3.0", "http://127.0.0.1/p.run")}, error},
  };
  for (const auto& row : rows) {
    server->set(manifest_path, row.answer);
    auto out = run_op(settings(), "updater.check", nlohmann::json::object());
    switch (row.kind) {
      case offered:
        ASSERT_TRUE(out.reply) << row.name << ": " << out.reply.error();
        EXPECT_EQ((*out.reply)["version"], "0.3.0") << row.name;
        EXPECT_EQ((*out.reply)["url"], "https://127.0.0.1/p.run") << row.name;
        break;
      case nothing:
        ASSERT_TRUE(out.reply) << row.name << ": " << out.reply.error();
        EXPECT_TRUE(out.reply->is_null()) << row.name;
        break;
      case error:
        ASSERT_FALSE(out.reply) << row.name;
        EXPECT_NE(out.reply.error().find(row.error_part), std::string::npos) << row.name << ": " << out.reply.error();
        break;
    }
    EXPECT_EQ(server->accept_seen(manifest_path), "application/json") << row.name;
  }
}

// The Debian package's program has no manifest address: it offers nothing,
// and that is no error, with a key or without.
TEST_F(Facility, CheckWithoutManifestAddressOffersNothing) {
  for (bool with_key : {true, false}) {
    auto s = settings();
    s.manifest_url.clear();
    if (!with_key) s.pubkey.clear();
    auto out = check_for_update(s);
    ASSERT_TRUE(out) << with_key << ": " << out.error();
    EXPECT_FALSE(*out) << with_key;
  }
}

TEST_F(Facility, CheckRefusesWithoutKeyPlainAddressOrTrust) {
  server->set(manifest_path, {204, ""});
  struct Row {
    const char* name;
    std::function<void(UpdaterSettings&)> change;
  } rows[] = {
      {"no public key configured", [](UpdaterSettings& s) { s.pubkey.clear(); }},
      {"manifest address over http",
       [](UpdaterSettings& s) { s.manifest_url.replace(0, 5, "http"); }},
      {"server certificate not trusted", [](UpdaterSettings& s) { s.extra_ca_file.clear(); }},
  };
  for (const auto& row : rows) {
    auto s = settings();
    row.change(s);
    auto out = check_for_update(s);
    ASSERT_FALSE(out) << row.name;
    EXPECT_FALSE(out.error().empty()) << row.name;
  }
}

TEST_F(Facility, InstallsOnlyAPackageThatVerifies) {
  struct Row {
    const char* name;
    bool legacy = false;
    bool signed_by_other = false;
    std::function<std::string(std::string)> served = [](std::string p) { return p; };
    std::function<std::string(std::string)> signature = [](std::string s) { return s; };
    int status = 200;
    bool redirect_to_http = false;
    bool redirect_to_https = false;
    bool installs = false;
    std::string error_part = "";
  } rows[] = {
      {.name = "prehashed signature", .installs = true},
      {.name = "legacy signature", .legacy = true, .installs = true},
      {.name = "after a redirect within https", .redirect_to_https = true, .installs = true},
      {.name = "signed with another key", .signed_by_other = true},
      {.name = "tampered package", .served = [](std::string p) { return p + "echo tampered\n"; }},
      {.name = "truncated signature", .signature = [](std::string s) { return s.substr(0, s.size() / 2); }},
      {.name = "garbage signature", .signature = [](std::string) { return std::string("bm90IGEgc2lnbmF0dXJl"); }},
      {.name = "package answer not 2xx", .status = 403, .error_part = "403"},
      {.name = "redirect to http", .redirect_to_http = true},
  };
  int n = 0;
  for (const auto& row : rows) {
    fresh_tmp();
    auto record = *dir / ("record-" + std::to_string(n));
    fs::remove(record);
    std::string package = package_recording_to(record);
    std::string sig = row.signature((row.signed_by_other ? other : key)->sign(package, row.legacy));
    std::string path = "/packages/p" + std::to_string(n++) + ".run";
    server->set(path, {row.status, row.served(package)});
    std::string url = server->url(path);
    if (row.redirect_to_http || row.redirect_to_https) {
      std::string target = row.redirect_to_http ? "http" + url.substr(5) : url;
      server->set(path + ".moved", {302, "", target});
      url += ".moved";
    }
    nlohmann::json update = {{"version", "0.3.0"}, {"url", url}, {"signature", sig}};

    auto out = run_op(settings(), "updater.download_and_install", {{"update", update}});
    if (row.installs) {
      ASSERT_TRUE(out.reply) << row.name << ": " << out.reply.error();
      EXPECT_EQ(out.exit_status, 0) << row.name;
      ASSERT_TRUE(wait_for_file(record)) << row.name;
      EXPECT_EQ(read_text(record), "--passive\n--update\n--wait-pid\n" + std::to_string(::getpid()) + "\n--remove-own-folder\n")
          << row.name;
      EXPECT_EQ(server->accept_seen(path), "application/octet-stream") << row.name;
    } else {
      ASSERT_FALSE(out.reply) << row.name;
      EXPECT_NE(out.reply.error().find(row.error_part), std::string::npos) << row.name << ": " << out.reply.error();
      EXPECT_FALSE(out.exit_status) << row.name;
      EXPECT_FALSE(installer_folder_made()) << row.name << ": nothing may be written or run";
    }
    fs::remove(record);
  }
}

TEST_F(Facility, InstallerFolderAndFileAreTheUsersOnly) {
  auto started = start_installer("#!/bin/sh\nexit 0\n", {"--passive"});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(fs::status(started->path.parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(started->path).permissions(), fs::perms::owner_all);
  EXPECT_EQ(read_text(started->path), "#!/bin/sh\nexit 0\n");
}

TEST_F(Facility, InstallerThatCannotStartLeavesNoFolder) {
  auto started = start_installer("not a program", {"--passive"});
  ASSERT_FALSE(started);
  EXPECT_FALSE(started.error().empty());
  EXPECT_FALSE(installer_folder_made());
}

TEST_F(Facility, ProgressCountsTowardsTheAnnouncedLength) {
  std::string package(3 << 20, 'p');
  server->set("/big.run", {200, package});
  UpdateOffer offer{"0.3.0", std::nullopt, std::nullopt, server->url("/big.run"), key->sign(package, false)};
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;
  auto bytes = download_verified_package(settings(), offer, [&](std::uint64_t d, std::optional<std::uint64_t> t) {
    EXPECT_GE(d, last);
    last = d;
    total = t;
  });
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(last, package.size());
  EXPECT_EQ(total, package.size());
}

TEST_F(Facility, SizeLimitStopsAnOversizedDownload) {
  std::string package(2 << 20, 'p');
  server->set("/huge.run", {200, package});
  auto s = settings();
  s.package_limit = 1 << 20;
  UpdateOffer offer{"0.3.0", std::nullopt, std::nullopt, server->url("/huge.run"), key->sign(package, false)};
  auto bytes = download_verified_package(s, offer, {});
  ASSERT_FALSE(bytes);
}

TEST_F(Facility, RedirectLoopEndsWithAnError) {
  server->set("/loop.run", {302, "", server->url("/loop.run")});
  UpdateOffer offer{"0.3.0", std::nullopt, std::nullopt, server->url("/loop.run"), key->sign("x", false)};
  auto bytes = download_verified_package(settings(), offer, {});
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), "Túl sok átirányítás.");
  EXPECT_FALSE(installer_folder_made());
}

TEST_F(Facility, SplitDownloadThenInstall) {
  auto record = *dir / "record-split";
  std::string package = package_recording_to(record);
  server->set("/split.run", {200, package});
  nlohmann::json update = {{"version", "0.3.0"}, {"url", server->url("/split.run")}, {"signature", key->sign(package, false)}};

  auto early = run_op(settings(), "updater.install", nlohmann::json::object());
  EXPECT_FALSE(early.reply);
  auto downloaded = run_op(settings(), "updater.download", {{"update", update}});
  ASSERT_TRUE(downloaded.reply) << downloaded.reply.error();
  EXPECT_FALSE(downloaded.exit_status);
  EXPECT_FALSE(installer_folder_made());
  auto installed = run_op(settings(), "updater.install", nlohmann::json::object());
  ASSERT_TRUE(installed.reply) << installed.reply.error();
  EXPECT_EQ(installed.exit_status, 0);
  ASSERT_TRUE(wait_for_file(record));
  fs::remove(record);
}

}  // namespace
