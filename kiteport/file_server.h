// CUDPSrv: the instance's UDP file server. It binds the first free port of a range on all
// local interfaces, runs its own libuv loop on a thread of its own, and for each request of a
// served file opens a serving session, or answers with a redirect to other holders once the
// file has its full number of connections. A requester address and port has at most one live
// session, an address a few, the server a bounded number; session keys are random. Everything
// but start, stop and the accessors runs on the loop thread, without locks.
#pragma once

#include <netinet/in.h>
#include <uv.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corelet.h"
#include "kiteport/file_send_task_manager.h"
#include "kiteport/interfaces.h"
#include "kiteport/session_owner.h"
#include "kiteport/tvinterface.h"
#include "kiteport/udp_sender.h"
#include "kiteport/uv_timer.h"
#include "kiteport/uv_udp.h"
#include "platform/ref.h"

class CUDPClientSession;
struct KTP_FileRequestBody;

class CUDPSrv : public TVIntefaceWrap<IUDPSrv>, public kiteport::IServingSessionOwner {
 public:
  static constexpr const char kKtpClassName[] = "CUDPSrv";
  // Connections (pending plus succeeded) from which on a request is redirected or unanswered.
  static constexpr int32_t kMaxConnections = 5;
  // Live sessions in all and per requester address: far above what honest requesters need
  // (one download per address and port at a time), far below the descriptors and memory a
  // flood of requests could otherwise take.
  static constexpr size_t kMaxSessions = 64;
  static constexpr size_t kMaxSessionsPerAddress = 8;
  static_assert(kMaxSessionsPerAddress <= kMaxSessions);
  static constexpr uint32_t kFirstKey = 1001;
  static constexpr uint32_t kLastKey = 0xFFFFFF;
  // A finished session is deleted this long after the last session finished.
  static constexpr uint64_t kSweepDelayMs = 1000;
  // Silence after which a serving session fails: no packet received and no send completed.
  static constexpr uint64_t kSessionTimeoutMs = 20000;
  static constexpr uint16_t kFirstPort = 2701;
  static constexpr uint16_t kPortLimit = 2999;  // exclusive

  CUDPSrv();
  ~CUDPSrv() override;

  // The instance's author string, the key of everything this server receives. Set before
  // Start (KTP_ServerStart makes it once the server object exists).
  void SetAuthor(const char* author);

  // IUDPSrv
  uint16_t Start(uint16_t low_port, uint16_t high_port) override;
  int32_t Stop() override;
  uint16_t GetPort() override { return port_; }
  void ResetSendinfo() override {}
  IUDPFileSendTaskManager* GetTaskManager() override { return &task_manager_; }
  CFileSendTaskManager* TaskManager() { return &task_manager_; }

  // Called by the UDP wrapper for every receive.
  void udp_receive(const uint8_t* datagram, size_t size, const sockaddr* from, unsigned flags);
  void On_UV_Timer(CUVTimer<CUDPSrv>* timer);
  void OnSendComplete(UDPSender<CUDPSrv>* sender, void* context, int status);

  // IServingSessionOwner
  void OnSessionFinished(CUDPClientSession* session) override;
  uint64_t GetSessionTimeout() const override { return session_timeout_ms_; }
  uv_loop_t* GetLoop() override { return &loop_; }
  uv_udp_t* GetUDPHandle() override { return udp_ ? udp_->GetHandle() : nullptr; }

  // Silence after which a serving session fails; tests shorten it before Start.
  void SetSessionTimeout(uint64_t ms) { session_timeout_ms_ = ms; }

  // uv_loop_close's result at the stop: 0 when every handle had closed.
  int32_t LoopCloseResult() const { return loop_close_result_; }

 private:
  void process_file_request(const uint8_t* packet, const sockaddr_in* from, unsigned flags);
  CUDPClientSession* newConnection(const uint8_t* packet, const KTP_FileRequestBody& request,
                                   const sockaddr_in* from);
  uint8_t* MakeRedirection(CFileSendTask* task);
  void SendRedirect(const uint8_t* request_packet, const KTP_FileRequestBody& request, uint8_t* redirect,
                    const sockaddr_in* from);
  CUDPClientSession* getConnection(uint32_t key);
  CUDPClientSession* findSession(uint32_t request_id, const sockaddr_in* from);
  // The live session of a requester address and port, whatever its request.
  CUDPClientSession* SessionOf(const sockaddr_in* from);
  size_t SessionsOfAddress(const sockaddr_in* from) const;
  // A random key that no live session has; false when no randomness could be had.
  [[nodiscard]] bool NewSessionKey(uint32_t* key);
  int32_t LiveSessionsFor(const CFileSendTask* task) const;
  bool WasRedirected(const std::string& sid, const std::string& jid) const;
  void RememberRedirect(const std::string& sid, const std::string& jid);
  static void LoopThread(CUDPSrv* server);
  static void OnWakeUp(uv_async_t* async);
  // On the loop's thread (or the caller's when no loop thread ran): close every handle.
  void CloseHandles();
  // After the loop ended: drain it, close it, delete what the callbacks used.
  void FinishStop();

  bool loop_ready_ = false;
  uv_loop_t loop_{};
  bool wakeup_ready_ = false;
  uv_async_t wakeup_{};
  std::map<uint32_t, CUDPClientSession*> live_;
  std::set<CUDPClientSession*> closing_;
  CUVTimer<CUDPSrv>* sweep_timer_ = nullptr;
  CUVUDP<CUDPSrv>* udp_ = nullptr;
  UDPSender<CUDPSrv>* sender_ = nullptr;
  uint16_t port_ = 0;
  zplat::Ref<IAES> codec_;
  std::vector<uint8_t> plain_;  // the packet of the datagram being handled, reused
  uint32_t next_key_ = 0;       // the key the next session gets, random; 0 when none could be drawn
  std::thread loop_thread_;
  bool stopped_ = false;
  int32_t loop_close_result_ = 0;
  std::string author_;
  uint64_t session_timeout_ms_ = kSessionTimeoutMs;
  // Requesters that were sent a redirect, per served file: one that comes back with a new
  // request is served directly while the file has room for a session.
  std::map<std::string, std::set<std::string>> redirected_;
  CFileSendTaskManager task_manager_;
};

namespace kiteport {

// A new server with reference count 1, or null.
CUDPSrv* CreateUDPSrv();

}  // namespace kiteport
