// The module's report of a failed allocation: a debug line naming the place and a message box.
// The caller goes on without the object it could not make.
#pragma once

namespace facette {

// Writes "Memory Allocate Failure Module=Facette, File=<source>, Line=<line>,
// FunctionName=<function>" to the debug output and shows the "memory error" box.
void ReportAllocFailure(const char* source, const char* function, int line);

}  // namespace facette
