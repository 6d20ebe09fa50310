// Entry points of the logging library Tracelet ("Tracelet.dll" -> libTracelet.so).
// Kiteport and Quantia link it; Velcona and Helmora bind it by name around every record.
#pragma once

#include <cstdint>

#include "zv_export.h"

// Export ordinals, kept as documented constants (ELF binds by name).
enum : int {
  kLOGA_AddLogRecordOrdinal = 9,
  kLOGA_AddTraceOrdinal = 11,
};

extern "C" {

// module word, source file (no folder, no extension), line, function, level, category,
// reserved 0, printf format and its arguments; all narrow (UTF-8).
__attribute__((visibility("default"), format(printf, 8, 9))) int LOGA_AddLogRecord(
    const char* module, const char* source, int line, const char* function, int level,
    const char* category, int reserved, const char* format, ...);

__attribute__((visibility("default"), format(printf, 1, 2))) void LOGA_AddTrace(
    const char* format, ...);

__attribute__((visibility("default"))) int LOGA_AddLogA(const char* module, const char* text,
                                                        int level);
__attribute__((visibility("default"))) int LOGA_AddLogW(const char16_t* module,
                                                        const char16_t* text, int level);

// Test support: every record is also handed to the capture sink while one is set.
// kind: 0 record, 1 trace, 2 LogA, 3 LogW (texts converted to UTF-8).
struct TRCL_Record {
  int kind;
  const char* module;
  const char* source;
  int line;
  const char* function;
  int level;
  const char* category;
  const char* text;
};
typedef void (*TRCL_CaptureFn)(const TRCL_Record* record, void* context);
__attribute__((visibility("default"))) void TRCL_SetCapture(TRCL_CaptureFn fn, void* context);

// Records reach the file shortly after they are made, and all of them before the process ends
// normally. A host program or a test that reads the file while the process runs calls this
// first: it returns once every record made before the call is in the file.
__attribute__((visibility("default"))) void TRCL_Flush();

}  // extern "C"
