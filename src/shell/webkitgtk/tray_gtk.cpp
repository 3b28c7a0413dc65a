#include <libayatana-appindicator/app-indicator.h>

#include <string>
#include <utility>

#include "manifest/manifest.h"
#include "shell/runtime.h"
#include "shell/backend.h"
#include "shell/tray_text.h"
#include "shell/webkitgtk/icons.h"

namespace taruss {

namespace {

struct Tray {
  AppIndicator* indicator = nullptr;
  bool running = false;
  GtkWidget* running_item = nullptr;
  GtkWidget* stop_item = nullptr;
  std::string company;
  gint64 started_us = 0;  // monotonic time at which the clock stood at zero
  guint clock_source = 0;
};
Tray tray;

// The item's label takes "_" as a mnemonic marker (the exported menu always
// does); a company's own is doubled, which both show as one.
std::string without_mnemonics(const std::string& text) {
  std::string label;
  for (char c : text) label += c == '_' ? std::string("__") : std::string(1, c);
  return label;
}

void show_clock() {
  gint64 seconds = (g_get_monotonic_time() - tray.started_us) / G_USEC_PER_SEC;
  gtk_menu_item_set_label(GTK_MENU_ITEM(tray.running_item),
                          without_mnemonics(tray_running_line(tray.company, seconds)).c_str());
}

gboolean on_clock(gpointer) {
  show_clock();
  return G_SOURCE_CONTINUE;
}

GtkWidget* add_item(GtkWidget* menu, const char* label, void (*on_activate)(GtkMenuItem*, gpointer)) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  if (on_activate) g_signal_connect(item, "activate", G_CALLBACK(on_activate), nullptr);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  gtk_widget_show(item);
  return item;
}

void on_stop(GtkMenuItem*, gpointer) { emit_event("tray.stop", nullptr); }
void on_open(GtkMenuItem*, gpointer) { emit_event("tray.open", nullptr); }

// The same road as the window's close button: the page unloads and sends its
// close-down notice, then the program ends.
void on_quit(GtkMenuItem*, gpointer) {
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    GtkWindow* window = GTK_WINDOW(w->data);
    if (gtk_window_get_window_type(window) == GTK_WINDOW_TOPLEVEL) gtk_window_close(window);
  }
  g_list_free(windows);
}

// Kept also before the item exists (the session bus is still being reached);
// the item shows the latest state once it is up.
void apply_state() {
  if (!tray.indicator) return;
  app_indicator_set_icon_full(tray.indicator, (tray.running ? running_icon_name() : idle_icon_name()).c_str(),
                              tray.running ? "REC" : tray_idle_title);
  gtk_widget_set_visible(tray.running_item, tray.running);
  gtk_widget_set_visible(tray.stop_item, tray.running);
  if (tray.running) {
    show_clock();
    if (!tray.clock_source) tray.clock_source = g_timeout_add_seconds(1, on_clock, nullptr);
  } else if (tray.clock_source) {
    g_source_remove(std::exchange(tray.clock_source, 0));
  }
}

void build_indicator() {
  GtkWidget* menu = gtk_menu_new();
  tray.running_item = add_item(menu, "", nullptr);
  gtk_menu_item_set_use_underline(GTK_MENU_ITEM(tray.running_item), TRUE);
  gtk_widget_set_sensitive(tray.running_item, FALSE);
  tray.stop_item = add_item(menu, tray_stop_label, on_stop);
  add_item(menu, tray_open_label, on_open);
  GtkWidget* separator = gtk_separator_menu_item_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), separator);
  gtk_widget_show(separator);
  add_item(menu, tray_quit_label, on_quit);

  const std::string id(manifest::app_id);
  tray.indicator = app_indicator_new(id.c_str(), idle_icon_name().c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  // The tray host looks the names up in this folder first: the icons of a
  // program that is not installed into a theme folder still show.
  if (const std::string& dir = own_icon_theme_dir(); !dir.empty())
    app_indicator_set_icon_theme_path(tray.indicator, dir.c_str());
  const std::string title(manifest::product_name);
  app_indicator_set_title(tray.indicator, title.c_str());
  app_indicator_set_menu(tray.indicator, GTK_MENU(menu));
  app_indicator_set_status(tray.indicator, APP_INDICATOR_STATUS_ACTIVE);
  apply_state();
}

void on_session_bus(GObject*, GAsyncResult* result, gpointer) {
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  // No session bus, no tray: the item's libraries would only complain.
  if (!bus) return;
  build_indicator();
  g_object_unref(bus);  // GIO keeps the shared connection for the item
}

}  // namespace

void tray_install() {
  static bool asked = false;
  if (std::exchange(asked, true)) return;
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_session_bus, nullptr);
}

void tray_show(bool running, const std::string& company, long long elapsed_seconds) {
  tray.running = running;
  tray.company = company;
  tray.started_us = g_get_monotonic_time() - tray_elapsed_in_range(elapsed_seconds) * G_USEC_PER_SEC;
  apply_state();
}

}  // namespace taruss
