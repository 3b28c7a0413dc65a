#include "platform/network.h"

#include <ocidl.h>

#include <atomic>
#include <utility>

#include "platform/errors.h"
#include "platform/windows/network_watch.h"

namespace taruss {

namespace {

// Any working IPv4 or IPv6 network counts, also one without the internet:
// the service may well be on the local network.
constexpr NLM_CONNECTIVITY usable_mask = static_cast<NLM_CONNECTIVITY>(
    NLM_CONNECTIVITY_IPV4_SUBNET | NLM_CONNECTIVITY_IPV4_LOCALNETWORK | NLM_CONNECTIVITY_IPV4_INTERNET |
    NLM_CONNECTIVITY_IPV6_SUBNET | NLM_CONNECTIVITY_IPV6_LOCALNETWORK | NLM_CONNECTIVITY_IPV6_INTERNET);

bool usable(NLM_CONNECTIVITY connectivity) { return (connectivity & usable_mask) != 0; }

class NetworkEvents final : public INetworkListManagerEvents {
 public:
  NetworkEvents(std::function<void()> on_return, NLM_CONNECTIVITY initial)
      : on_return_(std::move(on_return)), available_(usable(initial)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == __uuidof(IUnknown) || iid == __uuidof(INetworkListManagerEvents)) {
      *out = static_cast<INetworkListManagerEvents*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT STDMETHODCALLTYPE ConnectivityChanged(NLM_CONNECTIVITY connectivity) override {
    // The manager also reports changes among working networks (internet
    // reached or lost behind a working link); only a return counts.
    bool now = usable(connectivity);
    bool came_back = now && !available_;
    available_ = now;
    if (came_back) on_return_();
    return S_OK;
  }

 private:
  std::function<void()> on_return_;
  bool available_;
  std::atomic<ULONG> refs_{1};
};

std::string failure(const char* step, HRESULT hr) {
  return std::string(step) + ": " + os_error_text(static_cast<int>(hr));
}

}  // namespace

INetworkListManagerEvents* new_network_events(std::function<void()> on_return, NLM_CONNECTIVITY initial) {
  return new NetworkEvents(std::move(on_return), initial);
}

std::expected<void, std::string> start_network_watch(std::function<void()> on_return) {
  // The events come through the calling thread's apartment: a single-threaded
  // one hands them over in its message loop. The shell has usually made it
  // already; either way it stays for the process.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  INetworkListManager* manager = nullptr;
  HRESULT hr = CoCreateInstance(__uuidof(NetworkListManager), nullptr, CLSCTX_ALL, __uuidof(INetworkListManager),
                                reinterpret_cast<void**>(&manager));
  if (FAILED(hr)) return std::unexpected(failure("NetworkListManager", hr));
  NLM_CONNECTIVITY initial = NLM_CONNECTIVITY_DISCONNECTED;
  if (FAILED(hr = manager->GetConnectivity(&initial))) {
    manager->Release();
    return std::unexpected(failure("GetConnectivity", hr));
  }
  IConnectionPointContainer* container = nullptr;
  hr = manager->QueryInterface(__uuidof(IConnectionPointContainer), reinterpret_cast<void**>(&container));
  manager->Release();
  if (FAILED(hr)) return std::unexpected(failure("IConnectionPointContainer", hr));
  IConnectionPoint* point = nullptr;
  hr = container->FindConnectionPoint(__uuidof(INetworkListManagerEvents), &point);
  container->Release();
  if (FAILED(hr)) return std::unexpected(failure("FindConnectionPoint", hr));
  INetworkListManagerEvents* events = new_network_events(std::move(on_return), initial);
  DWORD cookie = 0;
  hr = point->Advise(events, &cookie);
  events->Release();
  // On success the connection point holds the sink, and the point (kept
  // here) keeps the manager, for the life of the process.
  if (FAILED(hr)) {
    point->Release();
    return std::unexpected(failure("Advise", hr));
  }
  return {};
}

void watch_network_return(std::function<void()> on_return) {
  // Without the manager nothing is heard; the page's own "online" event and
  // its heartbeat remain.
  (void)start_network_watch(std::move(on_return));
}

}  // namespace taruss
