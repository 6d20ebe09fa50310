// The one barrier between an export and the C++ code under it: no exception crosses a module's
// C interface. An exception becomes the export's failure result and a line in the debug output.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "platform/report.h"

namespace zplat {

// Runs `body` and returns its result, or `on_error` when it throws. `where` names the export in
// the debug line.
template <typename R, typename F>
R GuardExport(const char* where, R on_error, F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (const std::exception& e) {
    DebugOutput(std::string(where) + ": " + e.what() + "\n");
  } catch (...) {
    DebugOutput(std::string(where) + ": unknown exception\n");
  }
  return on_error;
}

}  // namespace zplat
