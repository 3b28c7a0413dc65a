// The update facility's check and verified download, over the backend's https_get.
#include "shell/backend.h"
#include "shell/minisign.h"
#include "shell/updater_steps.h"

namespace taruss {

std::expected<std::optional<UpdateOffer>, std::string> check_for_update(const UpdaterSettings& settings) {
  // No manifest address: this build's updates come from elsewhere (a package
  // manager), so nothing is ever offered.
  if (settings.manifest_url.empty()) return std::nullopt;
  // Without a key no package could ever be accepted, so nothing is fetched.
  if (settings.pubkey.empty()) return std::unexpected(std::string(update_no_key));
  if (!is_https_url(settings.manifest_url))
    return std::unexpected(std::string("A frissítési leírás címe nem https."));
  auto answer = https_get(settings, settings.manifest_url, "application/json", settings.manifest_limit,
                          settings.manifest_timeout, {});
  if (!answer) return std::unexpected(answer.error());
  if (answer->status == 204) return std::nullopt;
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected("A frissítés ellenőrzése nem sikerült (HTTP " + std::to_string(answer->status) + ").");
  return read_update_manifest(answer->body, settings.running_version, settings.platform_keys);
}

std::expected<std::string, std::string> download_verified_package(const UpdaterSettings& settings,
                                                                   const UpdateOffer& offer,
                                                                   const ProgressFn& progress) {
  if (settings.pubkey.empty()) return std::unexpected(std::string(update_no_key));
  auto key = read_minisign_key(settings.pubkey);
  if (!key) return std::unexpected(key.error());
  // A signature that cannot be read fails before anything is downloaded.
  auto sig = read_minisign_signature(offer.signature);
  if (!sig) return std::unexpected(sig.error());
  if (!is_https_url(offer.url)) return std::unexpected(std::string("A frissítés címe nem https."));
  auto answer = https_get(settings, offer.url, "application/octet-stream", settings.package_limit,
                          settings.package_timeout, progress);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected("A frissítés letöltése nem sikerült (HTTP " + std::to_string(answer->status) + ").");
  // The bytes leave this function only past this check; when it fails, the whole body is dropped
  // and the caller gets the reason.
  if (auto ok = verify_minisign(*key, *sig, answer->body); !ok) return std::unexpected(ok.error());
  return std::move(answer->body);
}

}  // namespace taruss
