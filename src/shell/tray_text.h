// The tray entry's texts, the same in every backend.
#pragma once

#include <string>

namespace taruss {

inline constexpr const char* tray_stop_label = "Leállítás";
inline constexpr const char* tray_open_label = "Megnyitás";
inline constexpr const char* tray_quit_label = "Kilépés";
// What the item says of itself when no measurement runs.
inline constexpr const char* tray_idle_title = "Készenlét";

// A company name in the menu keeps at most this many characters, the last
// of them an ellipsis, so that one long name cannot widen the whole menu.
inline constexpr std::size_t tray_company_max_chars = 40;
// The longest clock the tray keeps (about 300 years): anything beyond is held
// to it, so that the backends' clock arithmetic cannot overflow.
inline constexpr long long tray_elapsed_max_seconds = 10'000'000'000LL;

// The elapsed time held to 0 … tray_elapsed_max_seconds.
long long tray_elapsed_in_range(long long elapsed_seconds);

// The menu's line of the running measurement: "company · H:MM:SS", or the
// clock alone without a company. The company is put on one line (control
// characters become blanks) and cut with an ellipsis; the elapsed time is
// held to its range. Mnemonic markers are the backend's business.
std::string tray_running_line(const std::string& company, long long elapsed_seconds);

}  // namespace taruss
