#include "kiteport/client_session.h"

#include <arpa/inet.h>

#include <limits>
#include <new>

#include "kiteport/crc.h"
#include "kiteport/file_send_task.h"
#include "kiteport/file_server.h"
#include "kiteport/ktp_log.h"
#include "kiteport/protocol.h"

namespace {
constexpr const char kSource[] = "UDPClientSession";

// A 32-bit size field carries the file; larger or unreadable sizes cannot be served.
int64_t FileSize(FILE* file) {
  if (!file || std::fseek(file, 0, SEEK_END) != 0) return -1;
  const int64_t size = ftello(file);
  if (std::fseek(file, 0, SEEK_SET) != 0) return -1;
  return size >= 0 && size <= std::numeric_limits<int32_t>::max() ? size : -1;
}
}  // namespace

CUDPClientSession::CUDPClientSession(const KTP_FileRequestBody& request, uint32_t request_id, const char* author,
                                     CUDPSrv* server, CFileSendTask* task, const sockaddr_in* source,
                                     uint32_t session_key, FILE* file)
    : server_(server), task_(task), request_id_(request_id), session_key_(session_key), file_(file) {
  if (task_) task_->AddRef();
  if (author && *author) {
    author_ = author;
    if (PALA_CreateAESCodec(&codec_) != 0 || !codec_) {
      codec_ = nullptr;
      KTP_LOG(kSource, "CUDPClientSession::CUDPClientSession", kKtpCategory, "The aes create failed");
    } else {
      codec_->SetKey(author_.data(), static_cast<int32_t>(author_.size()));
    }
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
    uv_ip4_addr(text, port_, &requester_);
  }
  file_size_ = FileSize(file_);
  sender_ = new UDPSender<CUDPClientSession>(this, server_->GetUDPHandle());
  idle_timer_ = new CUVTimer<CUDPClientSession>(server_->GetLoop(), this);
}

CUDPClientSession::~CUDPClientSession() { Close(); }

bool CUDPClientSession::IsValid() const {
  return codec_ && file_ && file_size_ >= 0 && idle_timer_ && idle_timer_->IsValid() && requester_.sin_port != 0;
}

uv_loop_t* CUDPClientSession::GetLoop() const { return server_->GetLoop(); }

void CUDPClientSession::SetJID(const char* jid) {
  if (!jid || !*jid) {
    KTP_LOG(kSource, "CUDPClientSession::SetJID", kKtpCategory, "The jid is null");
    return;
  }
  jid_ = jid;
}

int CUDPClientSession::SendBlock(uint8_t* packet, void* context) {
  // The block sender set the crc from these bytes just before.
  return sender_ ? sender_->Send2Sealed(packet, codec_, reinterpret_cast<const sockaddr*>(&requester_), context)
                 : -1;
}

int CUDPClientSession::SendSealedBlock(const uint8_t* datagram, int32_t length, void* context) {
  return sender_ ? sender_->SendCopy(datagram, length, context, reinterpret_cast<const sockaddr*>(&requester_)) : -1;
}

void CUDPClientSession::SendSessionStart() {
  KtpPacketPtr p(KTP_AllocHeader(KTP_S2C_FILE_SESSION_START));
  if (!p || !sender_) return;
  KTP_Set32(p.get(), KTP_OFF_VALUE, static_cast<uint32_t>(file_size_ < 0 ? 0 : file_size_));
  KTP_SetId(p.get(), session_key_);
  KTP_SetCRC(p.get());
  sender_->Send2(p.get(), codec_, reinterpret_cast<const sockaddr*>(&requester_), nullptr);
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
      KtpPacketPtr ok(KTP_AllocHeader(KTP_S2C_FILE_OK));
      if (ok && sender_) {
        KTP_SetId(ok.get(), session_key_);
        KTP_SetCRC(ok.get());
        sender_->Send2(ok.get(), codec_, reinterpret_cast<const sockaddr*>(&requester_), nullptr);
      }
      break;
    }
    case KTP_C2S_PING:
      break;
    default:
      KTP_LOG(kSource, "CUDPClientSession::sv_recv_cb", kKtpCategory, "Unkown command %d (%s)",
              static_cast<int>(command), KTP_CMD_Name(static_cast<int32_t>(command)));
      break;
  }
  if (idle_timer_) idle_timer_->Start(server_->GetSessionTimeout());
}

void CUDPClientSession::StartSend() {
  block_sender_ = new (std::nothrow) CUDPBlockBufferSender(this, file_size_);
  if (!block_sender_) {
    EndSession(false);
    return;
  }
  block_sender_->InitBuffers();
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
    success = block_sender_ && !block_sender_->ReadFailed() && block_sender_->BytesRead() == file_size_;
  }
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
  server_->OnSessionFinished(this);
}

void CUDPClientSession::On_UV_Timer(CUVTimer<CUDPClientSession>* timer) {
  timer->Stop();
  EndSession(false);
}

void CUDPClientSession::OnSendComplete(UDPSender<CUDPClientSession>*, void* context, int) {
  if (block_sender_ && context == block_sender_) block_sender_->StartTimer(CUDPBlockBufferSender::kRetryDelayMs);
  if (idle_timer_) idle_timer_->Start(server_->GetSessionTimeout());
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
  if (task_) {
    task_->Release();
    task_ = nullptr;
  }
  if (codec_) {
    codec_->Release();
    codec_ = nullptr;
  }
  delete idle_timer_;
  idle_timer_ = nullptr;
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
}
