// Entry points of the option library Option ("Option.dll" -> libOption.so): the client's
// configuration records by number. Record 1004 holds the proxy settings.
//
// The stand-in keeps the records in AppData/Roaming/Zerivud/Option.ini under the system root
// (ZERIVUD_SYSROOT), created with mode 0600 because it holds the proxy password. Nothing in it
// is ever logged.
#pragma once

#include <cstddef>
#include <cstdint>

#define OPN_API extern "C" __attribute__((visibility("default")))

enum : int32_t { OPN_CONFIG_PROXY = 1004 };

// Record 1004, 772 bytes: wide texts (UTF-16), terminated inside their fields.
struct OPNS_ProxyConfig {
  int32_t type;            // 0 no proxy, 1 HTTP proxy, 2 SOCKS proxy
  char16_t server[128];    // "host:port"
  char16_t user[128];      // proxy user name
  char16_t password[128];  // proxy password
};
static_assert(sizeof(OPNS_ProxyConfig) == 772);
static_assert(offsetof(OPNS_ProxyConfig, user) == 260);
static_assert(offsetof(OPNS_ProxyConfig, password) == 516);

// Fills the record of that number (zeroed first; a missing record stays all zero). 0 ok, -1 for
// a null record or an unknown number.
OPN_API int32_t OPNA_GetConfig(int32_t id, void* record);
// Stores the record of that number. 0 ok, -1 for a null record, an unknown number or a failed
// write (the stored record is then unchanged).
OPN_API int32_t OPNA_SetConfig(int32_t id, const void* record);
