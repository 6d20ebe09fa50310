/*
 * Each call loads its library, looks the entry up, runs it and frees the library again, so no
 * handle or function pointer outlives the call.
 */
#include "quantia/outside_bind.h"

#include "ledgerix.h"
#include "platform/module.h"
#include "squashlet.h"

namespace quantia {

int64_t GetLedgerStamp() {
  zplat::ModuleHandle lib = zplat::LoadModule("Ledgerix.dll");
  if (!lib) return 0;
  int64_t stamp = 0;
  if (auto fn = reinterpret_cast<LDXA_GetCurrentStampFn>(zplat::GetProc(lib, "LDXA_GetCurrentStamp"))) {
    stamp = fn();
  }
  // Freed only after the entry has returned, and also when the entry was not found.
  zplat::FreeModule(lib);
  return stamp;
}

int32_t GzipCompressBuffer(const char* tempPath, const uint8_t* data, int32_t length, uint8_t* out,
                           int32_t* outLength) {
  zplat::ModuleHandle lib = zplat::LoadModule("Squashlet.dll");
  if (!lib) return -1;
  int32_t rc = -1;
  if (auto fn = reinterpret_cast<GZIPA_CompressBufferFn>(zplat::GetProc(lib, "GZIPA_CompressBuffer"))) {
    rc = fn(tempPath, data, length, out, outLength);
  }
  zplat::FreeModule(lib);
  return rc;
}

}  // namespace quantia
