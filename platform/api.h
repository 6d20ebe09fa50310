// Visibility of the platform layer's entry points. The layer is one shared library
// (libzplat.so), so process-wide state such as message queues, the replaceable clocks and the
// report sinks is the same for every module, as the operating system's would be.
#pragma once
#define ZPLAT_API __attribute__((visibility("default")))
