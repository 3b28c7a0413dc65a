// The Windows halves of the idle time, the resume notice and the network's
// return, under wine.
#include <gtest/gtest.h>

#include <windows.h>

#include <vector>

#include "platform/idle.h"
#include "platform/power.h"
#include "platform/windows/network_watch.h"

using namespace taruss;

namespace {

TEST(WindowsSystemEvents, IdleTimeAnswersAndGrowsWithoutInput) {
  // The last input is the session's: another test's window may bring some
  // in between, so a few tries; one quiet interval shows the growth in ms.
  bool grew = false;
  for (int attempt = 0; attempt < 5 && !grew; ++attempt) {
    auto first = user_idle_ms();
    ASSERT_TRUE(first.has_value()) << first.error();
    Sleep(300);
    auto second = user_idle_ms();
    ASSERT_TRUE(second.has_value()) << second.error();
    grew = *second >= *first + 200 && *second < *first + 5000;
  }
  EXPECT_TRUE(grew);
}

TEST(WindowsSystemEvents, EachResumeCallsBackOnce) {
  int resumes = 0;
  watch_resume([&] { ++resumes; });
  HWND window = FindWindowExW(HWND_MESSAGE, nullptr, L"TarussPowerWatch", nullptr);
  ASSERT_NE(window, nullptr);
  auto notice = [&](WPARAM event) { SendMessageW(window, WM_POWERBROADCAST, event, 0); };
  notice(PBT_APMSUSPEND);
  EXPECT_EQ(resumes, 0);
  // A resume the user started brings both notices; it is one resume.
  notice(PBT_APMRESUMEAUTOMATIC);
  notice(PBT_APMRESUMESUSPEND);
  EXPECT_EQ(resumes, 1);
  notice(PBT_POWERSETTINGCHANGE);
  notice(PBT_APMRESUMEAUTOMATIC);
  EXPECT_EQ(resumes, 2);
}

TEST(WindowsSystemEvents, NetworkWatchRegistersWithTheManager) {
  auto started = start_network_watch([] {});
  EXPECT_TRUE(started.has_value()) << started.error();
}

TEST(WindowsSystemEvents, OnlyAReturnOfTheNetworkCallsBack) {
  constexpr auto none = NLM_CONNECTIVITY_DISCONNECTED;
  constexpr auto no_traffic = static_cast<NLM_CONNECTIVITY>(NLM_CONNECTIVITY_IPV4_NOTRAFFIC | NLM_CONNECTIVITY_IPV6_NOTRAFFIC);
  constexpr auto internet = static_cast<NLM_CONNECTIVITY>(NLM_CONNECTIVITY_IPV4_INTERNET | NLM_CONNECTIVITY_IPV4_LOCALNETWORK);
  constexpr auto local = NLM_CONNECTIVITY_IPV4_LOCALNETWORK;
  constexpr auto subnet6 = NLM_CONNECTIVITY_IPV6_SUBNET;
  struct Row {
    const char* name;
    NLM_CONNECTIVITY initial;
    std::vector<NLM_CONNECTIVITY> changes;
    int returns;
  };
  const Row rows[] = {
      {"offline to the internet", none, {internet}, 1},
      {"offline to a local network only", none, {local}, 1},
      {"offline to an IPv6 subnet", none, {subnet6}, 1},
      {"a link without traffic is no network", none, {no_traffic}, 0},
      {"changes among working networks", internet, {local, internet, subnet6}, 0},
      {"lost and back twice", internet, {none, internet, no_traffic, local}, 2},
      {"the same offline state again", none, {none, none}, 0},
  };
  for (const auto& row : rows) {
    int returns = 0;
    INetworkListManagerEvents* events = new_network_events([&] { ++returns; }, row.initial);
    for (NLM_CONNECTIVITY change : row.changes) EXPECT_EQ(events->ConnectivityChanged(change), S_OK);
    EXPECT_EQ(returns, row.returns) << row.name;
    events->Release();
  }
}

TEST(WindowsSystemEvents, NetworkSinkAnswersOnlyItsInterfaces) {
  INetworkListManagerEvents* events = new_network_events([] {}, NLM_CONNECTIVITY_DISCONNECTED);
  void* out = nullptr;
  EXPECT_EQ(events->QueryInterface(__uuidof(IUnknown), &out), S_OK);
  EXPECT_EQ(out, events);
  EXPECT_EQ(events->QueryInterface(__uuidof(INetworkListManagerEvents), &out), S_OK);
  EXPECT_EQ(events->QueryInterface(__uuidof(IDispatch), &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(events->Release(), 2u);
  events->Release();
  events->Release();
}

}  // namespace
