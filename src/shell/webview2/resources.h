// Identifiers of the program's resources (taruss-idomero.rc), shared by the
// resource script and the code that loads them.
#pragma once

// The program's icon: the exe's own, the window's, the tray's when idle.
#define TARUSS_ICON_IDLE 1
// The same with the recording dot: the tray's while a measurement runs.
#define TARUSS_ICON_RUNNING 2
