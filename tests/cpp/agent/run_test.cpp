// The unattended run: tool permissions, the plug-in bundle with real curl from
// a loopback https server and real bsdtar, and agent_run against the fake CLI.
#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

#include "agent_env.h"

using namespace taruss;

using namespace std::chrono_literals;

namespace {

const std::string mcp_url = "https://taruss.example/app/agent_api/mcp";
// The wording is fixed: runs cut off after 300 ms in Outcomes expect the same "4 óra" text.
const std::string notice = "Az app 4 óra után leállította a futást.";

// There is no comma at either end, so callers add their own when they join several of these lists.
std::string blocked_under(const std::string& prefix) {
  return prefix + "__taruss_accept_match_suggestions," + prefix + "__taruss_accept_booking_suggestions," + prefix +
         "__taruss_accept_posting_suggestions," + prefix + "__taruss_queue_email_draft";
}

// If mcp__taruss-iroda is among the prefixes, it alone is allowed, once even when listed twice,
// and other servers are blocked whole by their bare prefix. Otherwise every listed server is
// allowed. In both cases the four tools in blocked_under are blocked for each allowed server.
TEST(ToolPermissions, UsedAndBlockedServers) {
  // The double slash is one slash put before an absolute path: /home/u/mi-kollegak/bovitmeny
  // becomes //home/u/mi-kollegak/bovitmeny.
  const std::string base = "Agent,Skill,ToolSearch,Read(//home/u/mi-kollegak/bovitmeny/**),"
                           "Read(~/.claude/projects/**/tool-results/**)";
  const struct Row {
    const char* name;
    std::vector<std::string> prefixes;
    std::string allowed, blocked;
  } rows[] = {
      {"own server alone", {"mcp__taruss-iroda"}, base + ",mcp__taruss-iroda", blocked_under("mcp__taruss-iroda")},
      {"own server and a second one",
       {"mcp__claude_ai_Taruss", "mcp__taruss-iroda", "mcp__taruss-iroda"},
       base + ",mcp__taruss-iroda",
       blocked_under("mcp__taruss-iroda") + ",mcp__claude_ai_Taruss"},
      {"only another server", {"mcp__claude_ai_Taruss"}, base + ",mcp__claude_ai_Taruss",
       blocked_under("mcp__claude_ai_Taruss")},
      {"two other servers",
       {"mcp__a", "mcp__b"},
       base + ",mcp__a,mcp__b",
       blocked_under("mcp__a") + "," + blocked_under("mcp__b")},
  };
  for (const auto& row : rows) {
    auto t = run_tool_permissions("/home/u/mi-kollegak/bovitmeny", row.prefixes);
    EXPECT_EQ(t.allowed, row.allowed) << row.name;
    EXPECT_EQ(t.blocked, row.blocked) << row.name;
  }
}

class BundleTest : public AgentEnv {
 protected:
  void SetUp() override {
    AgentEnv::SetUp();
    auto w = agent_work_dir();
    ASSERT_TRUE(w) << w.error();
    w_ = *w;
  }

  // A repository archive as the maker's host serves it: one top-level folder,
  // the plug-in under plugins/taruss-konyvelo, other content beside it.
  fs::path make_archive(const std::string& name, bool with_manifest) {
    fs::path src = root / ("src-" + name);
    fs::path plugin = src / "repo-main/plugins/taruss-konyvelo";
    // Only the manifest is left out. The archive still unpacks normally, so the row that uses it
    // tests the manifest check and not the unpacking.
    if (with_manifest) write_text(plugin / ".claude-plugin/plugin.json", "{\"name\":\"taruss-konyvelo\"}");
    write_text(plugin / "skills/new.txt", "new");
    // This neighbour has a manifest of its own, so finding just any manifest in the archive is not
    // enough to accept it.
    write_text(src / "repo-main/plugins/other/.claude-plugin/plugin.json", "{}");
    write_text(src / "repo-main/README.md", "readme");
    fs::path zip = root / (name + ".zip");
    // With -C the entries start at repo-main instead of carrying the path of the temporary folder.
    auto made = run_captured({"/usr/bin/bsdtar", {"--format", "zip", "-cf", zip.string(), "-C", src.string(), "repo-main"}, {}, {}},
                             w_, 30s, cancel_requested);
    EXPECT_TRUE(made && made->success) << (made ? made->output : made.error());
    return zip;
  }

  // old.txt is the marker for this bundle: tests look for it to tell whether the bundle was kept
  // or replaced.
  void make_previous_bundle() {
    write_text(bundle() / ".claude-plugin/plugin.json", "{}");
    write_text(bundle() / "old.txt", "old");
  }

  void set_archive_age(std::chrono::seconds age) {
    // The file must be written before its time is set, because writing would move the modification
    // time back to now. The text is not a zip, so it cannot be unpacked by mistake without the
    // test noticing.
    write_text(archive(), "previous download");
    // A negative age gives a time in the future: -1h is one hour from now.
    auto when = std::chrono::system_clock::now() - age;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    // The count is split into whole seconds and the remaining nanoseconds, so 1500000000 becomes 1
    // and 500000000. The first entry is the access time and the second the modification time.
    timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, archive().c_str(), times, 0), 0);
  }

  // This overload takes a finished address as it stands, while the one for fs::path first puts the
  // file on the server. The argument's type alone picks between them.
  AgentSetup setup_for(const std::string& url) {
    AgentSetup s;
    s.mcp_url = mcp_url;
    s.plugin_bundle_url = url;
    return s;
  }
  // The archive at an https address of its own name; a missing one is a 404.
  AgentSetup setup_for(const fs::path& zip) {
    std::string path = "/" + zip.filename().string();
    // Whether the file exists is checked at the time of this call, so an archive has to be written
    // before its setup is made.
    return setup_for(fs::exists(zip) ? serve(path, {200, read_text(zip)}) : serve(path, {404}));
  }

  fs::path bundle() const { return agent_dir() / "bovitmeny"; }
  // The modification time of this file decides whether the next run downloads again, so it stays
  // on disk after a successful refresh.
  fs::path archive() const { return agent_dir() / "bovitmeny.zip"; }
  fs::path w_;
};

TEST_F(BundleTest, FirstRunDownloadsAndUnpacksOnlyThePlugin) {
  // Through a redirect, which is followed as long as it stays on https.
  std::string url = setup_for(make_archive("bundle", true)).plugin_bundle_url;
  auto got = refresh_plugin_bundle(w_, setup_for(serve("/moved.zip", {302, "", url})));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, bundle());
  EXPECT_TRUE(plugin_bundle_valid(bundle()));
  // The plug-in's own folder becomes the root of the bundle:
  // repo-main/plugins/taruss-konyvelo/skills/new.txt ends up as skills/new.txt.
  EXPECT_EQ(read_text(bundle() / "skills/new.txt"), "new");
  EXPECT_FALSE(fs::exists(bundle() / "README.md"));
  EXPECT_FALSE(fs::exists(bundle() / "plugins"));
  EXPECT_FALSE(fs::exists(agent_dir() / "bovitmeny-uj"));
  EXPECT_TRUE(fs::exists(archive()));
}

// The limit of six hours is inclusive: an archive of exactly 6 h is replaced, one of 5 h 59 min is
// not. A date in the future also counts as stale.
TEST_F(BundleTest, FreshnessRule) {
  const struct Row {
    const char* name;
    std::optional<std::chrono::seconds> archive_age;  // nullopt: no archive
    bool refreshed;
  } rows[] = {
      {"5 h 59 min old", 5h + 59min, false},
      {"exactly 6 h old", 6h, true},
      {"no archive", std::nullopt, true},
      {"dated in the future", -1h, true},
  };
  fs::path zip = make_archive("bundle", true);
  for (const auto& row : rows) {
    // A refreshed row leaves new.txt behind, so each row starts again from the previous bundle
    // alone.
    fs::remove_all(agent_dir() / "bovitmeny");
    fs::remove(archive());
    make_previous_bundle();
    if (row.archive_age) set_archive_age(*row.archive_age);
    auto got = refresh_plugin_bundle(w_, setup_for(zip));
    ASSERT_TRUE(got) << row.name << ": " << got.error();
    EXPECT_EQ(fs::exists(bundle() / "skills/new.txt"), row.refreshed) << row.name;
    // The two markers exclude each other: a refresh replaces the whole folder and does not merge
    // new files into the old ones.
    EXPECT_EQ(fs::exists(bundle() / "old.txt"), !row.refreshed) << row.name;
  }
}

TEST_F(BundleTest, FailedRefresh) {
  // This file is never created, so its address answers 404.
  const std::string missing = setup_for(root / "missing.zip").plugin_bundle_url;
  // It must exist before the rows are built, or setup_for would serve a 404 and the row would test
  // the download instead of the unpacking.
  write_text(root / "garbage.zip", "this is not an archive");
  // The same archive that downloads fine over https, offered on plain http.
  const fs::path good = make_archive("bundle", true);
  PlainHttpServer plain(read_text(good));
  const struct Row {
    const char* name;
    std::string url;
    bool previous;
    // Only the start is compared, since the text after it comes from curl or the unpacking tool.
    std::optional<std::string> error_start;  // nullopt: the previous bundle is used
  } rows[] = {
      {"download fails, previous bundle kept", missing, true, std::nullopt},
      {"download fails, no bundle", missing, false,
       "Nem sikerült letölteni a Taruss bővítményt. letöltés: curl: (22) The requested URL returned error: 404"},
      {"redirect to plain http", serve("/to-http.zip", {302, "", plain.url("/bundle.zip")}), false,
       "Nem sikerült letölteni a Taruss bővítményt. letöltés: curl: (1) Protocol \"http\" not supported"},
      {"plain http address", plain.url("/bundle.zip"), false,
       "Nem sikerült letölteni a Taruss bővítményt. letöltés: curl: (1) Protocol \"http\" not supported"},
      {"unpacking fails", setup_for(root / "garbage.zip").plugin_bundle_url, false,
       "Nem sikerült letölteni a Taruss bővítményt. kicsomagolás: "},
      {"archive without the plug-in manifest", setup_for(make_archive("no-manifest", false)).plugin_bundle_url, false,
       "Nem sikerült letölteni a Taruss bővítményt. "},
  };
  for (const auto& row : rows) {
    // The archive needs no clearing here, because each row ends by checking that it is gone.
    fs::remove_all(bundle());
    if (row.previous) make_previous_bundle();
    auto got = refresh_plugin_bundle(w_, setup_for(row.url));
    if (row.error_start) {
      ASSERT_FALSE(got) << row.name;
      EXPECT_TRUE(got.error().starts_with(*row.error_start)) << row.name << ": " << got.error();
      // The missing manifest has no step name or tool output to report, so for that row the
      // message must end here and is compared whole.
      if (row.error_start->ends_with("bővítményt. ")) {
        EXPECT_EQ(got.error(), *row.error_start) << row.name;
      }
    } else {
      ASSERT_TRUE(got) << row.name << ": " << got.error();
      EXPECT_TRUE(fs::exists(bundle() / "old.txt")) << row.name;
    }
    // The next run tries again instead of trusting a failed download.
    EXPECT_FALSE(fs::exists(archive())) << row.name;
  }
}

class RunTest : public BundleTest {
 protected:
  void SetUp() override {
    BundleTest::SetUp();
    make_previous_bundle();
    set_archive_age(1h);  // fresh: no download in these runs
    install_fake_claude();
    scene("mcp-list", "out", "taruss-iroda: " + mcp_url + " (HTTP) - \xE2\x9C\x94 Connected\n");
  }
  AgentSetup setup(std::chrono::nanoseconds limit = 4h) {
    // unused.zip does not exist, so its address would answer 404 if a run did try to download.
    AgentSetup s = setup_for(root / "unused.zip");
    s.run_limit = limit;
    return s;
  }
  // Drops the server list call that comes before the run. The result stays empty until the
  // assistant has been started, which the cancel test waits for.
  std::string run_call_log() {
    std::string log = calls();
    auto at = log.find("call [-p]");
    return at == std::string::npos ? "" : log.substr(at);
  }
};

TEST_F(RunTest, CommandLineAndEnvironment) {
  setenv("ANTHROPIC_API_KEY", "sk-test-key", 1);
  scene("run", "out", "  Kész: 3 feladat.\n\n");
  auto result = agent_run(setup());
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->ok);
  EXPECT_EQ(result->text, "Kész: 3 feladat.");
  // The run gets NONBLOCKING=0 and NO_BACKGROUND=1, while the readiness commands see both unset.
  // The API key set above must not reach it either.
  EXPECT_EQ(run_call_log(),
            "call [-p] [Dolgozd fel a Taruss iroda feladatsorát a taruss-feladatsor skill szerint. (Felügyelet "
            "nélküli futás: kérdezni nem tudsz, a bizonytalan dolog az MI chatbe megy. Parancssor és fájlírás "
            "nincs, csak a Taruss eszközei. Ha a ToolSearch elsőre nem találja a taruss_task_queue eszközt, a "
            "kapcsolat még épül: keresd újra, legalább ötször. Ha két Taruss-kapcsolat van, és az egyik nincs "
            "belépve, használd a másikat.)] [--permission-mode] [dontAsk] [--tools] [Agent,Skill,ToolSearch,Read] "
            "[--plugin-dir] [" + bundle().string() + "] [--allowedTools] [Agent,Skill,ToolSearch,Read(/" +
                bundle().string() + "/**),Read(~/.claude/projects/**/tool-results/**),mcp__taruss-iroda] "
                "[--disallowedTools] [" + blocked_under("mcp__taruss-iroda") + "]\n"
                "env API_KEY=unset AUTH_TOKEN=unset NONBLOCKING=0 NO_BACKGROUND=1\n"
                "cwd " + work_dir().string() + "\n");
}

TEST_F(RunTest, Outcomes) {
  // Numbered lines, so that the head, a middle piece and the tail all differ.
  std::string long_output;
  // Each line has 9 bytes, so the loop stops after 556 lines with 5004 bytes, and the four-digit
  // padding never runs out. Without the last newline 5003 remain, and the expected tail starts at
  // byte 3503. Trimming has to come before the cut, or the added newline would use up one of the
  // 1500.
  for (int i = 1; long_output.size() < 5000; ++i) {
    std::string n = std::to_string(i);
    long_output += "sor " + std::string(4 - n.size(), '0') + n + "\n";
  }
  long_output.pop_back();
  const struct Row {
    const char* name;
    std::string out, code, sleep;
    std::chrono::nanoseconds limit;
    bool ok;
    std::string text;
  } rows[] = {
      {"past the limit, with output", "dolgozom\n", "0", "30", 300ms, false, "dolgozom\n\n" + notice},
      {"past the limit, silent", "", "0", "30", 300ms, false, notice},
      {"quick failure", "hiba\n", "1", "0", 4h, false, "hiba"},
      {"long output", long_output + "\n", "0", "0", 4h, true, long_output.substr(long_output.size() - 1500)},
  };
  for (const auto& row : rows) {
    // All three parts are written for every row, since the folder is not cleared and a sleep of 30
    // would otherwise carry over.
    scene("run", "out", row.out);
    scene("run", "code", row.code);
    scene("run", "sleep", row.sleep);
    auto result = agent_run(setup(row.limit));
    // A run that fails or passes its limit is still a result, with ok false and its text. An error
    // is kept for a run that could not start.
    ASSERT_TRUE(result) << row.name << ": " << result.error();
    EXPECT_EQ(result->ok, row.ok) << row.name;
    EXPECT_EQ(result->text, row.text) << row.name;
  }
}

TEST_F(RunTest, CancelDuringTheRunAddsNoNotice) {
  scene("run", "out", "félúton\n");
  scene("run", "sleep", "30");
  // Waiting for the logged call puts the cancel inside the run. During the server list it would
  // give an error instead, as NoConnectedServer shows.
  std::thread canceller([this] {
    while (run_call_log().empty()) std::this_thread::sleep_for(1ms);
    cancel_requested = true;
  });
  auto result = agent_run(setup());
  // Joined before the assertions, because returning from a failed one with the thread still
  // joinable would end the whole program.
  canceller.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(result->ok);
  EXPECT_EQ(result->text, "félúton");
}

TEST_F(RunTest, NoConnectedServer) {
  const struct Row {
    const char* name;
    std::string list;
    bool cancelled;
  } rows[] = {
      {"server needs authentication", "taruss-iroda: " + mcp_url + " - ! Needs authentication\n", false},
      {"server list cancelled", "taruss-iroda: " + mcp_url + " - Connected\n", true},
  };
  for (const auto& row : rows) {
    scene("mcp-list", "out", row.list);
    scene("mcp-list", "sleep", row.cancelled ? "30" : "0");
    // The flag is already set when the run begins. Although the list names a connected server, a
    // cancelled listing must not be used.
    cancel_requested = row.cancelled;
    auto result = agent_run(setup());
    ASSERT_FALSE(result) << row.name;
    EXPECT_EQ(result.error(), "A Taruss-kapcsolat közben megszakadt.") << row.name;
  }
  // The log is not cleared between rows, so this one check covers both.
  EXPECT_EQ(run_call_log(), "") << "the assistant must not run";
}

}  // namespace
