// The per-user folders on Windows: the known folders joined with the
// application identifier.
#include <gtest/gtest.h>
#include <windows.h>
#include <shlobj.h>

#include "manifest/manifest.h"
#include "platform/paths.h"
#include "platform/windows/wide.h"

using namespace taruss;

namespace {

std::filesystem::path known(REFKNOWNFOLDERID id) {
  PWSTR p = nullptr;
  EXPECT_EQ(SHGetKnownFolderPath(id, 0, nullptr, &p), S_OK);
  std::filesystem::path out(p);
  CoTaskMemFree(p);
  return out;
}

TEST(WindowsPaths, AppFoldersAreTheKnownFoldersWithTheAppId) {
  auto config = config_dir();
  auto local = local_data_dir();
  ASSERT_TRUE(config) << config.error();
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(*config, known(FOLDERID_RoamingAppData) / utf8_path(manifest::app_id));
  EXPECT_EQ(*local, known(FOLDERID_LocalAppData) / utf8_path(manifest::app_id));
  EXPECT_NE(*config, *local);
}

TEST(WindowsPaths, TextRoundTripsThroughUtf16) {
  const std::string text = "Időmérő \xF0\x9F\x95\x90 C:\\Users\\Éva";
  EXPECT_EQ(narrow(widen(text)), text);
  EXPECT_EQ(utf8_path(text).native(), widen(text));
  EXPECT_EQ(narrow(widen("a\xFF" "b")), "a\xEF\xBF\xBD" "b");
}

}  // namespace
