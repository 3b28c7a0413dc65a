// A stand-in for WebView2Loader.dll, for tests and for looking only: the
// program's view runs in Debian's Chromium, driven by driver.mjs over one
// loopback socket (line-delimited JSON; the port in TARUSS_WEBVIEW2_STANDIN).
// The objects are the SDK's own interfaces, laid out by the vtables of its
// WebView2.h, with real reference counts. Completions and events reach the
// program on the thread that created the environment, through a
// message-only window of that thread, as the runtime delivers them. A slot
// the stand-in does not model answers E_NOTIMPL, an interface it does not
// model E_NOINTERFACE, and both say so on the error stream and to the driver,
// so that a new dependency on the runtime is seen.
#define CINTERFACE
#define COBJMACROS
#include <winsock2.h>
#include <windows.h>
#include <objbase.h>
#include <shlwapi.h>
#include <wincrypt.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "WebView2.h"
#include "webview2_slots.h"

using json = nlohmann::json;

namespace {

// ---- Text, the socket, the log ---------------------------------------------

std::string narrow(LPCWSTR text) {
  if (!text) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// A copy the caller frees with CoTaskMemFree, as the SDK hands out strings.
LPWSTR co_string(const std::string& text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc(n * sizeof(wchar_t)));
  if (out) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out, n);
  return out;
}

template <typename T, typename V>
HRESULT out_value(T* out, V value) {
  if (!out) return E_POINTER;
  *out = value;
  return S_OK;
}

HRESULT out_string(LPWSTR* out, const std::string& text) {
  if (!out) return E_POINTER;
  *out = co_string(text);
  return *out ? S_OK : E_OUTOFMEMORY;
}

SOCKET driver = INVALID_SOCKET;
std::mutex send_lock;

void send_line(const json& message) {
  std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::lock_guard lock(send_lock);
  for (size_t sent = 0; driver != INVALID_SOCKET && sent < line.size();) {
    int n = send(driver, line.data() + sent, static_cast<int>(line.size() - sent), 0);
    if (n <= 0) break;
    sent += n;
  }
}

void log_line(const std::string& text) {
  std::string line = "webview2-standin: " + text + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  send_line({{"op", "log"}, {"text", text}});
}

std::string guid_text(REFIID iid) {
  wchar_t text[40] = {};
  StringFromGUID2(iid, text, 40);
  return narrow(text);
}

std::string base64(const std::string& bytes) {
  if (bytes.empty()) return {};
  DWORD n = 0;
  auto* data = reinterpret_cast<const BYTE*>(bytes.data());
  DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  CryptBinaryToStringA(data, static_cast<DWORD>(bytes.size()), flags, nullptr, &n);
  std::string out(n, '\0');
  CryptBinaryToStringA(data, static_cast<DWORD>(bytes.size()), flags, out.data(), &n);
  out.resize(n);
  return out;
}

std::string read_stream(IStream* stream) {
  std::string out;
  if (!stream) return out;
  LARGE_INTEGER start{};
  IStream_Seek(stream, start, STREAM_SEEK_SET, nullptr);
  char buffer[16384];
  ULONG n = 0;
  while (SUCCEEDED(IStream_Read(stream, buffer, sizeof buffer, &n)) && n > 0) out.append(buffer, n);
  return out;
}

// ---- Objects: vtables from the header, reference counts ---------------------

// Every slot first answers as not modelled, by its name in the header.
template <const auto& slots, size_t I>
HRESULT STDMETHODCALLTYPE unmodelled(void*) {
  log_line(std::string("not modelled: ") + slots[I]);
  return E_NOTIMPL;
}

template <typename Vtbl, const auto& slots, size_t... I>
Vtbl unmodelled_vtable(std::index_sequence<I...>) {
  static_assert(sizeof(Vtbl) == sizeof(void*) * sizeof...(I), "the vtable and its slot names differ");
  Vtbl vtable;
  void** entries = reinterpret_cast<void**>(&vtable);
  ((entries[I] = reinterpret_cast<void*>(&unmodelled<slots, I>)), ...);
  return vtable;
}

// An object of one interface `I`: the interface (its vtable pointer) first,
// then the count. `T` derives from it and is deleted at the last Release.
template <typename I>
struct Object {
  I iface;
  LONG refs = 1;
};

template <typename T, typename I>
T* self(I* iface) {
  return static_cast<T*>(reinterpret_cast<Object<I>*>(iface));
}

template <typename T, typename I>
ULONG STDMETHODCALLTYPE add_ref(I* iface) {
  return InterlockedIncrement(&self<T>(iface)->refs);
}

template <typename T, typename I>
ULONG STDMETHODCALLTYPE release(I* iface) {
  T* object = self<T>(iface);
  ULONG left = InterlockedDecrement(&object->refs);
  if (left == 0) delete object;
  return left;
}

template <typename T, typename I>
HRESULT STDMETHODCALLTYPE query(I* iface, REFIID riid, void** out) {
  if (!out) return E_POINTER;
  bool answered = IsEqualIID(riid, IID_IUnknown);
  if constexpr (requires { T::iids; }) {
    for (const IID* iid : T::iids) answered = answered || IsEqualIID(riid, *iid);
  } else {
    answered = answered || IsEqualIID(riid, T::iid);
  }
  if (answered) {
    add_ref<T>(iface);
    *out = iface;
    return S_OK;
  }
  *out = nullptr;
  log_line(std::string("not modelled: ") + T::name + " queried for " + guid_text(riid));
  return E_NOINTERFACE;
}

// The vtable of T: unmodelled slots, IUnknown's three, then T's own.
template <typename T, typename Vtbl, const auto& slots>
Vtbl object_vtable() {
  Vtbl vtable = unmodelled_vtable<Vtbl, slots>(std::make_index_sequence<std::size(slots)>{});
  vtable.QueryInterface = query<T>;
  vtable.AddRef = add_ref<T>;
  vtable.Release = release<T>;
  T::fill(vtable);
  return vtable;
}

template <typename T, typename Vtbl, const auto& slots>
const Vtbl* vtable_of() {
  static const Vtbl vtable = object_vtable<T, Vtbl, slots>();
  return &vtable;
}

// A reference held to a COM object, of either kind of header.
template <typename I>
struct Ref {
  I* p = nullptr;
  Ref() = default;
  explicit Ref(I* taken) : p(taken) {}
  Ref(const Ref& other) : p(other.p) {
    if (p) p->lpVtbl->AddRef(p);
  }
  Ref& operator=(Ref other) {
    std::swap(p, other.p);
    return *this;
  }
  ~Ref() {
    if (p) p->lpVtbl->Release(p);
  }
  static Ref add(I* borrowed) {
    if (borrowed) borrowed->lpVtbl->AddRef(borrowed);
    return Ref(borrowed);
  }
};

template <typename I>
HRESULT hand_out(I* object, I** out) {
  if (!out) return E_POINTER;
  if (object) object->lpVtbl->AddRef(object);
  *out = object;
  return S_OK;
}

// ---- The view's state ------------------------------------------------------

DWORD owner_thread = 0;
HWND loop_window = nullptr;
constexpr UINT driver_message = WM_APP + 0x57;
constexpr UINT posted_message = WM_APP + 0x58;

const HRESULT invalid_state = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

// Runs on the creating thread at its loop's next turn, as the runtime's
// completions and events arrive.
void post_to_owner(std::function<void()> fn) {
  auto* posted = new std::function<void()>(std::move(fn));
  if (!PostMessageW(loop_window, posted_message, 0, reinterpret_cast<LPARAM>(posted))) delete posted;
}

// The methods of every object belong to the thread that created the
// environment; anywhere else they fail as the runtime's do.
HRESULT on_owner() { return GetCurrentThreadId() == owner_thread ? S_OK : RPC_E_WRONG_THREAD; }

// One event's handlers by token; a handler removed while an event is raised
// is not called any more.
template <typename H>
struct Event {
  std::map<INT64, Ref<H>> handlers;
  HRESULT add(H* handler, EventRegistrationToken* token) {
    static INT64 next = 1;
    if (!handler || !token) return E_INVALIDARG;
    token->value = next++;
    handlers.emplace(token->value, Ref<H>::add(handler));
    return S_OK;
  }
  HRESULT remove(EventRegistrationToken token) {
    handlers.erase(token.value);
    return S_OK;
  }
  template <typename... A>
  void raise(A... args) {
    std::vector<INT64> tokens;
    for (auto& [token, handler] : handlers) tokens.push_back(token);
    for (INT64 token : tokens) {
      auto found = handlers.find(token);
      if (found == handlers.end()) continue;
      Ref<H> handler = found->second;
      handler.p->lpVtbl->Invoke(handler.p, args...);
    }
  }
};

struct View;
View* the_view = nullptr;

// ---- Settings --------------------------------------------------------------

// The settings through their third version, the browser's accelerator keys;
// the program holds them as the first.
struct Settings : Object<ICoreWebView2Settings3> {
  static constexpr const char* name = "ICoreWebView2Settings";
  static constexpr const IID* iids[] = {&IID_ICoreWebView2Settings, &IID_ICoreWebView2Settings2,
                                        &IID_ICoreWebView2Settings3};
  // In the header's order: script, web message, script dialogs, status bar,
  // developer tools, context menus, host objects, zoom control, error page,
  // accelerator keys.
  static constexpr const char* names[] = {"IsScriptEnabled",
                                          "IsWebMessageEnabled",
                                          "AreDefaultScriptDialogsEnabled",
                                          "IsStatusBarEnabled",
                                          "AreDevToolsEnabled",
                                          "AreDefaultContextMenusEnabled",
                                          "AreHostObjectsAllowed",
                                          "IsZoomControlEnabled",
                                          "IsBuiltInErrorPageEnabled",
                                          "AreBrowserAcceleratorKeysEnabled"};
  BOOL flags[10] = {TRUE, TRUE, TRUE, TRUE, TRUE, TRUE, TRUE, TRUE, TRUE, TRUE};
  Settings() {
    iface.lpVtbl = const_cast<ICoreWebView2Settings3Vtbl*>(
        vtable_of<Settings, ICoreWebView2Settings3Vtbl, ICoreWebView2Settings3_slots>());
  }
  ICoreWebView2Settings* first() { return reinterpret_cast<ICoreWebView2Settings*>(&iface); }

  template <int N>
  static HRESULT STDMETHODCALLTYPE get(ICoreWebView2Settings3* s, BOOL* value) {
    if (HRESULT hr = on_owner(); FAILED(hr)) return hr;
    return out_value(value, self<Settings>(s)->flags[N]);
  }
  template <int N>
  static HRESULT STDMETHODCALLTYPE put(ICoreWebView2Settings3* s, BOOL value) {
    if (HRESULT hr = on_owner(); FAILED(hr)) return hr;
    self<Settings>(s)->flags[N] = value;
    send_line({{"op", "setting"}, {"name", names[N]}, {"value", value != FALSE}});
    return S_OK;
  }
  static void fill(ICoreWebView2Settings3Vtbl& v) {
    v.get_IsScriptEnabled = get<0>, v.put_IsScriptEnabled = put<0>;
    v.get_IsWebMessageEnabled = get<1>, v.put_IsWebMessageEnabled = put<1>;
    v.get_AreDefaultScriptDialogsEnabled = get<2>, v.put_AreDefaultScriptDialogsEnabled = put<2>;
    v.get_IsStatusBarEnabled = get<3>, v.put_IsStatusBarEnabled = put<3>;
    v.get_AreDevToolsEnabled = get<4>, v.put_AreDevToolsEnabled = put<4>;
    v.get_AreDefaultContextMenusEnabled = get<5>, v.put_AreDefaultContextMenusEnabled = put<5>;
    v.get_AreHostObjectsAllowed = get<6>, v.put_AreHostObjectsAllowed = put<6>;
    v.get_IsZoomControlEnabled = get<7>, v.put_IsZoomControlEnabled = put<7>;
    v.get_IsBuiltInErrorPageEnabled = get<8>, v.put_IsBuiltInErrorPageEnabled = put<8>;
    v.get_AreBrowserAcceleratorKeysEnabled = get<9>, v.put_AreBrowserAcceleratorKeysEnabled = put<9>;
  }
};

// ---- Web resources ---------------------------------------------------------

struct Request : Object<ICoreWebView2WebResourceRequest> {
  static constexpr const char* name = "ICoreWebView2WebResourceRequest";
  static constexpr const IID& iid = IID_ICoreWebView2WebResourceRequest;
  std::string uri, method;
  Ref<IStream> content;
  Request() {
    iface.lpVtbl = const_cast<ICoreWebView2WebResourceRequestVtbl*>(
        vtable_of<Request, ICoreWebView2WebResourceRequestVtbl, ICoreWebView2WebResourceRequest_slots>());
  }
  static void fill(ICoreWebView2WebResourceRequestVtbl& v) {
    v.get_Uri = [](ICoreWebView2WebResourceRequest* r, LPWSTR* out) { return out_string(out, self<Request>(r)->uri); };
    v.get_Method = [](ICoreWebView2WebResourceRequest* r, LPWSTR* out) {
      return out_string(out, self<Request>(r)->method);
    };
    v.get_Content = [](ICoreWebView2WebResourceRequest* r, IStream** out) {
      return hand_out(self<Request>(r)->content.p, out);
    };
  }
};

struct Response : Object<ICoreWebView2WebResourceResponse> {
  static constexpr const char* name = "ICoreWebView2WebResourceResponse";
  static constexpr const IID& iid = IID_ICoreWebView2WebResourceResponse;
  Ref<IStream> content;
  int status = 200;
  std::string reason, headers;
  Response() {
    iface.lpVtbl = const_cast<ICoreWebView2WebResourceResponseVtbl*>(
        vtable_of<Response, ICoreWebView2WebResourceResponseVtbl, ICoreWebView2WebResourceResponse_slots>());
  }
  static void fill(ICoreWebView2WebResourceResponseVtbl& v) {
    v.get_Content = [](ICoreWebView2WebResourceResponse* r, IStream** out) {
      return hand_out(self<Response>(r)->content.p, out);
    };
    v.put_Content = [](ICoreWebView2WebResourceResponse* r, IStream* content) {
      self<Response>(r)->content = Ref<IStream>::add(content);
      return S_OK;
    };
    v.get_StatusCode = [](ICoreWebView2WebResourceResponse* r, int* out) {
      return out_value(out, self<Response>(r)->status);
    };
    v.put_StatusCode = [](ICoreWebView2WebResourceResponse* r, int status) {
      self<Response>(r)->status = status;
      return S_OK;
    };
    v.get_ReasonPhrase = [](ICoreWebView2WebResourceResponse* r, LPWSTR* out) {
      return out_string(out, self<Response>(r)->reason);
    };
    v.put_ReasonPhrase = [](ICoreWebView2WebResourceResponse* r, LPCWSTR text) {
      self<Response>(r)->reason = narrow(text);
      return S_OK;
    };
  }
};

struct ResourceArgs : Object<ICoreWebView2WebResourceRequestedEventArgs> {
  static constexpr const char* name = "ICoreWebView2WebResourceRequestedEventArgs";
  static constexpr const IID& iid = IID_ICoreWebView2WebResourceRequestedEventArgs;
  Ref<ICoreWebView2WebResourceRequest> request;
  Ref<ICoreWebView2WebResourceResponse> response;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_OTHER;
  ResourceArgs() {
    iface.lpVtbl = const_cast<ICoreWebView2WebResourceRequestedEventArgsVtbl*>(
        vtable_of<ResourceArgs, ICoreWebView2WebResourceRequestedEventArgsVtbl,
                  ICoreWebView2WebResourceRequestedEventArgs_slots>());
  }
  static void fill(ICoreWebView2WebResourceRequestedEventArgsVtbl& v) {
    v.get_Request = [](ICoreWebView2WebResourceRequestedEventArgs* a, ICoreWebView2WebResourceRequest** out) {
      return hand_out(self<ResourceArgs>(a)->request.p, out);
    };
    v.get_Response = [](ICoreWebView2WebResourceRequestedEventArgs* a, ICoreWebView2WebResourceResponse** out) {
      return hand_out(self<ResourceArgs>(a)->response.p, out);
    };
    v.put_Response = [](ICoreWebView2WebResourceRequestedEventArgs* a, ICoreWebView2WebResourceResponse* response) {
      self<ResourceArgs>(a)->response = Ref<ICoreWebView2WebResourceResponse>::add(response);
      return S_OK;
    };
    v.get_ResourceContext = [](ICoreWebView2WebResourceRequestedEventArgs* a, COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) {
      return out_value(out, self<ResourceArgs>(a)->context);
    };
  }
};

// ---- Navigation, new windows, web messages ---------------------------------

struct NavigationArgs : Object<ICoreWebView2NavigationStartingEventArgs> {
  static constexpr const char* name = "ICoreWebView2NavigationStartingEventArgs";
  static constexpr const IID& iid = IID_ICoreWebView2NavigationStartingEventArgs;
  std::string uri;
  BOOL user = FALSE, redirected = FALSE, cancel = FALSE;
  UINT64 id = 0;
  NavigationArgs() {
    iface.lpVtbl = const_cast<ICoreWebView2NavigationStartingEventArgsVtbl*>(
        vtable_of<NavigationArgs, ICoreWebView2NavigationStartingEventArgsVtbl,
                  ICoreWebView2NavigationStartingEventArgs_slots>());
  }
  static void fill(ICoreWebView2NavigationStartingEventArgsVtbl& v) {
    v.get_Uri = [](ICoreWebView2NavigationStartingEventArgs* a, LPWSTR* out) {
      return out_string(out, self<NavigationArgs>(a)->uri);
    };
    v.get_IsUserInitiated = [](ICoreWebView2NavigationStartingEventArgs* a, BOOL* out) {
      return out_value(out, self<NavigationArgs>(a)->user);
    };
    v.get_IsRedirected = [](ICoreWebView2NavigationStartingEventArgs* a, BOOL* out) {
      return out_value(out, self<NavigationArgs>(a)->redirected);
    };
    v.get_Cancel = [](ICoreWebView2NavigationStartingEventArgs* a, BOOL* out) {
      return out_value(out, self<NavigationArgs>(a)->cancel);
    };
    v.put_Cancel = [](ICoreWebView2NavigationStartingEventArgs* a, BOOL cancel) {
      self<NavigationArgs>(a)->cancel = cancel;
      return S_OK;
    };
    v.get_NavigationId = [](ICoreWebView2NavigationStartingEventArgs* a, UINT64* out) {
      return out_value(out, self<NavigationArgs>(a)->id);
    };
  }
};

struct CompletedArgs : Object<ICoreWebView2NavigationCompletedEventArgs> {
  static constexpr const char* name = "ICoreWebView2NavigationCompletedEventArgs";
  static constexpr const IID& iid = IID_ICoreWebView2NavigationCompletedEventArgs;
  BOOL success = TRUE;
  COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
  UINT64 id = 0;
  CompletedArgs() {
    iface.lpVtbl = const_cast<ICoreWebView2NavigationCompletedEventArgsVtbl*>(
        vtable_of<CompletedArgs, ICoreWebView2NavigationCompletedEventArgsVtbl,
                  ICoreWebView2NavigationCompletedEventArgs_slots>());
  }
  static void fill(ICoreWebView2NavigationCompletedEventArgsVtbl& v) {
    v.get_IsSuccess = [](ICoreWebView2NavigationCompletedEventArgs* a, BOOL* out) {
      return out_value(out, self<CompletedArgs>(a)->success);
    };
    v.get_WebErrorStatus = [](ICoreWebView2NavigationCompletedEventArgs* a, COREWEBVIEW2_WEB_ERROR_STATUS* out) {
      return out_value(out, self<CompletedArgs>(a)->status);
    };
    v.get_NavigationId = [](ICoreWebView2NavigationCompletedEventArgs* a, UINT64* out) {
      return out_value(out, self<CompletedArgs>(a)->id);
    };
  }
};

struct NewWindowArgs : Object<ICoreWebView2NewWindowRequestedEventArgs> {
  static constexpr const char* name = "ICoreWebView2NewWindowRequestedEventArgs";
  static constexpr const IID& iid = IID_ICoreWebView2NewWindowRequestedEventArgs;
  std::string uri;
  BOOL user = FALSE, handled = FALSE;
  NewWindowArgs() {
    iface.lpVtbl = const_cast<ICoreWebView2NewWindowRequestedEventArgsVtbl*>(
        vtable_of<NewWindowArgs, ICoreWebView2NewWindowRequestedEventArgsVtbl,
                  ICoreWebView2NewWindowRequestedEventArgs_slots>());
  }
  static void fill(ICoreWebView2NewWindowRequestedEventArgsVtbl& v) {
    v.get_Uri = [](ICoreWebView2NewWindowRequestedEventArgs* a, LPWSTR* out) {
      return out_string(out, self<NewWindowArgs>(a)->uri);
    };
    v.get_IsUserInitiated = [](ICoreWebView2NewWindowRequestedEventArgs* a, BOOL* out) {
      return out_value(out, self<NewWindowArgs>(a)->user);
    };
    v.get_Handled = [](ICoreWebView2NewWindowRequestedEventArgs* a, BOOL* out) {
      return out_value(out, self<NewWindowArgs>(a)->handled);
    };
    v.put_Handled = [](ICoreWebView2NewWindowRequestedEventArgs* a, BOOL handled) {
      self<NewWindowArgs>(a)->handled = handled;
      return S_OK;
    };
  }
};

struct MessageArgs : Object<ICoreWebView2WebMessageReceivedEventArgs> {
  static constexpr const char* name = "ICoreWebView2WebMessageReceivedEventArgs";
  static constexpr const IID& iid = IID_ICoreWebView2WebMessageReceivedEventArgs;
  std::string source, message_json;
  bool is_string = false;
  std::string text;
  MessageArgs() {
    iface.lpVtbl = const_cast<ICoreWebView2WebMessageReceivedEventArgsVtbl*>(
        vtable_of<MessageArgs, ICoreWebView2WebMessageReceivedEventArgsVtbl,
                  ICoreWebView2WebMessageReceivedEventArgs_slots>());
  }
  static void fill(ICoreWebView2WebMessageReceivedEventArgsVtbl& v) {
    v.get_Source = [](ICoreWebView2WebMessageReceivedEventArgs* a, LPWSTR* out) {
      return out_string(out, self<MessageArgs>(a)->source);
    };
    v.get_WebMessageAsJson = [](ICoreWebView2WebMessageReceivedEventArgs* a, LPWSTR* out) {
      return out_string(out, self<MessageArgs>(a)->message_json);
    };
    // A message that was not a string: E_INVALIDARG, as documented.
    v.TryGetWebMessageAsString = [](ICoreWebView2WebMessageReceivedEventArgs* a, LPWSTR* out) {
      MessageArgs* m = self<MessageArgs>(a);
      if (!out) return E_POINTER;
      *out = nullptr;
      if (!m->is_string) return E_INVALIDARG;
      return out_string(out, m->text);
    };
  }
};

// ---- The view --------------------------------------------------------------

// The runtime's own pattern: `*` matches any run of characters.
bool wildcard_match(const char* pattern, const char* text) {
  if (*pattern == '\0') return *text == '\0';
  if (*pattern == '*') return wildcard_match(pattern + 1, text) || (*text && wildcard_match(pattern, text + 1));
  return *text && (*pattern == *text) && wildcard_match(pattern + 1, text + 1);
}

struct View : Object<ICoreWebView2> {
  static constexpr const char* name = "ICoreWebView2";
  static constexpr const IID& iid = IID_ICoreWebView2;
  bool closed = false;
  std::string source = "about:blank";
  Ref<ICoreWebView2Settings> settings;
  std::vector<std::pair<std::string, COREWEBVIEW2_WEB_RESOURCE_CONTEXT>> filters;
  Event<ICoreWebView2WebResourceRequestedEventHandler> resource_requested;
  Event<ICoreWebView2NavigationStartingEventHandler> navigation_starting;
  Event<ICoreWebView2NavigationCompletedEventHandler> navigation_completed;
  Event<ICoreWebView2NewWindowRequestedEventHandler> new_window_requested;
  Event<ICoreWebView2WebMessageReceivedEventHandler> web_message_received;
  int scripts = 0;

  View() {
    iface.lpVtbl = const_cast<ICoreWebView2Vtbl*>(vtable_of<View, ICoreWebView2Vtbl, ICoreWebView2_slots>());
    settings.p = (new Settings)->first();
  }
  // After Close every method fails with ERROR_INVALID_STATE, as documented.
  static HRESULT usable(ICoreWebView2* v) {
    if (HRESULT hr = on_owner(); FAILED(hr)) return hr;
    return self<View>(v)->closed ? invalid_state : S_OK;
  }
  bool web_messages_enabled() const {
    return self<Settings>(reinterpret_cast<ICoreWebView2Settings3*>(settings.p))->flags[1];
  }

  static HRESULT post_message(ICoreWebView2* v, LPCWSTR text, bool as_json) {
    if (HRESULT hr = usable(v); FAILED(hr)) return hr;
    if (!text) return E_INVALIDARG;
    std::string message = narrow(text);
    if (as_json && !json::accept(message)) return E_INVALIDARG;
    if (!self<View>(v)->web_messages_enabled()) return S_OK;
    send_line({{"op", "post"}, {as_json ? "json" : "string", message}});
    return S_OK;
  }

  template <typename H, Event<H> View::*event>
  static HRESULT STDMETHODCALLTYPE add_event(ICoreWebView2* w, H* handler, EventRegistrationToken* token) {
    if (HRESULT hr = usable(w); FAILED(hr)) return hr;
    return (self<View>(w)->*event).add(handler, token);
  }
  template <typename H, Event<H> View::*event>
  static HRESULT STDMETHODCALLTYPE remove_event(ICoreWebView2* w, EventRegistrationToken token) {
    if (HRESULT hr = usable(w); FAILED(hr)) return hr;
    return (self<View>(w)->*event).remove(token);
  }

  static void fill(ICoreWebView2Vtbl& v) {
    v.get_Settings = [](ICoreWebView2* w, ICoreWebView2Settings** out) {
      if (HRESULT hr = usable(w); FAILED(hr)) return hr;
      return hand_out(self<View>(w)->settings.p, out);
    };
    v.get_Source = [](ICoreWebView2* w, LPWSTR* out) {
      if (HRESULT hr = usable(w); FAILED(hr)) return hr;
      return out_string(out, self<View>(w)->source);
    };
    v.Navigate = [](ICoreWebView2* w, LPCWSTR uri) {
      if (HRESULT hr = usable(w); FAILED(hr)) return hr;
      if (!uri || !*uri) return E_INVALIDARG;
      send_line({{"op", "navigate"}, {"uri", narrow(uri)}});
      return S_OK;
    };
    v.add_NavigationStarting = add_event<ICoreWebView2NavigationStartingEventHandler, &View::navigation_starting>;
    v.remove_NavigationStarting = remove_event<ICoreWebView2NavigationStartingEventHandler, &View::navigation_starting>;
    v.add_NavigationCompleted = add_event<ICoreWebView2NavigationCompletedEventHandler, &View::navigation_completed>;
    v.remove_NavigationCompleted =
        remove_event<ICoreWebView2NavigationCompletedEventHandler, &View::navigation_completed>;
    v.add_WebResourceRequested = add_event<ICoreWebView2WebResourceRequestedEventHandler, &View::resource_requested>;
    v.remove_WebResourceRequested =
        remove_event<ICoreWebView2WebResourceRequestedEventHandler, &View::resource_requested>;
    v.AddWebResourceRequestedFilter = [](ICoreWebView2* w, LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
      if (HRESULT hr = usable(w); FAILED(hr)) return hr;
      if (!uri) return E_INVALIDARG;
      self<View>(w)->filters.emplace_back(narrow(uri), context);
      send_line({{"op", "filter"}, {"uri", narrow(uri)}});
      return S_OK;
    };
    v.add_NewWindowRequested = add_event<ICoreWebView2NewWindowRequestedEventHandler, &View::new_window_requested>;
    v.remove_NewWindowRequested =
        remove_event<ICoreWebView2NewWindowRequestedEventHandler, &View::new_window_requested>;
    v.add_WebMessageReceived = add_event<ICoreWebView2WebMessageReceivedEventHandler, &View::web_message_received>;
    v.remove_WebMessageReceived =
        remove_event<ICoreWebView2WebMessageReceivedEventHandler, &View::web_message_received>;
    v.PostWebMessageAsJson = [](ICoreWebView2* w, LPCWSTR text) { return post_message(w, text, true); };
    v.PostWebMessageAsString = [](ICoreWebView2* w, LPCWSTR text) { return post_message(w, text, false); };
    v.AddScriptToExecuteOnDocumentCreated = [](ICoreWebView2* w, LPCWSTR script,
                                               ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) {
      if (HRESULT hr = usable(w); FAILED(hr)) return hr;
      if (!script) return E_INVALIDARG;
      std::string id = std::to_string(++self<View>(w)->scripts);
      send_line({{"op", "script"}, {"id", id}, {"source", narrow(script)}});
      if (done) {
        auto handler = Ref<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>::add(done);
        post_to_owner([handler, id] {
          std::wstring wide(id.begin(), id.end());
          handler.p->lpVtbl->Invoke(handler.p, S_OK, wide.c_str());
        });
      }
      return S_OK;
    };
  }

  bool filtered(const std::string& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) const {
    for (const auto& [pattern, wanted] : filters)
      if ((wanted == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || wanted == context) &&
          wildcard_match(pattern.c_str(), uri.c_str()))
        return true;
    return false;
  }

  // The handlers run the way the runtime asks them; the program's answers go
  // back to the driver, which goes on with the page.
  void on_driver(const json& m) {
    std::string ev = m.value("ev", "");
    if (closed) return;
    if (ev == "request") {
      auto* args = new ResourceArgs;
      auto* request = new Request;
      request->uri = m.value("uri", "");
      request->method = m.value("method", "GET");
      args->context = static_cast<COREWEBVIEW2_WEB_RESOURCE_CONTEXT>(
          m.value("context", int(COREWEBVIEW2_WEB_RESOURCE_CONTEXT_OTHER)));
      args->request.p = &request->iface;
      json answer = {{"op", "response"}, {"id", m["id"]}};
      if (filtered(request->uri, args->context)) resource_requested.raise(&iface, &args->iface);
      if (auto* r = args->response.p ? self<Response>(args->response.p) : nullptr) {
        answer["status"] = r->status;
        answer["reason"] = r->reason;
        answer["headers"] = r->headers;
        answer["body"] = base64(read_stream(r->content.p));
      }
      send_line(answer);
      release<ResourceArgs>(&args->iface);
    } else if (ev == "navigationStarting") {
      auto* args = new NavigationArgs;
      args->uri = m.value("uri", "");
      args->user = m.value("userInitiated", false);
      args->redirected = m.value("redirected", false);
      args->id = m.value("navigationId", UINT64(0));
      navigation_starting.raise(&iface, &args->iface);
      send_line({{"op", "navigationDecision"}, {"id", m["id"]}, {"cancel", args->cancel != FALSE}});
      release<NavigationArgs>(&args->iface);
    } else if (ev == "sourceChanged") {
      source = m.value("uri", "");
    } else if (ev == "navigationCompleted") {
      auto* args = new CompletedArgs;
      args->success = m.value("success", true);
      args->status = static_cast<COREWEBVIEW2_WEB_ERROR_STATUS>(m.value("status", 0));
      args->id = m.value("navigationId", UINT64(0));
      navigation_completed.raise(&iface, &args->iface);
      release<CompletedArgs>(&args->iface);
    } else if (ev == "newWindow") {
      auto* args = new NewWindowArgs;
      args->uri = m.value("uri", "");
      args->user = m.value("userInitiated", false);
      new_window_requested.raise(&iface, &args->iface);
      send_line({{"op", "newWindowDecision"}, {"id", m["id"]}, {"handled", args->handled != FALSE}});
      release<NewWindowArgs>(&args->iface);
    } else if (ev == "message") {
      if (!web_messages_enabled()) return;
      auto* args = new MessageArgs;
      args->source = m.value("source", "");
      args->message_json = m.value("json", "null");
      json parsed = json::parse(args->message_json, nullptr, false);
      args->is_string = parsed.is_string();
      if (args->is_string) args->text = parsed.get<std::string>();
      web_message_received.raise(&iface, &args->iface);
      release<MessageArgs>(&args->iface);
    } else {
      log_line("unknown driver event: " + ev);
    }
  }

  // Close drops every handler (and the references they hold).
  void close() {
    closed = true;
    resource_requested.handlers.clear();
    navigation_starting.handlers.clear();
    navigation_completed.handlers.clear();
    new_window_requested.handlers.clear();
    web_message_received.handlers.clear();
    send_line({{"op", "close"}});
  }
};

// ---- Controller and environment --------------------------------------------

struct Controller : Object<ICoreWebView2Controller> {
  static constexpr const char* name = "ICoreWebView2Controller";
  static constexpr const IID& iid = IID_ICoreWebView2Controller;
  Ref<ICoreWebView2> view;
  HWND parent = nullptr;
  RECT bounds{};
  BOOL visible = TRUE;
  Controller() {
    iface.lpVtbl = const_cast<ICoreWebView2ControllerVtbl*>(
        vtable_of<Controller, ICoreWebView2ControllerVtbl, ICoreWebView2Controller_slots>());
  }
  static HRESULT usable(ICoreWebView2Controller* c) {
    if (HRESULT hr = on_owner(); FAILED(hr)) return hr;
    return self<View>(self<Controller>(c)->view.p)->closed ? invalid_state : S_OK;
  }
  static void fill(ICoreWebView2ControllerVtbl& v) {
    v.get_CoreWebView2 = [](ICoreWebView2Controller* c, ICoreWebView2** out) {
      if (HRESULT hr = usable(c); FAILED(hr)) return hr;
      return hand_out(self<Controller>(c)->view.p, out);
    };
    v.get_Bounds = [](ICoreWebView2Controller* c, RECT* out) {
      if (HRESULT hr = usable(c); FAILED(hr)) return hr;
      return out_value(out, self<Controller>(c)->bounds);
    };
    v.put_Bounds = [](ICoreWebView2Controller* c, RECT bounds) {
      if (HRESULT hr = usable(c); FAILED(hr)) return hr;
      self<Controller>(c)->bounds = bounds;
      send_line({{"op", "bounds"},
                 {"x", bounds.left},
                 {"y", bounds.top},
                 {"width", bounds.right - bounds.left},
                 {"height", bounds.bottom - bounds.top}});
      return S_OK;
    };
    v.get_IsVisible = [](ICoreWebView2Controller* c, BOOL* out) {
      if (HRESULT hr = usable(c); FAILED(hr)) return hr;
      return out_value(out, self<Controller>(c)->visible);
    };
    v.put_IsVisible = [](ICoreWebView2Controller* c, BOOL visible) {
      if (HRESULT hr = usable(c); FAILED(hr)) return hr;
      self<Controller>(c)->visible = visible;
      send_line({{"op", "visible"}, {"value", visible != FALSE}});
      return S_OK;
    };
    v.Close = [](ICoreWebView2Controller* c) {
      if (HRESULT hr = usable(c); FAILED(hr)) return hr;
      self<View>(self<Controller>(c)->view.p)->close();
      the_view = nullptr;
      return S_OK;
    };
  }
};

struct Environment : Object<ICoreWebView2Environment> {
  static constexpr const char* name = "ICoreWebView2Environment";
  static constexpr const IID& iid = IID_ICoreWebView2Environment;
  bool has_controller = false;
  Environment() {
    iface.lpVtbl = const_cast<ICoreWebView2EnvironmentVtbl*>(
        vtable_of<Environment, ICoreWebView2EnvironmentVtbl, ICoreWebView2Environment_slots>());
  }
  static void fill(ICoreWebView2EnvironmentVtbl& v) {
    v.CreateCoreWebView2Controller = [](ICoreWebView2Environment* e, HWND parent,
                                        ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) {
      if (HRESULT hr = on_owner(); FAILED(hr)) return hr;
      if (!done) return E_INVALIDARG;
      if (!IsWindow(parent)) return HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE);
      // One page in one Chromium window: a second view is not modelled.
      if (self<Environment>(e)->has_controller) {
        log_line("not modelled: a second controller");
        return E_NOTIMPL;
      }
      self<Environment>(e)->has_controller = true;
      auto handler = Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>::add(done);
      post_to_owner([handler, parent] {
        auto* controller = new Controller;
        auto* view = new View;
        controller->parent = parent;
        controller->view.p = &view->iface;
        the_view = view;
        send_line({{"op", "controller"}});
        handler.p->lpVtbl->Invoke(handler.p, S_OK, &controller->iface);
        release<Controller>(&controller->iface);
      });
      return S_OK;
    };
    v.CreateWebResourceResponse = [](ICoreWebView2Environment*, IStream* content, int status, LPCWSTR reason,
                                     LPCWSTR headers, ICoreWebView2WebResourceResponse** out) {
      if (HRESULT hr = on_owner(); FAILED(hr)) return hr;
      if (!out) return E_POINTER;
      auto* response = new Response;
      response->content = Ref<IStream>::add(content);
      response->status = status;
      response->reason = narrow(reason);
      response->headers = narrow(headers);
      *out = &response->iface;
      return S_OK;
    };
  }
};

// ---- The driver's socket and the creating thread's loop --------------------

LRESULT CALLBACK loop_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == posted_message) {
    auto* fn = reinterpret_cast<std::function<void()>*>(lparam);
    (*fn)();
    delete fn;
    return 0;
  }
  if (message == driver_message) {
    auto* line = reinterpret_cast<std::string*>(lparam);
    json m = json::parse(*line, nullptr, false);
    delete line;
    if (m.is_discarded())
      log_line("a driver line that is not JSON");
    else if (m.value("ev", "") == "gone")
      log_line("the driver went away");
    else if (the_view)
      the_view->on_driver(m);
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// Reads the driver's lines on a thread of its own and hands each to the
// creating thread's loop.
void read_driver() {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    int n = recv(driver, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buffer.append(chunk, n);
    for (size_t end; (end = buffer.find('\n')) != std::string::npos;) {
      auto* line = new std::string(buffer.substr(0, end));
      buffer.erase(0, end + 1);
      if (!PostMessageW(loop_window, driver_message, 0, reinterpret_cast<LPARAM>(line))) delete line;
    }
  }
  PostMessageW(loop_window, driver_message, 0, reinterpret_cast<LPARAM>(new std::string(R"({"ev":"gone"})")));
}

HRESULT connect_driver() {
  char port[16] = {};
  if (GetEnvironmentVariableA("TARUSS_WEBVIEW2_STANDIN", port, sizeof port) == 0) {
    log_line("TARUSS_WEBVIEW2_STANDIN names no driver port");
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return E_FAIL;
  driver = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(std::atoi(port)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (driver == INVALID_SOCKET || connect(driver, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    log_line("no driver on port " + std::string(port));
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  BOOL no_delay = TRUE;
  setsockopt(driver, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&no_delay), sizeof no_delay);
  return S_OK;
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    CreateCoreWebView2EnvironmentWithOptions(PCWSTR, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
                                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  if (!done) return E_POINTER;
  if (owner_thread) {
    log_line("not modelled: a second environment");
    return E_NOTIMPL;
  }
  if (options) log_line("not modelled: environment options");
  if (HRESULT hr = connect_driver(); FAILED(hr)) return hr;
  owner_thread = GetCurrentThreadId();
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof cls;
  cls.lpfnWndProc = loop_procedure;
  cls.hInstance = GetModuleHandleW(nullptr);
  cls.lpszClassName = L"TarussWebView2StandIn";
  RegisterClassExW(&cls);
  loop_window =
      CreateWindowExW(0, cls.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, cls.hInstance, nullptr);
  wchar_t arguments[1024] = {};
  GetEnvironmentVariableW(L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", arguments, 1024);
  send_line({{"op", "hello"}, {"userDataFolder", narrow(user_data_folder)}, {"browserArguments", narrow(arguments)}});
  std::thread(read_driver).detach();
  auto handler = Ref<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>::add(done);
  post_to_owner([handler] {
    auto* environment = new Environment;
    handler.p->lpVtbl->Invoke(handler.p, S_OK, &environment->iface);
    release<Environment>(&environment->iface);
  });
  return S_OK;
}
