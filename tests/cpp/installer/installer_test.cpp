// The packed Linux installer, built by this build, run against a home folder
// of the test's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "manifest/manifest.h"
#include "../shell/support.h"

using namespace taruss;

namespace {

// Stands in for taruss-idomero: when started, it records its arguments.
const std::string new_program =
    "#!/bin/sh\nprintf 'started %s\\n' \"$*\" > \"$HOME/started.tmp\" && mv \"$HOME/started.tmp\" \"$HOME/started\"\n";

struct Installation {
  TempDir dir;
  fs::path home = dir.path / "my home";  // a space, so that the desktop entry must quote
  fs::path run = dir.path / "taruss-idomero-test.run";
  fs::path program = home / ".local" / "bin" / "taruss-idomero";
  fs::path entry = home / ".local" / "share" / "applications" / (std::string(manifest::app_id) + ".desktop");
  std::vector<std::pair<std::string, std::string>> env = {{"HOME", home.string()}, {"XDG_DATA_HOME", ""}};

  Installation() {
    fs::create_directories(home);
    auto payload = dir.path / "payload";
    write_text(payload, new_program, fs::perms(0755));
    auto packed = run_child({TARUSS_INSTALLER_PACK, TARUSS_INSTALLER_STUB, payload.string(), run.string()});
    if (packed.exit_code != 0) throw std::runtime_error("pack failed: " + packed.output);
  }
  std::vector<std::string> argv(std::vector<std::string> flags) const {
    flags.insert(flags.begin(), run.string());
    return flags;
  }
};

TEST(Installer, InstallsIntoTheUsersFolders) {
  Installation in;
  auto out = run_child(in.argv({"--passive"}), in.env);
  ASSERT_EQ(out.exit_code, 0) << out.output;
  EXPECT_EQ(read_text(in.program), new_program);
  EXPECT_EQ(fs::status(in.program).permissions(), fs::perms(0755));
  std::string entry = read_text(in.entry);
  EXPECT_NE(entry.find("Name=Taruss Időmérő\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("Exec=\"" + in.program.string() + "\"\n"), std::string::npos) << entry;
  // Only an update starts the program.
  EXPECT_FALSE(fs::exists(in.home / "started"));
}

// What the installer puts under the data folder besides the entry: the
// metainfo and the icon set, idle and running, as the build rendered them.
std::vector<std::string> desktop_files() {
  const std::string id(manifest::app_id);
  return {"applications/" + id + ".desktop",
          "metainfo/" + id + ".metainfo.xml",
          "icons/hicolor/scalable/apps/" + id + ".svg",
          "icons/hicolor/16x16/apps/" + id + ".png",
          "icons/hicolor/24x24/apps/" + id + "-running.png",
          "icons/hicolor/48x48/apps/" + id + ".png",
          "icons/hicolor/512x512/apps/" + id + "-running.png"};
}

TEST(Installer, InstallsTheLauncherEntryMetainfoAndIconsAndRemovesThem) {
  Installation in;
  auto data = in.home / ".local" / "share";
  // The user's own files in the same folders stay.
  auto theirs = data / "icons" / "hicolor" / "16x16" / "apps" / "other.png";
  fs::create_directories(theirs.parent_path());
  write_text(theirs, "theirs");
  auto out = run_child(in.argv({"--passive"}), in.env);
  ASSERT_EQ(out.exit_code, 0) << out.output;
  for (const auto& rel : desktop_files()) {
    ASSERT_TRUE(fs::is_regular_file(data / rel)) << rel;
    EXPECT_EQ(fs::status(data / rel).permissions(), fs::perms(0644)) << rel;
    if (rel.ends_with(".png")) {
      EXPECT_EQ(read_text(data / rel).substr(0, 4), "\x89PNG") << rel;
    }
  }
  std::string entry = read_text(in.entry);
  EXPECT_NE(entry.find("\nIcon=" + std::string(manifest::app_id) + "\n"), std::string::npos) << entry;
  EXPECT_EQ(entry.find("Exec=taruss-idomero"), std::string::npos) << entry;
  EXPECT_NE(read_text(data / desktop_files()[1]).find("<launchable type=\"desktop-id\">" +
                                                      std::string(manifest::app_id) + ".desktop</launchable>"),
            std::string::npos);

  out = run_child(in.argv({"--remove"}), in.env);
  ASSERT_EQ(out.exit_code, 0) << out.output;
  EXPECT_FALSE(fs::exists(in.program));
  for (const auto& rel : desktop_files()) EXPECT_FALSE(fs::exists(data / rel)) << rel;
  EXPECT_EQ(read_text(theirs), "theirs");
}

TEST(Installer, HonoursXdgDataHome) {
  Installation in;
  auto data = in.dir.path / "data";
  in.env[1].second = data.string();
  auto out = run_child(in.argv({"--passive"}), in.env);
  ASSERT_EQ(out.exit_code, 0) << out.output;
  for (const auto& rel : desktop_files()) EXPECT_TRUE(fs::exists(data / rel)) << rel;
  EXPECT_FALSE(fs::exists(in.entry));
  out = run_child(in.argv({"--remove"}), in.env);
  ASSERT_EQ(out.exit_code, 0) << out.output;
  for (const auto& rel : desktop_files()) EXPECT_FALSE(fs::exists(data / rel)) << rel;
}

TEST(Installer, UpdateWaitsForTheOldProgramThenReplacesAndStartsIt) {
  Installation in;
  fs::create_directories(in.program.parent_path());
  write_text(in.program, "old program", fs::perms(0755));
  pid_t old_program = spawn_child({"sleep", "600"});
  pid_t installer =
      spawn_child(in.argv({"--passive", "--update", "--wait-pid", std::to_string(old_program)}), in.env);

  // While the old program runs, the installer may neither finish nor touch it.
  int status = 0;
  EXPECT_EQ(::waitpid(installer, &status, WNOHANG), 0);
  EXPECT_EQ(read_text(in.program), "old program");
  EXPECT_FALSE(fs::exists(in.home / "started"));

  ::kill(old_program, SIGTERM);
  ::waitpid(old_program, &status, 0);
  ASSERT_EQ(::waitpid(installer, &status, 0), installer);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_text(in.program), new_program);
  ASSERT_TRUE(wait_for_file(in.home / "started"));
  EXPECT_EQ(read_text(in.home / "started"), "started \n");
  // Nothing of the rename's temporary file is left beside the program.
  EXPECT_EQ(std::distance(fs::directory_iterator(in.program.parent_path()), fs::directory_iterator()), 1);
}

// As the update facility leaves it: the installer alone in a private folder,
// its output going to a log beside it.
TEST(Installer, RemovesItsOwnFolderOnlyAfterASuccessfulInstallation) {
  for (bool succeeds : {true, false}) {
    Installation in;
    auto folder = in.dir.path / "taruss-frissites-test";
    fs::create_directories(folder);
    auto installer = folder / "taruss-idomero-frissites.run";
    fs::copy_file(in.run, installer);
    auto log = folder / "telepito.log";
    // A home that is a file: nothing can be installed under it.
    if (!succeeds) {
      write_text(in.dir.path / "not a folder", "");
      in.env[0].second = (in.dir.path / "not a folder").string();
    }
    auto out = run_child({"sh", "-c", "exec \"$0\" --passive --update --remove-own-folder > \"$1\" 2>&1",
                          installer.string(), log.string()},
                         in.env);
    if (succeeds) {
      EXPECT_EQ(out.exit_code, 0) << out.output;
      EXPECT_EQ(read_text(in.program), new_program);
      EXPECT_FALSE(fs::exists(folder));
      EXPECT_TRUE(wait_for_file(in.home / "started"));
    } else {
      EXPECT_EQ(out.exit_code, 1);
      EXPECT_TRUE(fs::exists(installer));
      EXPECT_NE(read_text(log).find("A telepítés nem sikerült"), std::string::npos) << read_text(log);
    }
  }
}

TEST(Installer, RefusesBadUseAndDamagedPackages) {
  struct Row {
    const char* name;
    std::vector<std::string> argv;
    int exit_code;
  };
  Installation in;
  std::vector<Row> rows = {
      {"unknown flag", in.argv({"--passive", "--everything"}), 2},
      {"pid not a number", in.argv({"--passive", "--wait-pid", "12x"}), 2},
      {"pid missing", in.argv({"--passive", "--wait-pid"}), 2},
      {"no program packed behind it", {TARUSS_INSTALLER_STUB, "--passive"}, 1},
  };
  for (const auto& row : rows) {
    auto out = run_child(row.argv, in.env);
    EXPECT_EQ(out.exit_code, row.exit_code) << row.name << ": " << out.output;
    EXPECT_FALSE(fs::exists(in.program)) << row.name;
  }
}

}  // namespace
