// Kiteport: LAN file sharing between clients of one network. The public interface of the
// module's shared library (libKiteport.so): the interface root that receiver objects follow
// and the exported functions. Texts are narrow UTF-8; memory the module hands out is freed with
// ktp_free.
#pragma once

#include <cstdint>
#include <cstdio>

#include "zv_export.h"

// The reference-counted root of the module's interfaces, and of the receiver object a caller
// passes to KTP_DownloadFile. Slot order: AddRef, Release, RefCount, then the interface's own
// operations, then the destructor.
class TVInteface {
 public:
  // Adds a reference and returns the interface itself.
  virtual TVInteface* AddRef() = 0;
  // Removes a reference and returns the new count; at 0 the object destroys itself.
  virtual int32_t Release() = 0;
  virtual int32_t RefCount() = 0;

 protected:
  ~TVInteface() = default;
};

// The caller's receiver of a download: called on the downloading thread once per finished
// segment (data valid only during the call), before the segment is written to the file.
class IDownloadReceiver : public TVInteface {
 public:
  virtual int32_t OnSegment(const uint8_t* data, int32_t length, int32_t received,
                            int32_t file_size) = 0;

 protected:
  ~IDownloadReceiver() = default;
};

// ---- Module utilities ----------------------------------------------------------------------

// Microseconds since 1970-01-01 00:00 UTC.
ZV_EXPORT int64_t uv_gettime();
// A zero-filled block of the module's heap, or null.
ZV_EXPORT void* ktp_malloc(int32_t size);
// Frees a block the module handed out; null is ignored.
ZV_EXPORT void ktp_free(void* block);
// New UTF-16 / UTF-8 copies (free with ktp_free); null for null input or no memory.
ZV_EXPORT char16_t* ktp_utf8_to_unicode(const char* text);
ZV_EXPORT char* ktp_unicode_to_utf8(const char16_t* text);
// Opens a file by UTF-8 path and runtime-library mode ("rb", "wb"); a file opened only for
// reading may be opened by others at the same time, any other opening is exclusive.
ZV_EXPORT FILE* ktp_oen_file(const char* path, const char* mode);
// The machine's local addresses as terminated texts back to back, then 10 zero bytes
// (flags: 1 IPv4, 0x10 IPv6); free with ktp_free; null when none is selected.
ZV_EXPORT char* KTP_get_local_ips(int32_t flags);
// Fills the wire protocol's command-name table; returns 4.
ZV_EXPORT int32_t tkp_initialize();
