// Visibility of the platform layer's entry points. The layer is one shared library
// (libzplat.so), so process-wide state such as message queues, the replaceable clocks and the
// report sinks is the same for every module, as the operating system's would be. The one
// exception is the setup program, which carries a static copy so that it runs as one file: a
// component it loads from the installed folder brings its own libzplat.so, and the two share
// only what lives in files (the registry, under its file lock).
#pragma once
#define ZPLAT_API __attribute__((visibility("default")))
