// The shell over Win32 and WebView2: the window `main`, the view in it with
// the page from http://taruss.localhost served by the resource filter, the
// bridge's web messages, the close with the page's close-down notice.

#include <windows.h>
#include <shlobj.h>

#include <functional>
#include <string>
#include <utility>

#include "WebView2.h"
#include "manifest/manifest.h"
#include "platform/errors.h"
#include "platform/opener.h"
#include "shell/bridge.h"
#include "shell/backend.h"
#include "shell/webview2/updater_win32.h"
#include "shell/webview2/glue.h"
#include "shell/webview2/handler.h"
#include "shell/webview2/tray_win32.h"
#include "shell/webview2/window_win32.h"

namespace taruss {

namespace {

using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                     ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
CreateEnvironmentFn create_environment = nullptr;

ICoreWebView2Environment* environment = nullptr;
ICoreWebView2Controller* controller = nullptr;
ICoreWebView2* view = nullptr;
HWND main_hwnd = nullptr;
DispatchFn dispatch;

// The user's close in progress: the window is hidden at once, the page is
// unloaded (its unload handlers send the close-down notice), then the
// window goes; a page that takes longer than the cap still lets the program end.
bool closing = false;
constexpr UINT_PTR closing_timer = 1;
constexpr UINT closing_cap_ms = 500;

void fail_start(const std::string& reason) {
  report_startup_failure(reason);
  ExitProcess(101);
}

std::string hresult_text(HRESULT hr) { return os_error_text(static_cast<int>(hr)); }

std::wstring program_folder() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, n);
  return folder.substr(0, folder.find_last_of(L'\\'));
}

// Under the local application-data folder, never beside the program.
std::expected<std::wstring, std::string> user_data_folder() {
  PWSTR local = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &local);
  if (FAILED(hr)) return std::unexpected(hresult_text(hr));
  std::wstring folder = std::wstring(local) + L"\\" + widen(manifest::app_id) + L"\\WebView2";
  CoTaskMemFree(local);
  return folder;
}

void fit_view() {
  if (!controller || !main_hwnd) return;
  RECT bounds{};
  GetClientRect(main_hwnd, &bounds);
  controller->put_Bounds(bounds);
}

void end_closing() {
  KillTimer(main_hwnd, closing_timer);
  destroy_windows();
}

HRESULT on_navigation_starting(ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
  if (closing) return S_OK;  // the unload of a close goes to about:blank
  return check_navigation(args);
}

HRESULT on_new_window(ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
  // The program never opens a second window; a link meant for a new
  // browsing context goes to the desktop's handler.
  args->put_Handled(TRUE);
  LPWSTR uri = nullptr;
  BOOL user = FALSE;
  if (SUCCEEDED(args->get_Uri(&uri)) && SUCCEEDED(args->get_IsUserInitiated(&user)) && user) {
    std::string address = uri ? narrow(uri) : std::string();
    if (opener_allows(address)) (void)open_url(address);
  }
  CoTaskMemFree(uri);
  return S_OK;
}

HRESULT on_controller(HRESULT result, ICoreWebView2Controller* created) {
  if (FAILED(result) || !created) fail_start(hresult_text(result));
  controller = created;
  controller->AddRef();
  controller->get_CoreWebView2(&view);
  ICoreWebView2Settings* settings = nullptr;
  if (SUCCEEDED(view->get_Settings(&settings)) && settings) {
    apply_view_settings(settings);
    settings->Release();
  }
  fit_view();
  EventRegistrationToken token{};
  view->AddWebResourceRequestedFilter(page_filter().c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  with_handler<ResourceRequested>(
      [](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) { return serve_page_request(environment, args); },
      [&](auto* h) { return view->add_WebResourceRequested(h, &token); });
  with_handler<NavigationStarting>(on_navigation_starting, [&](auto* h) { return view->add_NavigationStarting(h, &token); });
  with_handler<NavigationCompleted>(
      [](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*) {
        if (closing) end_closing();
        return S_OK;
      },
      [&](auto* h) { return view->add_NavigationCompleted(h, &token); });
  with_handler<NewWindowRequested>(on_new_window, [&](auto* h) { return view->add_NewWindowRequested(h, &token); });
  with_handler<MessageReceived>(
      [](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
        // A reply that comes after the view has gone is dropped.
        return receive_web_message(args, dispatch, [](const std::string& json) {
          if (view) view->PostWebMessageAsJson(widen(json).c_str());
        });
      },
      [&](auto* h) { return view->add_WebMessageReceived(h, &token); });
  view->AddScriptToExecuteOnDocumentCreated(widen(relay_source()).c_str(), nullptr);
  view->Navigate(widen(manifest::page_entry).c_str());
  return S_OK;
}

// Why the view cannot start: a machine without the runtime is told where to get it.
std::string runtime_failure(HRESULT hr) {
  if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
    return "a Microsoft Edge WebView2 futtatókörnyezet nincs telepítve ezen a gépen. Letölthető innen: "
           "https://developer.microsoft.com/microsoft-edge/webview2/ (Evergreen Bootstrapper).";
  return "a Microsoft Edge WebView2 futtatókörnyezet nem indítható: " + hresult_text(hr);
}

HRESULT on_environment(HRESULT result, ICoreWebView2Environment* created) {
  // No WebView2 runtime on the machine ends here, as a start-up failure.
  if (FAILED(result) || !created) fail_start(runtime_failure(FAILED(result) ? result : E_FAIL));
  environment = created;
  environment->AddRef();
  return with_handler<ControllerDone>(on_controller,
                                      [](auto* h) { return environment->CreateCoreWebView2Controller(main_hwnd, h); });
}

bool main_window_message(HWND hwnd, UINT message, WPARAM wparam, LPARAM, LRESULT* result) {
  switch (message) {
    case WM_SIZE:
      fit_view();
      return false;
    case WM_CLOSE:
      *result = 0;
      if (closing) return true;
      if (!view) return false;
      closing = true;
      ShowWindow(hwnd, SW_HIDE);
      SetTimer(hwnd, closing_timer, closing_cap_ms, nullptr);
      view->Navigate(L"about:blank");
      return true;
    case WM_TIMER:
      end_closing();
      *result = 0;
      return true;
    case WM_ENDSESSION:
      // A log-off or shut-down ends the program the same way as its close,
      // clean-up included.
      if (wparam) request_exit(0);
      *result = 0;
      return true;
    case WM_DESTROY:
      if (controller) controller->Close();
      runtime_window_gone();
      return false;
  }
  return false;
}

void release_view() {
  if (view) std::exchange(view, nullptr)->Release();
  if (controller) std::exchange(controller, nullptr)->Release();
  if (environment) std::exchange(environment, nullptr)->Release();
}

}  // namespace

std::expected<void, std::string> shell_init(int&, char**&) {
  if (HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); FAILED(hr)) return std::unexpected(hresult_text(hr));
  // The loader ships beside the program; loaded by its full path so that no
  // other folder's copy is taken.
  std::wstring loader = program_folder() + L"\\WebView2Loader.dll";
  HMODULE module = LoadLibraryExW(loader.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) return std::unexpected("WebView2Loader.dll: " + os_error_text(static_cast<int>(GetLastError())));
  create_environment = reinterpret_cast<CreateEnvironmentFn>(
      reinterpret_cast<void*>(GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")));
  if (!create_environment)
    return std::unexpected("WebView2Loader.dll: " + os_error_text(static_cast<int>(GetLastError())));
  return {};
}

int shell_run(ShellConfig config) {
  // Every way out (close, "Kilépés", restart, update) goes through here.
  runtime_prepare(config.argv, [cleanup = config.exit_cleanup] {
    tray_remove();
    destroy_windows();
    release_view();
    if (cleanup) cleanup();
  });
  dispatch = std::move(config.dispatch);
  wchar_t temp[MAX_PATH + 1];
  if (DWORD n = GetTempPathW(MAX_PATH + 1, temp); n > 0 && n <= MAX_PATH) remove_earlier_installer_folders(temp);
  auto data = user_data_folder();
  if (!data) fail_start(data.error());
  // The page's timers keep their full rate while the window is minimised or
  // covered: the view stays visible to the engine, and the engine neither
  // throttles background timers nor computes the window's occlusion.
  SetEnvironmentVariableW(L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS",
                          L"--disable-background-timer-throttling --disable-renderer-backgrounding "
                          L"--disable-features=CalculateNativeWinOcclusion");

  const auto& entry = manifest::main_window;
  main_hwnd = create_window(entry, main_window_message);
  if (!main_hwnd) fail_start(os_error_text(static_cast<int>(GetLastError())));
  if (HRESULT hr = with_handler<EnvironmentDone>(
          on_environment, [&](auto* h) { return create_environment(nullptr, data->c_str(), nullptr, h); });
      FAILED(hr))
    fail_start(runtime_failure(hr));
  if (entry.visible) {
    ShowWindow(main_hwnd, SW_SHOW);
    if (entry.focus) SetForegroundWindow(main_hwnd);
  }
  if (config.startup_hook) run_on_main(std::move(config.startup_hook));
  return runtime_run();
}

void emit_event(std::string_view name, const nlohmann::json& payload) {
  if (!view || closing) return;
  LPWSTR source = nullptr;
  bool ours = SUCCEEDED(view->get_Source(&source)) && source && own_origin(narrow(source));
  CoTaskMemFree(source);
  if (ours) view->PostWebMessageAsJson(widen(event_message(name, payload)).c_str());
}

}  // namespace taruss
