// Test helpers around independent tools (python3, openssl, sqlite3, ...): temporary paths,
// short names for running them, hex conversion.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/testsupport/run_capture.h"

namespace zvtest {

using ToolResult = RunResult;

// Only builds a name and creates nothing. The process id keeps parallel test programs apart and
// the counter keeps calls apart: the third call in process 41, with stem "db" and no TMPDIR, gives
// /tmp/zvtest-41-db-3.
inline std::string TempPath(const std::string& stem) {
  const char* dir = std::getenv("TMPDIR");
  std::string base = dir && *dir ? dir : "/tmp";
  char buf[64];
  std::snprintf(buf, sizeof buf, "/zvtest-%d-", static_cast<int>(getpid()));
  static int counter = 0;
  return base + buf + stem + "-" + std::to_string(++counter);
}

inline ToolResult RunTool(const std::vector<std::string>& argv, const std::string& input = {}) {
  return RunCapture(argv, input);
}

// The script travels as a single argument after -c, so it needs no quoting and standard input
// stays free for `input`.
inline ToolResult RunPython(const std::string& script, const std::string& input = {}) {
  return RunCapture({PythonPath(), "-c", script}, input);
}

inline std::string Hex(const void* data, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    const auto b = static_cast<const unsigned char*>(data)[i];
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

// Reads two digits per byte; an odd last digit is ignored, so "4a4" gives "J". A pair such as "zz"
// makes std::stoi throw.
inline std::string Unhex(const std::string& h) {
  std::string s;
  for (size_t i = 0; i + 1 < h.size(); i += 2) s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return s;
}

}  // namespace zvtest
