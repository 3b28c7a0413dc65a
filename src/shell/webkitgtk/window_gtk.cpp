#include "shell/backend.h"
#include "shell/webkitgtk/window_gtk.h"

#include <gdk/gdkx.h>

#include <algorithm>
#include <string>
#include <utility>

#include "shell/window.h"

namespace taruss {

namespace {

// One window, the only one the program has. Its sizes are kept here because
// GTK applies a resize later, and because the user must not resize it: the
// size hints are pinned to the wanted size (minimum = maximum), and the
// minimum inner size is a floor that every size is raised to.
struct ShellWindow {
  std::string label;
  GtkWindow* gtk = nullptr;
  int min_w = 0, min_h = 0;
  int w = 0, h = 0;
  bool center_on_map = false;
};
ShellWindow window;

ShellWindow* find(std::string_view label) { return window.gtk && window.label == label ? &window : nullptr; }

void apply_size(ShellWindow& win, int w, int h) {
  win.w = std::max(w, win.min_w);
  win.h = std::max(h, win.min_h);
  GdkGeometry geometry{};
  geometry.min_width = geometry.max_width = win.w;
  geometry.min_height = geometry.max_height = win.h;
  gtk_window_set_geometry_hints(win.gtk, nullptr, &geometry,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_window_resize(win.gtk, win.w, win.h);
}

guint32 event_time(GtkWindow* gtk) {
  // The X server's current time rather than "now": window managers that guard
  // against focus stealing accept it as newer than any earlier user action.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gtk));
  if (gdk && GDK_IS_X11_WINDOW(gdk)) return gdk_x11_get_server_time(gdk);
  return GDK_CURRENT_TIME;
}

void center(ShellWindow& win) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(win.gtk));
  // An unmapped window (not yet shown, or minimised) is centred when it maps:
  // the window manager places a window anew when it maps it.
  if (!gdk || !gtk_widget_get_mapped(GTK_WIDGET(win.gtk))) {
    win.center_on_map = true;
    return;
  }
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
  if (!monitor) return;
  GdkRectangle area{}, frame{};
  gdk_monitor_get_workarea(monitor, &area);
  gdk_window_get_frame_extents(gdk, &frame);
  // The frame around the client area, added to the size the window is going to
  // have: a resize just asked for has not reached the window yet.
  int border_w = std::max(0, frame.width - gdk_window_get_width(gdk));
  int border_h = std::max(0, frame.height - gdk_window_get_height(gdk));
  int x = area.x + std::max(0, (area.width - win.w - border_w) / 2);
  int y = area.y + std::max(0, (area.height - win.h - border_h) / 2);
  gtk_window_move(win.gtk, x, y);
}

void on_destroy(GtkWidget*, gpointer) { window.gtk = nullptr; }

gboolean on_map(GtkWidget*, GdkEvent*, gpointer) {
  if (std::exchange(window.center_on_map, false)) center(window);
  return FALSE;
}

}  // namespace

GtkWindow* create_window(const manifest::WindowEntry& entry, GtkWidget* content) {
  GtkWindow* gtk = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  window = ShellWindow{.label = std::string(entry.label), .gtk = gtk, .min_w = entry.min_width, .min_h = entry.min_height};
  gtk_window_set_title(gtk, std::string(entry.title).c_str());
  gtk_window_set_decorated(gtk, entry.decorations);
  gtk_window_set_default_size(gtk, entry.width, entry.height);
  apply_size(window, entry.width, entry.height);
  gtk_window_set_keep_above(gtk, entry.always_on_top);
  gtk_window_set_accept_focus(gtk, TRUE);
  gtk_window_set_focus_on_map(gtk, entry.focus);
  gtk_window_set_position(gtk, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(gtk), content);
  g_signal_connect(gtk, "destroy", G_CALLBACK(on_destroy), nullptr);
  g_signal_connect(gtk, "map-event", G_CALLBACK(on_map), nullptr);
  return gtk;
}

void destroy_windows() {
  if (window.gtk) gtk_widget_destroy(GTK_WIDGET(window.gtk));
}

const WindowOps& shell_window_ops() {
  static const WindowOps ops{
      .exists = [](std::string_view label) { return find(label) != nullptr; },
      .unminimize = [](std::string_view label) { return with_window(find, label, [](ShellWindow& w) { gtk_window_deiconify(w.gtk); }); },
      .show = [](std::string_view label) { return with_window(find, label, [](ShellWindow& w) { gtk_widget_show(GTK_WIDGET(w.gtk)); }); },
      .center = [](std::string_view label) { return with_window(find, label, center); },
      .set_always_on_top =
          [](std::string_view label, bool on) {
            return with_window(find, label, [on](ShellWindow& w) { gtk_window_set_keep_above(w.gtk, on); });
          },
      .focus =
          [](std::string_view label) {
            return with_window(find, label, [](ShellWindow& w) { gtk_window_present_with_time(w.gtk, event_time(w.gtk)); });
          },
      .set_min_size =
          [](std::string_view label, int width, int height) {
            return with_window(find, label, [=](ShellWindow& w) {
              w.min_w = width;
              w.min_h = height;
              if (w.w < width || w.h < height) apply_size(w, w.w, w.h);
            });
          },
      .set_size =
          [](std::string_view label, int width, int height) {
            return with_window(find, label, [=](ShellWindow& w) { apply_size(w, width, height); });
          },
  };
  return ops;
}

}  // namespace taruss
