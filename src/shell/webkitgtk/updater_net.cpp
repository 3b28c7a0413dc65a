// The update facility's network half on Linux: one https GET over libsoup.
// libsoup is the web engine's own HTTP library and already loaded, so the
// check costs the program no further libraries.
#include <gio/gio.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <memory>

#include "manifest/manifest.h"
#include "shell/backend.h"
#include "shell/updater_steps.h"

namespace taruss {

namespace {

constexpr int max_redirects = 5;

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// The session's synchronous calls run on a main context of this worker
// thread alone, never on the program's main loop.
class ThreadContext {
 public:
  ThreadContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~ThreadContext() {
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;

 private:
  GMainContext* context_;
};

// A testing build trusts its extra roots beside the system's: a certificate
// the system refuses is taken when it verifies, for the message's host,
// against one of them.
struct ExtraTrust {
  GTlsCertificate* root = nullptr;
  GSocketConnectable* identity = nullptr;
};

gboolean on_accept_certificate(SoupMessage*, GTlsCertificate* peer, GTlsCertificateFlags, gpointer data) {
  auto* trust = static_cast<ExtraTrust*>(data);
  return g_tls_certificate_verify(peer, trust->identity, trust->root) == 0;
}

// Takes the error over: its text as the failure, the error freed.
std::unexpected<std::string> failure(GError* error, const std::string& context = "") {
  std::string text = context + (error && error->message ? error->message : "ismeretlen hiba");
  if (error) g_error_free(error);
  return std::unexpected(std::move(text));
}

}  // namespace

std::expected<HttpAnswer, std::string> https_get(const UpdaterSettings& settings, const std::string& url,
                                                 const char* accept, std::size_t limit,
                                                 std::chrono::seconds timeout, const ProgressFn& progress) {
  ThreadContext thread_context;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string agent = "taruss-idomero/" + settings.running_version;
  // The I/O timeout ends a stalled connection; the deadline is kept between reads.
  auto io_timeout = static_cast<guint>(std::min<std::chrono::seconds::rep>(timeout.count(), 20));
  GObjectPtr<SoupSession> session(SOUP_SESSION(
      g_object_new(SOUP_TYPE_SESSION, "user-agent", agent.c_str(), "timeout", io_timeout, nullptr)));

  GObjectPtr<GTlsCertificate> extra_root;
  if (!settings.extra_ca_file.empty()) {
    GError* error = nullptr;
    extra_root.reset(g_tls_certificate_new_from_file(settings.extra_ca_file.c_str(), &error));
    if (!extra_root) return failure(error, settings.extra_ca_file + ": ");
  }

  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    if (!is_https_url(current)) return std::unexpected(std::string("A letöltés címe nem https."));
    GError* error = nullptr;
    GObjectPtr<SoupMessage> message(soup_message_new(SOUP_METHOD_GET, current.c_str()));
    if (!message) return std::unexpected("Érvénytelen cím: " + current);
    soup_message_add_flags(message.get(), SOUP_MESSAGE_NO_REDIRECT);
    soup_message_headers_replace(soup_message_get_request_headers(message.get()), "Accept", accept);

    GObjectPtr<GSocketConnectable> identity;
    ExtraTrust trust;
    if (extra_root) {
      identity.reset(g_network_address_parse_uri(current.c_str(), 443, nullptr));
      trust = {extra_root.get(), identity.get()};
      g_signal_connect(message.get(), "accept-certificate", G_CALLBACK(on_accept_certificate), &trust);
    }

    GObjectPtr<GInputStream> stream(soup_session_send(session.get(), message.get(), nullptr, &error));
    if (!stream) return failure(error);
    long status = soup_message_get_status(message.get());
    SoupMessageHeaders* headers = soup_message_get_response_headers(message.get());

    if (SOUP_STATUS_IS_REDIRECTION(status) && status != 304) {
      const char* location = soup_message_headers_get_one(headers, "Location");
      if (!location) return std::unexpected("Átirányítás cél nélkül (HTTP " + std::to_string(status) + ").");
      if (redirects + 1 > max_redirects) return std::unexpected(std::string("Túl sok átirányítás."));
      GUri* base = soup_message_get_uri(message.get());
      GUri* next = g_uri_parse_relative(base, location, static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), &error);
      if (!next) return failure(error);
      char* text = g_uri_to_string(next);
      current = text;
      g_free(text);
      g_uri_unref(next);
      continue;
    }

    std::optional<std::uint64_t> total;
    if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH) {
      total = static_cast<std::uint64_t>(soup_message_headers_get_content_length(headers));
      if (*total > limit) return std::unexpected(std::string(update_too_large));
    }
    HttpAnswer answer;
    answer.status = status;
    std::string chunk(64 * 1024, '\0');
    for (;;) {
      if (std::chrono::steady_clock::now() > deadline) return std::unexpected(std::string(update_too_slow));
      gssize n = g_input_stream_read(stream.get(), chunk.data(), chunk.size(), nullptr, &error);
      if (n < 0) return failure(error);
      if (n == 0) break;
      if (answer.body.size() + static_cast<std::size_t>(n) > limit) return std::unexpected(std::string(update_too_large));
      answer.body.append(chunk.data(), static_cast<std::size_t>(n));
      if (progress) progress(answer.body.size(), total);
    }
    return answer;
  }
}

}  // namespace taruss
