// Peers (where another instance listens and its key) and file sources (which peer holds which
// image), module-wide under one lock. What others can make us add is bounded: learned peers,
// holders and pending sources each have a cap, and the oldest such entry goes first. Changed from the client's threads, the file server's
// loop thread and every download's thread; lookups always hand out copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kiteport/peer_jid.h"

// A file source whose peer is not known yet: a bare JID or a user id, and the time of the
// message that carried the file (ms since 1970).
struct CPendingSource {
  std::string sender;
  int64_t time = 0;
};

class CKTPPeer {
 public:
  // The empty record: stands for "no peer".
  CKTPPeer() = default;
  // The start time comes from the author string's "-ST(" part when that is a past time.
  CKTPPeer(const char* jid, uint16_t port, const char* ip, const char* author,
           const char* versions);

  std::string jid;  // bare JID, the table key
  std::string ip;
  uint16_t port = 0;
  std::string author;  // the key of everything sent to this peer
  std::string versions;
  int64_t start_time = 0;  // microseconds since 1970

  static bool IsValid(const CKTPPeer& peer);
  static std::string GetAuthor(const CKTPPeer& peer);
  static bool IsVersionSupported(const char* versions);
  // The start time that an author string announces, or now (both in microseconds).
  static int64_t StartTimeOf(const char* author, int64_t now);

  // Announced by the client ("ip:port"); authoritative; promotes the peer's pending sources.
  [[nodiscard]] static int AddPeer(const char* jid, const char* service, const char* author,
                     const char* versions);
  // Learned from the network (a request, a redirect); only adds a peer not known yet.
  [[nodiscard]] static int AddPeer(const char* jid, const char* ip, uint16_t port, const char* author,
                     const char* versions);
  static void RemovePeer(const char* jid);

  static CKTPPeer GetPeerForJID(const char* jid);
  static CKTPPeer GetPeerForUID(const char* uid);
  static CKTPPeer GetPeerForSID(const char* sid);

  static void AddFileSource(const char* jid, const char* sid, int64_t time);
  static void AddFileSourceByUID(const char* uid, const char* sid, int64_t time);
  static void RemoveCacheBySender(const char* jid);
  static void RemoveCacheByID(const char* sid);
  static bool HasPendingSource(const char* sid);

  // True when the client announced the peer of jid (KTP_AddPeer) and its author string is
  // author: a contact whose present key a redirect may pass on.
  static bool IsAnnounced(const char* jid, const std::string& author);
  // Entries in the peer table; holders and pending sources through the pointers.
  static size_t TableSizesForTesting(size_t* holders, size_t* pending);

  static void SetDownloaded(const char* sid);
  static bool WasDownloaded(const char* sid);

  static void SetMyJID(const char* jid, const char* resource);
  static std::string GetMyJID();

  static void Clear();
};
