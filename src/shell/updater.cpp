// The update facility as the page calls it: each operation runs its network
// work on a worker thread and replies on the main thread.
#include "shell/backend.h"
#include "shell/updater.h"

#include <memory>

#include "manifest/manifest.h"
#include "shell/updater_steps.h"

namespace taruss {

namespace {

// Progress events are spaced out so that a fast download does not flood the page.
constexpr auto progress_spacing = std::chrono::milliseconds(100);

ProgressFn progress_events() {
  auto last = std::make_shared<std::chrono::steady_clock::time_point>();
  return [last](std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    auto now = std::chrono::steady_clock::now();
    bool done = total && downloaded >= *total;
    if (!done && now - *last < progress_spacing) return;
    *last = now;
    run_on_main([downloaded, total] {
      emit_event("updater.progress", {{"downloaded", downloaded},
                                      {"total", total ? nlohmann::json(*total) : nlohmann::json(nullptr)}});
    });
  };
}

// The verified package of "updater.download", kept for "updater.install".
// Touched only on the main thread.
std::shared_ptr<const std::string>& downloaded_package() {
  static std::shared_ptr<const std::string> package;
  return package;
}

std::expected<UpdateOffer, std::string> offer_argument(const nlohmann::json& args) {
  if (!args.is_object() || !args.contains("update"))
    return std::unexpected(std::string("A frissítés leírása hiányos."));
  return update_offer_from_json(args["update"]);
}

// Writes and starts the installer; a worker's job, the package may be large.
Reply start_update_installer(const std::string& package) {
  auto started = start_installer(package, installer_update_flags());
  if (!started) return std::unexpected(started.error());
  return nlohmann::json(nullptr);
}

// Once the installer runs, the program ends. Exit is requested before the
// reply goes out, so that the page's follow-up restart request is never
// served: the installer waits for this process and starts the new version.
ReplyFn exit_after_start(ReplyFn reply, std::function<void(int)> exit_program) {
  return [reply = std::move(reply), exit_program = std::move(exit_program)](Reply r) {
    if (r) exit_program(0);
    reply(std::move(r));
  };
}

}  // namespace

UpdaterSettings updater_settings_from_manifest() {
  UpdaterSettings s;
  s.manifest_url = std::string(manifest::update.manifest_url);
  s.pubkey = std::string(manifest::update.pubkey);
  s.running_version = std::string(manifest::version);
  std::string_view kind = manifest::update.installer_kind.empty() ? "run" : manifest::update.installer_kind;
  s.platform_keys = update_platform_keys(manifest::update.os, manifest::update.arch, kind);
  if (manifest::testing_build) s.extra_ca_file = std::string(manifest::update.test_ca_file);
  return s;
}

void run_updater_op(const UpdaterSettings& settings, const std::string& op, const nlohmann::json& args,
                    ReplyFn reply, std::function<void(int)> exit_program) {
  if (op == "updater.check") {
    run_blocking(
        [settings]() -> Reply {
          auto offer = check_for_update(settings);
          if (!offer) return std::unexpected(offer.error());
          return *offer ? update_offer_to_json(**offer) : nlohmann::json(nullptr);
        },
        std::move(reply));
    return;
  }
  if (op == "updater.install") {
    auto package = downloaded_package();
    if (!package) return reply(std::unexpected(std::string("Nincs letöltött frissítés.")));
    downloaded_package().reset();
    run_blocking([package] { return start_update_installer(*package); },
                 exit_after_start(std::move(reply), std::move(exit_program)));
    return;
  }
  bool install = op == "updater.download_and_install";
  if (!install && op != "updater.download")
    return reply(std::unexpected("Ismeretlen frissítési művelet: " + op));
  auto offer = offer_argument(args);
  if (!offer) return reply(std::unexpected(offer.error()));

  auto progress = progress_events();
  if (install) {
    run_blocking(
        [settings, offer = *offer, progress]() -> Reply {
          auto bytes = download_verified_package(settings, offer, progress);
          if (!bytes) return std::unexpected(bytes.error());
          return start_update_installer(*bytes);
        },
        exit_after_start(std::move(reply), std::move(exit_program)));
    return;
  }
  // The worker's bytes reach the main thread through this shared slot.
  auto package = std::make_shared<std::shared_ptr<const std::string>>();
  run_blocking(
      [settings, offer = *offer, package, progress]() -> Reply {
        auto bytes = download_verified_package(settings, offer, progress);
        if (!bytes) return std::unexpected(bytes.error());
        *package = std::make_shared<const std::string>(std::move(*bytes));
        return nlohmann::json(nullptr);
      },
      [package, reply = std::move(reply)](Reply r) {
        if (r) downloaded_package() = *package;
        reply(std::move(r));
      });
}

void updater_facility(const std::string& op, const nlohmann::json& args, ReplyFn reply) {
  static const UpdaterSettings settings = updater_settings_from_manifest();
  run_updater_op(settings, op, args, std::move(reply), request_exit);
}

}  // namespace taruss
