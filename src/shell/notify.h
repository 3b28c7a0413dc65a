// Desktop notifications: a short text from the program with the page's
// choices on it. Each is known by the page's tag; showing a tag again
// replaces its notification. A choice comes back to the page as the event
// "notification.action" with {tag, action}; the action "default" is a click
// on the notification itself.
#pragma once

#include <string>
#include <vector>

struct NotificationAction {
  std::string id;     // what the page hears back
  std::string label;  // what the button says
};

// Shows (or replaces) the notification `tag`. Where no notification service
// answers nothing is shown, and that is no failure. Main thread only.
void notification_show(const std::string& tag, const std::string& text, const std::vector<NotificationAction>& actions);
// Takes the notification `tag` away, if it is shown. Main thread only.
void notification_withdraw(const std::string& tag);
