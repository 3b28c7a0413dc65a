// The Win32 window of `main` under wine: the window commands' sizes are
// client sizes in logical pixels, scaled by the monitor's DPI.
#include <gtest/gtest.h>

#include "manifest/manifest.h"
#include "shell/backend.h"
#include "shell/webview2/window_win32.h"
#include "shell/window.h"

using namespace taruss;

namespace {

SIZE client_size(HWND hwnd) {
  RECT rect{};
  GetClientRect(hwnd, &rect);
  return {rect.right - rect.left, rect.bottom - rect.top};
}


// The frame alone at `dpi`: what AdjustWindowRectExForDpi adds to nothing.
SIZE frame_at(UINT dpi, DWORD ex_style) {
  RECT rect{0, 0, 0, 0};
  AdjustWindowRectExForDpi(&rect, window_style, FALSE, ex_style, dpi);
  return {rect.right - rect.left, rect.bottom - rect.top};
}

TEST(WebView2Window, CommandsGiveTheClientSizesAtTheMonitorsScale) {
  HWND hwnd = create_window(manifest::main_window, nullptr);
  ASSERT_NE(hwnd, nullptr);
  const WindowOps& ops = shell_window_ops();
  UINT dpi = GetDpiForWindow(hwnd);
  if (dpi == 0) dpi = USER_DEFAULT_SCREEN_DPI;
  auto scaled = [dpi](int v) { return MulDiv(v, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI); };

  EXPECT_TRUE(GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST);
  EXPECT_FALSE(GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_THICKFRAME) << "not resizable by the user";
  EXPECT_TRUE(GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_MAXIMIZEBOX) << "the maximise button is enabled";
  // Before the page paints, the window shows the page's background colour.
  LOGBRUSH brush{};
  auto background = reinterpret_cast<HBRUSH>(GetClassLongPtrW(hwnd, GCLP_HBRBACKGROUND));
  ASSERT_NE(background, nullptr);
  ASSERT_EQ(GetObjectW(background, sizeof brush, &brush), static_cast<int>(sizeof brush));
  EXPECT_EQ(brush.lbStyle, static_cast<UINT>(BS_SOLID));
  EXPECT_EQ(brush.lbColor, RGB(0xee, 0xf1, 0xf7));
  EXPECT_EQ(client_size(hwnd).cx, scaled(410));
  EXPECT_EQ(client_size(hwnd).cy, scaled(640));

  struct Row {
    int width, height;      // asked for
    int want_w, want_h;     // logical client size that results
  };
  // The minimum 250 × 130 is a floor; a smaller size is raised to it.
  const Row rows[] = {{250, 130, 250, 130}, {100, 50, 250, 130}, {410, 640, 410, 640}, {300, 90, 300, 130}};
  for (const auto& row : rows) {
    ASSERT_TRUE(ops.set_size("main", row.width, row.height));
    EXPECT_EQ(client_size(hwnd).cx, scaled(row.want_w)) << row.width << "x" << row.height;
    EXPECT_EQ(client_size(hwnd).cy, scaled(row.want_h)) << row.width << "x" << row.height;
  }
  EXPECT_FALSE(ops.set_size("other", 300, 300));
  ASSERT_TRUE(ops.set_always_on_top("main", false));
  EXPECT_FALSE(GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST);
  destroy_windows();
  EXPECT_FALSE(ops.exists("main"));
}

TEST(WebView2Window, OuterSizesAt100And150PercentScale) {
  DWORD ex = WS_EX_APPWINDOW | WS_EX_TOPMOST;
  for (UINT dpi : {96u, 144u}) {
    SIZE frame = frame_at(dpi, ex);
    for (auto [w, h] : {std::pair{410, 640}, std::pair{250, 130}}) {
      OuterSize size = outer_size(w, h, dpi, ex);
      EXPECT_EQ(size.width - frame.cx, w * static_cast<int>(dpi) / 96) << dpi;
      EXPECT_EQ(size.height - frame.cy, h * static_cast<int>(dpi) / 96) << dpi;
    }
  }
  EXPECT_EQ(outer_size(410, 640, 144, ex).width - frame_at(144, ex).cx, 615);
  EXPECT_EQ(outer_size(410, 640, 144, ex).height - frame_at(144, ex).cy, 960);
}

}  // namespace
