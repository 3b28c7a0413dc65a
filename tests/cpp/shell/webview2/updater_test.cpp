// The Windows update facility under wine: the manifest's platform entries of
// this edition, the https rule of WinHTTP downloads and their time limit
// against a slow server over trusted https, and the start of the installer
// through the shell's "open" verb from a fresh private folder.
#include <gtest/gtest.h>

#include <windows.h>

#include <wincrypt.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "manifest/manifest.h"
#include "shell/backend.h"
#include "shell/updater_steps.h"
#include "shell/webview2/updater_win32.h"
#include "../../common/unix_path_wine.h"

using namespace taruss;

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(WindowsUpdater, ManifestEntryIsTheNsisInstallerThenTheGenericOne) {
  auto keys = update_platform_keys(manifest::update.os, manifest::update.arch, manifest::update.installer_kind);
  EXPECT_EQ(keys, (std::vector<std::string>{"windows-x86_64-nsis", "windows-x86_64"}));
  auto manifest_with = [](std::string platforms) {
    return R"({"version":"9.0.0","platforms":{)" + platforms + "}}";
  };
  auto entry = [](std::string key, std::string url) {
    return "\"" + key + R"(":{"url":")" + url + R"(","signature":"c2ln"})";
  };
  struct Row {
    std::string body;
    std::string url;  // empty: no entry for this edition
  };
  const Row rows[] = {
      {manifest_with(entry("linux-x86_64-run", "https://x/l.run") + "," + entry("windows-x86_64-nsis", "https://x/w.exe") +
                     "," + entry("windows-x86_64", "https://x/g.exe")),
       "https://x/w.exe"},
      {manifest_with(entry("windows-x86_64", "https://x/g.exe")), "https://x/g.exe"},
      {manifest_with(entry("linux-x86_64-run", "https://x/l.run")), ""},
  };
  for (const auto& row : rows) {
    auto offer = read_update_manifest(row.body, "0.1.0", keys);
    if (row.url.empty()) {
      EXPECT_FALSE(offer) << row.body;
    } else {
      ASSERT_TRUE(offer && *offer) << row.body << ": " << (offer ? "" : offer.error());
      EXPECT_EQ((*offer)->url, row.url);
    }
  }
}

TEST(WindowsUpdater, DownloadsGoOverHttpsOnly) {
  UpdaterSettings settings;
  settings.running_version = "0.1.0";
  auto plain = https_get(settings, "http://127.0.0.1:9/latest.json", "application/json", 1024, std::chrono::seconds(5), {});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "A letöltés címe nem https.");
  // Nothing listens there: WinHTTP's own failure, passed through with its
  // own text from WinHTTP's message table.
  auto refused = https_get(settings, "https://127.0.0.1:9/latest.json", "application/json", 1024, std::chrono::seconds(5), {});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
  EXPECT_EQ(refused.error().find("Unknown error"), std::string::npos) << refused.error();
}

// The slow server (slow_https_server.mjs) on https://localhost:<port>, its
// throw-away CA trusted through the prefix's Root store for the test's run.
class TrustedLocalhost : public testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    dir_ = fs::path(temp) / ("taruss-https-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(dir_);
    // wine starts a Unix program named by its Unix path.
    std::wstring line = L"/usr/bin/env node " +
                        fs::path(unix_path(fs::path(TARUSS_SOURCE_DIR) / "tests/cpp/shell/webview2/slow_https_server.mjs")).wstring() +
                        L" " + fs::path(unix_path(dir_)).wstring() + L" " +
                        fs::path(unix_path(fs::path(TARUSS_SOURCE_DIR) / "scripts/make-test-ca.sh")).wstring();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process));
    if (process.hProcess) CloseHandle(process.hProcess);
    if (process.hThread) CloseHandle(process.hThread);
    for (int i = 0; i < 300 && !fs::exists(dir_ / "port"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(fs::exists(dir_ / "port")) << "the server did not start";
    port_ = read_file(dir_ / "port");

    std::string pem = read_file(dir_ / "ca.pem");
    DWORD size = 0;
    ASSERT_TRUE(CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                     &size, nullptr, nullptr));
    std::vector<BYTE> der(size);
    CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                         nullptr, nullptr);
    ASSERT_TRUE(CertAddEncodedCertificateToSystemStoreW(L"Root", der.data(), size)) << GetLastError();
    ca_ = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size);
  }
  void TearDown() override {
    if (ca_) {
      HCERTSTORE root = CertOpenSystemStoreW(0, L"Root");
      if (PCCERT_CONTEXT found = CertFindCertificateInStore(root, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, ca_, nullptr))
        CertDeleteCertificateFromStore(found);
      CertCloseStore(root, 0);
      CertFreeCertificateContext(ca_);
    }
    // The server ends when its port file is gone, and lets go of the folder.
    std::error_code ignored;
    fs::remove(dir_ / "port", ignored);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    fs::remove_all(dir_, ignored);
  }
  std::string url(const std::string& path) const { return "https://localhost:" + port_ + path; }

  fs::path dir_;
  std::string port_;
  PCCERT_CONTEXT ca_ = nullptr;
};

// A server that trickles its body, or sends no headers at all, is cut off
// when the limit passes, not when the server is done.
TEST_F(TrustedLocalhost, DownloadTimeLimitHoldsAgainstASlowServer) {
  UpdaterSettings settings;
  settings.running_version = "0.1.0";
  // The server is trusted and answers: what follows is the limit's doing.
  auto hello = https_get(settings, url("/hello"), "text/plain", 1024, std::chrono::seconds(5), {});
  ASSERT_TRUE(hello) << hello.error();
  EXPECT_EQ(hello->body, "szia");

  struct Case {
    const char* path;
    std::chrono::seconds limit;
  };
  for (const Case& slow : {Case{"/trickle", std::chrono::seconds(8)}, Case{"/silent", std::chrono::seconds(5)}}) {
    auto started = std::chrono::steady_clock::now();
    auto answer = https_get(settings, url(slow.path), "application/octet-stream", 1 << 20, slow.limit, {});
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(answer) << slow.path;
    EXPECT_EQ(answer.error(), update_too_slow) << slow.path;
    EXPECT_GT(took, slow.limit - std::chrono::seconds(1)) << slow.path << ": not before the limit";
    EXPECT_LT(took, slow.limit + std::chrono::seconds(3)) << slow.path;
  }
}

TEST(WindowsUpdater, AnnouncedLengthPastTheLimitIsTooLarge) {
  struct Row {
    std::string header;
    std::optional<std::uint64_t> length;
    std::string error;
  };
  const Row rows[] = {
      {"0", 0, ""},
      {"1024", 1024, ""},
      {"1025", std::nullopt, "A letöltés túl nagy."},
      {"18446744073709551615", std::nullopt, "A letöltés túl nagy."},
      {"12345678901234567890123", std::nullopt, "A letöltés túl nagy."},  // past any counter
      {"sok", std::nullopt, ""},                                         // not a length: none announced
      {"12 bytes", std::nullopt, ""},
  };
  for (const auto& row : rows) {
    auto length = announced_length(row.header, 1024);
    if (!row.error.empty()) {
      ASSERT_FALSE(length) << row.header;
      EXPECT_EQ(length.error(), row.error) << row.header;
    } else {
      ASSERT_TRUE(length) << row.header << ": " << length.error();
      EXPECT_EQ(*length, row.length) << row.header;
    }
  }
}

TEST(WindowsUpdater, InstallerStartsFromAFreshFolderWithItsFlags) {
  EXPECT_EQ(installer_update_flags(), (std::vector<std::string>{"/passive", "/update"}));
  // The system's command interpreter stands in for the installer: it writes
  // its arguments where the test looks.
  wchar_t system[MAX_PATH];
  GetSystemDirectoryW(system, MAX_PATH);
  std::string program = read_file(fs::path(system) / L"cmd.exe");
  ASSERT_FALSE(program.empty());
  fs::path record = fs::temp_directory_path() / ("taruss-record-" + std::to_string(GetCurrentProcessId()) + ".txt");
  fs::remove(record);
  auto started = start_installer(program, {"/c", "echo", "elindult>" + record.string()});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(read_file(started->path), program);
  EXPECT_TRUE(started->path.parent_path().filename().string().starts_with("taruss-frissites-"));
  EXPECT_EQ((started->path.parent_path().parent_path() / "").lexically_normal(),
            (fs::temp_directory_path() / "").lexically_normal());
  for (int i = 0; i < 100 && read_file(record).find("elindult") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(read_file(record).find("elindult"), std::string::npos);
  std::error_code ec;
  for (int i = 0; i < 50 && fs::exists(started->path.parent_path()); ++i) {
    fs::remove_all(started->path.parent_path(), ec);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  fs::remove(record, ec);
}

TEST(WindowsUpdater, InstallerThatCannotStartLeavesNoFolder) {
  // Told apart by its content from the folders of suites that run beside this one.
  const std::string package = "nem program " + std::to_string(GetCurrentProcessId());
  auto started = start_installer(package, {"/passive"});
  ASSERT_FALSE(started);
  EXPECT_FALSE(started.error().empty());
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
    if (!entry.path().filename().string().starts_with("taruss-frissites-")) continue;
    EXPECT_NE(read_file(entry.path() / "taruss-idomero-frissites-setup.exe"), package) << entry.path().string();
  }
}

TEST(WindowsUpdater, EarlierInstallerFoldersGoAtTheNextStart) {
  // A temporary folder of its own: the other suites' installer folders are not this test's.
  fs::path temp = fs::temp_directory_path() / ("taruss-temp-" + std::to_string(GetCurrentProcessId()));
  fs::remove_all(temp);
  fs::create_directories(temp);
  const char* earlier[] = {"taruss-frissites-1", "taruss-frissites-3141592653"};
  const char* others[] = {"taruss-frissites-", "taruss-frissites-12x", "mas-program-1"};
  for (const char* name : earlier) {
    fs::create_directories(temp / name);
    std::ofstream(temp / name / "taruss-idomero-frissites-setup.exe") << "telepito";
  }
  for (const char* name : others) fs::create_directories(temp / name);
  std::ofstream(temp / "taruss-frissites-7") << "fajl, nem mappa";

  remove_earlier_installer_folders(temp);
  for (const char* name : earlier) EXPECT_FALSE(fs::exists(temp / name)) << name;
  for (const char* name : others) EXPECT_TRUE(fs::is_directory(temp / name)) << name;
  EXPECT_TRUE(fs::is_regular_file(temp / "taruss-frissites-7"));
  fs::remove_all(temp);
}

}  // namespace
