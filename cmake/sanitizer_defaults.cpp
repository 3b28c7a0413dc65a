// Linked into every executable of a sanitizer build. Tests start our programs
// with cleaned environments (a sandboxed user, a web driver, an installer), so
// the options cannot travel in ASAN_OPTIONS alone: each process writes its
// reports into the build's report folder, which the test command checks, and
// knows the suppression files. Options from the environment still apply on top.
#define TARUSS_REPORTS TARUSS_SANITIZER_REPORT_DIR
#define TARUSS_SUPPRESSIONS TARUSS_SANITIZER_SUPPRESSION_DIR

// The program's own window process unwinds allocations the slow way: GTK's
// libraries keep no frame pointers, and without it a leak's stack ends in GLib,
// before the library that made it, so no suppression could name that library.
// Elsewhere it would make the suite several times slower.
#if TARUSS_SANITIZER_SLOW_UNWIND
#define TARUSS_UNWIND ":fast_unwind_on_malloc=0"
#else
#define TARUSS_UNWIND ""
#endif

extern "C" const char* __asan_default_options() {
  return "halt_on_error=1:detect_leaks=1" TARUSS_UNWIND ":log_path=" TARUSS_REPORTS "/asan";
}

// No list of the suppressions used: a report file then means a report.
extern "C" const char* __lsan_default_options() {
  return "print_suppressions=0:suppressions=" TARUSS_SUPPRESSIONS "/lsan.supp";
}

extern "C" const char* __ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1:log_path=" TARUSS_REPORTS "/ubsan";
}

extern "C" const char* __tsan_default_options() {
  return "halt_on_error=1:second_deadlock_stack=1:suppressions=" TARUSS_SUPPRESSIONS
         "/tsan.supp:log_path=" TARUSS_REPORTS "/tsan";
}
