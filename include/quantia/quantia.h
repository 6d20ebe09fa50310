// Quantia: usage analytics. The client hands it identity texts, and each usage, error, update,
// diagnostic and feedback event becomes one JSON record in the local analytics cache; a
// background sender uploads cached records in gzip-framed batches.
//
// Texts are narrow (UTF-8, this platform's code page) and may be null; every text is copied.
// Record exports always return -1, control exports 0.
#pragma once

#include <cstdint>

#include "zv_export.h"

// Export ordinals, kept as documented constants (ELF binds by name).
enum : int {
  kQUANTIAA_StartOrdinal = 1,
  kQUANTIAA_StopOrdinal = 2,
  kQUANTIAA_SetSysIDOrdinal = 3,
  kQUANTIAA_SetSessionIDOrdinal = 4,
  kQUANTIAA_SetUIDOrdinal = 5,
  kQUANTIAA_SetCIDOrdinal = 6,
  kQUANTIAA_SetClientVersionOrdinal = 7,
  kQUANTIAA_SetClientLangOrdinal = 8,
  kQUANTIAA_SetClientFontOrdinal = 9,
  kQUANTIAA_SysInfoOrdinal = 10,
  kQUANTIAA_ErrorLogOrdinal = 11,
  kQUANTIAA_UpdateLogOrdinal = 12,
  kQUANTIAA_CheckLogOrdinal = 13,
  kQUANTIAA_RunLogOrdinal = 14,
  kQUANTIAA_InterfaceLogOrdinal = 15,
  kQUANTIAA_UserFeedbackLogOrdinal = 16,
  kQUANTIAA_RunLogExOrdinal = 17,
  kQUANTIAA_RunlogWithFileTransOrdinal = 18,
};

// Starts the upload sender on the first call; sets the upload URL (the configuration file's
// "upload_address" in section "QUANTIA" wins over url when it is set).
ZV_EXPORT int QUANTIAA_Start(const char* url);
// Stops the upload sender for the rest of the process; records are still cached.
ZV_EXPORT int QUANTIAA_Stop();

ZV_EXPORT int QUANTIAA_SetSysID(const char* text);
ZV_EXPORT int QUANTIAA_SetSessionID(const char* text);
ZV_EXPORT int QUANTIAA_SetUID(const char* text);
ZV_EXPORT int QUANTIAA_SetCID(const char* text);
ZV_EXPORT int QUANTIAA_SetClientVersion(const char* text);
ZV_EXPORT int QUANTIAA_SetClientLang(const char* text);
ZV_EXPORT int QUANTIAA_SetClientFont(const char* text);

ZV_EXPORT int QUANTIAA_SysInfo();
ZV_EXPORT int QUANTIAA_ErrorLog(const char* error_type, int level, const char* module_name,
                                const char* file_name, const char* method_name, int file_line,
                                const char* scene_id, const char* error_info);
ZV_EXPORT int QUANTIAA_UpdateLog(const char* from_version, const char* up_version,
                                 const char* up_src, const char* up_type);
ZV_EXPORT int QUANTIAA_CheckLog(const char* location, const char* function, const char* content);
ZV_EXPORT int QUANTIAA_RunLog(const char* type, const char* content);
ZV_EXPORT int QUANTIAA_InterfaceLog(const char* type, const char* id, const char* time);
ZV_EXPORT int QUANTIAA_UserFeedbackLog(const char* type, const char* subject, const char* content);
ZV_EXPORT int QUANTIAA_RunLogEx(const char* json);

// Kept for callers that bind it; does nothing. ELF cannot carry the "@4" of its decorated
// name, so the name keeps only the leading underscore.
ZV_EXPORT int _QUANTIAA_RunlogWithFileTrans(int32_t ignored);

using QUANTIAA_CheckLogFn = int (*)(const char*, const char*, const char*);
