// The tray entry's Win32 glue under wine: the icon through a stand-in
// notification area, the popup menu of both states, the menu commands'
// events and the close road of "Kilépés".
#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>

#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "manifest/manifest.h"
#include "platform/windows/wide.h"
#include "shell/runtime.h"
#include "shell/backend.h"
#include "shell/webview2/tray_win32.h"
#include "shell/webview2/window_win32.h"
#include "notification_area.h"

using namespace taruss;

// The page's side: the events the tray sends, in order, and their payloads.
namespace taruss {
std::vector<std::string> emitted;
std::vector<nlohmann::json> payloads;
void emit_event(std::string_view name, const nlohmann::json& payload) {
  emitted.emplace_back(name);
  payloads.push_back(payload);
}
}  // namespace taruss

namespace {

using StandInTray = StandInNotificationArea;

class WindowsTray : public testing::Test {
  NotificationAreaLock area_lock_;
};

// The icon as the system holds it: a modification succeeds only while it is there.
bool icon_present() {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = tray_window();
  data.uID = tray_icon_id;
  return Shell_NotifyIconW(NIM_MODIFY, &data);
}

struct Item {
  std::wstring text;  // empty for the separator
  UINT id;
  bool grayed;
  bool operator==(const Item&) const = default;
  friend void PrintTo(const Item& item, std::ostream* out) {
    *out << "{" << narrow(item.text) << ", " << item.id << (item.grayed ? ", grayed}" : "}");
  }
};

std::vector<Item> menu_items() {
  HMENU menu = tray_build_menu();
  std::vector<Item> items;
  for (int i = 0; i < GetMenuItemCount(menu); ++i) {
    wchar_t text[128] = L"";
    GetMenuStringW(menu, i, text, 128, MF_BYPOSITION);
    UINT state = GetMenuState(menu, i, MF_BYPOSITION);
    bool separator = state & MF_SEPARATOR;
    items.push_back({text, GetMenuItemID(menu, i), !separator && (state & MF_GRAYED)});
  }
  DestroyMenu(menu);
  return items;
}

void pump_messages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

TEST_F(WindowsTray, WithoutNotificationAreaNothingShowsUntilOneStarts) {
  StandInTray area;
  StandInTray::answer = FALSE;
  tray_install();
  ASSERT_NE(tray_window(), nullptr);
  EXPECT_FALSE(tray_icon_shown());
  tray_show(true, "Acme Kft.", 12);
  EXPECT_FALSE(tray_icon_shown());

  // Explorer (re)started: its broadcast brings the icon up with the latest state.
  StandInTray::answer = TRUE;
  StandInTray::calls.clear();
  SendMessageW(tray_window(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(tray_icon_shown());
  EXPECT_EQ(StandInTray::calls, (std::vector<DWORD>{NIM_ADD, NIM_SETVERSION}));
}

TEST_F(WindowsTray, IconIsAddedModifiedAndRemoved) {
  StandInTray area;
  tray_install();
  EXPECT_TRUE(tray_icon_shown());
  EXPECT_TRUE(icon_present());
  StandInTray::calls.clear();
  tray_show(true, "Acme Kft.", 60);
  tray_show(false, "", 0);
  EXPECT_EQ(StandInTray::calls, (std::vector<DWORD>{NIM_MODIFY, NIM_MODIFY}));

  // An icon the area lost is added again on the next change.
  StandInTray::calls.clear();
  StandInTray::answer = FALSE;
  tray_show(true, "Acme Kft.", 61);
  EXPECT_FALSE(tray_icon_shown());
  StandInTray::answer = TRUE;
  tray_show(true, "Acme Kft.", 62);
  EXPECT_TRUE(tray_icon_shown());
  ASSERT_GE(StandInTray::calls.size(), 2u);
  EXPECT_EQ(StandInTray::calls.front(), static_cast<DWORD>(NIM_MODIFY));
  EXPECT_EQ(*(StandInTray::calls.end() - 2), static_cast<DWORD>(NIM_ADD));
  EXPECT_EQ(StandInTray::calls.back(), static_cast<DWORD>(NIM_SETVERSION));

  StandInTray::calls.clear();
  DestroyWindow(tray_window());
  EXPECT_FALSE(tray_icon_shown());
  EXPECT_EQ(StandInTray::calls, (std::vector<DWORD>{NIM_DELETE}));
}

TEST_F(WindowsTray, ExitCleanUpTakesTheIconDown) {
  StandInTray area;
  tray_install();
  tray_show(true, "Kft", 5);
  ASSERT_TRUE(tray_icon_shown());
  StandInTray::calls.clear();
  tray_remove();
  EXPECT_EQ(StandInTray::calls, (std::vector<DWORD>{NIM_DELETE}));
  EXPECT_EQ(tray_window(), nullptr);
  EXPECT_FALSE(tray_icon_shown());
  // A second way out after the first finds nothing left to remove.
  tray_remove();
  EXPECT_EQ(StandInTray::calls, (std::vector<DWORD>{NIM_DELETE}));
}

TEST_F(WindowsTray, MenuOfBothStates) {
  tray_show(true, "Kovács & Fia", 3725);
  EXPECT_EQ(menu_items(), (std::vector<Item>{{L"Kovács && Fia · 1:02:05", tray_command_clock, true},
                                             {L"Leállítás", tray_command_stop, false},
                                             {L"Megnyitás", tray_command_open, false},
                                             {L"", 0, false},
                                             {L"Kilépés", tray_command_quit, false}}));
  tray_show(true, "", 59);
  EXPECT_EQ(menu_items().front().text, L"0:00:59");
  tray_show(false, "", 0);
  EXPECT_EQ(menu_items(), (std::vector<Item>{{L"Megnyitás", tray_command_open, false},
                                             {L"", 0, false},
                                             {L"Kilépés", tray_command_quit, false}}));
}

// What the popup menu showed when the icon's message opened one, read while
// it is open, then closed.
std::vector<std::wstring> popup_texts;
bool popup_seen = false;
void CALLBACK read_popup(HWND, UINT, UINT_PTR timer, DWORD) {
  HWND popup = FindWindowW(L"#32768", nullptr);
  if (!popup) return;
  KillTimer(nullptr, timer);
  popup_seen = true;
  HMENU menu = reinterpret_cast<HMENU>(SendMessageW(popup, MN_GETHMENU, 0, 0));
  for (int i = 0; i < GetMenuItemCount(menu); ++i) {
    wchar_t text[128] = L"";
    GetMenuStringW(menu, i, text, 128, MF_BYPOSITION);
    popup_texts.emplace_back(text);
  }
  EndMenu();
}

TEST_F(WindowsTray, IconMessagesOpenTheMenuOfTheState) {
  tray_install();
  tray_show(true, "Acme Kft.", 0);
  // The version-4 form: the event in the low word, the anchor point in wparam.
  for (UINT event : {WM_CONTEXTMENU, NIN_SELECT, NIN_KEYSELECT}) {
    popup_texts.clear();
    popup_seen = false;
    UINT_PTR timer = SetTimer(nullptr, 0, 50, read_popup);
    SendMessageW(tray_window(), tray_callback_message, MAKEWPARAM(100, 100), MAKELPARAM(event, tray_icon_id));
    KillTimer(nullptr, timer);
    ASSERT_TRUE(popup_seen) << event;
    ASSERT_EQ(popup_texts.size(), 5u);
    EXPECT_EQ(popup_texts[0].substr(0, 17), L"Acme Kft. · 0:00:") << "the clock runs on from the state's time";
    EXPECT_EQ(std::vector(popup_texts.begin() + 1, popup_texts.end()),
              (std::vector<std::wstring>{L"Leállítás", L"Megnyitás", L"", L"Kilépés"}));
  }
  // Hovering and the buttons' own messages open nothing.
  popup_seen = false;
  UINT_PTR timer = SetTimer(nullptr, 0, 50, read_popup);
  for (UINT event : {WM_MOUSEMOVE, WM_LBUTTONDOWN, WM_RBUTTONUP})
    SendMessageW(tray_window(), tray_callback_message, MAKEWPARAM(100, 100), MAKELPARAM(event, tray_icon_id));
  MSG msg;
  for (int i = 0; i < 5; ++i) {
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    Sleep(50);
  }
  KillTimer(nullptr, timer);
  EXPECT_FALSE(popup_seen);
}

int closes = 0;
bool count_close(HWND, UINT message, WPARAM, LPARAM, LRESULT* result) {
  if (message != WM_CLOSE) return false;
  ++closes;
  *result = 0;
  return true;
}

TEST_F(WindowsTray, MenuCommandsGoToThePageAndQuitClosesTheWindow) {
  tray_install();
  HWND main = create_window(manifest::main_window, count_close);
  ASSERT_NE(main, nullptr);
  for (UINT command : {tray_command_stop, tray_command_open, tray_command_clock})
    SendMessageW(tray_window(), WM_COMMAND, MAKEWPARAM(command, 0), 0);
  EXPECT_EQ(emitted, (std::vector<std::string>{"tray.stop", "tray.open"}));
  EXPECT_EQ(closes, 0);

  SendMessageW(tray_window(), WM_COMMAND, MAKEWPARAM(tray_command_quit, 0), 0);
  pump_messages();
  EXPECT_EQ(closes, 1) << "the main window hears its close, once";
  EXPECT_EQ(emitted.size(), 2u);
  EXPECT_TRUE(IsWindow(tray_window())) << "the tray's own window is not closed";
  destroy_windows();
}

// The notification as the icon's balloon: shown and withdrawn by modifying
// the icon, a click on it coming back to the page as the notification's
// "default" action; without the icon nothing is sent.
TEST_F(WindowsTray, NotificationIsTheIconsBalloon) {
  StandInTray area;
  tray_install();
  ASSERT_TRUE(tray_icon_shown());
  StandInTray::calls.clear();
  StandInTray::carried.clear();
  emitted.clear();
  payloads.clear();
  notification_show("running", "A mérés 8 órája fut: Acme Kft. – Könyvelés.",
                    {{"stop", "Leállítás"}, {"snooze", "Fut tovább"}});
  notification_withdraw("idle");  // not the shown one: nothing to take away
  notification_withdraw("running");
  EXPECT_EQ(StandInTray::calls, (std::vector<DWORD>{NIM_MODIFY, NIM_MODIFY}));
  // What reached the area: the text with the product's name as its title, as
  // an information balloon the system may hold back in quiet hours; then an
  // empty text, which takes it away.
  ASSERT_EQ(StandInTray::carried.size(), 2u);
  std::wstring product = widen(manifest::product_name);
  for (const auto& [call, info, title] :
       {std::tuple{StandInTray::carried[0], std::wstring(L"A mérés 8 órája fut: Acme Kft. – Könyvelés."), product},
        std::tuple{StandInTray::carried[1], std::wstring(), std::wstring()}}) {
    EXPECT_EQ(call.message, static_cast<DWORD>(NIM_MODIFY));
    EXPECT_EQ(call.hwnd, tray_window());
    EXPECT_EQ(call.id, tray_icon_id);
    EXPECT_EQ(call.flags, static_cast<UINT>(NIF_INFO)) << "the icon, its tip and its message stay as they are";
    EXPECT_EQ(call.info, info);
    EXPECT_EQ(call.info_title, title);
    EXPECT_EQ(call.info_flags, static_cast<DWORD>(NIIF_INFO | NIIF_RESPECT_QUIET_TIME));
  }

  notification_show("idle", "Nincs futó mérés.", {{"start", "Indítás"}});
  for (UINT event : {NIN_BALLOONUSERCLICK, NIN_BALLOONUSERCLICK})
    SendMessageW(tray_window(), tray_callback_message, 0, MAKELPARAM(event, tray_icon_id));
  ASSERT_EQ(emitted, (std::vector<std::string>{"notification.action"})) << "one click per balloon";
  EXPECT_EQ(payloads[0], (nlohmann::json{{"tag", "idle"}, {"action", "default"}}));

  // The balloon went by itself: a later withdrawal has nothing to send.
  notification_show("idle", "Nincs futó mérés.", {});
  SendMessageW(tray_window(), tray_callback_message, 0, MAKELPARAM(NIN_BALLOONTIMEOUT, tray_icon_id));
  StandInTray::calls.clear();
  notification_withdraw("idle");
  EXPECT_TRUE(StandInTray::calls.empty());

  // No icon, no balloon.
  DestroyWindow(tray_window());
  StandInTray::calls.clear();
  notification_show("running", "A mérés 8 órája fut.", {});
  EXPECT_TRUE(StandInTray::calls.empty());
}

}  // namespace
