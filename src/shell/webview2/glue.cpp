#include "shell/webview2/glue.h"

#include <shlwapi.h>

#include "manifest/manifest.h"
#include "shell/bridge.h"

namespace taruss {

namespace {

// A string the SDK allocated, freed as its documentation asks.
struct CoString {
  LPWSTR text = nullptr;
  ~CoString() { CoTaskMemFree(text); }
  std::string utf8() const { return text ? narrow(text) : std::string(); }
};

// Owns one COM reference, filled through &p by calls that return an added reference. A copy would
// release the same reference twice, so pass p itself.
template <typename T>
struct Com {
  T* p = nullptr;
  ~Com() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
};

// Invalid UTF-8 is replaced rather than thrown on, so a bad byte in a reply cannot raise an
// exception here.
std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::wstring page_filter() { return widen(manifest::page_origin) + L"/*"; }

HRESULT serve_page_request(ICoreWebView2Environment* environment, ICoreWebView2WebResourceRequestedEventArgs* args) {
  Com<ICoreWebView2WebResourceRequest> request;
  if (HRESULT hr = args->get_Request(&request.p); FAILED(hr)) return hr;
  CoString uri;
  if (HRESULT hr = request->get_Uri(&uri.text); FAILED(hr)) return hr;
  std::string address = uri.utf8();
  const manifest::EmbeddedFile* file = nullptr;
  if (own_origin(address)) {
    std::string path = address.substr(manifest::page_origin.size());
    // Query and fragment play no part in the lookup: "/app.js?v=2" becomes "/app.js". With neither
    // present, find_first_of gives npos and the whole path stays.
    path = path.substr(0, path.find_first_of("?#"));
    file = manifest::find_embedded(path.empty() ? "/" : path);
  }
  static constexpr std::string_view not_found = "Not Found";
  std::string_view body = file ? file->data : not_found;
  Com<IStream> stream;
  // The stream copies the bytes, so body need not outlive it.
  stream.p = SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()), static_cast<UINT>(body.size()));
  if (!stream.p) return E_OUTOFMEMORY;
  // No frames at all: a frame is the one way other content could sit beside
  // the page. Connections stay free, the service address is the user's choice.
  std::wstring headers = L"Content-Type: " +
                         (file ? widen(file->media_type) : std::wstring(L"text/plain; charset=utf-8")) +
                         L"\r\nContent-Security-Policy: frame-src 'none'";
  Com<ICoreWebView2WebResourceResponse> response;
  if (HRESULT hr = environment->CreateWebResourceResponse(stream.p, file ? 200 : 404, file ? L"OK" : L"Not Found",
                                                          headers.c_str(), &response.p);
      FAILED(hr))
    return hr;
  return args->put_Response(response.p);
}

HRESULT apply_view_settings(ICoreWebView2Settings* settings) { return settings->put_IsZoomControlEnabled(FALSE); }

HRESULT check_navigation(ICoreWebView2NavigationStartingEventArgs* args) {
  CoString uri;
  if (HRESULT hr = args->get_Uri(&uri.text); FAILED(hr)) return hr;
  // The window never leaves the program's origin.
  if (!own_origin(uri.utf8())) return args->put_Cancel(TRUE);
  return S_OK;
}

HRESULT receive_web_message(ICoreWebView2WebMessageReceivedEventArgs* args, const DispatchFn& dispatch,
                            PostJsonFn post) {
  CoString source;
  if (HRESULT hr = args->get_Source(&source.text); FAILED(hr)) return hr;
  CoString text;
  HRESULT read = args->TryGetWebMessageAsString(&text.text);
  // Stays null for messages that fail before a call id is known; their error replies carry "id":
  // null.
  nlohmann::json id = nullptr;
  auto answer = [post = std::move(post)](const nlohmann::json& id, Reply result) {
    using ordered = nlohmann::ordered_json;
    ordered message = result ? ordered{{"taruss", "reply"}, {"id", id}, {"ok", true}, {"value", *result}}
                             : ordered{{"taruss", "reply"}, {"id", id}, {"ok", false}, {"error", result.error()}};
    post(dump(message));
  };
  // A foreign document is neither read nor answered: a reply would reach
  // whatever the view shows.
  if (!own_origin(source.utf8())) return S_OK;
  if (FAILED(read)) {
    answer(id, std::unexpected(std::string("malformed bridge message: not a JSON text")));
    return S_OK;
  }
  auto call = parse_bridge_call(text.utf8());
  if (!call) {
    answer(id, std::unexpected(call.error()));
    return S_OK;
  }
  // The callback holds its own copies of answer and the id, so it does not depend on this
  // function's locals.
  route_call(*call, dispatch, [answer, id = call->id](Reply result) { answer(id, std::move(result)); });
  return S_OK;
}

std::string event_message(std::string_view name, const nlohmann::json& payload) {
  return dump({{"taruss", "event"}, {"name", std::string(name)}, {"payload", payload}});
}

}  // namespace taruss
