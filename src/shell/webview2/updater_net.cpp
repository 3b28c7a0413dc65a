// The update facility's network half on Windows: one https GET over
// WinHTTP, with the system's certificate store. The testing build's extra
// roots are not taken here: WinHTTP trusts the system's store alone.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "platform/errors.h"
#include "shell/backend.h"
#include "shell/updater_steps.h"
#include "shell/webview2/updater_win32.h"
#include "shell/webview2/glue.h"

namespace taruss {

namespace {

// Five redirects are followed, so one download sends six requests at most; a redirect in answer to
// the sixth ends in an error.
constexpr int max_redirects = 5;

struct InternetClose {
  void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using Internet = std::unique_ptr<void, InternetClose>;

// The error code is read while the return value is built, before the Internet handles of the
// caller go out of scope and their closing can overwrite it.
std::unexpected<std::string> last_failure() { return std::unexpected(os_error_text(static_cast<int>(GetLastError()))); }

std::optional<std::wstring> header(HINTERNET request, DWORD which) {
  // Asked twice: the first call has no buffer and is expected to fail, leaving the needed size in
  // bytes, terminator included. The second call sets the size without the terminator, so "1024"
  // needs 10 bytes, then reports 8, and the value is cut to 4 characters.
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
  // For an https base this is 8, the start of the host; authority - 2 is then 6, which keeps
  // "https:" in front of a location that begins with "//".
  std::size_t authority = base.find("://") + 3;
  if (location.starts_with("//")) return base.substr(0, authority - 2) + location;
  std::size_t path = base.find('/', authority);
  std::string root = path == std::string::npos ? base : base.substr(0, path);
  if (location.starts_with("/")) return root + location;
  // A relative location replaces what follows the last slash: from /a/b.exe, "c.exe" gives
  // /a/c.exe. A base without a path counts as the root folder.
  std::string dir = path == std::string::npos ? root + "/" : base.substr(0, base.find_last_of('/') + 1);
  return dir + location;
}

// The time left until `deadline` in whole milliseconds, at least one (zero
// would mean no limit to WinHTTP).
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 1, 24 * 3600 * 1000));
}

// WinHTTP's own limits for the next step, from the time left: a silent peer
// is given up by the deadline also where WinHTTP itself waits.
void limit_to(HINTERNET request, std::chrono::steady_clock::time_point deadline) {
  int ms = remaining_ms(deadline);
  WinHttpSetTimeouts(request, ms, ms, ms, ms);
}

// A request's asynchronous steps. Each step's end comes on WinHTTP's thread
// and is waited for here no longer than the deadline: past it the request is
// closed and the step left behind, because a blocked call on a closed handle
// need not return (wine's does not) and WinHTTP's own timeouts end a silence,
// not a body trickled byte by byte. The record is WinHTTP's until the
// request's handle is gone (it writes the body into `chunk`), so its closing
// notice deletes it.
struct Steps {
  HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  DWORD error = 0;
  DWORD count = 0;  // bytes available or read
  std::string chunk = std::string(64 * 1024, '\0');
  ~Steps() { CloseHandle(done); }
};

void CALLBACK step_ended(HINTERNET, DWORD_PTR context, DWORD status, void* information, DWORD length) {
  auto steps = reinterpret_cast<Steps*>(context);
  if (!steps) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      steps->count = *static_cast<DWORD*>(information);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      steps->count = length;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      steps->error = static_cast<WINHTTP_ASYNC_RESULT*>(information)->dwError;
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      delete steps;
      return;
    default:
      return;
  }
  SetEvent(steps->done);
}

// Starts one step with `start` and waits for its end until the deadline.
template <typename Start>
std::expected<void, std::string> step(Internet& request, Steps& steps, std::chrono::steady_clock::time_point deadline,
                                      Start start) {
  steps.error = 0;
  steps.count = 0;
  limit_to(request.get(), deadline);
  if (!start()) return last_failure();
  if (WaitForSingleObject(steps.done, static_cast<DWORD>(remaining_ms(deadline))) != WAIT_OBJECT_0) {
    // `steps` may go with the handle: nothing of it is touched after.
    WinHttpCloseHandle(request.release());
    return std::unexpected(std::string(update_too_slow));
  }
  if (steps.error == 0) return {};
  // A timeout of WinHTTP's own, set from the deadline, is the deadline's.
  if (steps.error == ERROR_WINHTTP_TIMEOUT || std::chrono::steady_clock::now() >= deadline)
    return std::unexpected(std::string(update_too_slow));
  return std::unexpected(os_error_text(static_cast<int>(steps.error)));
}

}  // namespace

std::expected<std::optional<std::uint64_t>, std::string> announced_length(std::string_view header, std::size_t limit) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(header.data(), header.data() + header.size(), value);
  // A number too long for any counter is larger than any limit.
  if (error == std::errc::result_out_of_range) return std::unexpected(std::string(update_too_large));
  if (error != std::errc() || end != header.data() + header.size()) return std::nullopt;
  if (value > limit) return std::unexpected(std::string(update_too_large));
  return value;
}

std::expected<HttpAnswer, std::string> https_get(const UpdaterSettings& settings, const std::string& url,
                                                 const char* accept, std::size_t limit,
                                                 std::chrono::seconds timeout, const ProgressFn& progress) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::wstring agent = widen("taruss-idomero/" + settings.running_version);
  Internet session(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  if (!session) return last_failure();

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
    auto steps = new Steps;
    auto context = reinterpret_cast<DWORD_PTR>(steps);
    // Without its event a step's wait would fail at once and read as a timeout.
    if (!steps->done) {
      DWORD error = GetLastError();
      delete steps;
      return std::unexpected(os_error_text(static_cast<int>(error)));
    }
    if (WinHttpSetStatusCallback(request.get(), step_ended,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK ||
        !WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context))) {
      WinHttpSetStatusCallback(request.get(), nullptr, 0, 0);
      delete steps;
      return last_failure();
    }
    // Every hop is checked here: WinHTTP would follow one to plain http.
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));
    std::wstring accept_header = L"Accept: " + widen(accept);
    if (auto sent = step(request, *steps, deadline, [&] {
          return WinHttpSendRequest(request.get(), accept_header.c_str(), static_cast<DWORD>(-1),
                                    WINHTTP_NO_REQUEST_DATA, 0, 0, context);
        });
        !sent)
      return std::unexpected(sent.error());
    if (auto headers = step(request, *steps, deadline, [&] { return WinHttpReceiveResponse(request.get(), nullptr); });
        !headers)
      return std::unexpected(headers.error());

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
      auto announced = announced_length(narrow(length->c_str()), limit);
      if (!announced) return std::unexpected(announced.error());
      total = *announced;
    }
    HttpAnswer answer;
    answer.status = static_cast<long>(status);
    for (;;) {
      // What has come, at most a chunk: a read for more waits for all of it
      // (wine's does), however slowly it trickles in.
      auto available = step(request, *steps, deadline, [&] { return WinHttpQueryDataAvailable(request.get(), nullptr); });
      if (!available) return std::unexpected(available.error());
      if (steps->count == 0) break;
      DWORD wanted = std::min(steps->count, static_cast<DWORD>(steps->chunk.size()));
      auto read = step(request, *steps, deadline,
                       [&] { return WinHttpReadData(request.get(), steps->chunk.data(), wanted, nullptr); });
      if (!read) return std::unexpected(read.error());
      DWORD n = steps->count;
      if (n == 0) break;
      if (answer.body.size() + n > limit) return std::unexpected(std::string(update_too_large));
      answer.body.append(steps->chunk.data(), n);
      if (progress) progress(answer.body.size(), total);
    }
    return answer;
  }
}

}  // namespace taruss
