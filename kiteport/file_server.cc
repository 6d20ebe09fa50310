#include "kiteport/file_server.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <new>
#include <vector>

#include "kiteport/client_session.h"
#include "kiteport/crc.h"
#include "kiteport/file_send_task.h"
#include "kiteport/kiteport.h"
#include "kiteport/ktp_log.h"
#include "kiteport/ktp_peer.h"
#include "kiteport/packet_accept.h"
#include "kiteport/protocol.h"
#include "kiteport/uv_loop.h"

namespace {
constexpr const char kSource[] = "UDPSrv";
// Requesters remembered per served file after a redirect; the memory starts afresh beyond it.
constexpr size_t kRedirectMemory = 256;

// Session keys start at a random place, so that two instances (or one restarted) do not hand
// out the same keys.
uint32_t RandomFirstKey() {
  uint32_t r = 0;
  if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) r = static_cast<uint32_t>(uv_hrtime());
  return CUDPSrv::kFirstKey + r % (CUDPSrv::kLastKey - CUDPSrv::kFirstKey + 1);
}

std::string AddressText(const sockaddr_in* a) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
  return text;
}
}  // namespace

CUDPSrv* CreateUDPSrv() { return new (std::nothrow) CUDPSrv; }

CUDPSrv::CUDPSrv() : next_key_(RandomFirstKey()) {}

CUDPSrv::~CUDPSrv() {
  Stop();
  if (codec_) codec_->Release();
}

void CUDPSrv::SetAuthor(const char* author) { author_ = author ? author : ""; }

uint16_t CUDPSrv::Start(uint16_t low_port, uint16_t high_port) {
  if (loop_ready_ || stopped_) return 0;  // one start per server
  if (PALA_CreateAESCodec(&codec_) != 0 || !codec_) {
    codec_ = nullptr;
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
  codec_->SetKey(author_.data(), static_cast<int32_t>(author_.size()));
  sender_ = new (std::nothrow) UDPSender<CUDPSrv>(this, udp_->GetHandle());
  sweep_timer_ = new (std::nothrow) CUVTimer<CUDPSrv>(&loop_, this);
  if (!sender_ || !sweep_timer_ || !sweep_timer_->IsValid() || uv_async_init(&loop_, &wakeup_, &CUDPSrv::OnWakeUp) != 0)
    return 0;
  wakeup_ready_ = true;
  wakeup_.data = this;
  try {
    loop_thread_ = std::thread(&CUDPSrv::LoopThread, this);
  } catch (...) {
    return 0;  // Stop releases what was built
  }
  port_ = port;
  return port;
}

void CUDPSrv::LoopThread(CUDPSrv* server) {
  server->udp_->StartReceive();
  uv_run(&server->loop_, UV_RUN_DEFAULT);
}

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
  uint8_t* packet =
      KTP_AcceptPacketInto(datagram, size, codec_, plain_, kSource, "CUDPSrv::udp_receive", "Decrypt header failed");
  if (!packet) return;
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
  const uint32_t address = ntohl(from->sin_addr.s_addr);
  const uint16_t port = ntohs(from->sin_port);
  for (auto& [key, session] : live_)
    if (session->GetRequestId() == request_id && session->GetAddress() == address && session->GetPort() == port)
      return session;
  return nullptr;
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
    return;
  }
  if (request.file_type != KTP_FILE_TYPE_IMAGE) {
    KTP_LOG(kSource, "CUDPSrv::process_file_request", kKtpCategory, "The request file type is %d but should be %d",
            request.file_type, KTP_FILE_TYPE_IMAGE);
  } else if (CFileSendTask* task = task_manager_.GetTask(request.sid.c_str())) {
    // A requester that was redirected before and asks again found no other holder that
    // served it: the owner serves it while the file has room for another session, so a file
    // never becomes unfetchable because its earlier holders went away.
    const bool returning = WasRedirected(request.sid, request.jid);
    uint8_t* redirect = returning ? nullptr : MakeRedirection(task);
    if (redirect) {
      SendRedirect(packet, request, redirect, from);
      RememberRedirect(request.sid, request.jid);
      KTP_FreePacket(redirect);
      task->Release();
    } else if ((returning ? LiveSessionsFor(task) : task->GetConnectionCount()) >= kMaxConnections) {
      KTP_LOG(kSource, "CUDPSrv::process_file_request", kKtpCategory, "The connect is over 5. Pending ...");
      task->Release();
    } else {
      CUDPClientSession* session = newConnection(packet, request, from);
      task->Release();
      if (session) {
        session->SendSessionStart();
        return;
      }
    }
  } else {
    KTP_LOG(kSource, "CUDPSrv::process_file_request", kKtpCategory, "Not found the task for %s", request.sid.c_str());
  }
  KTP_LOG(kSource, "CUDPSrv::process_file_request", kKtpCategory, "Start new connect session failed");
}

void CUDPSrv::SendRedirect(const uint8_t* request_packet, const KTP_FileRequestBody& request, uint8_t* redirect,
                           const sockaddr_in* from) {
  CKTPPeer::AddPeer(request.jid.c_str(), request.local_ip.c_str(), request.server_port, request.author.c_str(),
                    KTP_SUPPORT_VERSIONS);
  const CKTPPeer peer = CKTPPeer::GetPeerForJID(request.jid.c_str());
  if (!CKTPPeer::IsValid(peer)) {
    KTP_LOG(kSource, "CUDPSrv::process_file_request", kKtpCategory, "The peer for %s is invalid", request.jid.c_str());
    return;
  }
  IAES* codec = nullptr;
  if (PALA_CreateAESCodec(&codec) != 0 || !codec) {
    KTP_LOG(kSource, "CUDPSrv::process_file_request", kKtpCategory, "failed to create aes");
    return;
  }
  const std::string author = CKTPPeer::GetAuthor(peer);
  if (author.empty())
    KTP_LOG(kSource, "CUDPSrv::process_file_request", kKtpCategory, "The author for %s is null", request.jid.c_str());
  codec->SetKey(author.data(), static_cast<int32_t>(author.size()));
  KTP_SetId(redirect, KTP_GetId(request_packet));
  KTP_SetCRC(redirect);
  if (sender_) sender_->Send2(redirect, codec, reinterpret_cast<const sockaddr*>(from), nullptr);
  codec->Release();
}

uint8_t* CUDPSrv::MakeRedirection(CFileSendTask* task) {
  if (!task) {
    KTP_LOG(kSource, "MakeRedirection", kKtpCategory, "The task is null");
    return nullptr;
  }
  if (task->GetConnectionCount() < kMaxConnections) return nullptr;
  // Holders taken in rotation; none when no connection has succeeded yet.
  const std::vector<CClientConnectionInfo> holders = task->GetRedirectConnections();
  if (holders.empty()) return nullptr;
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
  const uint32_t request_id = KTP_GetId(packet);
  if (findSession(request_id, from)) return nullptr;
  CFileSendTask* task = task_manager_.GetTask(request.sid.c_str());
  if (!task) return nullptr;
  const char* refusal = request.jid.empty()        ? "jid is empty"
                        : request.local_ip.empty() ? "ip is empty"
                        : request.author.empty()   ? "author is emtpy"
                        : request.versions.empty() ? "version is emtpy"
                                                   : nullptr;
  if (refusal) {
    KTP_LOG(kSource, "CUDPSrv::newConnection", kKtpDebug, "%s", refusal);
    task->Release();
    return nullptr;
  }
  CKTPPeer::AddPeer(request.jid.c_str(), request.local_ip.c_str(), request.server_port, request.author.c_str(),
                    request.versions.c_str());
  FILE* file = ktp_oen_file(task->GetFilePath().c_str(), "rb");
  if (!file) {
    KTP_LOG(kSource, "CUDPSrv::newConnection", kKtpDebug, "failed open file: %s", task->GetFilePath().c_str());
    task->Release();
    return nullptr;
  }
  auto* session = new (std::nothrow)
      CUDPClientSession(request, request_id, request.author.c_str(), this, task, from, next_key_, file);
  if (!session) {
    std::fclose(file);
    task->Release();
    return nullptr;
  }
  session->SetJID(request.jid.c_str());
  if (!session->IsValid()) {
    // Without its codec (or its timer) it could never send: drop it now, with its file.
    session->Close();
    delete session;
    task->Release();
    return nullptr;
  }
  live_[next_key_] = session;
  task->AddConnection(request.jid.c_str(), request.author.c_str(), AddressText(from).c_str(), ntohs(from->sin_port),
                      request.local_ip.c_str(), request.server_port);
  for (uint32_t tries = 0; tries <= kLastKey; ++tries) {
    next_key_ = next_key_ >= kLastKey ? kFirstKey : next_key_ + 1;
    if (!getConnection(next_key_)) break;
  }
  task->Release();
  return session;
}

void CUDPSrv::OnSessionFinished(CUDPClientSession* session) {
  auto it = live_.find(session->GetSessionKey());
  if (it == live_.end() || it->second != session)
    KTP_LOG(kSource, "CUDPSrv::OnSessionFinished", kKtpCategory, "Not found the connection to remove");
  else
    live_.erase(it);
  closing_.insert(session);
  if (sweep_timer_) sweep_timer_->Start(kSweepDelayMs);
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
