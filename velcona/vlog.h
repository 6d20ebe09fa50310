// Log records of the module, bound to Tracelet by name (the library is found by the platform's
// loading rule at the first record and kept): printf-style texts at level 1 under the module
// word "Velcona", and under "Strandel" for the outcome of each TCP connect.
#pragma once

namespace velcona {

__attribute__((format(printf, 1, 2))) void VLog(const char* format, ...);
__attribute__((format(printf, 1, 2))) void StrandelLog(const char* format, ...);
// A record under "Velcona" that also goes, with a line end, to the debug output: the binding
// and activation steps, which a developer follows live.
__attribute__((format(printf, 1, 2))) void VLogAndDebug(const char* format, ...);

// One record of `text` under `module` at level 1: 1 when the text is missing, -1 when the
// logging library or its entry is missing, else the library's own result.
int WriteLog(const char* text, const char* module);

}  // namespace velcona
