// The update facility's last step: the verified package is written into a
// private folder and started as our installer.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "platform/errors.h"
#include "platform/posix/spawn.h"
#include "platform/process.h"
#include "platform/posix/unique_fd.h"
#include "shell/backend.h"
#include "shell/updater_steps.h"

namespace taruss {

namespace {

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

std::unexpected<std::string> os_failure(int err) { return std::unexpected(os_error_text(err)); }

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::vector<std::string> installer_update_flags() {
  return {"--passive", "--update", "--wait-pid", std::to_string(::getpid()), "--remove-own-folder"};
}

std::expected<StartedInstaller, std::string> start_installer(std::string_view package,
                                                             const std::vector<std::string>& flags) {
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(os_error_text(ec));
  // mkdtemp makes the folder 0700: nobody else can swap the file before it runs.
  std::string folder = (temp / "taruss-frissites-XXXXXX").string();
  if (!::mkdtemp(folder.data())) return os_failure(errno);
  InstallerFolderGuard guard{folder};
  StartedInstaller started;
  started.path = std::filesystem::path(folder) / "taruss-idomero-frissites.run";

  {
    UniqueFd out(::open(started.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!out) return os_failure(errno);
    if (auto w = write_all(out.get(), package); !w) return std::unexpected(w.error());
    if (::fsync(out.get()) != 0) return os_failure(errno);
  }

  std::string log = folder + "/telepito.log";
  SpawnActions fa;
  posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa.actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa.actions, 1, 2);
  // Its own session so that the installer outlives this process and its terminal.
  SpawnAttr sa;
  set_detached_defaults(sa.attr);

  std::vector<std::string> args{started.path.string()};
  args.insert(args.end(), flags.begin(), flags.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  SpawnEnvironment env;  // the user's, without the engine's tuning
  int err = 0;
  // A child forked by another thread while the file was open for writing keeps
  // it busy until that child execs; that lasts moments.
  for (int attempt = 0; attempt < 50; ++attempt) {
    err = posix_spawn(&started.pid, started.path.c_str(), &fa.actions, &sa.attr, argv.data(), env.get());
    if (err != ETXTBSY) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (err != 0) return os_failure(err);
  guard.keep = true;
  return started;
}

}  // namespace taruss
