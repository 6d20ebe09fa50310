// Fontconfig and pango keep their configuration and font caches for the life of the process and
// never free them, and pango reads the fontconfig configuration on a thread of its own with
// synchronisation the thread sanitizer cannot see in these uninstrumented libraries. Both
// sanitizers are told so for every test binary that draws text.
#define ZV_SANITIZER_HOOK extern "C" __attribute__((visibility("default"), used))

ZV_SANITIZER_HOOK const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libpango-1.0.so\n"
         "leak:libpangoft2-1.0.so\n"
         "leak:libpangocairo-1.0.so\n";
}

ZV_SANITIZER_HOOK const char* __tsan_default_suppressions() {
  return "race:libfontconfig.so\n"
         "race:libpangoft2-1.0.so\n"
         "mutex:libpangoft2-1.0.so\n"
         "called_from_lib:libfontconfig.so\n";
}
