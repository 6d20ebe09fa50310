// The download client: fetches one file from another instance's file server on the calling
// thread, with a private event loop, one socket, one tick timer and one sender. It asks the
// holder for the file, follows redirects to other holders, confirms the session, acknowledges
// every block it keeps, hands each finished segment to the caller's receiver and to the file,
// and ends the transfer with KTP_C2S_FILE_FINISHED. The file is written under a temporary name
// in the target folder and takes its name only when it is whole. Another thread may cancel a
// running download; it also ends by itself when it stops making progress or runs far longer
// than its size needs.
#pragma once

#include <uv.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "corelet.h"
#include "kiteport/download_task.h"
#include "kiteport/interfaces.h"
#include "kiteport/tvinterface.h"
#include "kiteport/udp_buffer_receiver.h"
#include "kiteport/udp_sender.h"
#include "kiteport/uv_timer.h"
#include "kiteport/uv_udp.h"
#include "platform/mutex.h"
#include "platform/ref.h"

// A further holder of the file, learned from a redirect.
struct CRedirectEntry {
  std::string jid;
  std::string author;
  std::string ip;
  uint16_t port = 0;
  int32_t tries = 0;

  bool SameHolder(const CRedirectEntry& other) const { return ip == other.ip && port == other.port; }
  bool IsUsable() const { return !ip.empty() && port > 0; }
};

class UDPClient : public TVIntefaceWrap<IUDPFileReceiver> {
 public:
  static constexpr const char kKtpClassName[] = "UDPClient";
  // Without any progress (a session start, a new block) for this long, the download fails: the
  // silence after which a holder gives up its session, and above the slowest honest stretch,
  // a sender's three MTU reductions of 31 unacknowledged blocks 100 ms apart.
  static constexpr uint64_t kNoProgressLimitMs = 20000;
  static_assert(kNoProgressLimitMs > 3 * 31 * 100);
  // However steady the progress, a transfer ends once it has run this long plus its size at
  // kSlowestBytesPerMs: a rate far below any honest path (512-byte datagrams, one per round
  // trip, several ms each), so only a holder that trickles a file out on purpose meets it.
  static constexpr uint64_t kBaseBudgetMs = 120000;
  static constexpr uint64_t kSlowestBytesPerMs = 16;

  // holder_ip/holder_port: the holder asked first. local_ip/server_port: this instance's own
  // address and file-server port, carried in every request. own_author: this instance's
  // author string, the key of everything the holders send back.
  UDPClient(const char* holder_ip, uint16_t holder_port, const char* local_ip,
            uint16_t server_port, const char* own_author);

  void SetReceiver(IDownloadReceiver* receiver) override;
  // 0, or: -1 a missing argument, a libuv error when the loop, socket or timer cannot be set
  // up, -2 no memory for the task, -3/-4 the send/receive codec cannot be made.
  int32_t DownloadImage(const char* sid, const char* user_id, const char* author,
                        const char* file_path) override;
  // 0 when the whole file arrived and took its name, -2 when not, -1 when nothing could run.
  int32_t Run() override;

  // For tests: a shorter no-progress limit, a smaller time budget.
  void SetNoProgressLimit(uint64_t ms) { no_progress_limit_ms_ = ms; }
  void SetTimeBudgetForTesting(uint64_t base_ms, uint64_t bytes_per_ms) {
    base_budget_ms_ = base_ms;
    bytes_per_ms_ = bytes_per_ms;
  }

  // When the last download on the calling thread confirmed its session start and when its
  // file was complete (uv_hrtime() nanoseconds, 0 when it did not get that far): what a
  // benchmark needs to tell the set-up, the transfer and the finishing apart.
  struct Milestones {
    uint64_t confirmed_ns = 0;
    uint64_t complete_ns = 0;
  };
  static const Milestones& LastMilestones();

  // From any thread: ends a running download (Run then returns -2), or the next one to run.
  void Cancel();

  // Called by the socket wrapper, the tick timer and the sender, on the download's thread.
  void udp_receive(const uint8_t* datagram, size_t size, const sockaddr* from, unsigned flags);
  void On_UV_Timer(CUVTimer<UDPClient>* timer);
  void OnSendComplete(UDPSender<UDPClient>* sender, void* context, int status);

 protected:
  ~UDPClient() override;

 private:
  using Handler = void (UDPClient::*)(uint8_t* packet);

  // Each of these gives 0 or the error of the encryption or the send. Every packet the client
  // sends is sent again by the tick logic or answered by a repeat of the holder's, so a failed
  // send is only a lost datagram; callers that need not react discard the result on purpose.
  [[nodiscard]] int SendData(uint8_t* packet);
  // SendData's crc, encryption and send, leaving the packet to the caller.
  [[nodiscard]] int SendPacket(uint8_t* packet);
  [[nodiscard]] int SendCommand(uint32_t command, uint32_t id, uint32_t value);
  void proc_start_session(uint8_t* packet);
  void proc_receive_buffer(uint8_t* packet);
  void proc_pong(uint8_t* packet);
  void SendAck(uint32_t id, const KTP_BufferBody& block);
  void proc_redirect(uint8_t* packet);
  int connect_to(const char* ip, uint16_t port);
  void redirect_next();
  bool ReturnToOrigin();
  bool RekeySendCodec();
  void fail_and_stop();
  void StopLoop();
  void FinishStep(uint32_t id);
  uint64_t TickDelay() const;
  void CompleteSegment();
  bool CheckProgress();
  uint64_t TimeBudget() const;
  [[nodiscard]] bool OpenTemporaryFile();
  static void OnCancel(uv_async_t* async);
  void MarkProgress();
  bool FromCurrentHolder(const sockaddr* from) const;
  void Teardown();
  void DiscardPartialFile();

  static const Handler kHandlers[kiteport::KTP_CMD_INVALID_MAX];

  IDownloadReceiver* receiver_ = nullptr;
  uv_loop_t loop_{};
  bool loop_ready_ = false;
  uint32_t request_id_;
  uint32_t session_key_ = 0;
  bool started_ = false;
  bool block_seen_ = false;  // a block of the current session arrived: it was confirmed
  CUVTimer<UDPClient>* timer_ = nullptr;
  CUVUDP<UDPClient>* udp_ = nullptr;
  UDPSender<UDPClient>* sender_ = nullptr;
  std::string file_path_;
  std::string temp_path_;  // where the file is written until it is whole; empty when none
  FILE* file_ = nullptr;
  int32_t file_size_ = 0;
  int32_t bytes_received_ = 0;
  bool finished_ = false;
  bool failed_ = false;
  bool stopping_ = false;
  CUDPBufferReceiver segments_;
  int32_t finish_count_ = 0;
  std::unique_ptr<CImageDownloadTask> task_;
  std::string peer_ip_;
  uint16_t peer_port_;
  zplat::Ref<IAES> send_codec_;
  zplat::Ref<IAES> recv_codec_;
  std::string local_ip_;
  uint16_t server_port_;
  std::string own_author_;
  std::deque<CRedirectEntry> holders_;
  int32_t request_tries_ = 0;
  int32_t missed_pings_ = 0;

  // The holder asked first: after the redirect targets failed it is asked once more.
  std::string origin_ip_;
  uint16_t origin_port_;
  bool redirected_ = false;  // a redirect for the current request arrived
  bool returned_to_origin_ = false;
  uint64_t last_progress_ms_ = 0;
  uint64_t no_progress_limit_ms_ = kNoProgressLimitMs;
  uint64_t run_start_ms_ = 0;
  uint64_t base_budget_ms_ = kBaseBudgetMs;
  uint64_t bytes_per_ms_ = kSlowestBytesPerMs;

  // Cancellation from another thread: the flag, and the wake-up of the loop while it exists.
  std::atomic<bool> cancelled_{false};
  zplat::Mutex cancel_mu_;
  uv_async_t* cancel_async_ GUARDED_BY(cancel_mu_) = nullptr;  // closed in Teardown

  // Reused for every datagram: the packet of the one being handled, the datagram being sent,
  // and the acknowledgement (one per block).
  std::vector<uint8_t> plain_;
  std::vector<uint8_t> sealed_;
  kiteport::KtpPacketPtr ack_;
};

namespace kiteport {

// A client for the holder at ip:port with this instance's facts; null when memory runs out.
UDPClient* CreateUDPClient(const char* holder_ip, uint16_t holder_port, const char* local_ip,
                           uint16_t server_port, const char* own_author);

}  // namespace kiteport
