#include "kiteport/udp_client.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "kiteport/codec.h"
#include "kiteport/crc.h"
#include "kiteport/kiteport.h"
#include "kiteport/ktp_log.h"
#include "kiteport/ktp_peer.h"
#include "kiteport/packet_accept.h"
#include "kiteport/packet_crypt.h"
#include "kiteport/uv_loop.h"
#include "platform/text_util.h"

namespace kiteport {

namespace {

constexpr const char kSource[] = "UDPClient";

// Pacing and limits of a download.
constexpr uint64_t kTickMs = 100;             // the next tick after the last completed send
// Between the KTP_C2S_FILE_FINISHED repeats. The holder's session ends by itself once the last
// block is acknowledged, so the repeats only tell it, and a late copy of the last block that
// arrives meanwhile is acknowledged; waiting a whole tick between them would only delay the
// caller, whose file is complete already.
constexpr uint64_t kFinishGapMs = 2;
constexpr uint64_t kConfirmWaitMs = 1000;     // after confirming a session start
constexpr uint64_t kConnectWaitMs = 10000;    // after a request to a new holder
constexpr int32_t kMaxRequestTries = 10;      // retries per holder before moving on
// Ticks without any datagram during a transfer before the download gives up. A sender whose
// blocks are all lost (a path with a smaller MTU) sends about 31 of them 100 ms apart before it
// reduces its MTU, up to three times in a row; the download must outlast that silence.
constexpr int32_t kMaxMissedPings = 100;
constexpr int32_t kMaxFinishSends = 3;        // KTP_C2S_FILE_FINISHED is sent this often
constexpr int32_t kMaxHolderConnects = 3;     // each queued holder is connected this often


uint32_t NewRequestId() { return static_cast<uint32_t>(uv_gettime() % 0xFFFFFFFF); }

thread_local UDPClient::Milestones t_milestones;

}  // namespace

UDPClient* CreateUDPClient(const char* holder_ip, uint16_t holder_port, const char* local_ip,
                           uint16_t server_port, const char* own_author) {
  return new (std::nothrow) UDPClient(holder_ip, holder_port, local_ip, server_port, own_author);
}

}  // namespace kiteport

using namespace kiteport;

const UDPClient::Milestones& UDPClient::LastMilestones() { return t_milestones; }

const UDPClient::Handler UDPClient::kHandlers[KTP_CMD_INVALID_MAX] = {
    nullptr,                          // KTP_CMD_INVALID_MIN
    nullptr,                          // KTP_C2S_FILE_REQUEST
    &UDPClient::proc_start_session,   // KTP_S2C_FILE_SESSION_START
    nullptr,                          // KTP_C2S_FILE_SESSION_OK
    &UDPClient::proc_receive_buffer,  // KTP_S2C_BUFFER
    nullptr,                          // KTP_C2S_BUFFER_RECV
    nullptr,                          // KTP_C2S_FILE_FINISHED
    nullptr,                          // KTP_S2C_FILE_OK
    nullptr,                          // KTP_C2S_PING
    &UDPClient::proc_pong,            // KTP_S2C_PONG
    &UDPClient::proc_redirect,        // KTP_S2C_REDIRECT
    nullptr,                          // KTP_C2S_REDIRECT_RESPONSE
};

UDPClient::UDPClient(const char* holder_ip, uint16_t holder_port, const char* local_ip,
                     uint16_t server_port, const char* own_author)
    : request_id_(NewRequestId()),
      peer_ip_(zplat::OrEmpty(holder_ip)),
      peer_port_(holder_port),
      local_ip_(zplat::OrEmpty(local_ip)),
      server_port_(server_port),
      own_author_(zplat::OrEmpty(own_author)),
      origin_ip_(zplat::OrEmpty(holder_ip)),
      origin_port_(holder_port) {}

UDPClient::~UDPClient() {
  if (receiver_ != nullptr) receiver_->Release();
  Teardown();
  DiscardPartialFile();
}

void UDPClient::Cancel() {
  cancelled_.store(true, std::memory_order_release);
  zplat::MutexLock lock(&cancel_mu_);
  if (cancel_async_ != nullptr) uv_async_send(cancel_async_);
}

void UDPClient::OnCancel(uv_async_t* async) {
  auto* self = static_cast<UDPClient*>(async->data);
  if (self == nullptr || self->stopping_) return;
  KTP_LOG(kSource, "UDPClient::Run", kKtpCategory, "Download from %s:%d cancelled", self->peer_ip_.c_str(),
          self->peer_port_);
  self->fail_and_stop();
}

void UDPClient::SetReceiver(IDownloadReceiver* receiver) {
  if (receiver == nullptr) return;
  if (receiver_ != nullptr) receiver_->Release();
  receiver_ = static_cast<IDownloadReceiver*>(receiver->AddRef());
}

int32_t UDPClient::DownloadImage(const char* sid, const char* user_id, const char* author,
                                 const char* file_path) {
  static constexpr const char* kFn = "UDPClient::DownloadImage";
  const char* refusal = nullptr;
  if (zplat::Empty(sid)) refusal = "The image id is null or empty";
  else if (zplat::Empty(user_id)) refusal = "The user_id is null or emtpy";
  else if (zplat::Empty(author)) refusal = "The author is null or emtpy";
  else if (zplat::Empty(file_path)) refusal = "The file path is null or empty";
  if (refusal != nullptr) {
    KTP_LOG(kSource, kFn, kKtpCategory, "%s", refusal);
    return -1;
  }
  if (loop_ready_) return -1;  // one download per client
  t_milestones = Milestones{};

  int r = uv_loop_init(&loop_);
  if (r == 0) {
    loop_ready_ = true;
    udp_ = new (std::nothrow) CUVUDP<UDPClient>(this, &loop_);
    r = udp_ != nullptr ? udp_->Init() : UV_ENOMEM;
  }
  if (r == 0) r = udp_->SetDestination(peer_ip_.c_str(), peer_port_);
  if (r == 0) {
    auto* async = new (std::nothrow) uv_async_t;
    r = async != nullptr ? uv_async_init(&loop_, async, &UDPClient::OnCancel) : UV_ENOMEM;
    if (r == 0) {
      async->data = this;
      uv_unref(reinterpret_cast<uv_handle_t*>(async));  // only the download's own handles keep it running
      zplat::MutexLock lock(&cancel_mu_);
      cancel_async_ = async;
    } else {
      delete async;
    }
  }
  if (r == 0) {
    timer_ = new (std::nothrow) CUVTimer<UDPClient>(&loop_, this);
    if (timer_ == nullptr || !timer_->IsValid()) r = UV_ENOMEM;
  }
  if (r == 0) {
    sender_ = new (std::nothrow) UDPSender<UDPClient>(this, udp_->GetHandle());
    if (sender_ == nullptr) r = UV_ENOMEM;
  }
  if (r != 0) {
    KTP_LOG(kSource, kFn, kKtpCategory, "Failed fo uv init");
    Teardown();
    return r;
  }

  task_.reset(new (std::nothrow) CImageDownloadTask(local_ip_.c_str(), user_id, sid, author,
                                                    file_path, server_port_,
                                                    own_author_.c_str()));
  if (!task_) {
    Teardown();
    return -2;
  }
  file_path_ = file_path;

  int32_t result = 0;
  if (!KTP_MakeCodec(author, &send_codec_)) {
    KTP_LOG(kSource, kFn, kKtpCategory, "Failed to create aes");
    result = -3;
  }
  if (!KTP_MakeCodec(own_author_, &recv_codec_)) {
    KTP_LOG(kSource, kFn, kKtpCategory, "Failed to create aes");
    result = -4;
  }
  if (result != 0) Teardown();
  return result;
}

int32_t UDPClient::Run() {
  if (!task_ || !loop_ready_ || udp_ == nullptr || !send_codec_ || !recv_codec_) return -1;
  uint8_t* request = task_->MakeRequest(udp_->Port(), request_id_);
  if (request == nullptr) return -1;

  if (udp_->StartReceive() != 0) {
    KTP_LOG(kSource, "UDPClient::DownloadImage", kKtpCategory, "Failed fo uv init");
    Teardown();
    return -2;
  }
  // The tick runs from before the first send, so a request that cannot go out is retried.
  timer_->Start(kTickMs);
  // Unsent, the request goes out again at the next tick.
  (void)SendData(request);
  uv_update_time(&loop_);
  run_start_ms_ = last_progress_ms_ = uv_now(&loop_);
  // A cancellation that came before the loop existed, or before it ran.
  if (!cancelled_.load(std::memory_order_acquire)) uv_run(&loop_, UV_RUN_DEFAULT);

  if (!finished_) DiscardPartialFile();
  Teardown();
  return finished_ ? 0 : -2;
}

void UDPClient::Teardown() {
  {
    zplat::MutexLock lock(&cancel_mu_);
    if (cancel_async_ != nullptr)
      uv_close(reinterpret_cast<uv_handle_t*>(cancel_async_),
               [](uv_handle_t* h) { delete reinterpret_cast<uv_async_t*>(h); });
    cancel_async_ = nullptr;
  }
  delete timer_;
  timer_ = nullptr;
  // Sends still in flight complete (cancelled) while the loop closes; a detached sender
  // deletes itself at the last of them.
  if (sender_ != nullptr) sender_->Release();
  sender_ = nullptr;
  delete udp_;
  udp_ = nullptr;
  if (loop_ready_) {
    const int r = KTP_CloseLoop(&loop_);
    if (r != 0)
      KTP_LOG(kSource, "UDPClient::Run", kKtpCategory, "Loop close failed %d", r);
    loop_ready_ = false;
  }
}

void UDPClient::DiscardPartialFile() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  // What an unfinished download wrote goes; a file that had the target's name stays as it was.
  if (!temp_path_.empty()) std::remove(temp_path_.c_str());
  temp_path_.clear();
}

// A new file beside the target, under a name no one else uses, readable as an ordinary
// download would be.
bool UDPClient::OpenTemporaryFile() {
  const size_t slash = file_path_.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : file_path_.substr(0, slash == 0 ? 1 : slash);
  const std::string name = slash == std::string::npos ? file_path_ : file_path_.substr(slash + 1);
  std::string path = folder + "/." + name + ".ktp-XXXXXX";
  const int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return false;
  file_ = fchmod(fd, 0644) == 0 ? fdopen(fd, "wb") : nullptr;
  if (file_ == nullptr) {
    close(fd);
    std::remove(path.c_str());
    return false;
  }
  temp_path_ = path;
  return true;
}

bool UDPClient::FromCurrentHolder(const sockaddr* from) const {
  if (from == nullptr || from->sa_family != AF_INET || udp_ == nullptr) return false;
  const auto* a = reinterpret_cast<const sockaddr_in*>(from);
  const auto* d = reinterpret_cast<const sockaddr_in*>(udp_->Destination());
  return a->sin_port == d->sin_port && a->sin_addr.s_addr == d->sin_addr.s_addr;
}

void UDPClient::MarkProgress() { last_progress_ms_ = uv_now(&loop_); }

uint64_t UDPClient::TimeBudget() const {
  return base_budget_ms_ + static_cast<uint64_t>(file_size_ > 0 ? file_size_ : 0) / (bytes_per_ms_ > 0 ? bytes_per_ms_ : 1);
}

bool UDPClient::CheckProgress() {
  if (stopping_ || finished_) return true;
  const uint64_t now = uv_now(&loop_);
  const uint64_t idle = now - last_progress_ms_;
  if (idle >= no_progress_limit_ms_) {
    KTP_LOG(kSource, "UDPClient::On_UV_Timer", kKtpCategory, "No progress from %s:%d for %d ms", peer_ip_.c_str(),
            peer_port_, static_cast<int>(idle));
    fail_and_stop();
    return false;
  }
  if (started_ && now - run_start_ms_ >= TimeBudget()) {
    KTP_LOG(kSource, "UDPClient::On_UV_Timer", kKtpCategory, "Download from %s:%d takes too long: %d ms",
            peer_ip_.c_str(), peer_port_, static_cast<int>(now - run_start_ms_));
    fail_and_stop();
    return false;
  }
  return true;
}

void UDPClient::udp_receive(const uint8_t* datagram, size_t size, const sockaddr* from,
                            unsigned /*flags*/) {
  static constexpr const char* kFn = "UDPClient::udp_receive";
  if (stopping_) return;
  // Only the holder asked now may speak to this download.
  if (!FromCurrentHolder(from)) return;
  missed_pings_ = 0;
  if (datagram == nullptr) {
    KTP_LOG(kSource, kFn, kKtpCategory, "req is null");
  } else if (size < 4 || KTP_Get32(datagram, KTP_OFF_MAGIC) != KTP_MAGIC) {
    KTP_LOG(kSource, kFn, kKtpCategory, "Not support version (0X%08X): 0X%08X", KTP_MAGIC,
            size < 4 ? 0u : KTP_Get32(datagram, KTP_OFF_MAGIC));
  } else {
    uint8_t* packet = nullptr;
    {
      KtpLogMute quiet;
      packet = KTP_AcceptPacketInto(datagram, size, recv_codec_.get(), plain_, kSource, kFn, "Req dec failed");
    }
    if (packet == nullptr) {
      if (udp_->RecordRefusal())
        (void)KTP_AcceptPacketInto(datagram, size, recv_codec_.get(), plain_, kSource, kFn, "Req dec failed");
    } else {
      const uint32_t command = KTP_GetCommand(packet);
      if (command <= KTP_CMD_INVALID_MIN || command >= KTP_CMD_INVALID_MAX) {
        KTP_LOG(kSource, kFn, kKtpDebug, "Invalid command : %d", static_cast<int>(command));
      } else if (kHandlers[command] == nullptr) {
        KTP_LOG(kSource, kFn, kKtpCategory, "Not process function for %s",
                KTP_CMD_Name(static_cast<int32_t>(command)));
      } else {
        timer_->Stop();
        (this->*kHandlers[command])(packet);
        // The holder answers what the handler sent within microseconds: poll from now on, so
        // that the window covers the whole round trip.
        if (!stopping_) udp_->KeepPolling();
      }
    }
  }
  if (failed_) {
    StopLoop();
    return;
  }
  if (!CheckProgress()) return;
  // Whatever the handler did, a tick follows unless the loop is stopping.
  if (!stopping_ && !timer_->IsActive()) timer_->Start(TickDelay());
}

uint64_t UDPClient::TickDelay() const { return finished_ ? kFinishGapMs : kTickMs; }

void UDPClient::OnSendComplete(UDPSender<UDPClient>* /*sender*/, void* /*context*/,
                               int /*status*/) {
  if (!stopping_ && timer_ != nullptr) timer_->Start(TickDelay());
}

int UDPClient::SendData(uint8_t* packet) {
  const uint32_t command = KTP_GetCommand(packet);
  const int r = SendPacket(packet);
  if (command == KTP_C2S_BUFFER_RECV) {
    KTP_FreePacket(packet);
  } else {
    KTP_LOG(kSource, "UDPClient::SendData", kKtpCategory, "%s", "");
  }
  return r;
}

int UDPClient::SendPacket(uint8_t* packet) {
  KTP_SetCRC(packet);
  KTP_FitDatagramBuffer(sealed_, packet);
  // The crc was set from these bytes just now.
  const int32_t length = KTP_EncryptSealedInto(packet, send_codec_.get(), sealed_.data(), sealed_.size());
  if (length <= 0) {
    KTP_LOG(kSource, "UDPClient::SendData", kKtpCategory, "Encrypt header failed");
    return -1;
  }
  return sender_->SendCopy(sealed_.data(), length, nullptr, udp_->Destination());
}

// Builds, sends and frees a packet with one 32-bit body value (or none).
int UDPClient::SendCommand(uint32_t command, uint32_t id, uint32_t value) {
  KtpPacketPtr packet(KTP_AllocHeader(command));
  if (!packet) return -1;
  KTP_SetId(packet.get(), id);
  if (KTP_PacketLength(packet.get()) >= KTP_HEADER_SIZE + 4) KTP_Set32(packet.get(), KTP_OFF_VALUE, value);
  return SendData(packet.get());
}

void UDPClient::proc_start_session(uint8_t* packet) {
  static constexpr const char* kFn = "UDPClient::proc_start_session";
  if (finished_) return;  // the completed file is never opened again
  const uint32_t key = KTP_GetId(packet);
  if (started_) {
    // The session runs already: a repeat of its start is confirmed again, any other ignored.
    if (key == session_key_ && !block_seen_)
      (void)SendCommand(KTP_C2S_FILE_SESSION_OK, session_key_, static_cast<uint32_t>(file_size_));
    return;
  }
  file_size_ = static_cast<int32_t>(KTP_Get32(packet, KTP_OFF_VALUE));
  session_key_ = key;
  started_ = true;
  MarkProgress();
  if (file_size_ < 1) {
    KTP_LOG(kSource, kFn, kKtpCategory, "File size is invalid %d", file_size_);
    fail_and_stop();
    return;
  }
  KtpPacketPtr ok(KTP_AllocHeader(KTP_C2S_FILE_SESSION_OK));
  if (!ok) {
    KTP_LOG(kSource, kFn, kKtpCategory, "Alloc req failed");
    fail_and_stop();
    return;
  }
  KTP_SetId(ok.get(), session_key_);
  KTP_Set32(ok.get(), KTP_OFF_VALUE, static_cast<uint32_t>(file_size_));
  if (file_ == nullptr && !OpenTemporaryFile()) {
    KTP_LOG(kSource, kFn, kKtpCategory, "Failed open file %s", file_path_.c_str());
    fail_and_stop();
    return;
  }
  // Unsent, the confirmation goes out again at the next tick.
  (void)SendData(ok.get());
  t_milestones.confirmed_ns = uv_hrtime();
  timer_->Start(kConfirmWaitMs);
}

void UDPClient::proc_receive_buffer(uint8_t* packet) {
  static constexpr const char* kFn = "UDPClient::proc_receive_buffer";
  const uint32_t id = KTP_GetId(packet);
  if (!started_ || id != session_key_) {
    KTP_LOG(kSource, kFn, kKtpCategory, "Senssion : %d   %d\n", static_cast<int>(session_key_),
            static_cast<int>(id));
    if (finished_) FinishStep(id);
    return;
  }
  KTP_BufferBody block;
  if (!KTP_ReadBufferBody(packet, &block)) return;
  if (finished_) {
    // A repeat of the last segment: its acknowledgement was lost, so the holder still waits
    // for it before it counts the transfer as done.
    if (segments_.Write(block) >= 0) SendAck(id, block);
    FinishStep(id);
    return;
  }
  block_seen_ = true;
  const int32_t stored_before = segments_.GetBlocksStored();
  const int r = segments_.Write(block);
  // Only a block that is held now is acknowledged; a refused one is sent again.
  if (r >= 0) SendAck(id, block);
  if (r == 1 || segments_.GetBlocksStored() > stored_before) MarkProgress();
  if (r == 1) CompleteSegment();
}

void UDPClient::SendAck(uint32_t id, const KTP_BufferBody& block) {
  // Every field of the packet is set again for each block.
  if (!ack_) ack_.reset(KTP_AllocHeader(KTP_C2S_BUFFER_RECV));
  if (!ack_) return;
  KTP_SetId(ack_.get(), id);
  KTP_Set32(ack_.get(), KTP_ACK_SEGMENT_INDEX, static_cast<uint32_t>(block.segment_index));
  KTP_Set32(ack_.get(), KTP_ACK_BLOCK_INDEX, static_cast<uint32_t>(block.block_index));
  (void)SendPacket(ack_.get());  // a lost acknowledgement brings the block again
}

void UDPClient::CompleteSegment() {
  static constexpr const char* kFn = "UDPClient::proc_receive_buffer";
  const int32_t length = segments_.GetSegmentLength();
  if (length > file_size_ - bytes_received_) {
    KTP_LOG(kSource, kFn, kKtpCategory,
            "File received failed : received size is %d but should be %d",
            static_cast<int32_t>(static_cast<int64_t>(bytes_received_) + length), file_size_);
    failed_ = true;
    return;
  }
  bytes_received_ += length;
  if (receiver_ != nullptr)
    receiver_->OnSegment(segments_.GetBuffer(), length, bytes_received_, file_size_);
  if (file_ != nullptr &&
      std::fwrite(segments_.GetBuffer(), 1, static_cast<size_t>(length), file_) !=
          static_cast<size_t>(length)) {
    KTP_LOG(kSource, kFn, kKtpCategory, "Failed to write file %s", file_path_.c_str());
    failed_ = true;
    return;
  }
  segments_.Reset();
  if (bytes_received_ != file_size_) return;

  const int closed = file_ != nullptr ? std::fclose(file_) : 0;
  file_ = nullptr;
  // The whole file takes the target's name in one step; until then an older file of that name
  // stays as it was.
  if (closed != 0 || temp_path_.empty() || std::rename(temp_path_.c_str(), file_path_.c_str()) != 0) {
    KTP_LOG(kSource, kFn, kKtpCategory, "Failed to write file %s", file_path_.c_str());
    failed_ = true;
    return;
  }
  temp_path_.clear();
  finished_ = true;
  t_milestones.complete_ns = uv_hrtime();
  (void)SendCommand(KTP_C2S_FILE_FINISHED, session_key_, 0);  // repeated by the ticks
  ++finish_count_;
  KTP_LOG(kSource, kFn, kKtpCategory, "Succeeded receive file from %s:%d", peer_ip_.c_str(),
          peer_port_);
}

void UDPClient::proc_pong(uint8_t* /*packet*/) { missed_pings_ = 0; }

void UDPClient::proc_redirect(uint8_t* packet) {
  // Only an answer to the request asked now, before any session started, moves the download.
  if (KTP_GetId(packet) != request_id_ || started_) return;
  const uint32_t count = KTP_RedirectCount(packet);
  for (uint32_t i = 0; i < count; ++i) {
    KTP_RedirectEntry wire;
    if (!KTP_ReadRedirectEntry(packet, i, &wire)) break;
    CRedirectEntry entry{wire.jid, wire.author, wire.ip, wire.port, 0};
    if (!local_ip_.empty() && entry.ip == local_ip_ && entry.port == server_port_) continue;
    bool queued = false;
    for (const auto& h : holders_) queued = queued || h.SameHolder(entry);
    if (queued) continue;
    // A refused entry has no valid peer: the redirect to it is refused in turn.
    (void)CKTPPeer::AddPeer(entry.jid.c_str(), entry.ip.c_str(), entry.port, entry.author.c_str(),
                            KTP_SUPPORT_VERSIONS);
    holders_.push_back(std::move(entry));
  }
  redirected_ = true;
  redirect_next();
}

bool UDPClient::RekeySendCodec() {
  // Keyed with the task's author string, now that of the new holder.
  if (!KTP_MakeCodec(task_->GetAuthor(), &send_codec_)) {
    fail_and_stop();
    KTP_LOG(kSource, "UDPClient::redirect_next", kKtpDebug, "Redirect failed");
    return false;
  }
  return true;
}

void UDPClient::redirect_next() {
  while (!holders_.empty()) {
    CRedirectEntry entry = std::move(holders_.front());
    holders_.pop_front();
    if (!entry.IsUsable()) continue;
    if (task_->Redirect(entry.jid.c_str()) != 0) continue;
    if (!RekeySendCodec()) return;
    if (connect_to(entry.ip.c_str(), entry.port) < 0) continue;
    if (++entry.tries < kMaxHolderConnects) holders_.push_back(std::move(entry));
    return;
  }
  if (ReturnToOrigin()) return;
  fail_and_stop();
}

// The first holder answered with a redirect; once the holders it named have failed (or it named
// none but this instance), it is asked once more: its connections may have ended meanwhile, and
// a holder serves a requester it redirected before when that one comes back.
bool UDPClient::ReturnToOrigin() {
  if (!redirected_ || returned_to_origin_) return false;
  returned_to_origin_ = true;
  if (task_->Redirect(task_->GetUserId().c_str()) != 0) return false;
  if (!RekeySendCodec()) return true;  // already failed and stopping
  return connect_to(origin_ip_.c_str(), origin_port_) >= 0;
}

int UDPClient::connect_to(const char* ip, uint16_t port) {
  static constexpr const char* kFn = "UDPClient::connect_to";
  if (zplat::Empty(ip)) {
    KTP_LOG(kSource, kFn, kKtpCategory, "The ip is null or emtpy");
    return -1;
  }
  if (port == 0) {
    KTP_LOG(kSource, kFn, kKtpCategory, "The port is invalid");
    return -1;
  }
  if (local_ip_ == ip && port == server_port_) {
    KTP_LOG(kSource, kFn, kKtpCategory, "The dest ip and port is my server");
    return -1;
  }
  KTP_LOG(kSource, kFn, kKtpCategory, "Try to connect %s:%d", ip, port);
  const int r = udp_->SetDestination(ip, port);
  if (r != 0) {
    KTP_LOG(kSource, kFn, kKtpCategory, "Failed to connect %s:%d", ip, port);
    return r;
  }
  uint32_t id = NewRequestId();
  if (id == request_id_) ++id;  // a late answer to the old request must not match
  request_id_ = id;
  uint8_t* request = task_->MakeRequest(udp_->Port(), request_id_);
  if (request == nullptr) {
    KTP_LOG(kSource, kFn, kKtpCategory, "Req failed");
    return -1;
  }
  timer_->Start(kConnectWaitMs);
  // Unsent, the request goes out again at the next tick.
  (void)SendData(request);
  // The socket receives already; a failure here only means that it still does.
  (void)udp_->StartReceive();
  peer_ip_ = ip;
  peer_port_ = port;
  return 0;
}

void UDPClient::On_UV_Timer(CUVTimer<UDPClient>* /*timer*/) {
  static constexpr const char* kFn = "UDPClient::On_UV_Timer";
  timer_->Stop();
  if (stopping_) return;
  if (finished_) {
    FinishStep(session_key_);
  } else if (!CheckProgress()) {
    return;
  } else if (started_) {
    if (missed_pings_ < kMaxMissedPings) {
      // Until the first block shows that the confirmation arrived, it is sent again in place
      // of the ping: a lost confirmation would otherwise stall the session.
      if (block_seen_) {
        (void)SendCommand(KTP_C2S_PING, session_key_, KTP_PING_VALUE);
      } else {
        (void)SendCommand(KTP_C2S_FILE_SESSION_OK, session_key_, static_cast<uint32_t>(file_size_));
      }
      ++missed_pings_;
    } else {
      KTP_LOG(kSource, kFn, kKtpCategory, "Ping failed too more : %d", missed_pings_);
      fail_and_stop();
    }
  } else if (request_tries_ < kMaxRequestTries) {
    uint8_t* request = task_->MakeRequest(udp_->Port(), request_id_);
    if (request == nullptr) {
      fail_and_stop();
      KTP_LOG(kSource, kFn, kKtpCategory, "Failed to req file from %s:%d, request buffer is null",
              peer_ip_.c_str(), peer_port_);
    } else {
      (void)SendData(request);  // counted as a try either way
      ++request_tries_;
      KTP_LOG(kSource, kFn, kKtpCategory, "Req file from %s:%d timeout, retry for %d",
              peer_ip_.c_str(), peer_port_, request_tries_);
    }
  } else {
    request_tries_ = 0;
    KTP_LOG(kSource, kFn, kKtpCategory, "Failed to req file for from %s:%d and redirect to next",
            peer_ip_.c_str(), peer_port_);
    redirect_next();
  }
  if (!stopping_ && !timer_->IsActive()) timer_->Start(TickDelay());
}

void UDPClient::FinishStep(uint32_t id) {
  if (finish_count_ < kMaxFinishSends) {
    (void)SendCommand(KTP_C2S_FILE_FINISHED, id, 0);
    ++finish_count_;
  } else {
    StopLoop();
  }
}

void UDPClient::fail_and_stop() {
  failed_ = true;
  StopLoop();
}

void UDPClient::StopLoop() {
  stopping_ = true;
  if (timer_ != nullptr) timer_->Stop();
  if (udp_ != nullptr) udp_->StopReceive();
  if (loop_ready_) uv_stop(&loop_);
}
