#include "kiteport/client_session.h"

#include <arpa/inet.h>

#include <new>

#include "kiteport/codec.h"
#include "kiteport/crc.h"
#include "kiteport/kiteport.h"
#include "kiteport/ktp_log.h"
#include "kiteport/protocol.h"

namespace kiteport {

namespace {
constexpr const char kSource[] = "UDPClientSession";
}  // namespace

}  // namespace kiteport

using namespace kiteport;

CUDPClientSession::CUDPClientSession(const KTP_FileRequestBody& request, uint32_t request_id, const char* author,
                                     IServingSessionOwner* owner, CFileSendTask* task, const sockaddr_in* source,
                                     uint32_t session_key, int64_t file_size)
    : owner_(owner), request_id_(request_id), session_key_(session_key), file_size_(file_size) {
  if (task) {
    task->AddRef();
    task_.reset(task);
  }
  if (author && *author) {
    author_ = author;
    if (!KTP_MakeCodec(author_, &codec_))
      KTP_LOG(kSource, "CUDPClientSession::CUDPClientSession", kKtpCategory, "The aes create failed");
  } else {
    KTP_LOG(kSource, "CUDPClientSession::CUDPClientSession", kKtpCategory, "The author is null");
  }
  local_ip_ = request.local_ip;
  server_port_ = request.server_port;
  if (source) {
    address_ = ntohl(source->sin_addr.s_addr);
    port_ = ntohs(source->sin_port);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &source->sin_addr, text, sizeof text);
    address_text_ = text;
    KTP_LOG(kSource, "CUDPClientSession::CUDPClientSession", kKtpCategory, "Connected by %s:%d\n", text, port_);
    if (uv_ip4_addr(text, port_, &requester_) != 0) requester_ = sockaddr_in{};
  }
  sender_ = new (std::nothrow) UDPSender<CUDPClientSession>(this, owner_->GetUDPHandle());
  idle_timer_ = new (std::nothrow) CUVTimer<CUDPClientSession>(owner_->GetLoop(), this);
}

CUDPClientSession::~CUDPClientSession() { Close(); }

bool CUDPClientSession::IsValid() const {
  return codec_ && sender_ && file_size_ >= 0 && idle_timer_ && idle_timer_->IsValid() && requester_.sin_port != 0;
}

void CUDPClientSession::SetJID(const char* jid) {
  if (!jid || !*jid) {
    KTP_LOG(kSource, "CUDPClientSession::SetJID", kKtpCategory, "The jid is null");
    return;
  }
  jid_ = jid;
}

int CUDPClientSession::SendBlock(uint8_t* packet, void* context) {
  // The block sender set the crc from these bytes just before.
  return sender_ ? sender_->Send2Sealed(packet, codec_.get(), reinterpret_cast<const sockaddr*>(&requester_),
                                        context)
                 : -1;
}

int CUDPClientSession::SendSealedBlock(const uint8_t* datagram, int32_t length, void* context) {
  return sender_ ? sender_->SendCopy(datagram, length, context, reinterpret_cast<const sockaddr*>(&requester_)) : -1;
}

int CUDPClientSession::SendControl(uint8_t* packet) {
  KTP_SetId(packet, session_key_);
  KTP_SetCRC(packet);
  return sender_ ? sender_->Send2(packet, codec_.get(), reinterpret_cast<const sockaddr*>(&requester_), nullptr) : -1;
}

void CUDPClientSession::SendSessionStart() {
  KtpPacketPtr p(KTP_AllocHeader(KTP_S2C_FILE_SESSION_START));
  if (!p) return;
  KTP_Set32(p.get(), KTP_OFF_VALUE, static_cast<uint32_t>(file_size_ < 0 ? 0 : file_size_));
  // Unanswered, the requester asks again and gets the session start once more.
  (void)SendControl(p.get());
}

void CUDPClientSession::sv_recv_cb(const uint8_t* packet) {
  if (idle_timer_) idle_timer_->Stop();
  const uint32_t command = KTP_GetCommand(packet);
  switch (command) {
    case KTP_C2S_FILE_SESSION_OK:
      if (!sender_created_ && !finished_) {
        sender_created_ = 1;
        StartSend();
      }
      break;
    case KTP_C2S_BUFFER_RECV:
      if (block_sender_) block_sender_->OnBufferRecv(packet);
      break;
    case KTP_C2S_FILE_FINISHED: {
      // The requester has every byte: when all of them went out, the transfer is a success even
      // if the acknowledgement of the last block was lost on the way.
      if (!finished_ && EverythingSent()) Finish(true);
      KtpPacketPtr ok(KTP_AllocHeader(KTP_S2C_FILE_OK));
      // The requester repeats its finish and ends on its own; a lost answer changes nothing.
      if (ok) (void)SendControl(ok.get());
      break;
    }
    case KTP_C2S_PING:
      break;
    default:
      KTP_LOG(kSource, "CUDPClientSession::sv_recv_cb", kKtpCategory, "Unkown command %d (%s)",
              static_cast<int>(command), KTP_CMD_Name(static_cast<int32_t>(command)));
      break;
  }
  if (idle_timer_) idle_timer_->Start(owner_->GetSessionTimeout());
}

bool CUDPClientSession::EverythingSent() const {
  return block_sender_ && !block_sender_->ReadFailed() && block_sender_->BytesRead() == file_size_;
}

void CUDPClientSession::StartSend() {
  // The file is held only from the confirmation on: requests alone never open it.
  const std::string& path = task_ ? task_->GetFilePath() : std::string();
  file_ = ktp_oen_file(path.c_str(), "rb");
  if (!file_) {
    KTP_LOG(kSource, "CUDPClientSession::StartSend", kKtpDebug, "failed open file: %s", path.c_str());
    EndSession(false);
    return;
  }
  block_sender_ = new (std::nothrow) CUDPBlockBufferSender(this, file_size_);
  if (!block_sender_) {
    EndSession(false);
    return;
  }
  block_sender_->InitBuffers();
  if (!block_sender_->Ready() && file_size_ > 0) {
    EndSession(false);
    return;
  }
  EndSession(true);
}

void CUDPClientSession::StopIdleTimer() {
  delete idle_timer_;  // stops it; allowed inside its own expiry
  idle_timer_ = nullptr;
}

void CUDPClientSession::EndSession(bool success) {
  if (finished_) return;
  if (success) {
    if (block_sender_ && block_sender_->StartSendWithFile(file_) == 0) return;
    // Nothing more was read: the transfer succeeded only when every announced byte went out
    // and was acknowledged. A read error, a failed buffer or a file that shrank is a failure.
    success = EverythingSent();
  }
  Finish(success);
}

void CUDPClientSession::Finish(bool success) {
  if (finished_) return;
  StopIdleTimer();
  if (task_) {
    if (success)
      task_->ConnectionSucceeded(jid_.c_str(), author_.c_str(), address_text_.c_str(), port_, local_ip_.c_str(),
                                 server_port_);
    else
      task_->RemoveConnection(jid_.c_str(), address_text_.c_str(), port_);
  }
  if (block_sender_) block_sender_->Stop();
  finished_ = 1;
  owner_->OnSessionFinished(this);
}

void CUDPClientSession::On_UV_Timer(CUVTimer<CUDPClientSession>* timer) {
  timer->Stop();
  EndSession(false);
}

void CUDPClientSession::OnSendComplete(UDPSender<CUDPClientSession>*, void* context, int) {
  if (block_sender_ && context == block_sender_) block_sender_->StartTimer(CUDPBlockBufferSender::kRetryDelayMs);
  if (idle_timer_) idle_timer_->Start(owner_->GetSessionTimeout());
}

void CUDPClientSession::Close() {
  if (sender_) {
    sender_->Release();  // deleted, or detached until its last send completes
    sender_ = nullptr;
  }
  if (block_sender_) {
    block_sender_->Stop();
    delete block_sender_;
    block_sender_ = nullptr;
  }
  task_.reset();
  codec_.reset();
  delete idle_timer_;
  idle_timer_ = nullptr;
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
}
