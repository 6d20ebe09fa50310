// Entry points of the helper library Corelet ("Corelet.dll" -> libCorelet.so).
// Narrow texts are UTF-8 (this platform's system code page); wide texts are UTF-16.
// A new result is allocated by the library and returned with PALA_FreeMemory.
#pragma once

#include <cstddef>
#include <cstdint>

// AES codec: key = SHA-256 of the key text, AES-256-CBC, all-zero IV, no padding (mode 0).
// Only whole 16-byte blocks are processed; a length that is a multiple of 16 maps to exactly
// as many bytes.
class IAES {
 public:
  virtual int32_t AddRef() = 0;
  virtual int32_t Release() = 0;
  virtual int32_t SetKey(const char* key, int32_t length) = 0;
  virtual int32_t Encrypt(int32_t mode, const uint8_t* in, int32_t length, uint8_t* out,
                          int32_t reserved) = 0;
  virtual int32_t Decrypt(int32_t mode, const uint8_t* in, int32_t length, uint8_t* out,
                          int32_t reserved) = 0;
 protected:
  ~IAES() = default;
};

#define PALA_API extern "C" __attribute__((visibility("default")))

enum : int32_t { PALA_SCHEME_HTTP = 3, PALA_SCHEME_HTTPS = 4 };

// Text conversion into caller buffers: converted, terminated, cut at a code-point boundary to
// the capacity (characters for wide, bytes for narrow). Return the units written without the
// terminator, or -1 for a null source, null buffer or capacity below 1.
PALA_API int32_t PALA_MB2WC(const char* src, char16_t* dst, int32_t cch);
PALA_API int32_t PALA_WC2MB(const char16_t* src, char* dst, int32_t cb);
// New copies; return the length (units, no terminator) or -1 with *out null.
PALA_API int32_t PALA_WC2MBEx(const char16_t* src, char** out);
PALA_API int32_t PALA_Utf8Encode(const char16_t* src, char** out);
PALA_API int32_t PALA_TextDecodeW1(const char* utf8, char16_t** out, int32_t reserved);

PALA_API void PALA_FreeMemory(void* p);
PALA_API void PALA_DeleteMemoryArray(void* p);
// Grows (or shrinks) *block to size bytes, keeping its contents. 0 ok, -1 failure (block kept).
PALA_API int32_t PALA_ReallocMemory(void** block, size_t size);

// RFC 4648 Base64 with padding; returns the text length or -1.
PALA_API int32_t PALA_Base64Encode1(const uint8_t* bytes, int32_t length, char** out);

// Non-zero when the text is NOT a strict dotted IPv4 address (four decimal octets 0..255).
PALA_API int32_t PALA_CheckIPAddr(const char* text);
PALA_API int32_t PALA_CheckIPAddrW(const char16_t* text);
// The host's first IPv4 address as dotted text into buf; 0 ok, -1 failure (buf emptied).
PALA_API int32_t PALA_GetIPByHost(const char* host, char* buf, int32_t cap);
PALA_API int32_t PALA_GetIPByHostW(const char16_t* host, char16_t* buf, int32_t cap);
// Splits a dotted IPv4 text into its four octets in order; 0 ok, -1 not an address.
PALA_API int32_t PALA_IPStr2Int(const char16_t* ip, int32_t octets[4]);

// Dotted version texts compared field by field as numbers; negative, 0 or positive.
PALA_API int32_t PALA_VersionCompare(const char* a, const char* b);

// Splits a URL: scheme (3 http, 4 https, 0 other), host, path (with query, without the
// fragment; "/" when missing), port (the scheme's default when absent). Returns 0 ok, -1 when
// it is not a URL.
PALA_API int32_t PALA_ParseURLA(const char* url, int32_t* scheme, char* host, int32_t hostCap,
                                char* path, int32_t pathCap, int32_t* port);

// Paths: the client's program folder (the folder of the running program, no trailing
// separator) and its configuration file. 0 ok, -1 when the buffer is too small or (for the
// configuration file) the system root is unknown.
PALA_API int32_t PALA_GetAppDir(char16_t* buf, int32_t cap);
PALA_API int32_t PALA_GetConfigFilePath(char16_t* buf, int32_t cap);

// The browser's proxy from the standard proxy environment (https_proxy, http_proxy, their
// upper-case forms): buf gets "host:port", *autoDetect 0, *useProxy non-zero when one is set.
PALA_API int32_t PALA_GetIEProxyInfo(char16_t* buf, int32_t cap, int32_t* autoDetect,
                                     int32_t* useProxy);

// ISO 8601 date-time ("2024-01-02T03:04:05Z", "+08:00", "-0530", fraction allowed) to seconds
// since 1970; a text without a zone is UTC. 0 ok, -1 not a time.
PALA_API int32_t PALA_IsoToUnixTime(const char* text, int64_t* out);

// A new codec holding one reference; 0 ok, -1 failure (*out null).
PALA_API int32_t PALA_CreateAESCodec(IAES** out);
