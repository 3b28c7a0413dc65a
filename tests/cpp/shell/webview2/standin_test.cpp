// The stand-in WebView2 runtime (tests/webview2-standin) keeps the SDK's
// documented rules that the whole-program tests lean on: completions and
// events on the creating thread's loop, a removed token stops its handler,
// reference counts, Close ends the view, calls from another thread or in the
// wrong state fail, and what it does not model answers E_NOTIMPL and says so.
// The test itself plays the driver on the loopback socket.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "WebView2.h"
#include "shell/webview2/handler.h"

namespace {

using nlohmann::json;

using taruss::ControllerDone;
using taruss::EnvironmentDone;
using taruss::MessageReceived;

using CreateFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                          ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

// Runs the thread's loop until `done`, for at most ten seconds.
bool pump_until(const std::function<bool()>& done) {
  DWORD end = GetTickCount() + 10000;
  while (!done()) {
    if (GetTickCount() > end) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  return true;
}

// The driver's end of the socket: lines out, lines in.
struct Driver {
  SOCKET listener = INVALID_SOCKET, peer = INVALID_SOCKET;
  std::string pending;
  Driver() {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, 1);
    int size = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    SetEnvironmentVariableA("TARUSS_WEBVIEW2_STANDIN", std::to_string(ntohs(address.sin_port)).c_str());
  }
  ~Driver() {
    closesocket(peer);
    closesocket(listener);
  }
  void accept_peer() { peer = accept(listener, nullptr, nullptr); }
  void send_line(const json& m) {
    std::string line = m.dump() + "\n";
    send(peer, line.data(), static_cast<int>(line.size()), 0);
  }
  // The next line whose op is `op`; the ones before it are passed over.
  json until_op(const std::string& op) {
    for (;;) {
      size_t end = pending.find('\n');
      if (end != std::string::npos) {
        json m = json::parse(pending.substr(0, end));
        pending.erase(0, end + 1);
        if (m.value("op", "") == op) return m;
        continue;
      }
      char chunk[4096];
      int n = recv(peer, chunk, sizeof chunk, 0);
      if (n <= 0) return nullptr;
      pending.append(chunk, n);
    }
  }
};

std::wstring standin_path() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, n);
  folder = folder.substr(0, folder.find_last_of(L'\\'));
  return folder.substr(0, folder.find_last_of(L'\\')) + L"\\webview2-standin\\WebView2Loader.dll";
}

TEST(WebView2StandIn, KeepsTheRuntimesDocumentedRules) {
  HMODULE module = LoadLibraryW(standin_path().c_str());
  ASSERT_NE(module, nullptr) << "the stand-in is built with the windows preset";
  auto create = reinterpret_cast<CreateFn>(
      reinterpret_cast<void*>(GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")));
  ASSERT_NE(create, nullptr);
  Driver driver;
  const DWORD thread = GetCurrentThreadId();

  // The completion comes later, from this thread's loop.
  ICoreWebView2Environment* environment = nullptr;
  DWORD completed_on = 0;
  auto* environment_done = new EnvironmentDone([&](HRESULT hr, ICoreWebView2Environment* created) {
    EXPECT_EQ(hr, S_OK);
    completed_on = GetCurrentThreadId();
    environment = created;
    environment->AddRef();
    return S_OK;
  });
  ASSERT_EQ(create(nullptr, nullptr, nullptr, environment_done), S_OK);
  environment_done->Release();
  driver.accept_peer();
  EXPECT_EQ(environment, nullptr);
  ASSERT_TRUE(pump_until([&] { return environment != nullptr; }));
  EXPECT_EQ(completed_on, thread);

  HWND parent =
      CreateWindowExW(0, L"STATIC", L"", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(environment->CreateCoreWebView2Controller(nullptr, nullptr), E_INVALIDARG);
  ICoreWebView2Controller* controller = nullptr;
  auto* controller_done = new ControllerDone([&](HRESULT, ICoreWebView2Controller* created) {
    controller = created;
    controller->AddRef();
    return S_OK;
  });
  ASSERT_EQ(environment->CreateCoreWebView2Controller(parent, controller_done), S_OK);
  controller_done->Release();
  ASSERT_TRUE(pump_until([&] { return controller != nullptr; }));
  ICoreWebView2* view = nullptr;
  ASSERT_EQ(controller->get_CoreWebView2(&view), S_OK);

  // Real reference counts: one for the controller's hold, one for ours.
  EXPECT_EQ(view->AddRef(), 3u);
  EXPECT_EQ(view->Release(), 2u);

  // A removed token stops its handler; the other one still hears the message.
  int removed_calls = 0;
  std::string heard;
  auto* removed = new MessageReceived([&](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*) {
    ++removed_calls;
    return S_OK;
  });
  auto* kept = new MessageReceived([&](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
    LPWSTR text = nullptr;
    EXPECT_EQ(GetCurrentThreadId(), thread);
    if (SUCCEEDED(args->TryGetWebMessageAsString(&text))) heard = std::string(text, text + wcslen(text));
    CoTaskMemFree(text);
    return S_OK;
  });
  EventRegistrationToken removed_token{}, kept_token{};
  ASSERT_EQ(view->add_WebMessageReceived(removed, &removed_token), S_OK);
  ASSERT_EQ(view->add_WebMessageReceived(kept, &kept_token), S_OK);
  removed->Release();
  kept->Release();
  ASSERT_EQ(view->remove_WebMessageReceived(removed_token), S_OK);
  driver.send_line({{"ev", "message"}, {"source", "http://taruss.localhost/"}, {"json", "\"szia\""}});
  ASSERT_TRUE(pump_until([&] { return !heard.empty(); }));
  EXPECT_EQ(heard, "szia");
  EXPECT_EQ(removed_calls, 0);

  // Another thread is refused, as the runtime refuses it.
  HRESULT elsewhere = S_OK;
  std::thread([&] { elsewhere = view->Navigate(L"http://taruss.localhost/"); }).join();
  EXPECT_EQ(elsewhere, RPC_E_WRONG_THREAD);
  EXPECT_EQ(view->PostWebMessageAsJson(L"{not json"), E_INVALIDARG);

  // The settings answer for their later versions too, and tell the driver.
  ICoreWebView2Settings* settings = nullptr;
  ASSERT_EQ(view->get_Settings(&settings), S_OK);
  ICoreWebView2Settings3* settings3 = nullptr;
  ASSERT_EQ(settings->QueryInterface(IID_ICoreWebView2Settings3, reinterpret_cast<void**>(&settings3)), S_OK);
  EXPECT_EQ(settings3->put_AreBrowserAcceleratorKeysEnabled(FALSE), S_OK);
  EXPECT_EQ(driver.until_op("setting"),
            json({{"op", "setting"}, {"name", "AreBrowserAcceleratorKeysEnabled"}, {"value", false}}));
  BOOL zoom = FALSE;
  EXPECT_EQ(settings->get_IsZoomControlEnabled(&zoom), S_OK);
  EXPECT_EQ(zoom, TRUE);
  settings3->Release();
  settings->Release();

  // What is not modelled answers E_NOTIMPL and says which method it was.
  EXPECT_EQ(view->Reload(), E_NOTIMPL);
  EXPECT_EQ(driver.until_op("log")["text"], "not modelled: Reload");

  // Close ends the view: the driver hears it, every later call fails.
  ASSERT_EQ(controller->Close(), S_OK);
  EXPECT_FALSE(driver.until_op("close").is_null());
  LPWSTR source = nullptr;
  EXPECT_EQ(view->get_Source(&source), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  EXPECT_EQ(view->Navigate(L"http://taruss.localhost/"), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  EXPECT_EQ(controller->Close(), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));

  EXPECT_EQ(view->Release(), 1u);
  controller->Release();
  environment->Release();
  DestroyWindow(parent);
}

}  // namespace
