#include "facette/alloc_failure.h"

#include <cstdio>

#include "platform/report.h"

namespace facette {

void ReportAllocFailure(const char* source, const char* function, int line) {
  char text[1024];  // a longer text is cut at the end of the buffer
  std::snprintf(text, sizeof text,
                "Memory Allocate Failure Module=Facette, File=%s, Line=%d, FunctionName=%s\n",
                source ? source : "", line, function ? function : "");
  zplat::DebugOutput(text);
  // The box has no owner window and only an OK button: the report sink stands for it.
  zplat::ReportError("memory error", "Facette Module Memory Allocate Failure\n");
}

}  // namespace facette
