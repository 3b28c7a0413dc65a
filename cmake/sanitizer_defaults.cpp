// Linked into every executable of a sanitizer build. Tests start our programs
// with cleaned environments (a sandboxed user, a web driver, an installer), so
// the options cannot travel in ASAN_OPTIONS alone: each process writes its
// reports into the build's report folder, which the test command checks, and
// knows the suppression files. Options from the environment still apply on top.
#define TARUSS_REPORTS TARUSS_SANITIZER_REPORT_DIR
#define TARUSS_SUPPRESSIONS TARUSS_SANITIZER_SUPPRESSION_DIR

extern "C" const char* __asan_default_options() {
  return "halt_on_error=1:detect_leaks=1:log_path=" TARUSS_REPORTS "/asan";
}

extern "C" const char* __lsan_default_options() { return "suppressions=" TARUSS_SUPPRESSIONS "/lsan.supp"; }

extern "C" const char* __ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1:log_path=" TARUSS_REPORTS "/ubsan";
}

extern "C" const char* __tsan_default_options() {
  return "halt_on_error=1:second_deadlock_stack=1:suppressions=" TARUSS_SUPPRESSIONS
         "/tsan.supp:log_path=" TARUSS_REPORTS "/tsan";
}
