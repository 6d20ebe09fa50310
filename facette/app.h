// The module's application object: started when the library is loaded and ended when it is
// unloaded, on the loading thread (the client's UI thread). It owns the GIF players' manager
// and the binding to the client UI library's message pre-translation, and reports allocation
// failures.
#pragma once

#include <cstdint>

#include "platform/module.h"
#include "platform/msgqueue.h"

namespace facette {

// The client UI library's pre-translation: (message, the value that the application object
// hands it) -> nonzero when handled.
using GlimmerPreTranslate = int32_t (*)(zplat::Message* msg, intptr_t value);

class CFacetteApp {
 public:
  // Creates the players' manager when there is none and starts its shared timer: 1.
  int32_t InitInstance();
  // Revokes and deletes every drop target, stops the timer, deletes every player and the
  // manager, and lets the client UI library go.
  int32_t ExitInstance();
  // The client UI library first (bound once, by name), then the module's own pre-translation,
  // which handles nothing: nonzero when handled.
  int32_t PreTranslateMessage(zplat::Message* msg);

  // The value handed to the client UI library with every message: the application's main
  // window (0 while it has none).
  intptr_t main_window() const { return main_window_; }
  void set_main_window(intptr_t window) { main_window_ = window; }

 private:
  // Looks the client UI library up once; later calls use what was found (or its absence).
  GlimmerPreTranslate BindGlimmer();

  intptr_t main_window_ = 0;
  bool glimmer_looked_up_ = false;
  zplat::ModuleHandle glimmer_ = nullptr;
  GlimmerPreTranslate glimmer_pretranslate_ = nullptr;
};

CFacetteApp& TheApp();

// The module's report of a failed allocation: a debug line with the place and a message box;
// the caller goes on without the object.
void ReportAllocFailure(const char* source, const char* function, int32_t line);

// Makes `count` allocations checked with AllocationRefused() fail after the next `skip` ones
// succeed, so that tests reach the failure paths.
void RefuseAllocationsForTesting(int32_t count, int32_t skip = 0);
// True when a test asked for this allocation to fail.
bool AllocationRefused();

}  // namespace facette
