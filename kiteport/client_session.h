// CUDPClientSession: the file server's side of one transfer, one requester asking for one
// served file. The server creates it for a new request and hands it every packet whose id is
// its session key; the session opens the file and starts the block sender when the requester
// confirms, ends the transfer when every block was acknowledged or the requester says it has
// the whole file, fails it after 20 s of silence and reports the outcome to the served task.
// It reaches its server only through IServingSessionOwner. Runs on the server's loop thread.
#pragma once

#include <netinet/in.h>
#include <uv.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "corelet.h"
#include "kiteport/block_sender.h"
#include "kiteport/file_send_task.h"
#include "kiteport/session_owner.h"
#include "kiteport/udp_sender.h"
#include "kiteport/uv_timer.h"
#include "platform/ref.h"

struct KTP_FileRequestBody;

class CUDPClientSession : public kiteport::IBlockSenderOwner {
 public:
  static constexpr const char kKtpClassName[] = "CUDPClientSession";

  // Takes a reference to the task. request_id is the request's id field; file_size the size of
  // the task's file, announced in the session start. The file itself is opened only when the
  // requester confirms.
  CUDPClientSession(const KTP_FileRequestBody& request, uint32_t request_id, const char* author,
                    kiteport::IServingSessionOwner* owner, CFileSendTask* task, const sockaddr_in* source,
                    uint32_t session_key, int64_t file_size);
  virtual ~CUDPClientSession();
  CUDPClientSession(const CUDPClientSession&) = delete;
  CUDPClientSession& operator=(const CUDPClientSession&) = delete;

  // False when the session cannot serve (no codec, no loop resources, no size): the server
  // then drops it at once instead of holding a connection slot.
  bool IsValid() const;

  void SetJID(const char* jid);
  void SendSessionStart();
  void sv_recv_cb(const uint8_t* packet);
  void StartSend();
  void EndSession(bool success) override;
  // The requester went on to another request from the same address and port: this one fails.
  void Abandon() { Finish(false); }
  void On_UV_Timer(CUVTimer<CUDPClientSession>* timer);
  void OnSendComplete(UDPSender<CUDPClientSession>* sender, void* context, int status);
  bool IsFinished() const { return finished_ != 0; }
  // Releases everything the session holds; the server calls it before deleting the session.
  void Close();

  uint32_t GetRequestId() const { return request_id_; }
  uint32_t GetAddress() const { return address_; }  // host order
  uint16_t GetPort() const { return port_; }        // host order
  CFileSendTask* GetTask() const { return task_.get(); }
  bool HasFileOpen() const { return file_ != nullptr; }

  // IBlockSenderOwner
  uint32_t GetSessionKey() const override { return session_key_; }
  uv_loop_t* GetLoop() const override { return owner_->GetLoop(); }
  IAES* GetCodec() const override { return codec_.get(); }
  [[nodiscard]] int SendBlock(uint8_t* packet, void* context) override;
  [[nodiscard]] int SendSealedBlock(const uint8_t* datagram, int32_t length, void* context) override;

 private:
  // Sends a packet of the session (crc set here) with no context; 0 or an error.
  int SendControl(uint8_t* packet);
  // The end of the transfer, reported once.
  void Finish(bool success);
  // The requester says it has the whole file: true when everything was read and handed to the
  // block sender, so the only thing missing can be a lost acknowledgement.
  bool EverythingSent() const;
  void StopIdleTimer();

  kiteport::IServingSessionOwner* const owner_;
  zplat::Ref<CFileSendTask> task_;
  sockaddr_in requester_{};
  std::string jid_;
  std::string address_text_;
  uint32_t address_ = 0;
  uint16_t port_ = 0;
  uint32_t request_id_;
  std::string local_ip_;
  uint16_t server_port_ = 0;
  std::string author_;
  uint32_t session_key_;
  FILE* file_ = nullptr;
  int64_t file_size_ = -1;
  CUDPBlockBufferSender* block_sender_ = nullptr;
  zplat::Ref<IAES> codec_;
  UDPSender<CUDPClientSession>* sender_ = nullptr;
  CUVTimer<CUDPClientSession>* idle_timer_ = nullptr;
  uint8_t sender_created_ = 0;
  uint8_t finished_ = 0;
};
