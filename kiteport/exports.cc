// The module's export table: switching the feature, the file server's life, who the user is,
// the peers and file sources, the files to serve, and downloads. The module state behind it is
// guarded by one lock, so the client may call from several threads (a download may run while
// the local address changes); the server object is held by reference while an export uses it.
// Running downloads are registered: closing the server or unloading the module ends them and
// waits until they have returned.
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "kiteport/codec.h"
#include "kiteport/crc.h"
#include "kiteport/file_server.h"
#include "kiteport/kiteport.h"
#include "kiteport/ktp_log.h"
#include "kiteport/ktp_peer.h"
#include "kiteport/ktp_random.h"
#include "kiteport/protocol.h"
#include "kiteport/udp_client.h"
#include "platform/export_guard.h"
#include "platform/mutex.h"
#include "platform/ref.h"
#include "platform/text_util.h"

namespace kiteport {

namespace {

constexpr const char kSource[] = "KTP";
constexpr size_t kAuthorCapacity = 255;
constexpr size_t kMaxSidLength = 255;  // sids are shorter than this
constexpr size_t kMaxJidLength = 50;   // and JIDs shorter than this
constexpr int64_t kMinMessageTime = 1000000000000;       // ms; 2001-09-09
constexpr int64_t kMaxMessageTime = 10000000000000000;   // ms; far beyond any real message

struct ModuleState {
  zplat::Mutex mu;
  CUDPSrv* server GUARDED_BY(mu) = nullptr;
  uint16_t port GUARDED_BY(mu) = 0;
  // Handed out by KTP_ServerAuthorString and read there without the lock: the client starts and
  // closes the server while no other export runs.
  char author[kAuthorCapacity + 1] = {};
  std::string local_ip GUARDED_BY(mu);
  bool has_local_ip GUARDED_BY(mu) = false;
  bool tables_made GUARDED_BY(mu) = false;
  // Running downloads by a number of their own: the client (null once it is being released) and
  // the thread it runs on.
  struct Download {
    UDPClient* client;
    std::thread::id thread;
  };
  std::map<uint64_t, Download> downloads GUARDED_BY(mu);
  uint64_t next_download GUARDED_BY(mu) = 0;
  zplat::CondVar download_ended{&mu};

  ~ModuleState() { EndEverything(); }
  // The module goes away: nothing of it may run any more.
  void EndEverything();
  // Cancels every running download and waits until each has returned, except one running on
  // this very thread (a receiver that closes the server from its callback).
  void EndDownloadsLocked() REQUIRES(mu);
  // download_ended waits on mu, which the analysis cannot see through the condition variable.
  void WaitForADownloadEnd() REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS { download_ended.Wait(); }
};

// What running downloads use is made before the module state, so that it is destroyed after it:
// the module state's end still waits for those downloads. That is the peer tables and the cipher
// library behind the codecs, which cleans up at the process's exit.
bool MakeWhatDownloadsUse() {
  (void)CKTPPeer::GetMyJID();
  zplat::Ref<IAES> codec;
  (void)KTP_MakeCodec("init", &codec);
  return true;
}

ModuleState& State() {
  [[maybe_unused]] static const bool made_first = MakeWhatDownloadsUse();
  static ModuleState state;
  return state;
}

void ModuleState::EndDownloadsLocked() {
  for (auto& [id, download] : downloads)
    if (download.client != nullptr) download.client->Cancel();
  const std::thread::id self = std::this_thread::get_id();
  for (;;) {
    bool others = false;
    for (auto& [id, download] : downloads) others = others || download.thread != self;
    if (!others) return;
    WaitForADownloadEnd();
  }
}

void ModuleState::EndEverything() {
  // At the process's exit this runs after the thread's own storage is gone, the logging
  // library's included: this thread records nothing more.
  KtpLogMute quiet;
  CUDPSrv* last = nullptr;
  {
    zplat::MutexLock lock(&mu);
    EndDownloadsLocked();
    last = server;
    server = nullptr;
  }
  if (last != nullptr) {
    last->Stop();
    last->Release();
  }
}

std::atomic<int> g_enabled{1};

bool Enabled() { return g_enabled.load(std::memory_order_acquire) != 0; }

// The running server with a reference for the caller, or null.
CUDPSrv* AcquireServer() {
  ModuleState& m = State();
  zplat::MutexLock lock(&m.mu);
  if (m.server != nullptr) m.server->AddRef();
  return m.server;
}
bool ServerRuns() {
  ModuleState& m = State();
  zplat::MutexLock lock(&m.mu);
  return m.server != nullptr;
}

// "%08X-%08X-ST(%lld)": two random words and the start time; peers read the start time back.
// false when no randomness could be had: an author string that others could guess would let
// them read and forge what this instance receives.
[[nodiscard]] bool MakeAuthor(char* out, size_t capacity) {
  uint32_t words[2] = {};
  if (!KTP_Random(words, sizeof words)) return false;
  std::snprintf(out, capacity, "%08X-%08X-ST(%" PRId64 ")", words[0], words[1], uv_gettime());
  return true;
}

void CheckMessageTime(const char* function, int64_t time) {
  if (time < kMinMessageTime)
    KTP_LOG(kSource, function, kKtpDebug,
            "The msg time stamp is invalid (need more then 1000000000000) : %" PRId64, time);
  else if (time > kMaxMessageTime)
    KTP_LOG(kSource, function, kKtpDebug,
            "The msg time stamp is invalid (need not more then 10000000000000000) : %" PRId64,
            time);
}

// Whether the module is enabled and its server runs; logs which one is missing for `function`.
bool EnabledAndRunning(const char* function) {
  if (!Enabled()) {
    KTP_LOG(kSource, function, kKtpCategory, "ktp is disabled");
    return false;
  }
  if (!ServerRuns()) {
    KTP_LOG(kSource, function, kKtpCategory, "ktp is not started");
    return false;
  }
  return true;
}

int32_t AddTask(const char* function, const char* image_id, const char* group_id,
                const char* file_path, bool group) {
  if (!Enabled()) {
    KTP_LOG(kSource, function, kKtpCategory, "ktp is disabled");
    return -1;
  }
  zplat::Ref<CUDPSrv> server(AcquireServer());
  if (!server) {
    KTP_LOG(kSource, function, kKtpCategory, "The KTP server is not started");
    return -1;
  }
  IUDPFileSendTaskManager* manager = server->GetTaskManager();
  zplat::Ref<IFileSendTask> task(group ? manager->AddGroupImageTask(image_id, group_id, file_path)
                                       : manager->AddImageTask(image_id, file_path));
  return task ? 0 : -2;
}

void AddSource(const char* function, const char* sender, const char* sid, int64_t time,
               bool by_uid) {
  if (!Enabled()) {
    KTP_LOG(kSource, function, kKtpCategory, "ktp is disabled");
    return;
  }
  if (!by_uid) CheckMessageTime(function, time);
  if (!ServerRuns()) {
    if (!by_uid) KTP_LOG(kSource, function, kKtpCategory, "ktp is not started");
    return;
  }
  if (zplat::Empty(sid) || std::strlen(sid) >= kMaxSidLength) {
    KTP_LOG(kSource, function, kKtpDebug, "sid is invalid");
    return;
  }
  if (zplat::Empty(sender) || std::strlen(sender) >= kMaxJidLength) return;
  if (by_uid)
    CKTPPeer::AddFileSourceByUID(sender, sid, time);
  else
    CKTPPeer::AddFileSource(sender, sid, time);
}

}  // namespace

}  // namespace kiteport

using namespace kiteport;

ZV_EXPORT int32_t KTP_Enable(int32_t enable) {
  g_enabled.store(enable, std::memory_order_release);
  return enable;
}

ZV_EXPORT int32_t KTP_IsEnabled() { return g_enabled.load(std::memory_order_acquire); }

ZV_EXPORT const char* KTP_SupportVersion() { return KTP_SUPPORT_VERSIONS; }

ZV_EXPORT uint16_t KTP_ServerStart() {
  return zplat::GuardExport<uint16_t>("KTP_ServerStart", uint16_t{0}, []() -> uint16_t {
    static constexpr const char* kFn = "KTP_ServerStart";
    if (!Enabled()) {
      KTP_LOG(kSource, kFn, kKtpCategory, "ktp disabled");
      return 0;
    }
    ModuleState& m = State();
    zplat::MutexLock lock(&m.mu);
    if (!m.tables_made) {
      tkp_initialize();
      KTP_InitCRCTable();
      m.tables_made = true;
    }
    if (m.server != nullptr) {
      KTP_LOG(kSource, kFn, kKtpCategory, "The KTP server is already started");
      return 0;
    }
    CUDPSrv* server = CreateUDPSrv();
    if (server == nullptr) {
      KTP_LOG_LEVEL(2, kSource, kFn, kKtpCategory, "The KTP server create failed");
      return 0;
    }
    if (!MakeAuthor(m.author, sizeof m.author)) {
      KTP_LOG_LEVEL(2, kSource, kFn, kKtpCategory, "The KTP server create failed");
      server->Release();
      return 0;
    }
    m.server = server;
    server->SetAuthor(m.author);
    m.port = server->Start(CUDPSrv::kFirstPort, CUDPSrv::kPortLimit);
    return m.port;
  });
}

ZV_EXPORT uint16_t KTP_ServerPort() {
  ModuleState& m = State();
  zplat::MutexLock lock(&m.mu);
  if (m.server == nullptr) {
    KTP_LOG(kSource, "KTP_ServerPort", kKtpCategory, "The KTP server is not started");
    return 0;
  }
  return m.port;
}

ZV_EXPORT const char* KTP_ServerAuthorString() { return State().author; }

ZV_EXPORT void KTP_ServerClose() {
  zplat::GuardExport("KTP_ServerClose", [] {
    ModuleState& m = State();
    CUDPSrv* server = nullptr;
    {
      zplat::MutexLock lock(&m.mu);
      // Downloads end first: they return their failure, then the server and the tables go.
      if (m.server != nullptr) m.EndDownloadsLocked();
      server = m.server;
      m.server = nullptr;
      m.port = 0;
      std::memset(m.author, 0, sizeof m.author);
    }
    if (server == nullptr) {
      KTP_LOG(kSource, "KTP_ServerClose", kKtpCategory, "The KTP server is not started");
      return;
    }
    server->Stop();
    server->Release();  // an export still using it holds its own reference
    CKTPPeer::Clear();
  });
}

ZV_EXPORT void KTP_ResetSendinfo() {
  zplat::Ref<CUDPSrv> server(AcquireServer());
  if (!server) {
    KTP_LOG(kSource, "KTP_ResetSendinfo", kKtpCategory, "The KTP server is not started");
    return;
  }
  server->ResetSendinfo();
}

ZV_EXPORT void KTP_SetLocalIP(const char* ip) {
  zplat::GuardExport("KTP_SetLocalIP", [ip] {
    ModuleState& m = State();
    zplat::MutexLock lock(&m.mu);
    m.has_local_ip = ip != nullptr;
    m.local_ip = ip != nullptr ? ip : "";
  });
}

ZV_EXPORT void KTP_SetMyJID(const char* jid, const char* resource) {
  zplat::GuardExport("KTP_SetMyJID", [=] {
    if (ServerRuns()) CKTPPeer::SetMyJID(jid, resource);
  });
}

ZV_EXPORT int32_t KTP_AddImageSendTask(const char* image_id, const char* file_path) {
  return zplat::GuardExport<int32_t>("KTP_AddImageSendTask", -1, [=] {
    return AddTask("KTP_AddImageSendTask", image_id, nullptr, file_path, false);
  });
}

ZV_EXPORT int32_t KTP_AddSendTask(const char* image_id, const char* file_path) {
  return zplat::GuardExport<int32_t>("KTP_AddSendTask", -1, [=] {
    return AddTask("KTP_AddSendTask", image_id, nullptr, file_path, false);
  });
}

ZV_EXPORT int32_t KTP_AddGroupImageSendTask(const char* image_id, const char* group_id,
                                            const char* file_path) {
  return zplat::GuardExport<int32_t>("KTP_AddGroupImageSendTask", -1, [=] {
    return AddTask("KTP_AddGroupImageSendTask", image_id, group_id, file_path, true);
  });
}

ZV_EXPORT int32_t KTP_AddSucceededTask(const char* sid, const char* file_path) {
  return zplat::GuardExport<int32_t>("KTP_AddSucceededTask", -1, [=]() -> int32_t {
    static constexpr const char* kFn = "KTP_AddSucceededTask";
    if (!EnabledAndRunning(kFn)) return -1;
    if (zplat::Empty(sid)) {
      KTP_LOG(kSource, kFn, kKtpCategory, "The sid is null or empty");
      return -1;
    }
    if (zplat::Empty(file_path)) {
      KTP_LOG(kSource, kFn, kKtpCategory, "The file path is null or empty");
      return -1;
    }
    if (!CKTPPeer::WasDownloaded(sid)) {
      KTP_LOG(kSource, kFn, kKtpCategory, "The file for %s is not download by KTP", sid);
      return -1;
    }
    return KTP_AddImageSendTask(sid, file_path);
  });
}

ZV_EXPORT int32_t KTP_AddPeer(const char* jid, const char* service, const char* author,
                              const char* versions) {
  return zplat::GuardExport<int32_t>("KTP_AddPeer", -1, [=]() -> int32_t {
    static constexpr const char* kFn = "KTP_AddPeer";
    if (!EnabledAndRunning(kFn)) return -1;
    return CKTPPeer::AddPeer(jid, service, author, versions);
  });
}

ZV_EXPORT void KTP_RemovePeer(const char* jid) {
  zplat::GuardExport("KTP_RemovePeer", [=] {
    if (ServerRuns()) CKTPPeer::RemovePeer(jid);
  });
}

ZV_EXPORT int32_t KTP_PeerValid(const char* jid) {
  return zplat::GuardExport<int32_t>("KTP_PeerValid", 0, [=]() -> int32_t {
    static constexpr const char* kFn = "KTP_PeerValid";
    if (!EnabledAndRunning(kFn)) return 0;
    return CKTPPeer::IsValid(CKTPPeer::GetPeerForJID(jid)) ? 1 : 0;
  });
}

ZV_EXPORT void KTP_AddFileSource(const char* jid, const char* sid, int64_t time) {
  zplat::GuardExport("KTP_AddFileSource", [=] { AddSource("KTP_AddFileSource", jid, sid, time, false); });
}

ZV_EXPORT void KTP_AddFileSourceByUID(const char* uid, const char* sid, int64_t time) {
  zplat::GuardExport("KTP_AddFileSourceByUID",
                     [=] { AddSource("KTP_AddFileSourceByUID", uid, sid, time, true); });
}

ZV_EXPORT void KTP_AddFileSourceWithBody(const char* body, const char* sender, int64_t time) {
  zplat::GuardExport("KTP_AddFileSourceWithBody", [=] {
    static constexpr const char* kFn = "KTP_AddFileSourceWithBody";
    if (!Enabled()) {
      KTP_LOG(kSource, kFn, kKtpCategory, "ktp is disabled");
      return;
    }
    CheckMessageTime(kFn, time);
    if (zplat::Empty(sender) || zplat::Empty(body)) return;
    const bool is_jid = std::strchr(sender, '@') != nullptr;
    // Only the desktop resources hold their messages' images.
    const char* resource = std::strchr(sender, '/');
    if (resource != nullptr && std::strcmp(resource, "/osx") != 0 &&
        std::strcmp(resource, "/ZOR") != 0) {
      KTP_LOG(kSource, kFn, kKtpDebug, "KTP not support for %s", sender);
      return;
    }
    // Tokens "/im:<id>/" and "/au:<id>/"; an id without its closing '/' is not used.
    const std::string text(body);
    size_t pos = 0;
    for (;;) {
      const size_t slash = text.find('/', pos);
      if (slash == std::string::npos) break;
      if (text.compare(slash, 4, "/im:") != 0 && text.compare(slash, 4, "/au:") != 0) {
        pos = slash + 1;
        continue;
      }
      const size_t begin = slash + 4;
      const size_t end = text.find('/', begin);
      if (end == std::string::npos) break;
      const std::string id = text.substr(begin, end - begin);
      if (is_jid)
        KTP_AddFileSource(sender, id.c_str(), time);
      else
        KTP_AddFileSourceByUID(sender, id.c_str(), time);
      pos = end + 1;
    }
  });
}

ZV_EXPORT int32_t KTP_FileFromKTP(const char* sid) {
  return zplat::GuardExport<int32_t>("KTP_FileFromKTP", 0, [=]() -> int32_t {
    if (!Enabled()) {
      KTP_LOG(kSource, "KTP_FileFromKTP", kKtpCategory, "ktp is disabled");
      return 0;
    }
    if (!ServerRuns() || zplat::Empty(sid)) return 0;
    return CKTPPeer::IsValid(CKTPPeer::GetPeerForSID(sid)) ? 1 : 0;
  });
}

ZV_EXPORT void KTP_RemoveCacheBySender(const char* jid) {
  zplat::GuardExport("KTP_RemoveCacheBySender", [=] {
    if (ServerRuns() && !zplat::Empty(jid)) CKTPPeer::RemoveCacheBySender(jid);
  });
}

ZV_EXPORT void KTP_RemoveCacheByID(const char* sid) {
  zplat::GuardExport("KTP_RemoveCacheByID", [=] {
    if (ServerRuns() && !zplat::Empty(sid)) CKTPPeer::RemoveCacheByID(sid);
  });
}

ZV_EXPORT int32_t KTP_DownloadFile(const char* sid, const char* file_path,
                                   IDownloadReceiver* receiver) {
  return zplat::GuardExport<int32_t>("KTP_DownloadFile", -1, [=]() -> int32_t {
    static constexpr const char* kFn = "KTP_DownloadFile";
    if (!Enabled()) {
      KTP_LOG(kSource, kFn, kKtpCategory, "ktp is disabled");
      return -1;
    }
    // What the download needs of this instance, taken once under the lock.
    std::string local_ip, author;
    uint16_t port = 0;
    bool runs = false, has_ip = false;
    ModuleState& m = State();
    {
      zplat::MutexLock lock(&m.mu);
      runs = m.server != nullptr;
      has_ip = m.has_local_ip;
      local_ip = m.local_ip;
      author = m.author;
      port = m.port;
    }
    if (!runs) {
      KTP_LOG(kSource, kFn, kKtpCategory, "The KTP Server is not start");
      return -1;
    }
    if (!has_ip) {
      KTP_LOG(kSource, kFn, kKtpCategory, "The local upd ip is null");
      return -1;
    }
    if (zplat::Empty(sid) || std::strlen(sid) >= kMaxSidLength) {
      KTP_LOG(kSource, kFn, kKtpCategory, "The sid is null");
      return -1;
    }
    if (zplat::Empty(file_path)) {
      KTP_LOG(kSource, kFn, kKtpCategory, "The file path is null");
      return -1;
    }
    const CKTPPeer holder = CKTPPeer::GetPeerForSID(sid);
    if (!CKTPPeer::IsValid(holder)) {
      KTP_LOG(kSource, kFn, kKtpCategory, "The peer for %s(sid) is not valid", sid);
      return -1;
    }
    zplat::Ref<UDPClient> client(
        CreateUDPClient(holder.ip.c_str(), holder.port, local_ip.c_str(), port, author.c_str()));
    if (!client) {
      KTP_LOG(kSource, kFn, kKtpCategory, "Failed to Create receiver: jid = %s sid = %s",
              holder.jid.c_str(), sid);
      return -1;
    }
    client->SetReceiver(receiver);
    uint64_t registered = 0;
    {
      // Registered while the server runs; a close that came first ends it at once.
      zplat::MutexLock lock(&m.mu);
      registered = ++m.next_download;
      m.downloads.emplace(registered, ModuleState::Download{client.get(), std::this_thread::get_id()});
      if (m.server == nullptr) client->Cancel();
    }
    int32_t r = client->DownloadImage(sid, holder.jid.c_str(), holder.author.c_str(), file_path);
    if (r == 0) r = client->Run();
    {
      zplat::MutexLock lock(&m.mu);
      m.downloads[registered].client = nullptr;  // no one cancels it any more
    }
    if (r != 0)
      KTP_LOG(kSource, kFn, kKtpCategory, "Failed KTP Donwload, errorcode = %d", r);
    else
      CKTPPeer::SetDownloaded(sid);
    // Everything of the download is done before a close or an unload that waits for it goes on:
    // the wake-up is the last thing this thread does in the module.
    client.reset();
    zplat::MutexLock lock(&m.mu);
    m.downloads.erase(registered);
    m.download_ended.SignalAll();
    return r;
  });
}
