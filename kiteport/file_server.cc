#include "kiteport/file_server.h"

#include <arpa/inet.h>

#include <new>
#include <vector>

#include "kiteport/client_session.h"
#include "kiteport/codec.h"
#include "kiteport/crc.h"
#include "kiteport/file_send_task.h"
#include "kiteport/kiteport.h"
#include "kiteport/ktp_log.h"
#include "kiteport/ktp_peer.h"
#include "kiteport/ktp_random.h"
#include "kiteport/packet_accept.h"
#include "kiteport/protocol.h"
#include "kiteport/uv_loop.h"
#include "platform/text_util.h"

namespace kiteport {

namespace {
constexpr const char kSource[] = "UDPSrv";
// Requesters remembered per served file after a redirect; the memory starts afresh beyond it.
constexpr size_t kRedirectMemory = 256;

std::string AddressText(const sockaddr_in* a) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
  return text;
}

// The size announced in the session start, from a short look at the file: it is held open only
// once the requester confirms. -1 when it cannot be opened or does not fit the 32-bit field.
int64_t ServedFileSize(const std::string& path) {
  FILE* file = ktp_oen_file(path.c_str(), "rb");
  if (!file) return -1;
  int64_t size = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) size = ftello(file);
  std::fclose(file);
  return size >= 0 && size <= INT32_MAX ? size : -1;
}
}  // namespace

CUDPSrv* CreateUDPSrv() { return new (std::nothrow) CUDPSrv; }

}  // namespace kiteport

using namespace kiteport;

CUDPSrv::CUDPSrv() {
  if (!NewSessionKey(&next_key_)) next_key_ = 0;
}

CUDPSrv::~CUDPSrv() { Stop(); }

void CUDPSrv::SetAuthor(const char* author) { author_ = author ? author : ""; }

uint16_t CUDPSrv::Start(uint16_t low_port, uint16_t high_port) {
  if (loop_ready_ || stopped_) return 0;  // one start per server
  zplat::Ref<IAES> codec;
  if (PALA_CreateAESCodec(codec.put()) != 0 || !codec) {
    KTP_LOG(kSource, "CUDPSrv::Start", kKtpCategory, "Create aes failed");
    return 0;
  }
  if (uv_loop_init(&loop_) != 0) {
    KTP_LOG(kSource, "CUDPSrv::Start", kKtpCategory, "uv_loop_init failed");
    return 0;
  }
  loop_ready_ = true;
  udp_ = new (std::nothrow) CUVUDP<CUDPSrv>(this, &loop_);
  if (!udp_) {
    KTP_LOG(kSource, "CUDPSrv::Start", kKtpCategory, "Alloc UDP failed");
    return 0;
  }
  if (udp_->Init() != 0) {
    KTP_LOG(kSource, "CUDPSrv::Start", kKtpCategory, "Server UDP init failed");
    return 0;
  }
  uint16_t port = 0;
  for (uint32_t p = low_port; p < high_port; ++p) {
    if (udp_->Bind(static_cast<uint16_t>(p)) == 0) {
      port = static_cast<uint16_t>(p);
      break;
    }
  }
  if (port == 0) return 0;
  // A server whose codec has no key could read nothing.
  if (codec->SetKey(author_.data(), static_cast<int32_t>(author_.size())) != 0) {
    KTP_LOG(kSource, "CUDPSrv::Start", kKtpCategory, "Create aes failed");
    return 0;
  }
  codec_ = std::move(codec);
  sender_ = new (std::nothrow) UDPSender<CUDPSrv>(this, udp_->GetHandle());
  sweep_timer_ = new (std::nothrow) CUVTimer<CUDPSrv>(&loop_, this);
  if (!sender_ || !sweep_timer_ || !sweep_timer_->IsValid() || uv_async_init(&loop_, &wakeup_, &CUDPSrv::OnWakeUp) != 0)
    return 0;
  wakeup_ready_ = true;
  wakeup_.data = this;
  // Receiving starts here, so that a socket that cannot receive fails the start.
  if (udp_->StartReceive() != 0) {
    KTP_LOG(kSource, "CUDPSrv::Start", kKtpCategory, "Server UDP init failed");
    return 0;
  }
  try {
    loop_thread_ = std::thread(&CUDPSrv::LoopThread, this);
  } catch (...) {
    return 0;  // Stop releases what was built
  }
  port_ = port;
  return port;
}

void CUDPSrv::LoopThread(CUDPSrv* server) { uv_run(&server->loop_, UV_RUN_DEFAULT); }

void CUDPSrv::OnWakeUp(uv_async_t* async) {
  auto* server = static_cast<CUDPSrv*>(async->data);
  server->CloseHandles();
  uv_stop(&server->loop_);
}

void CUDPSrv::CloseHandles() {
  for (auto& [key, session] : live_) session->Close();
  for (CUDPClientSession* session : closing_) session->Close();
  delete sweep_timer_;
  sweep_timer_ = nullptr;
  delete udp_;  // queued sends complete with UV_ECANCELED while the loop drains
  udp_ = nullptr;
  if (wakeup_ready_ && !uv_is_closing(reinterpret_cast<uv_handle_t*>(&wakeup_)))
    uv_close(reinterpret_cast<uv_handle_t*>(&wakeup_), nullptr);
}

int32_t CUDPSrv::Stop() {
  if (stopped_) return 0;
  stopped_ = true;
  if (loop_thread_.joinable()) {
    uv_async_send(&wakeup_);
    loop_thread_.join();
  } else if (loop_ready_) {
    CloseHandles();
  }
  FinishStop();
  return 0;
}

void CUDPSrv::FinishStop() {
  if (loop_ready_) {
    // Every handle is closing; run the rest of the close callbacks (and the cancelled sends)
    // before anything they use is deleted.
    loop_close_result_ = KTP_CloseLoop(&loop_);
    loop_ready_ = false;
  }
  for (auto& [key, session] : live_) delete session;
  live_.clear();
  for (CUDPClientSession* session : closing_) delete session;
  closing_.clear();
  delete sender_;
  sender_ = nullptr;
}

void CUDPSrv::OnSendComplete(UDPSender<CUDPSrv>*, void*, int) {}

void CUDPSrv::udp_receive(const uint8_t* datagram, size_t size, const sockaddr* from, unsigned flags) {
  if (!datagram) {
    KTP_LOG(kSource, "CUDPSrv::udp_receive", kKtpCategory, "The receive req header is null");
    return;
  }
  if (!from || from->sa_family != AF_INET) return;  // the socket is IPv4 only
  const auto* source = reinterpret_cast<const sockaddr_in*>(from);
  uint8_t* packet = nullptr;
  {
    KtpLogMute quiet;
    packet = KTP_AcceptPacketInto(datagram, size, codec_.get(), plain_, kSource, "CUDPSrv::udp_receive",
                                  "Decrypt header failed");
  }
  if (!packet) {
    // Anyone can send junk: its records are rate-limited.
    if (udp_->RecordRefusal())
      (void)KTP_AcceptPacketInto(datagram, size, codec_.get(), plain_, kSource, "CUDPSrv::udp_receive",
                                 "Decrypt header failed");
    return;
  }
  const uint32_t command = KTP_GetCommand(packet);
  if (command == KTP_C2S_FILE_REQUEST) {
    process_file_request(packet, source, flags);
    return;
  }
  const uint32_t key = KTP_GetId(packet);
  if (key == 0) return;
  CUDPClientSession* session = getConnection(key);
  if (!session) {
    KTP_LOG(kSource, "CUDPSrv::udp_receive", kKtpCategory, "Not found session");
    return;
  }
  // Only the address and port that opened the session may speak for it.
  if (session->GetAddress() != ntohl(source->sin_addr.s_addr) || session->GetPort() != ntohs(source->sin_port))
    return;
  session->sv_recv_cb(packet);
  // A transfer runs: the requester answers what the session sent within microseconds.
  udp_->KeepPolling();
}

CUDPClientSession* CUDPSrv::getConnection(uint32_t key) {
  auto it = live_.find(key);
  if (it == live_.end()) {
    KTP_LOG(kSource, "CUDPSrv::getConnection", kKtpCategory, "Not found connection for %lld",
            static_cast<long long>(key));
    return nullptr;
  }
  return it->second;
}

CUDPClientSession* CUDPSrv::findSession(uint32_t request_id, const sockaddr_in* from) {
  CUDPClientSession* session = SessionOf(from);
  return session && session->GetRequestId() == request_id ? session : nullptr;
}

CUDPClientSession* CUDPSrv::SessionOf(const sockaddr_in* from) {
  const uint32_t address = ntohl(from->sin_addr.s_addr);
  const uint16_t port = ntohs(from->sin_port);
  for (auto& [key, session] : live_)
    if (session->GetAddress() == address && session->GetPort() == port) return session;
  return nullptr;
}

size_t CUDPSrv::SessionsOfAddress(const sockaddr_in* from) const {
  const uint32_t address = ntohl(from->sin_addr.s_addr);
  size_t n = 0;
  for (const auto& [key, session] : live_) n += session->GetAddress() == address;
  return n;
}

bool CUDPSrv::NewSessionKey(uint32_t* key) {
  // A requester must not be able to tell one session's key from another's: a key it could
  // guess would let it confirm a session opened for a forged source address. The key is drawn
  // when the session before has been made, and the lookup that finds it free is recorded.
  for (int tries = 0; tries < 16; ++tries) {
    uint32_t r = 0;
    if (!KTP_Random(&r, sizeof r)) return false;
    const uint32_t candidate = kFirstKey + r % (kLastKey - kFirstKey + 1);
    if (live_.empty() || !getConnection(candidate)) {
      *key = candidate;
      return true;
    }
  }
  return false;
}

int32_t CUDPSrv::LiveSessionsFor(const CFileSendTask* task) const {
  int32_t n = 0;
  for (const auto& [key, session] : live_) n += session->GetTask() == task;
  return n;
}

bool CUDPSrv::WasRedirected(const std::string& sid, const std::string& jid) const {
  auto it = redirected_.find(sid);
  return !jid.empty() && it != redirected_.end() && it->second.count(jid) > 0;
}

void CUDPSrv::RememberRedirect(const std::string& sid, const std::string& jid) {
  if (jid.empty()) return;
  auto& seen = redirected_[sid];
  if (seen.size() >= kRedirectMemory) seen.clear();
  seen.insert(jid);
}

void CUDPSrv::process_file_request(const uint8_t* packet, const sockaddr_in* from, unsigned) {
  KTP_FileRequestBody request;
  KTP_ReadFileRequest(packet, &request);
  const uint32_t request_id = KTP_GetId(packet);
  if (CUDPClientSession* session = findSession(request_id, from)) {
    KTP_LOG(kSource, "CUDPSrv::process_file_request", kKtpCategory, "The session is already");
    session->SendSessionStart();
    udp_->KeepPolling();  // the confirmation follows within microseconds
    return;
  }
  if (request.file_type != KTP_FILE_TYPE_IMAGE) {
    KTP_LOG(kSource, "CUDPSrv::process_file_request", kKtpCategory, "The request file type is %d but should be %d",
            request.file_type, KTP_FILE_TYPE_IMAGE);
  } else if (zplat::Ref<CFileSendTask> task{task_manager_.GetTask(request.sid.c_str())}) {
    // A requester that was redirected before and asks again found no other holder that
    // served it, and holders that no redirect may name do not count: the owner serves it while
    // the file has room for another session, so a file never becomes unfetchable because its
    // earlier holders went away.
    const bool returning = WasRedirected(request.sid, request.jid);
    KtpPacketPtr redirect(returning ? nullptr : MakeRedirection(task.get()));
    const bool by_live_sessions = returning || (task->GetConnectionCount() >= kMaxConnections && !redirect &&
                                                task->HasSucceeded());
    if (redirect) {
      SendRedirect(packet, request, redirect.get(), from);
      RememberRedirect(request.sid, request.jid);
    } else if ((by_live_sessions ? LiveSessionsFor(task.get()) : task->GetConnectionCount()) >= kMaxConnections) {
      KTP_LOG(kSource, "CUDPSrv::process_file_request", kKtpCategory, "The connect is over 5. Pending ...");
    } else if (CUDPClientSession* session = newConnection(packet, request, from)) {
      session->SendSessionStart();
      udp_->KeepPolling();  // the confirmation follows within microseconds
      return;
    }
  } else {
    KTP_LOG(kSource, "CUDPSrv::process_file_request", kKtpCategory, "Not found the task for %s", request.sid.c_str());
  }
  KTP_LOG(kSource, "CUDPSrv::process_file_request", kKtpCategory, "Start new connect session failed");
}

void CUDPSrv::SendRedirect(const uint8_t* request_packet, const KTP_FileRequestBody& request, uint8_t* redirect,
                           const sockaddr_in* from) {
  (void)CKTPPeer::AddPeer(request.jid.c_str(), request.local_ip.c_str(), request.server_port,
                          request.author.c_str(), KTP_SUPPORT_VERSIONS);
  // The redirect answers this very request: it goes out under the key the request carries, not
  // under an older record of the requester that a restart has made stale.
  if (request.author.empty()) {
    KTP_LOG(kSource, "CUDPSrv::process_file_request", kKtpCategory, "The author for %s is null", request.jid.c_str());
    return;
  }
  zplat::Ref<IAES> codec;
  if (!KTP_MakeCodec(request.author, &codec)) {
    KTP_LOG(kSource, "CUDPSrv::process_file_request", kKtpCategory, "failed to create aes");
    return;
  }
  KTP_SetId(redirect, KTP_GetId(request_packet));
  KTP_SetCRC(redirect);
  // Unanswered, the requester asks again.
  if (sender_) (void)sender_->Send2(redirect, codec.get(), reinterpret_cast<const sockaddr*>(from), nullptr);
}

uint8_t* CUDPSrv::MakeRedirection(CFileSendTask* task) {
  if (!task) {
    KTP_LOG(kSource, "MakeRedirection", kKtpCategory, "The task is null");
    return nullptr;
  }
  if (task->GetConnectionCount() < kMaxConnections) return nullptr;
  if (!task->HasSucceeded()) return nullptr;
  // Holders taken in rotation, only among contacts that the client announced, under the key
  // they hold now: a requester that merely fetched (or claimed to fetch) the file is never
  // offered to others.
  const std::vector<CClientConnectionInfo> holders = task->GetRedirectConnections(
      [](const CClientConnectionInfo& c) { return CKTPPeer::IsAnnounced(c.uid.c_str(), c.author); });
  if (holders.empty()) {
    KTP_LOG(kSource, "MakeRedirection", kKtpCategory, "Not succeeded connections");
    return nullptr;
  }
  uint8_t* packet = KTP_MakeFilesRedirect(static_cast<int32_t>(holders.size()));
  if (!packet) {
    KTP_LOG(kSource, "MakeRedirection", kKtpCategory, "Make header failed");
    return nullptr;
  }
  for (size_t i = 0; i < holders.size(); ++i) {
    KTP_RedirectEntry entry;
    entry.jid = holders[i].uid;
    entry.ip = holders[i].conn_ip;
    entry.author = holders[i].author;
    entry.port = holders[i].server_port;
    entry.version = KTP_VERSION;
    KTP_WriteRedirectEntry(packet, static_cast<uint32_t>(i), entry);
  }
  return packet;
}

CUDPClientSession* CUDPSrv::newConnection(const uint8_t* packet, const KTP_FileRequestBody& request,
                                          const sockaddr_in* from) {
  static constexpr const char* kFn = "CUDPSrv::newConnection";
  const uint32_t request_id = KTP_GetId(packet);
  if (findSession(request_id, from)) return nullptr;
  zplat::Ref<CFileSendTask> task{task_manager_.GetTask(request.sid.c_str())};
  if (!task) return nullptr;
  const char* refusal = request.jid.empty()        ? "jid is empty"
                        : request.local_ip.empty() ? "ip is empty"
                        : request.author.empty()   ? "author is emtpy"
                        : request.versions.empty() ? "version is emtpy"
                                                   : nullptr;
  if (refusal) {
    KTP_LOG(kSource, kFn, kKtpDebug, "%s", refusal);
    return nullptr;
  }
  // One live session per requester address and port: a new request from there replaces the
  // one before, which its requester has given up.
  if (CUDPClientSession* previous = SessionOf(from)) previous->Abandon();
  if (live_.size() >= kMaxSessions || SessionsOfAddress(from) >= kMaxSessionsPerAddress) {
    KTP_LOG(kSource, kFn, kKtpDebug, "Too many sessions, refused %s:%d", AddressText(from).c_str(),
            ntohs(from->sin_port));
    return nullptr;
  }
  (void)CKTPPeer::AddPeer(request.jid.c_str(), request.local_ip.c_str(), request.server_port,
                          request.author.c_str(), request.versions.c_str());
  const int64_t size = ServedFileSize(task->GetFilePath());
  if (size < 0) {
    KTP_LOG(kSource, kFn, kKtpDebug, "failed open file: %s", task->GetFilePath().c_str());
    return nullptr;
  }
  if (next_key_ == 0 && !NewSessionKey(&next_key_)) {
    KTP_LOG(kSource, kFn, kKtpCategory, "No random session key");
    return nullptr;
  }
  const uint32_t key = next_key_;
  auto* session = new (std::nothrow)
      CUDPClientSession(request, request_id, request.author.c_str(), this, task.get(), from, key, size);
  if (!session) return nullptr;
  session->SetJID(request.jid.c_str());
  if (!session->IsValid()) {
    // Without its codec (or its timer) it could never send: drop it now.
    session->Close();
    delete session;
    return nullptr;
  }
  live_[key] = session;
  task->AddConnection(request.jid.c_str(), request.author.c_str(), AddressText(from).c_str(), ntohs(from->sin_port),
                      request.local_ip.c_str(), request.server_port);
  // Without randomness now, the next request draws again.
  if (!NewSessionKey(&next_key_)) next_key_ = 0;
  return session;
}

void CUDPSrv::OnSessionFinished(CUDPClientSession* session) {
  auto it = live_.find(session->GetSessionKey());
  if (it == live_.end() || it->second != session)
    KTP_LOG(kSource, "CUDPSrv::OnSessionFinished", kKtpCategory, "Not found the connection to remove");
  else
    live_.erase(it);
  closing_.insert(session);
  // Each finish postpones the sweep, but a stream of finished sessions (requests that replace
  // one another) must not postpone it for ever while the set grows.
  if (sweep_timer_ && (closing_.size() < kMaxSessions || !sweep_timer_->IsActive()))
    sweep_timer_->Start(kSweepDelayMs);
}

void CUDPSrv::On_UV_Timer(CUVTimer<CUDPSrv>* timer) {
  timer->Stop();
  std::set<CUDPClientSession*> done;
  done.swap(closing_);
  for (CUDPClientSession* session : done) {
    session->Close();
    delete session;
  }
}
