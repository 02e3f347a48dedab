// The sanitizers' settings of the tray program in the sanitizer builds.
// The service starts the tray with an environment built for its account,
// which holds none of the service's *SAN_OPTIONS (their suppression files
// may lie where the account cannot read them, and a sanitizer that cannot
// read them ends the program). A finding still ends the tray, as it ends
// the service: its standard streams are /dev/null, so an end is what a test
// sees. A variable of the tray's own environment goes on top of these. The
// functions are called only by a sanitizer's runtime; other builds ignore
// them.

extern "C" {

__attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "halt_on_error=1:detect_leaks=0:strict_string_checks=1";
}

__attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
  return "print_stacktrace=1:halt_on_error=1";
}

__attribute__((visibility("default"), used)) const char* __tsan_default_options() {
  return "halt_on_error=1:second_deadlock_stack=1";
}

}  // extern "C"
