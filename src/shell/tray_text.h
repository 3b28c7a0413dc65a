// The tray entry's texts, the same in every backend.
#pragma once

#include <string>

inline constexpr const char* tray_stop_label = "Leállítás";
inline constexpr const char* tray_open_label = "Megnyitás";
inline constexpr const char* tray_quit_label = "Kilépés";
// What the item says of itself when no measurement runs.
inline constexpr const char* tray_idle_title = "Készenlét";

// The menu's line of the running measurement: "company · H:MM:SS", or the
// clock alone without a company; a negative elapsed time shows as zero.
std::string tray_running_line(const std::string& company, long long elapsed_seconds);
