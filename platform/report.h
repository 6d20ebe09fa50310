// Sinks in place of message boxes and the debugger output. Never blocking: an error report
// goes to stderr and to a log record by default. Debug output is seen only when asked for,
// as a debugger's would be: ZERIVUD_DEBUG names a file to append to, or "-" for stderr.
// Tests can capture both.
#pragma once

#include <functional>
#include <string>

#include "platform/api.h"

namespace zplat {

using ReportSink = std::function<void(const std::string& caption, const std::string& text)>;
using DebugSink = std::function<void(const std::string& text)>;

ZPLAT_API void ReportError(const std::string& caption, const std::string& text);
ZPLAT_API void DebugOutput(const std::string& text);
// An empty sink restores the default. Returns the previous one.
ZPLAT_API ReportSink SetReportSink(ReportSink sink);
ZPLAT_API DebugSink SetDebugSink(DebugSink sink);

}  // namespace zplat
