// The WebView2 backend's glue against test doubles of the SDK's own
// interfaces (from the package's WebView2.h): only the methods the glue
// calls do anything, the rest answer E_NOTIMPL.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "manifest/manifest.h"
#include "shell/webview2/glue.h"

using namespace taruss;

namespace {

using nlohmann::json;

LPWSTR co_string(const std::wstring& text) {
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  wcscpy(out, text.c_str());
  return out;
}

// IUnknown for a double that lives on the test's stack.
template <typename I>
struct Double : I {
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  ULONG refs = 1;
};

struct FakeRequest : Double<ICoreWebView2WebResourceRequest> {
  std::wstring uri;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    *out = co_string(uri);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Content(IStream**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders**) override { return E_NOTIMPL; }
};

// What CreateWebResourceResponse was given: the answer the page receives.
struct FakeResponse : Double<ICoreWebView2WebResourceResponse> {
  std::string body;
  int status = 0;
  std::wstring reason, headers;
  HRESULT STDMETHODCALLTYPE get_Content(IStream**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_StatusCode(int*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_StatusCode(int) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR) override { return E_NOTIMPL; }
};

struct FakeEnvironment : Double<ICoreWebView2Environment> {
  FakeResponse response;
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** out) override {
    response.status = status;
    response.reason = reason;
    response.headers = headers;
    char chunk[4096];
    ULONG n = 0;
    while (SUCCEEDED(content->Read(chunk, sizeof chunk, &n)) && n > 0) response.body.append(chunk, n);
    response.AddRef();
    *out = &response;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(ICoreWebView2NewBrowserVersionAvailableEventHandler*,
                                                           EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken) override { return E_NOTIMPL; }
};

struct FakeResourceArgs : Double<ICoreWebView2WebResourceRequestedEventArgs> {
  FakeRequest request;
  ICoreWebView2WebResourceResponse* response = nullptr;
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
    request.AddRef();
    *out = &request;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* r) override {
    response = r;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT*) override { return E_NOTIMPL; }
};

// The view's settings: what the glue put, the rest untouched.
struct FakeSettings : Double<ICoreWebView2Settings> {
  std::optional<BOOL> zoom;
#define TARUSS_UNUSED_SETTING(name)                                                 \
  HRESULT STDMETHODCALLTYPE get_##name(BOOL*) override { return E_NOTIMPL; }       \
  HRESULT STDMETHODCALLTYPE put_##name(BOOL) override { return E_NOTIMPL; }
  TARUSS_UNUSED_SETTING(IsScriptEnabled)
  TARUSS_UNUSED_SETTING(IsWebMessageEnabled)
  TARUSS_UNUSED_SETTING(AreDefaultScriptDialogsEnabled)
  TARUSS_UNUSED_SETTING(IsStatusBarEnabled)
  TARUSS_UNUSED_SETTING(AreDevToolsEnabled)
  TARUSS_UNUSED_SETTING(AreDefaultContextMenusEnabled)
  TARUSS_UNUSED_SETTING(AreHostObjectsAllowed)
  TARUSS_UNUSED_SETTING(IsBuiltInErrorPageEnabled)
#undef TARUSS_UNUSED_SETTING
  HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL value) override {
    zoom = value;
    return S_OK;
  }
};

struct FakeNavigation : Double<ICoreWebView2NavigationStartingEventArgs> {
  std::wstring uri;
  std::optional<BOOL> cancel;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    *out = co_string(uri);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    cancel = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64*) override { return E_NOTIMPL; }
};

struct FakeMessage : Double<ICoreWebView2WebMessageReceivedEventArgs> {
  std::wstring source;
  std::optional<std::wstring> text;  // none: the page posted something other than a string
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
    *out = co_string(source);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
    if (!text) return E_INVALIDARG;
    *out = co_string(*text);
    return S_OK;
  }
};

const std::wstring origin = widen(manifest::page_origin);

TEST(WebView2Glue, FilterServesEachEmbeddedFileWithItsTypeAndThePolicy) {
  EXPECT_EQ(page_filter(), L"http://taruss.localhost/*");
  ASSERT_FALSE(manifest::embedded_files().empty());
  for (const auto& file : manifest::embedded_files()) {
    FakeEnvironment env;
    FakeResourceArgs args;
    args.request.uri = origin + widen(file.path) + L"?v=1";
    ASSERT_EQ(serve_page_request(&env, &args), S_OK);
    EXPECT_EQ(args.response, &env.response);
    EXPECT_EQ(env.response.status, 200) << file.path;
    EXPECT_EQ(env.response.body, file.data) << file.path;
    EXPECT_EQ(env.response.headers,
              L"Content-Type: " + widen(file.media_type) + L"\r\nContent-Security-Policy: frame-src 'none'");
  }
}

TEST(WebView2Glue, FilterRefusesOtherPathsAndOrigins) {
  for (std::wstring uri : {origin + L"/nincs-ilyen.js", origin + L"/", origin + L":8080/index.html",
                           std::wstring(L"http://taruss.localhost.evil/index.html"), std::wstring(L"https://taruss.localhost/index.html"),
                           std::wstring(L"http://user@taruss.localhost/index.html")}) {
    FakeEnvironment env;
    FakeResourceArgs args;
    args.request.uri = uri;
    ASSERT_EQ(serve_page_request(&env, &args), S_OK);
    EXPECT_EQ(env.response.status, 404) << narrow(uri.c_str());
    EXPECT_EQ(env.response.body, "Not Found");
    EXPECT_NE(env.response.headers.find(L"frame-src 'none'"), std::wstring::npos);
  }
}

TEST(WebView2Glue, NavigationOffTheOriginIsCancelled) {
  const std::vector<std::pair<std::wstring, bool>> rows = {
      {origin + L"/index.html", false},
      {origin + L"/index.html#beallitasok", false},
      {L"https://taruss.hu/", true},
      {L"http://taruss.localhost.evil/", true},
      {L"about:blank", true},
      {L"file:///C:/Windows/win.ini", true},
  };
  for (const auto& [uri, cancelled] : rows) {
    FakeNavigation nav;
    nav.uri = uri;
    ASSERT_EQ(check_navigation(&nav), S_OK);
    EXPECT_EQ(nav.cancel.value_or(FALSE) == TRUE, cancelled) << narrow(uri.c_str());
  }
}

struct Exchange {
  std::vector<std::string> dispatched;
  std::vector<json> posted;
};

Exchange exchange(const FakeMessage& message) {
  Exchange out;
  DispatchFn dispatch = [&](const std::string& command, const json& args, ReplyFn reply) {
    out.dispatched.push_back(command);
    reply(json{{"echo", args}});
  };
  FakeMessage copy = message;
  EXPECT_EQ(receive_web_message(&copy, dispatch, [&](const std::string& text) { out.posted.push_back(json::parse(text)); }),
            S_OK);
  return out;
}

TEST(WebView2Glue, OwnPageReachesTheDispatcherAndGetsItsReply) {
  FakeMessage message;
  message.source = origin + L"/index.html";
  message.text = LR"({"id":7,"command":"set_compact_mode","args":{"compact":true}})";
  auto out = exchange(message);
  EXPECT_EQ(out.dispatched, std::vector<std::string>{"set_compact_mode"});
  ASSERT_EQ(out.posted.size(), 1u);
  EXPECT_EQ(out.posted[0], (json{{"taruss", "reply"}, {"id", 7}, {"ok", true}, {"value", {{"echo", {{"compact", true}}}}}}));

  // Refused by the shared grant: answered with its text, nothing dispatched.
  message.text = LR"({"id":8,"command":"window.set_size","args":{}})";
  out = exchange(message);
  EXPECT_TRUE(out.dispatched.empty());
  ASSERT_EQ(out.posted.size(), 1u);
  EXPECT_EQ(out.posted[0], (json{{"taruss", "reply"}, {"id", 8}, {"ok", false}, {"error", "command `window.set_size` is not allowed"}}));

  message.text.reset();
  out = exchange(message);
  ASSERT_EQ(out.posted.size(), 1u);
  EXPECT_EQ(out.posted[0]["error"], "malformed bridge message: not a JSON text");
}

TEST(WebView2Glue, MessageFromAnotherSourceIsRefusedUnread) {
  for (std::wstring source : {std::wstring(L"https://taruss.hu/"), std::wstring(L"http://taruss.localhost.evil/"),
                              std::wstring(L"about:blank"), std::wstring()}) {
    FakeMessage message;
    message.source = source;
    message.text = LR"({"id":1,"command":"clear_settings","args":{}})";
    auto out = exchange(message);
    EXPECT_TRUE(out.dispatched.empty()) << narrow(source.c_str());
    EXPECT_TRUE(out.posted.empty()) << narrow(source.c_str());
  }
}

TEST(WebView2Glue, EventsGoAsJsonWebMessages) {
  EXPECT_EQ(json::parse(event_message("updater.progress", {{"downloaded", 5}, {"total", nullptr}})),
            (json{{"taruss", "event"}, {"name", "updater.progress"}, {"payload", {{"downloaded", 5}, {"total", nullptr}}}}));
}

TEST(WebView2Glue, ViewSettingsTurnTheZoomHotKeysOff) {
  FakeSettings settings;
  EXPECT_EQ(apply_view_settings(&settings), S_OK);
  ASSERT_TRUE(settings.zoom.has_value());
  EXPECT_EQ(*settings.zoom, FALSE);
}

}  // namespace
