// CUDPClientSession: the file server's side of one transfer, one requester asking for one
// served file. The server creates it for a new request and hands it every packet whose id is
// its session key; the session starts the block sender when the requester confirms, answers
// the requester's finish, ends the transfer after 20 s of silence and reports the outcome to
// the served task. Runs on the server's loop thread only.
#pragma once

#include <netinet/in.h>
#include <uv.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "corelet.h"
#include "kiteport/block_sender.h"
#include "kiteport/udp_sender.h"
#include "kiteport/uv_timer.h"

class CUDPSrv;
class CFileSendTask;
struct KTP_FileRequestBody;

class CUDPClientSession : public IBlockSenderOwner {
 public:
  static constexpr const char kKtpClassName[] = "CUDPClientSession";

  // Takes a reference to the task and owns the file. request_id is the request's id field.
  CUDPClientSession(const KTP_FileRequestBody& request, uint32_t request_id, const char* author,
                    CUDPSrv* server, CFileSendTask* task, const sockaddr_in* source, uint32_t session_key,
                    FILE* file);
  virtual ~CUDPClientSession();
  CUDPClientSession(const CUDPClientSession&) = delete;
  CUDPClientSession& operator=(const CUDPClientSession&) = delete;

  // False when the session cannot serve (no codec, no loop resources, unreadable size): the
  // server then drops it at once instead of holding the file and a connection slot.
  bool IsValid() const;

  void SetJID(const char* jid);
  void SendSessionStart();
  void sv_recv_cb(const uint8_t* packet);
  void StartSend();
  void EndSession(bool success) override;
  void On_UV_Timer(CUVTimer<CUDPClientSession>* timer);
  void OnSendComplete(UDPSender<CUDPClientSession>* sender, void* context, int status);
  bool IsFinished() const { return finished_ != 0; }
  // Releases everything the session holds; the server calls it before deleting the session.
  void Close();

  uint32_t GetRequestId() const { return request_id_; }
  uint32_t GetAddress() const { return address_; }  // host order
  uint16_t GetPort() const { return port_; }        // host order
  CFileSendTask* GetTask() const { return task_; }

  // IBlockSenderOwner
  uint32_t GetSessionKey() const override { return session_key_; }
  uv_loop_t* GetLoop() const override;
  IAES* GetCodec() const override { return codec_; }
  int SendBlock(uint8_t* packet, void* context) override;
  int SendSealedBlock(const uint8_t* datagram, int32_t length, void* context) override;

 private:
  void StopIdleTimer();

  CUDPSrv* server_;
  CFileSendTask* task_;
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
  FILE* file_;
  int64_t file_size_ = -1;
  CUDPBlockBufferSender* block_sender_ = nullptr;
  IAES* codec_ = nullptr;
  UDPSender<CUDPClientSession>* sender_ = nullptr;
  CUVTimer<CUDPClientSession>* idle_timer_ = nullptr;
  uint8_t sender_created_ = 0;
  uint8_t finished_ = 0;
};
