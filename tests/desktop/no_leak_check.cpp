// GTK, fontconfig and WebKit keep allocations for the life of the process,
// which the leak checker would report at exit: these binaries run without
// it, whether CTest starts them or a developer does.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0";
}
