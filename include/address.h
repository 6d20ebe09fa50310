// Entry points of the address library Address ("Address.dll" -> libAddress.so): the URLs of
// the client's HTTP services by service name, and host-address substitution (a host name that
// cannot be reached is replaced by a known address).
//
// The stand-in reads its settings from AppData/Roaming/Zerivud/Address.ini under the system
// root (ZERIVUD_SYSROOT):
//   [HttpService]   <service name>=<URL>[, <URL>...]      e.g. control=http://c1/, http://c2/
//   [HostMap]       enabled=1                               substitution switched on
//   [MappedHosts]   <host>=<substitute address>
//   [HostMapState]  confirmed=1                             written by ADDRA_ConfirmMappedHost
// Names compare without regard to case. Wide texts are UTF-16.
#pragma once

#include <cstddef>
#include <cstdint>

#define ADDR_API extern "C" __attribute__((visibility("default")))

// One service URL; an array of these is handed out by ADDRA_GetHttpServiceUrls.
struct ADDRS_HttpServiceInfo {
  char16_t name[256];  // service name, terminated
  char16_t url[1024];  // URL, terminated
};
static_assert(sizeof(ADDRS_HttpServiceInfo) == 2560);
static_assert(offsetof(ADDRS_HttpServiceInfo, url) == 512);

// Export ordinals of the operations that are exported without a name on the original
// platform, kept as documented constants (ELF binds by name).
enum : int {
  kADDRA_GetMappedHostOrdinal = 5,
  kADDRA_HostMapEnabledOrdinal = 9,
  kADDRA_ConfirmMappedHostOrdinal = 10,
};

// Every URL of the named service, in the configured order: *list is a new array released with
// PALA_FreeMemory (Corelet), *count its length. 0 when at least one URL is known; -1 with
// *list null and *count 0 otherwise.
ADDR_API int32_t ADDRA_GetHttpServiceUrls(const char16_t* name, ADDRS_HttpServiceInfo** list,
                                          int32_t* count);
// The first URL of the named service into out (cap characters with the terminator), cut on a
// code-point boundary. 0 found, -1 none (out emptied when it is usable).
ADDR_API int32_t ADDRA_GetHttpServiceUrl(const char16_t* name, char16_t* out, int32_t cap);
// Non-zero when host-address substitution is switched on.
ADDR_API int32_t ADDRA_HostMapEnabled();
// The substitute address of a host into out (cap characters), or out emptied when there is
// none. 0 found, -1 none.
ADDR_API int32_t ADDRA_GetMappedHost(const char16_t* host, char16_t* out, int32_t cap);
// Told when an answer came through a substitute (non-zero) so the substitution is kept.
// 0 stored, -1 failure.
ADDR_API int32_t ADDRA_ConfirmMappedHost(int32_t confirmed);
