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

// ---- Exported interface ----------------------------------------------------------------------
// Most exports first check that the feature is enabled and that the file server runs; refusals
// are recorded and answered with the listed value (-1, or 0 / false). Texts are read during the
// call only; returned texts belong to the module.

// Switches the feature; a running server keeps running. Returns the value stored.
ZV_EXPORT int32_t KTP_Enable(int32_t enable);
ZV_EXPORT int32_t KTP_IsEnabled();
// "0X0105:0X0105".
ZV_EXPORT const char* KTP_SupportVersion();
// Starts the file server on the first free UDP port from 2701; the port, or 0.
ZV_EXPORT uint16_t KTP_ServerStart();
ZV_EXPORT uint16_t KTP_ServerPort();
// This instance's author string, "%08X-%08X-ST(%lld)"; empty while no server runs. Valid until
// the next KTP_ServerStart or KTP_ServerClose.
ZV_EXPORT const char* KTP_ServerAuthorString();
// Stops the server and forgets peers, file sources, fetched files and the own JID.
ZV_EXPORT void KTP_ServerClose();
ZV_EXPORT void KTP_ResetSendinfo();
// This instance's IPv4 address as other instances reach it; null clears it.
ZV_EXPORT void KTP_SetLocalIP(const char* ip);
ZV_EXPORT void KTP_SetMyJID(const char* jid, const char* resource);
// Files to serve: 0, -1 refused, -2 when the id already has a task.
ZV_EXPORT int32_t KTP_AddImageSendTask(const char* image_id, const char* file_path);
ZV_EXPORT int32_t KTP_AddSendTask(const char* image_id, const char* file_path);
ZV_EXPORT int32_t KTP_AddGroupImageSendTask(const char* image_id, const char* group_id,
                                            const char* file_path);
// Serves a file that this instance downloaded over the LAN.
ZV_EXPORT int32_t KTP_AddSucceededTask(const char* sid, const char* file_path);
// A peer: JID, "ip:port" of its file server, its author string and its versions; 0 or -1.
ZV_EXPORT int32_t KTP_AddPeer(const char* jid, const char* service, const char* author,
                              const char* versions);
ZV_EXPORT void KTP_RemovePeer(const char* jid);
ZV_EXPORT int32_t KTP_PeerValid(const char* jid);
// The sender of a message (time in ms since 1970) holds the file sid.
ZV_EXPORT void KTP_AddFileSource(const char* jid, const char* sid, int64_t time);
ZV_EXPORT void KTP_AddFileSourceByUID(const char* uid, const char* sid, int64_t time);
// Every "/im:<id>/" and "/au:<id>/" token of a message body is a file the sender holds.
ZV_EXPORT void KTP_AddFileSourceWithBody(const char* body, const char* sender, int64_t time);
// Whether a known peer holds the file.
ZV_EXPORT int32_t KTP_FileFromKTP(const char* sid);
ZV_EXPORT void KTP_RemoveCacheBySender(const char* jid);
ZV_EXPORT void KTP_RemoveCacheByID(const char* sid);
// Downloads the file from its holder on the calling thread; the receiver (may be null) gets
// each finished segment. 0, -1 refused, or the download's error code (-2 not completed).
ZV_EXPORT int32_t KTP_DownloadFile(const char* sid, const char* file_path,
                                   IDownloadReceiver* receiver);
