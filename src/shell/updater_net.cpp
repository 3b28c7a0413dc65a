// The update facility's network half: the manifest check and the verified
// package download, over libcurl with https only.
#include <curl/curl.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

#include "manifest/manifest.h"
#include "platform/errors.h"
#include "shell/minisign.h"
#include "shell/updater_steps.h"

namespace {

// Runs blocking GETs through libcurl and builds the update check and the signed package download
// on top of them. https_get sets up one handle per call, and on_data gathers the body in a
// Transfer on that call's stack. The callers judge the HTTP status themselves, since an error
// status still counts as a completed transfer. Only the one-time libcurl set-up is shared between
// calls.
constexpr std::string_view too_large = "A letöltés túl nagy.";
constexpr std::string_view no_key = "Ebben a változatban nincs beállítva a frissítések aláíró kulcsa.";

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What on_data needs during one transfer. It points at the caller's progress function without
// owning it, so it must not outlive the https_get call that made it.
struct Transfer {
  CURL* curl;
  std::string body;
  std::size_t limit;
  bool over_limit = false;
  const ProgressFn* progress;
};

// Receives the body piece by piece on the thread that runs curl_easy_perform. The limit itself is
// still allowed: with a limit of 1048576 and 1048000 bytes held, a piece of 576 fits and one of
// 577 sets over_limit, which tells https_get why the transfer stopped.
size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t->body.size() + n > t->limit) {
    t->over_limit = true;
    return 0;  // makes libcurl stop the transfer
  }
  t->body.append(data, n);
  if (*t->progress) {
    // The length stays -1 when the server announced none; the progress function then gets nullopt
    // as the total.
    curl_off_t length = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    (*t->progress)(t->body.size(), length >= 0 ? std::optional<std::uint64_t>(length) : std::nullopt);
  }
  return n;
}

std::expected<std::string, std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(path + ": " + os_error_text(errno));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// libcurl takes one CA file; the extra roots of a testing build are added to
// a copy of the system's bundle so that both are trusted.
std::expected<std::string, std::string> combined_roots(CURL* curl, const std::string& extra_file) {
  auto extra = read_file(extra_file);
  if (!extra) return extra;
  std::string bundle;
  char* system_file = nullptr;
  // A system bundle that is unknown or unreadable is skipped and the extra roots stand alone,
  // whereas an unreadable extra file has already ended the call with an error.
  if (curl_easy_getinfo(curl, CURLINFO_CAINFO, &system_file) == CURLE_OK && system_file)
    if (auto system = read_file(system_file)) bundle = std::move(*system);
  // The newline keeps the last END line and the first BEGIN line apart when the bundle does not
  // end in one.
  return bundle + "\n" + *extra;
}

// Several workers may get here at once; call_once makes the others wait until the set-up is
// complete.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

UpdaterSettings updater_settings_from_manifest() {
  UpdaterSettings s;
  s.manifest_url = std::string(manifest::update.manifest_url);
  s.pubkey = std::string(manifest::update.pubkey);
  s.running_version = std::string(manifest::version);
  std::string_view kind = manifest::update.installer_kind.empty() ? "run" : manifest::update.installer_kind;
  s.platform_keys = update_platform_keys(manifest::update.os, manifest::update.arch, kind);
  // Left empty otherwise, which makes https_get keep libcurl's default roots.
  if (manifest::testing_build) s.extra_ca_file = std::string(manifest::update.test_ca_file);
  return s;
}

std::expected<HttpAnswer, std::string> https_get(const UpdaterSettings& settings, const std::string& url,
                                                 const char* accept, std::size_t limit,
                                                 std::chrono::seconds timeout, const ProgressFn& progress) {
  init_curl_once();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(std::string(curl_easy_strerror(CURLE_FAILED_INIT)));
  CURL* c = curl.get();
  Transfer t{c, {}, limit, false, &progress};
  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl_slist_append(nullptr, (std::string("Accept: ") + accept).c_str()));
  std::string roots;
  char errbuf[CURL_ERROR_SIZE] = "";
  std::string agent = "taruss-idomero/" + settings.running_version;

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  // Transfers run on worker threads, where libcurl's timeouts must not rely on signals.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count() * 1000));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 20L);
  // Refuses a body whose announced length is over the limit; on_data covers answers that announce
  // none.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  if (!settings.extra_ca_file.empty()) {
    auto combined = combined_roots(c, settings.extra_ca_file);
    if (!combined) return std::unexpected(combined.error());
    roots = std::move(*combined);
    // NOCOPY makes libcurl read the PEM text straight from roots, which is therefore declared
    // outside this block and must stay unchanged until the transfer is over.
    curl_blob blob{roots.data(), roots.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  }

  CURLcode rc = curl_easy_perform(c);
  // Tested before the general case, because a stop by on_data comes back as a plain write error.
  if (t.over_limit || rc == CURLE_FILESIZE_EXCEEDED) return std::unexpected(std::string(too_large));
  // errbuf has the more specific text but can stay empty, hence the fallback to the code's general
  // description.
  if (rc != CURLE_OK) return std::unexpected(std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  HttpAnswer answer;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(t.body);
  return answer;
}

std::expected<std::optional<UpdateOffer>, std::string> check_for_update(const UpdaterSettings& settings) {
  // Without a key no package could ever be accepted, so nothing is fetched.
  if (settings.pubkey.empty()) return std::unexpected(std::string(no_key));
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
  if (settings.pubkey.empty()) return std::unexpected(std::string(no_key));
  auto key = read_minisign_key(settings.pubkey);
  if (!key) return std::unexpected(key.error());
  // A signature that cannot be read fails before anything is downloaded.
  auto sig = read_minisign_signature(offer.signature);
  if (!sig) return std::unexpected(sig.error());
  // Last of the checks that need no network; past this point a package of up to 512 MiB by default
  // may be fetched.
  if (!is_https_url(offer.url)) return std::unexpected(std::string("A frissítés címe nem https."));
  auto answer = https_get(settings, offer.url, "application/octet-stream", settings.package_limit,
                          settings.package_timeout, progress);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected("A frissítés letöltése nem sikerült (HTTP " + std::to_string(answer->status) + ").");
  if (auto ok = verify_minisign(*key, *sig, answer->body); !ok) return std::unexpected(ok.error());
  // Without the explicit move the body, a member of answer, would be copied.
  return std::move(answer->body);
}
