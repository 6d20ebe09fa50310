// Kernova: thread pools, the managed module loader, the current language with its resource
// module, and the caller-set stamp clock. Every export is a plain C function.
#pragma once

#include <cstdint>

#include "ibase.h"
#include "zv_export.h"

// Export ordinals, kept as documented constants: ELF binds by name, but the client and
// Velcona know these entry points by number (Velcona binds THRDA_CreateThreadPool as 3).
enum : int {
  kTHRDA_ThreadPoolInitOrdinal = 1,
  kTHRDA_ThreadPoolReleaseOrdinal = 2,
  kTHRDA_CreateThreadPoolOrdinal = 3,
  kTHRDA_CreateAppThreadPoolOrdinal = 4,
  kUTILA_InitModuleOrdinal = 5,
  kUTILA_ReleaseModuleOrdinal = 6,
  kUTILA_LoadLibraryOrdinal = 7,
  kUTILA_FreeLibraryOrdinal = 8,
  kUTILA_FreeAllLibraryOrdinal = 9,
  kUTILA_GetCurrentLangOrdinal = 10,
  kUTILA_GetCurrentResOrdinal = 11,
  kUTILA_GetCurrentStampOrdinal = 12,
  kUTILA_GetCurrentTimeOrdinal = 13,
  kUTILA_GetLoginReadyTimeOrdinal = 14,
  kUTILA_GetLoginTimeOrdinal = 15,
  kUTILA_InitOrdinal = 16,
  kUTILA_ReleaseOrdinal = 17,
  kUTILA_SetCurrentLangOrdinal = 18,
  kUTILA_SetCurrentStampOrdinal = 19,
  kUTILA_SetLoginReadyTimeOrdinal = 20,
  kUTILA_SetLoginTimeOrdinal = 21,
};

// Results of the two pool-creating exports.
enum : int32_t {
  kTHRDA_Ok = 0,
  kTHRDA_NullOut = 1,
  kTHRDA_NoManager = 2,
  kTHRDA_StartFailed = -1,
};

// Module and resource handles are the platform loader's handles.
typedef void* UTILA_Module;

// Thread pools. THRDA_ThreadPoolInit must come first; every pool must be released before the
// last THRDA_ThreadPoolRelease, which destroys whatever is still registered.
ZV_EXPORT int32_t THRDA_ThreadPoolInit(void);
ZV_EXPORT void THRDA_ThreadPoolRelease(void);
// out receives a pool holding one reference for the caller; threads <= 0 means one worker.
ZV_EXPORT int32_t THRDA_CreateThreadPool(IThreadPool** out, int32_t threads);
// The process's shared pool: created by the first successful call, referenced by later ones.
ZV_EXPORT int32_t THRDA_CreateAppThreadPool(IThreadPool** out, int32_t threads);

// Managed module loader. A module that exports MODA_IsCanFree is kept in a list by reference
// count and unloaded by a 10-second thread timer on the thread that called UTILA_InitModule
// (the timer fires only while that thread pumps its message queue).
ZV_EXPORT void UTILA_InitModule(void);
ZV_EXPORT void UTILA_ReleaseModule(void);
ZV_EXPORT UTILA_Module UTILA_LoadLibrary(const char16_t* name);
ZV_EXPORT int32_t UTILA_FreeLibrary(UTILA_Module module);
ZV_EXPORT void UTILA_FreeAllLibrary(void);

// Language, resource module, stamp clock and login times.
// Returns 1 for a NULL dst, cch <= 0 or a code that does not fit with its terminator; else 0.
ZV_EXPORT int32_t UTILA_GetCurrentLang(char16_t* dst, int32_t cch);
// The resource module of the current language, loaded on the first call and kept; NULL when
// even LocCHS cannot be loaded (the next call tries again). It is a loader handle, so the
// module's resources are read with zplat::res::ResourceSet::OpenModule (platform/res).
ZV_EXPORT UTILA_Module UTILA_GetCurrentRes(void);
ZV_EXPORT int64_t UTILA_GetCurrentStamp(void);
ZV_EXPORT int64_t UTILA_GetCurrentTime(void);
ZV_EXPORT int64_t UTILA_GetLoginReadyTime(void);
ZV_EXPORT int64_t UTILA_GetLoginTime(void);
ZV_EXPORT void UTILA_Init(void);
ZV_EXPORT void UTILA_Release(void);
ZV_EXPORT void UTILA_SetCurrentLang(const char16_t* code);
ZV_EXPORT void UTILA_SetCurrentStamp(int64_t ms);
ZV_EXPORT void UTILA_SetLoginReadyTime(int64_t time);
ZV_EXPORT void UTILA_SetLoginTime(int64_t time);
