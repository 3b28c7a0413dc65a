// The manifest reader and the version and date rules it stands on.
#include <gtest/gtest.h>

#include "shell/update_manifest.h"

using namespace taruss;

namespace {

TEST(SemVer, OrdersByPrecedence) {
  // Each row: a < b.
  struct Row {
    const char *a, *b;
  } rows[] = {
      {"0.2.1", "0.2.2"},       {"0.2.9", "0.10.0"},      {"0.9.9", "1.0.0"},
      {"1.0.0-alpha", "1.0.0"}, {"1.0.0-alpha", "1.0.0-alpha.1"}, {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-alpha.beta", "1.0.0-beta"}, {"1.0.0-beta.2", "1.0.0-beta.11"}, {"1.0.0-beta.11", "1.0.0-rc.1"},
      {"1.0.0-rc.1", "1.0.0"},  {"2.0.0", "10.0.0"},
  };
  for (const auto& row : rows) {
    auto a = parse_semver(row.a), b = parse_semver(row.b);
    ASSERT_TRUE(a && b) << row.a << " " << row.b;
    EXPECT_EQ(compare_semver(*a, *b), std::strong_ordering::less) << row.a << " < " << row.b;
    EXPECT_EQ(compare_semver(*b, *a), std::strong_ordering::greater) << row.b << " > " << row.a;
  }
  EXPECT_EQ(compare_semver(*parse_semver("1.2.3+build.1"), *parse_semver("1.2.3+build.2")),
            std::strong_ordering::equal);
}

TEST(SemVer, RefusesWhatIsNotAVersion) {
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01",
                           "1.2.3-a..b", "1.2.3+", "1.2.3-a$b", " 1.2.3", "1.2.3 ", "-1.2.3", "1.2.x",
                           "99999999999999999999.0.0"})
    EXPECT_FALSE(parse_semver(text)) << '"' << text << '"';
  for (const char* text : {"0.0.0", "1.2.3-rc.1+build.5", "1.2.3-0", "1.2.3-x-y-z.--"})
    EXPECT_TRUE(parse_semver(text)) << text;
}

TEST(Rfc3339, AcceptsDateTimesAndNothingElse) {
  struct Row {
    const char* text;
    bool ok;
  } rows[] = {
      {"2024-05-01T12:30:00Z", true},       {"2024-05-01t12:30:00z", true},
      {"2024-05-01T12:30:00.123Z", true},   {"2024-05-01T12:30:00+02:00", true},
      {"2024-05-01T12:30:00-23:59", true},  {"2024-02-29T00:00:00Z", true},
      {"2016-12-31T23:59:60Z", true},       {"2023-02-29T00:00:00Z", false},
      {"1900-02-29T00:00:00Z", false},      {"2024-04-31T00:00:00Z", false},
      {"2024-13-01T00:00:00Z", false},      {"2024-05-01T24:00:00Z", false},
      {"2024-05-01T12:60:00Z", false},      {"2024-05-01 12:30:00Z", false},
      {"2024-05-01T12:30:00", false},       {"2024-05-01T12:30:00.Z", false},
      {"2024-05-01T12:30:00+0200", false},  {"2024-05-01T12:30:00+24:00", false},
      {"2024-05-01", false},                {"", false},
      {"2024-05-01T12:30:00Zjunk", false},  {"24-05-01T12:30:00Z", false},
  };
  for (const auto& row : rows) EXPECT_EQ(is_rfc3339(row.text), row.ok) << row.text;
}

TEST(UpdateManifest, ReadsOffersAndRefusesBadAnswers) {
  const std::vector<std::string> keys = update_platform_keys("linux", "x86_64", "run");
  ASSERT_EQ(keys, (std::vector<std::string>{"linux-x86_64-run", "linux-x86_64"}));
  enum Kind { offered, nothing, error };
  struct Row {
    const char* name;
    std::string body;
    Kind kind;
    std::string url = "";  // the package address an offer carries
  } rows[] = {
      {"higher version, platform entry with kind",
       R"({"version":"0.3.0","notes":"n","pub_date":"2024-05-01T12:00:00Z","platforms":{
          "linux-x86_64-run":{"url":"https://h/a.run","signature":"S"},
          "linux-x86_64":{"url":"https://h/b","signature":"S"}}})",
       offered, "https://h/a.run"},
      {"first key lacks a signature, second wins",
       R"({"version":"0.3.0","platforms":{"linux-x86_64-run":{"url":"https://h/a.run"},
          "linux-x86_64":{"url":"https://h/b","signature":"S"}}})",
       offered, "https://h/b"},
      {"name instead of version", R"({"name":"0.2.2","url":"https://h/c","signature":"S"})", offered,
       "https://h/c"},
      {"pre-release of a higher version", R"({"version":"0.2.2-rc.1","url":"https://h/c","signature":"S"})",
       offered, "https://h/c"},
      {"same version", R"({"version":"0.2.1","url":"https://h/c","signature":"S"})", nothing},
      {"same version, other build", R"({"version":"0.2.1+7","url":"https://h/c","signature":"S"})", nothing},
      {"lower version", R"({"version":"0.2.0","url":"https://h/c","signature":"S"})", nothing},
      {"pre-release of the running version", R"({"version":"0.2.1-rc.9","url":"https://h/c","signature":"S"})",
       nothing},
      {"malformed JSON", R"({"version":"0.3.0",)", error},
      {"not an object", R"(["0.3.0"])", error},
      {"no version", R"({"url":"https://h/c","signature":"S"})", error},
      {"version not text", R"({"version":3,"url":"https://h/c","signature":"S"})", error},
      {"version not semantic", R"({"version":"v0.3","url":"https://h/c","signature":"S"})", error},
      {"bad pub_date", R"({"version":"0.3.0","pub_date":"yesterday","url":"https://h/c","signature":"S"})", error},
      {"notes not text", R"({"version":"0.3.0","notes":1,"url":"https://h/c","signature":"S"})", error},
      {"no entry for this platform",
       R"({"version":"0.3.0","platforms":{"windows-x86_64-nsis":{"url":"https://h/w","signature":"S"}}})", error},
      {"platforms present, top-level package ignored",
       R"({"version":"0.3.0","url":"https://h/c","signature":"S","platforms":{}})", error},
      {"platforms not an object", R"({"version":"0.3.0","platforms":[]})", error},
      {"entry not an object", R"({"version":"0.3.0","platforms":{"linux-x86_64-run":"https://h/a"}})", error},
      {"no package at all", R"({"version":"0.3.0"})", error},
      {"http package address", R"({"version":"0.3.0","url":"http://h/c","signature":"S"})", error},
      {"address without host", R"({"version":"0.3.0","url":"https:///c","signature":"S"})", error},
  };
  for (const auto& row : rows) {
    auto read = read_update_manifest(row.body, "0.2.1", keys);
    switch (row.kind) {
      case offered:
        ASSERT_TRUE(read && *read) << row.name << ": " << (read ? "nothing" : read.error());
        EXPECT_EQ((*read)->url, row.url) << row.name;
        EXPECT_EQ((*read)->signature, "S") << row.name;
        break;
      case nothing:
        EXPECT_TRUE(read && !*read) << row.name;
        break;
      case error:
        ASSERT_FALSE(read) << row.name;
        EXPECT_FALSE(read.error().empty()) << row.name;
        break;
    }
  }
}

TEST(UpdateManifest, DescriptorSurvivesTheRoundTripThroughThePage) {
  UpdateOffer offer{"0.3.0", "notes", "2024-05-01T12:00:00Z", "https://h/a.run", "S"};
  auto back = update_offer_from_json(update_offer_to_json(offer));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->version, offer.version);
  EXPECT_EQ(back->url, offer.url);
  EXPECT_EQ(back->signature, offer.signature);
  EXPECT_EQ(back->pub_date, offer.pub_date);

  for (const char* bad : {R"({"version":"0.3.0","url":"http://h/a","signature":"S"})",
                          R"({"version":"0.3.0","signature":"S"})", R"("0.3.0")", "null"})
    EXPECT_FALSE(update_offer_from_json(nlohmann::json::parse(bad))) << bad;
}

}  // namespace
