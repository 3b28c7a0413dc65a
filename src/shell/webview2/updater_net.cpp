// The update facility's network half on Windows: one https GET over
// WinHTTP, with the system's certificate store. The testing build's extra
// roots are not taken here: WinHTTP trusts the system's store alone.
#include <windows.h>
#include <winhttp.h>

#include <memory>

#include "platform/errors.h"
#include "shell/backend.h"
#include "shell/updater_steps.h"
#include "shell/webview2/glue.h"

namespace {

constexpr int max_redirects = 5;

struct InternetClose {
  void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using Internet = std::unique_ptr<void, InternetClose>;

std::unexpected<std::string> last_failure() { return std::unexpected(os_error_text(static_cast<int>(GetLastError()))); }

std::optional<std::wstring> header(HINTERNET request, DWORD which) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (!WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size, WINHTTP_NO_HEADER_INDEX))
    return std::nullopt;
  value.resize(size / sizeof(wchar_t));
  return value;
}

// A redirect's target against the address it came from.
std::string resolve(const std::string& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  std::size_t authority = base.find("://") + 3;
  if (location.starts_with("//")) return base.substr(0, authority - 2) + location;
  std::size_t path = base.find('/', authority);
  std::string root = path == std::string::npos ? base : base.substr(0, path);
  if (location.starts_with("/")) return root + location;
  std::string dir = path == std::string::npos ? root + "/" : base.substr(0, base.find_last_of('/') + 1);
  return dir + location;
}

}  // namespace

std::expected<HttpAnswer, std::string> https_get(const UpdaterSettings& settings, const std::string& url,
                                                 const char* accept, std::size_t limit,
                                                 std::chrono::seconds timeout, const ProgressFn& progress) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::wstring agent = widen("taruss-idomero/" + settings.running_version);
  Internet session(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return last_failure();
  // The I/O timeout ends a stalled connection; the deadline is kept between reads.
  int io_ms = static_cast<int>(std::min<std::chrono::seconds::rep>(timeout.count(), 20) * 1000);
  WinHttpSetTimeouts(session.get(), io_ms, io_ms, io_ms, io_ms);

  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    if (!is_https_url(current)) return std::unexpected(std::string("A letöltés címe nem https."));
    std::wstring wide = widen(current);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wide.c_str(), 0, 0, &parts) || parts.nScheme != INTERNET_SCHEME_HTTPS)
      return std::unexpected("Érvénytelen cím: " + current);
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                        std::wstring(parts.lpszExtraInfo ? parts.lpszExtraInfo : L"", parts.dwExtraInfoLength);
    Internet connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
    if (!connection) return last_failure();
    Internet request(WinHttpOpenRequest(connection.get(), L"GET", path.empty() ? L"/" : path.c_str(), nullptr,
                                        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    if (!request) return last_failure();
    // Every hop is checked here: WinHTTP would follow one to plain http.
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));
    std::wstring accept_header = L"Accept: " + widen(accept);
    if (!WinHttpSendRequest(request.get(), accept_header.c_str(), static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(request.get(), nullptr))
      return last_failure();

    DWORD status = 0, size = sizeof(status);
    WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                        &status, &size, WINHTTP_NO_HEADER_INDEX);
    if (status >= 300 && status < 400 && status != 304) {
      auto location = header(request.get(), WINHTTP_QUERY_LOCATION);
      if (!location) return std::unexpected("Átirányítás cél nélkül (HTTP " + std::to_string(status) + ").");
      if (redirects + 1 > max_redirects) return std::unexpected(std::string("Túl sok átirányítás."));
      current = resolve(current, narrow(location->c_str()));
      continue;
    }

    std::optional<std::uint64_t> total;
    if (auto length = header(request.get(), WINHTTP_QUERY_CONTENT_LENGTH)) {
      total = std::stoull(*length);
      if (*total > limit) return std::unexpected(std::string(update_too_large));
    }
    HttpAnswer answer;
    answer.status = static_cast<long>(status);
    std::string chunk(64 * 1024, '\0');
    for (;;) {
      if (std::chrono::steady_clock::now() > deadline) return std::unexpected(std::string(update_too_slow));
      DWORD n = 0;
      if (!WinHttpReadData(request.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &n)) return last_failure();
      if (n == 0) break;
      if (answer.body.size() + n > limit) return std::unexpected(std::string(update_too_large));
      answer.body.append(chunk.data(), n);
      if (progress) progress(answer.body.size(), total);
    }
    return answer;
  }
}
