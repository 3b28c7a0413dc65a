// The tray entry: a status-notifier item that shows whether a measurement
// runs, with a menu that acts through the page.
#pragma once

#include <string>

// Puts the item up. Its menu: the running company and clock and "Leállítás"
// while a measurement runs (the page hears "tray.stop"), "Megnyitás" (the
// page hears "tray.open") and "Kilépés" (the window closes as by its close
// button). Where no tray host runs nothing is shown. Main thread only.
void tray_install();
// What the item shows from now on: whether a measurement runs, its company,
// and its elapsed seconds at this moment (the item's clock runs on from there).
void tray_show(bool running, const std::string& company, long long elapsed_seconds);
