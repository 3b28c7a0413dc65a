/* The limit of the design: one GTK 3 window with one WebKitGTK 4.1 web view
 * showing a small clock page, nothing else. The benchmark builds and runs it
 * beside the program.
 *
 *   bare-window PAGE.html never|default
 *
 * Prints "ready <µs>" (CLOCK_MONOTONIC, the clock the benchmark reads) when
 * the page's script has run, so start-up can be timed from outside. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static void on_ready(WebKitUserContentManager *manager, WebKitJavascriptResult *result, gpointer data) {
  (void)manager;
  (void)result;
  (void)data;
  printf("ready %" G_GINT64_FORMAT "\n", g_get_monotonic_time());
  fflush(stdout);
}

int main(int argc, char **argv) {
  if (argc != 3 || (strcmp(argv[2], "never") != 0 && strcmp(argv[2], "default") != 0)) {
    fprintf(stderr, "usage: %s PAGE.html never|default\n", argv[0]);
    return 2;
  }
  gchar *html = NULL;
  GError *error = NULL;
  if (!g_file_get_contents(argv[1], &html, NULL, &error)) {
    fprintf(stderr, "%s\n", error->message);
    return 1;
  }
  gtk_init(&argc, &argv);

  WebKitUserContentManager *content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::bench", G_CALLBACK(on_ready), NULL);
  webkit_user_content_manager_register_script_message_handler(content, "bench");
  GtkWidget *view = webkit_web_view_new_with_user_content_manager(content);
  if (strcmp(argv[2], "never") == 0)
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  /* The load starts before the window is shown, so that the web process
   * starts while GTK is still realising the window. */
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html, "about:blank");
  g_free(html);

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare-window");
  gtk_window_set_default_size(GTK_WINDOW(window), 410, 640);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
