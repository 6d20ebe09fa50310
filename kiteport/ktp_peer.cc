/*
 * Keeps the process-wide record of which peers can be reached, under what address and author
 * string, and which of them holds a given file. Peers come in two ways: announced ones replace
 * what is stored under their JID, while those learned from the wire only fill gaps and are evicted
 * by age. A file source whose peer is not yet usable waits in a pending table, and a later
 * announcement of that peer either promotes it to a holder or drops it as too old. Lookups go from
 * sid to holder JID to peer and return copies, because entries may change as soon as the single
 * lock is released.
 */
#include "kiteport/ktp_peer.h"

#include <cinttypes>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "kiteport/ktp_log.h"
#include "platform/clock.h"
#include "platform/mutex.h"
#include "platform/text_util.h"

namespace kiteport {

constexpr const char kSource[] = "KTPPeer";

namespace {

// The announcing AddPeer refuses a length equal to the limit, so 49 bytes is the longest JID it
// takes and 254 the longest author string.
constexpr size_t kMaxJIDLength = 50;      // the peer table's JIDs are shorter than this
constexpr size_t kMaxAuthorLength = 255;  // and its author strings
constexpr const char kStartMarker[] = "-ST(";

// Entries that others can make us add (peers learned from requests and redirects, sources from
// messages) are bounded; when a table is full its oldest such entry goes. Peers the client
// announced are never evicted.
constexpr size_t kMaxLearnedPeers = 1024;
constexpr size_t kMaxHolders = 8192;
constexpr size_t kMaxPendingSources = 8192;

// An entry is either announced, with seq 0 and no row in the learned index, or learned, with a seq
// above 0 that has its row there. Erasing relies on this to know whether the index must be
// touched.
struct PeerEntry {
  CKTPPeer peer;
  bool announced = false;  // from KTP_AddPeer: a network-learned record never replaces it
  uint64_t seq = 0;        // insertion order of a learned peer
};

// A map by text key that holds each key once and drops its oldest entry when full.
template <class V>
class AgedMap {
 public:
  struct Item {
    V value;
    uint64_t seq;
  };
  using Map = std::map<std::string, Item>;

  explicit AgedMap(size_t capacity) : capacity_(capacity) {}
  // Inserts under a key that is not there yet (an existing entry stays).
  void Emplace(const std::string& key, V value) {
    // A repeated key keeps its first value and also its age, so naming a file again neither
    // changes its holder nor delays its eviction.
    if (items_.count(key) != 0) return;
    // The lowest sequence number is the oldest entry. With capacity 8192, the 8193rd distinct key
    // pushes out the first one, so the size never passes the capacity.
    if (items_.size() >= capacity_ && !order_.empty()) erase(items_.find(order_.begin()->second));
    const uint64_t seq = ++next_seq_;
    items_.emplace(key, Item{std::move(value), seq});
    order_.emplace(seq, key);
  }
  // Removes the entry from both maps, which must stay in step or eviction would look up a key that
  // is gone. The order row goes first because its number is read from the item. The returned
  // iterator lets a loop erase while it walks.
  typename Map::iterator erase(typename Map::iterator it) {
    order_.erase(it->second.seq);
    return items_.erase(it);
  }
  void erase(const std::string& key) {
    auto it = items_.find(key);
    if (it != items_.end()) erase(it);
  }
  typename Map::iterator find(const std::string& key) { return items_.find(key); }
  typename Map::iterator begin() { return items_.begin(); }
  typename Map::iterator end() { return items_.end(); }
  size_t count(const std::string& key) const { return items_.count(key); }
  size_t size() const { return items_.size(); }
  // The sequence counter runs on after a clear; only the order of the numbers matters, not where
  // they start.
  void clear() {
    items_.clear();
    order_.clear();
  }

 private:
  const size_t capacity_;
  Map items_;
  std::map<uint64_t, std::string> order_;  // seq -> key, oldest first
  uint64_t next_seq_ = 0;
};

// The four tables and the own JID. One lock guards them all.
struct PeerTables {
  zplat::Mutex mu;
  // Adding a peer never overwrites a key by itself: emplace leaves an existing entry alone, so a
  // replacement has to erase first.
  std::map<std::string, PeerEntry> peers GUARDED_BY(mu);  // bare JID -> peer
  // Maps seq to the bare JID of a learned peer, so its first row is the next to evict. It has
  // exactly one row per entry of peers that is not announced.
  std::map<uint64_t, std::string> learned GUARDED_BY(mu);  // learned peers, oldest first
  uint64_t next_seq GUARDED_BY(mu) = 0;
  // The value may be a bare JID or the JID as it was announced, so a reader reduces it to the bare
  // form before looking in peers.
  AgedMap<std::string> holders GUARDED_BY(mu){kMaxHolders};             // sid -> holder JID
  AgedMap<CPendingSource> pending GUARDED_BY(mu){kMaxPendingSources};   // sid -> source waiting for its peer
  std::set<std::string> fetched GUARDED_BY(mu);                          // sids downloaded over the LAN
  std::string my_jid GUARDED_BY(mu);
  CPeerJID my_record GUARDED_BY(mu);
};

// Built on the first call, which C++ makes thread-safe, so no initialisation order between source
// files matters.
PeerTables& Tables() {
  static PeerTables tables;
  return tables;
}

// Message times are milliseconds, start times microseconds; a time too large to convert
// saturates instead of overflowing (the comparison keeps its meaning).
int64_t MillisToMicros(int64_t ms) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The test divides the limit instead of multiplying the input, so it cannot overflow itself:
  // 9223372036854775 ms still converts, one more returns the maximum.
  if (ms > kMax / 1000) return kMax;
  if (ms < kMin / 1000) return kMin;
  return ms * 1000;
}

// Decimal conversion as the runtime's 64-bit one: optional blanks and sign, leading digits,
// 0 when there are none; out-of-range values saturate.
int64_t ParseInt64(const char* s) {
  while (*s == ' ' || *s == '\t') ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  uint64_t v = 0;
  bool overflow = false;
  for (; *s >= '0' && *s <= '9'; ++s) {
    const uint64_t d = static_cast<uint64_t>(*s - '0');
    // Tests whether v * 10 + d would exceed 64 bits before computing it. The flag stays set, so
    // later digits cannot turn an overflowed number back into a plausible one.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
    else v = v * 10 + d;
  }
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    // A magnitude of 2^63 also lands here, and the minimum is its exact value; negating it after a
    // cast would not be possible in the positive range.
    if (overflow || v > kMaxPos) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(v);
  }
  if (overflow || v > kMaxPos) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(v);
}

// Leading digits, truncated to 16 bits (a port text of 70000 names port 4464).
uint16_t ParsePort(const char* s) {
  uint32_t v = 0;
  // Unsigned arithmetic wraps modulo 2^32, which is a multiple of 2^16, so the low 16 bits come
  // out right however many digits follow. No leading digit gives 0, which the caller refuses as a
  // port.
  for (; *s >= '0' && *s <= '9'; ++s) v = v * 10 + static_cast<uint32_t>(*s - '0');
  return static_cast<uint16_t>(v);
}

// The learned row must go before the peer entry, since its sequence number is read from that
// entry.
void ErasePeerLocked(PeerTables& t, std::map<std::string, PeerEntry>::iterator it) REQUIRES(t.mu) {
  if (!it->second.announced) t.learned.erase(it->second.seq);
  t.peers.erase(it);
}

// The key may be a reference into the learned index itself, as in an eviction. That works because
// it is used only for the lookup, before the row holding it is erased. An absent key is no error.
void ErasePeerLocked(PeerTables& t, const std::string& key) REQUIRES(t.mu) {
  auto it = t.peers.find(key);
  if (it != t.peers.end()) ErasePeerLocked(t, it);
}

// The pointer is good only while the lock is held and the entry stays; the callers copy the peer
// out before they release it.
const PeerEntry* FindPeerLocked(PeerTables& t, const std::string& key) REQUIRES(t.mu) {
  auto it = t.peers.find(key);
  return it == t.peers.end() ? nullptr : &it->second;
}

// Scans all peers, as the table is ordered by whole JID and not by user part. The uid "ann"
// matches "ann@x" but not "anna@x", and with "ann@x" and "ann@y" both present the first in key
// order wins. Keys with nothing before the '@' are passed over.
const PeerEntry* FindPeerByUIDLocked(PeerTables& t, const char* uid) REQUIRES(t.mu) {
  const size_t n = std::strlen(uid);
  for (const auto& [key, entry] : t.peers) {
    if (!key.empty() && key[0] == '@') continue;
    const size_t at = key.find('@');
    const size_t user_len = at == std::string::npos ? key.size() : at;
    if (user_len == n && key.compare(0, n, uid) == 0) return &entry;
  }
  return nullptr;
}

}  // namespace

}  // namespace kiteport

using namespace kiteport;

// The start time is taken from the author parameter, falling back to the current wall clock, and
// is later compared with the times of pending sources.
CKTPPeer::CKTPPeer(const char* jid_, uint16_t port_, const char* ip_, const char* author_,
                   const char* versions_)
    : jid(zplat::OrEmpty(jid_)),
      ip(zplat::OrEmpty(ip_)),
      port(port_),
      author(zplat::OrEmpty(author_)),
      versions(zplat::OrEmpty(versions_)),
      start_time(StartTimeOf(author_, zplat::WallMicros())) {}

// Address, port and author are what is needed to contact a peer; the version text is not looked
// at, since both AddPeer forms check it before storing.
bool CKTPPeer::IsValid(const CKTPPeer& peer) {
  return !peer.ip.empty() && peer.port > 0 && !peer.author.empty();
}

std::string CKTPPeer::GetAuthor(const CKTPPeer& peer) { return peer.author; }

// Reads the microseconds written after the first "-ST(" in the author string. For example
// "a-ST(1500)" with now at 2000 gives 1500, while 2500, 0, a negative number or no digits give
// now, so the result is never later than now.
int64_t CKTPPeer::StartTimeOf(const char* author, int64_t now) {
  if (zplat::Empty(author)) return now;
  const char* marker = std::strstr(author, kStartMarker);
  if (marker == nullptr) return now;
  const int64_t v = ParseInt64(marker + sizeof(kStartMarker) - 1);
  return v > 0 && v < now ? v : now;
}

bool CKTPPeer::IsVersionSupported(const char* versions) {
  if (zplat::Empty(versions)) return false;
  const char* p = versions;
  for (;;) {
    const char* end = std::strchr(p, ':');
    const size_t len = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
    // Only a whole item of six characters counts, with either case of the x: "0x0104:0X0105" is
    // accepted, "0x01050" is not. The length test comes first, so the comparison stays inside the
    // item; empty items are simply skipped.
    if (len == 6 && (p[0] == '0') && (p[1] == 'x' || p[1] == 'X') &&
        std::memcmp(p + 2, "0105", 4) == 0)
      return true;
    if (end == nullptr) return false;
    p = end + 1;
  }
}

// The announced form, with the address as "ip:port". It takes the place of any earlier entry for
// the same bare JID, learned or announced, and is the only form that settles pending sources.
// Returns 0, or -1 when refused.
int CKTPPeer::AddPeer(const char* jid, const char* service, const char* author,
                      const char* versions) {
  static constexpr const char* kFn = "CKTPPeer::AddPeer";
  // No table is touched here, unlike in the refusals below, which have a key to erase.
  if (zplat::Empty(jid) || std::strlen(jid) >= kMaxJIDLength) {
    KTP_LOG(kSource, kFn, kKtpDebug, "sJID is emtpy");
    return -1;
  }
  const CPeerJID parsed(jid);
  const std::string key = parsed.bare();
  PeerTables& t = Tables();
  // A refused announcement still takes the earlier peer of that JID away.
  auto refuse = [&] {
    // The lambda takes the lock itself, so it is called only before the lock for the replacement
    // is taken.
    zplat::MutexLock lock(&t.mu);
    ErasePeerLocked(t, key);
    return -1;
  };
  if (zplat::Empty(service)) {
    KTP_LOG(kSource, kFn, kKtpDebug, "service is emtpy");
    return refuse();
  }
  if (zplat::Empty(author) || std::strlen(author) >= kMaxAuthorLength) {
    KTP_LOG(kSource, kFn, kKtpDebug, "auth is empty");
    return refuse();
  }
  if (!IsVersionSupported(versions)) {
    KTP_LOG(kSource, kFn, kKtpDebug, "Not support version : %s", zplat::OrEmpty(versions));
    return refuse();
  }
  const char* colon = std::strchr(service, ':');
  if (colon == nullptr) {
    KTP_LOG(kSource, kFn, kKtpDebug, "Not found port for %s", service);
    return refuse();
  }
  const std::string ip(service, static_cast<size_t>(colon - service));
  const uint16_t port = ParsePort(colon + 1);
  if (port == 0) return refuse();
  const CKTPPeer record(key.c_str(), port, ip.c_str(), author, versions);

  // Replace and promote under one hold, so a source announced meanwhile is either seen here
  // or finds the peer itself.
  zplat::MutexLock lock(&t.mu);
  ErasePeerLocked(t, key);
  t.peers.emplace(key, PeerEntry{record, true, 0});
  // Each pending source from this JID leaves the table here, whether it is promoted or dropped;
  // the others are stepped over.
  for (auto it = t.pending.begin(); it != t.pending.end();) {
    if (!CPeerJID::IsMyself(parsed, it->second.value.sender.c_str())) {
      ++it;
      continue;
    }
    const int64_t time_us = MillisToMicros(it->second.value.time);
    // A source older than the peer's start is dropped. A message time of 1000 ms becomes 1000000
    // us, so it is kept for a start time of 1000000 and dropped for 1000001.
    if (time_us < record.start_time) {
      KTP_LOG(kSource, kFn, kKtpDebug, "The time of task for %s early:%" PRId64 "  %" PRId64,
               it->first.c_str(), time_us, record.start_time);
    } else {
      t.holders.Emplace(it->first, jid);
    }
    it = t.pending.erase(it);
  }
  return 0;
}

// The learned form, for addresses that arrive in requests. A refusal leaves the tables as they
// were, and pending sources are not promoted from here.
int CKTPPeer::AddPeer(const char* jid, const char* ip, uint16_t port, const char* author,
                      const char* versions) {
  static constexpr const char* kFn = "CKTPPeer::AddPeer";
  if (zplat::Empty(jid)) {
    KTP_LOG(kSource, kFn, kKtpDebug, "sJID is emtpy");
    return -1;
  }
  if (zplat::Empty(ip)) {
    KTP_LOG(kSource, kFn, kKtpDebug, "sIP is empty");
    return -1;
  }
  if (port == 0) {
    KTP_LOG(kSource, kFn, kKtpDebug, "nPort is lower 0");
    return -1;
  }
  if (zplat::Empty(author)) {
    KTP_LOG(kSource, kFn, kKtpDebug, "auth is emtpy");
    return -1;
  }
  if (!IsVersionSupported(versions)) {
    KTP_LOG(kSource, kFn, kKtpDebug, "Not support version : %s", zplat::OrEmpty(versions));
    return -1;
  }
  const std::string key = CPeerJID(jid).bare();
  CKTPPeer record(key.c_str(), port, ip, author, versions);
  PeerTables& t = Tables();
  zplat::MutexLock lock(&t.mu);
  // An unchecked claim from the wire may add a peer, never replace one we already know.
  if (t.peers.count(key) != 0) return 0;
  // Only learned peers count towards the limit of 1024. The eviction follows the check for a known
  // key, so a repeated claim costs no other peer its place.
  if (t.learned.size() >= kMaxLearnedPeers) ErasePeerLocked(t, t.learned.begin()->second);
  const uint64_t seq = ++t.next_seq;
  t.peers.emplace(key, PeerEntry{std::move(record), false, seq});
  t.learned.emplace(seq, key);
  return 0;
}

// Removes learned and announced peers alike. Files that name this JID as holder keep their row and
// resolve again if the peer is added anew.
void CKTPPeer::RemovePeer(const char* jid) {
  if (zplat::Empty(jid)) {
    KTP_LOG(kSource, "CKTPPeer::RemovePeer", kKtpCategory, "JID is null or empty");
    return;
  }
  const std::string key = CPeerJID(jid).bare();
  PeerTables& t = Tables();
  zplat::MutexLock lock(&t.mu);
  ErasePeerLocked(t, key);
}

CKTPPeer CKTPPeer::GetPeerForJID(const char* jid) {
  static constexpr const char* kFn = "CKTPPeer::GetPeerForJID";
  if (zplat::Empty(jid)) {
    KTP_LOG(kSource, kFn, kKtpCategory, "The jid is null");
    return CKTPPeer();
  }
  const std::string key = CPeerJID(jid).bare();
  if (key.empty()) {
    KTP_LOG(kSource, kFn, kKtpCategory, "JID is null or empty");
    return CKTPPeer();
  }
  PeerTables& t = Tables();
  zplat::MutexLock lock(&t.mu);
  const PeerEntry* e = FindPeerLocked(t, key);
  return e != nullptr ? e->peer : CKTPPeer();
}

CKTPPeer CKTPPeer::GetPeerForUID(const char* uid) {
  if (zplat::Empty(uid)) {
    KTP_LOG(kSource, "CKTPPeer::GetPeerForUID", kKtpCategory, "The uid is null");
    return CKTPPeer();
  }
  PeerTables& t = Tables();
  zplat::MutexLock lock(&t.mu);
  const PeerEntry* e = FindPeerByUIDLocked(t, uid);
  return e != nullptr ? e->peer : CKTPPeer();
}

// Resolves in two steps, sid to holder and holder to peer. A holder may outlive its peer, and a
// pending source is not consulted; both cases return a default-constructed peer.
CKTPPeer CKTPPeer::GetPeerForSID(const char* sid) {
  if (zplat::Empty(sid)) return CKTPPeer();
  PeerTables& t = Tables();
  zplat::MutexLock lock(&t.mu);
  auto h = t.holders.find(sid);
  if (h == t.holders.end() || h->second.value.empty()) return CKTPPeer();
  const PeerEntry* e = FindPeerLocked(t, CPeerJID(h->second.value.c_str()).bare());
  return e != nullptr ? e->peer : CKTPPeer();
}

void CKTPPeer::AddFileSource(const char* jid, const char* sid, int64_t time) {
  static constexpr const char* kFn = "CKTPPeer::AddFileSource";
  // Zero stands for now. The time matters only if the source has to wait, when it is compared with
  // the start time of the peer announced later.
  if (time == 0) time = zplat::WallMillis();
  if (zplat::Empty(jid)) {
    KTP_LOG(kSource, kFn, kKtpDebug, "The JID is empty");
    return;
  }
  PeerTables& t = Tables();
  CPeerJID own;
  {
    // The own record is copied in a short hold of its own, so that the comparison runs without the
    // lock.
    zplat::MutexLock lock(&t.mu);
    own = t.my_record;
  }
  if (CPeerJID::IsMyself(own, jid)) return;  // an image of this user's own messages
  if (zplat::Empty(sid)) {
    KTP_LOG(kSource, kFn, kKtpDebug, "The sid is empty");
    return;
  }
  const std::string key = CPeerJID(jid).bare();
  // Look up and insert under one hold: a peer added meanwhile either is seen here or finds
  // this source pending and promotes it.
  zplat::MutexLock lock(&t.mu);
  const PeerEntry* e = FindPeerLocked(t, key);
  if (e != nullptr && IsValid(e->peer)) {
    t.holders.Emplace(sid, key);
  } else {
    t.pending.Emplace(sid, CPendingSource{key, time});
  }
}

void CKTPPeer::AddFileSourceByUID(const char* uid, const char* sid, int64_t time) {
  static constexpr const char* kFn = "CKTPPeer::AddFileSourceByUID";
  if (zplat::Empty(uid)) {
    KTP_LOG(kSource, kFn, kKtpCategory, "The uid is null");
    return;
  }
  if (zplat::Empty(sid)) {
    KTP_LOG(kSource, kFn, kKtpCategory, "The sid is null");
    return;
  }
  std::string sender(uid);
  const size_t slash = sender.find('/');
  if (slash != std::string::npos && slash > 0) sender.resize(slash);
  PeerTables& t = Tables();
  zplat::MutexLock lock(&t.mu);
  const PeerEntry* e = FindPeerByUIDLocked(t, uid);
  if (e != nullptr && IsValid(e->peer)) {
    t.holders.Emplace(sid, e->peer.jid);
  } else {
    t.pending.Emplace(sid, CPendingSource{std::move(sender), time});
  }
}

// Forgets only sources still waiting; those already promoted to holders stay.
void CKTPPeer::RemoveCacheBySender(const char* jid) {
  PeerTables& t = Tables();
  zplat::MutexLock lock(&t.mu);
  for (auto it = t.pending.begin(); it != t.pending.end();) {
    if (jid_equal(it->second.value.sender.c_str(), jid)) it = t.pending.erase(it);
    else ++it;
  }
}

void CKTPPeer::RemoveCacheByID(const char* sid) {
  if (zplat::Empty(sid)) return;
  PeerTables& t = Tables();
  zplat::MutexLock lock(&t.mu);
  t.pending.erase(sid);
}

bool CKTPPeer::HasPendingSource(const char* sid) {
  if (zplat::Empty(sid)) return false;
  PeerTables& t = Tables();
  zplat::MutexLock lock(&t.mu);
  return t.pending.count(sid) != 0;
}

// The author must equal the one stored now, so a holder recorded under an earlier author string of
// the same JID does not qualify. The file server uses this to choose whom a redirect may name.
bool CKTPPeer::IsAnnounced(const char* jid, const std::string& author) {
  if (zplat::Empty(jid) || author.empty()) return false;
  const std::string key = CPeerJID(jid).bare();
  PeerTables& t = Tables();
  zplat::MutexLock lock(&t.mu);
  const PeerEntry* e = FindPeerLocked(t, key);
  return e != nullptr && e->announced && e->peer.author == author;
}

size_t CKTPPeer::TableSizesForTesting(size_t* holders, size_t* pending) {
  PeerTables& t = Tables();
  zplat::MutexLock lock(&t.mu);
  if (holders) *holders = t.holders.size();
  if (pending) *pending = t.pending.size();
  return t.peers.size();
}

void CKTPPeer::SetDownloaded(const char* sid) {
  if (zplat::Empty(sid)) return;
  PeerTables& t = Tables();
  zplat::MutexLock lock(&t.mu);
  t.fetched.insert(sid);
}

bool CKTPPeer::WasDownloaded(const char* sid) {
  if (zplat::Empty(sid)) return false;
  PeerTables& t = Tables();
  zplat::MutexLock lock(&t.mu);
  return t.fetched.count(sid) != 0;
}

// Both parts are needed: "ann@x" with "pc" gives "ann@x/pc", and if either is empty the own JID is
// cleared. The text and its parsed record are replaced under one hold so that they always agree.
void CKTPPeer::SetMyJID(const char* jid, const char* resource) {
  std::string own;
  CPeerJID record;
  if (!zplat::Empty(jid) && !zplat::Empty(resource)) {
    own = CPeerJID(jid).bare() + "/" + resource;
    record = CPeerJID(own.c_str());
  }
  PeerTables& t = Tables();
  zplat::MutexLock lock(&t.mu);
  t.my_jid = std::move(own);
  t.my_record = std::move(record);
}

std::string CKTPPeer::GetMyJID() {
  PeerTables& t = Tables();
  zplat::MutexLock lock(&t.mu);
  return t.my_jid;
}

// The peers and the learned index have to be emptied together: rows left in the index would count
// towards the limit, and evicting them would find no peer and free nothing.
void CKTPPeer::Clear() {
  PeerTables& t = Tables();
  zplat::MutexLock lock(&t.mu);
  t.peers.clear();
  t.learned.clear();
  t.holders.clear();
  t.pending.clear();
  t.fetched.clear();
  t.my_jid.clear();
  t.my_record = CPeerJID();
}
