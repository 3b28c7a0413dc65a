// The WebView2 SDK's completion and event handlers, for the shell and its tests.
#pragma once

#include <windows.h>

#include <functional>
#include <utility>

namespace taruss {

// A completion or event handler of the SDK around a function: Invoke calls
// it, the interface's own identifier and IUnknown's are answered.
template <typename I, const IID& iid, typename... A>
class Handler final : public I {
 public:
  explicit Handler(std::function<HRESULT(A...)> fn) : fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == iid) {
      AddRef();
      *out = static_cast<I*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&refs_); }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = InterlockedDecrement(&refs_);
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(A... args) override { return fn_(args...); }

 private:
  std::function<HRESULT(A...)> fn_;
  LONG refs_ = 1;
};

// Hands a new handler to `use` (which takes its own reference) and drops ours.
template <typename H, typename Fn, typename Use>
HRESULT with_handler(Fn fn, Use use) {
  auto* handler = new H(std::move(fn));
  HRESULT hr = use(handler);
  handler->Release();
  return hr;
}

}  // namespace taruss
