// The one barrier between an export and the C++ code under it: no exception crosses a module's
// C interface. An exception becomes the export's failure result and a line in the debug output.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "platform/report.h"

namespace zplat {

// The debug line of a caught exception. Writing it may fail in turn (memory running out is what
// an export most often catches); the barrier holds all the same.
inline void NoteCaught(const char* where, const char* what) noexcept {
  try {
    DebugOutput(std::string(where) + ": " + what + "\n");
  } catch (...) {
  }
}

// Runs `body` and returns its result, or `on_error` when it throws. `where` names the export in
// the debug line.
template <typename R, typename F>
R GuardExport(const char* where, R on_error, F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (const std::exception& e) {
    NoteCaught(where, e.what());
  } catch (...) {
    NoteCaught(where, "unknown exception");
  }
  return on_error;
}

// The form for an export without a result: the exception is only written down.
template <typename F>
void GuardExport(const char* where, F&& body) noexcept {
  GuardExport(where, 0, [&body] {
    body();
    return 0;
  });
}

}  // namespace zplat
