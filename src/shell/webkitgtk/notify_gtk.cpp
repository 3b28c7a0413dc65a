// Notifications through libnotify (org.freedesktop.Notifications on the
// session bus). Where no server answers, showing fails quietly.
#include <libnotify/notify.h>

#include <map>
#include <string>

#include "manifest/manifest.h"
#include "shell/backend.h"

namespace taruss {

namespace {

// What an action callback needs to tell the page; freed with the action.
struct ActionNote {
  std::string tag, action;
};

std::map<std::string, NotifyNotification*> shown;

void on_action(NotifyNotification*, char*, gpointer data) {
  const auto* note = static_cast<const ActionNote*>(data);
  emit_event("notification.action", {{"tag", note->tag}, {"action", note->action}});
}

void free_note(gpointer data) { delete static_cast<ActionNote*>(data); }

// The server closed it (expired, dismissed, or after an action): forget it.
void on_closed(NotifyNotification* n, gpointer data) {
  auto* tag = static_cast<std::string*>(data);
  auto it = shown.find(*tag);
  if (it != shown.end() && it->second == n) {
    shown.erase(it);
    g_object_unref(n);
  }
}

void free_tag(gpointer data, GClosure*) { delete static_cast<std::string*>(data); }

void add_action(NotifyNotification* n, const std::string& tag, const std::string& id, const std::string& label) {
  notify_notification_add_action(n, id.c_str(), label.c_str(), on_action, new ActionNote{tag, id}, free_note);
}

}  // namespace

void notification_show(const std::string& tag, const std::string& text, const std::vector<NotificationAction>& actions) {
  static const bool ready = notify_init(std::string(manifest::product_name).c_str());
  if (!ready) return;
  notification_withdraw(tag);
  const std::string title(manifest::product_name);
  NotifyNotification* n = notify_notification_new(title.c_str(), text.c_str(), nullptr);
  // A click on the notification itself, where the server offers that.
  add_action(n, tag, "default", title);
  for (const auto& action : actions) add_action(n, tag, action.id, action.label);
  g_signal_connect_data(n, "closed", G_CALLBACK(on_closed), new std::string(tag), free_tag, GConnectFlags{});
  if (!notify_notification_show(n, nullptr)) {
    g_object_unref(n);
    return;
  }
  shown[tag] = n;
}

void notification_withdraw(const std::string& tag) {
  auto it = shown.find(tag);
  if (it == shown.end()) return;
  NotifyNotification* n = it->second;
  shown.erase(it);
  notify_notification_close(n, nullptr);
  g_object_unref(n);
}

}  // namespace taruss
