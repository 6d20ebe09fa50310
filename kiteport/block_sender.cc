#include "kiteport/block_sender.h"

#include <algorithm>
#include <cstring>

#include "kiteport/crc.h"
#include "kiteport/ktp_log.h"
#include "kiteport/packet_crypt.h"
#include "kiteport/protocol.h"

namespace kiteport {

namespace {
constexpr const char kSource[] = "UDPBlockBufferSender";

int32_t CeilDiv(int32_t a, int32_t b) { return b > 0 ? (a + b - 1) / b : 0; }
}  // namespace

}  // namespace kiteport

using namespace kiteport;

CUDPBlockBufferSender::CUDPBlockBufferSender(IBlockSenderOwner* owner, int64_t file_size)
    : owner_(owner), file_size_(file_size) {
  timer_ = std::make_unique<CUVTimer<CUDPBlockBufferSender>>(owner->GetLoop(), this);
  if (IAES* codec = owner->GetCodec()) {
    codec->AddRef();
    codec_.reset(codec);
  }
}

CUDPBlockBufferSender::~CUDPBlockBufferSender() {
  timer_.reset();  // stops and closes the timer
  KTP_FreePacket(block_packet_);
}

int32_t CUDPBlockBufferSender::PacketLength(int32_t mtu) {
  const int32_t room = mtu - 44;
  return room > 0 ? room - room % 32 : room;
}

uint8_t* CUDPBlockBufferSender::AllocBlockPacket(int32_t packet_length) {
  return KTP_AllocBufferPacket(packet_length);
}

int32_t CUDPBlockBufferSender::InitBuffers() {
  const int32_t s = PacketLength(m_mtu_size_);
  if (m_mtu_size_ <= 0 || s <= 0) {
    segment_capacity_ = kMaxSegment;
  } else {
    segment_capacity_ = kSegmentBlocks * s;
    if (segment_capacity_ > kMaxSegment) segment_capacity_ = s * (kMaxSegment / s);
  }
  if (reduceMTU() != 0) return segment_capacity_;
  segment_.assign(static_cast<size_t>(segment_capacity_), kFill);
  return segment_capacity_;
}

int CUDPBlockBufferSender::reduceMTU() {
  const int32_t s = PacketLength(m_mtu_size_);
  KTP_FreePacket(block_packet_);
  block_packet_ = nullptr;
  if (s <= 0) {
    KTP_LOG(kSource, "CUDPBlockBufferSender::reduceMTU", kKtpCategory, "The block size is invalid %d", s);
    return -1;
  }
  ++generation_;
  block_packet_ = AllocBlockPacket(s);
  if (!block_packet_) return -1;
  KTP_SetId(block_packet_, owner_->GetSessionKey());
  KTP_Set32(block_packet_, KTP_BUF_SEGMENT_INDEX, static_cast<uint32_t>(segment_index_));
  KTP_Set32(block_packet_, KTP_BUF_SEGMENT_LENGTH, static_cast<uint32_t>(segment_length_));
  block_size_ = static_cast<int32_t>(KTP_Get32(block_packet_, KTP_BUF_CAPACITY));
  cursor_ = 0;
  acknowledged_ = 0;
  blocks_per_full_segment_ = CeilDiv(segment_capacity_, block_size_);
  blocks_in_segment_ = CeilDiv(segment_length_, block_size_);
  KTP_Set16(block_packet_, KTP_BUF_BLOCK_COUNT, static_cast<uint16_t>(blocks_in_segment_));
  acks_.assign(static_cast<size_t>(blocks_per_full_segment_), 0);
  return 0;
}

int CUDPBlockBufferSender::StartSendWithFile(FILE* file) {
  if (!file) {
    KTP_LOG(kSource, "CUDPBlockBufferSender::StartSendWithFile", kKtpCategory, "File handle is null");
    return -1;
  }
  if (segment_.empty() || !block_packet_) return -1;
  // Never beyond the size announced to the requester, even when the file grew since.
  const int64_t remaining = std::max<int64_t>(0, file_size_ - bytes_read_);
  const size_t want = static_cast<size_t>(std::min<int64_t>(segment_capacity_, remaining));
  const size_t got = want > 0 ? std::fread(segment_.data(), 1, want, file) : 0;
  if (got < want && std::ferror(file)) read_failed_ = true;
  if (got == 0) {
    KTP_LOG(kSource, "CUDPBlockBufferSender::StartSendWithFile", kKtpCategory, "File read eof");
    return -1;
  }
  bytes_read_ += static_cast<int64_t>(got);
  std::fill(acks_.begin(), acks_.end(), 0);
  cursor_ = 0;
  acknowledged_ = 0;
  // Counted per segment: a block lost in an earlier segment was sent again and acknowledged
  // there, and must not bring a later segment closer to an MTU reduction.
  outstanding_ = 0;
  segment_length_ = static_cast<int32_t>(got);
  blocks_in_segment_ = CeilDiv(segment_length_, block_size_);
  ++segment_index_;
  ++generation_;
  KTP_Set32(block_packet_, KTP_BUF_SEGMENT_LENGTH, static_cast<uint32_t>(segment_length_));
  KTP_Set32(block_packet_, KTP_BUF_SEGMENT_INDEX, static_cast<uint32_t>(segment_index_));
  KTP_Set16(block_packet_, KTP_BUF_BLOCK_COUNT, static_cast<uint16_t>(blocks_in_segment_));
  SendNext();
  return 0;
}

void CUDPBlockBufferSender::SendNext() {
  if (stopped_ || !block_packet_ || blocks_in_segment_ <= 0) return;
  if (acknowledged_ >= blocks_in_segment_) {
    owner_->EndSession(true);
    return;
  }
  switch (checkingRetry()) {
    case 1:
      timer_->Start(kRetryDelayMs);
      return;
    case -1:
      timer_->Stop();
      owner_->EndSession(false);
      return;
    default:
      break;
  }
  while (acks_[static_cast<size_t>(cursor_)] == 1) cursor_ = (cursor_ + 1) % blocks_in_segment_;
  int sent = 0;
  if (prepared_block_ == cursor_ && prepared_generation_ == generation_) {
    sent = owner_->SendSealedBlock(prepared_.data(), prepared_length_, this);
  } else {
    FillBlock(cursor_);
    sent = owner_->SendBlock(block_packet_, this);
  }
  prepared_block_ = -1;
  // A send that failed has no completion to pace the next one: the block counts as sent and
  // unacknowledged, and the next goes out after the usual pause.
  if (sent != 0) timer_->Start(kRetryDelayMs);
  LOGA_AddTrace("KTP Sending block -> %d", cursor_);
  acks_[static_cast<size_t>(cursor_)] -= 1;
  ++outstanding_;
  cursor_ = (cursor_ + 1) % blocks_in_segment_;
  PrepareNext();
}

void CUDPBlockBufferSender::FillBlock(int32_t index) {
  const bool last = index == blocks_in_segment_ - 1;
  const int32_t offset = index * block_size_;
  const int32_t length = last ? segment_length_ - offset : block_size_;
  KTP_Set32(block_packet_, KTP_BUF_SEGMENT_LENGTH, static_cast<uint32_t>(segment_length_));
  KTP_Set16(block_packet_, KTP_BUF_BLOCK_INDEX, static_cast<uint16_t>(index));
  KTP_Set32(block_packet_, KTP_BUF_DATA_LENGTH, static_cast<uint32_t>(length));
  std::memcpy(block_packet_ + KTP_BUF_DATA, segment_.data() + offset, static_cast<size_t>(length));
  KTP_SetCRC(block_packet_);
}

// The next block SendNext will choose is the first one from the cursor that is not
// acknowledged. When that one has not been sent yet in this segment, nothing but a change of
// segment or block size can make SendNext choose another (an acknowledgement cannot name a
// block that was never sent), so it is encrypted now, while the requester handles the block
// just sent, and goes out as soon as its acknowledgement arrives. A block due to be sent again
// is not prepared: it goes out only after a pause anyway.
void CUDPBlockBufferSender::PrepareNext() {
  if (stopped_ || !codec_ || prepare_failed_ || blocks_in_segment_ <= 0) return;
  int32_t next = cursor_;
  for (int32_t seen = 0; acks_[static_cast<size_t>(next)] == 1; next = (next + 1) % blocks_in_segment_)
    if (++seen == blocks_in_segment_) return;
  if (acks_[static_cast<size_t>(next)] != 0) return;
  KTP_FitDatagramBuffer(prepared_, block_packet_);
  if (prepared_.size() < KTP_DatagramSize(KTP_PacketLength(block_packet_))) return;  // no memory
  FillBlock(next);
  prepared_length_ = KTP_EncryptSealedInto(block_packet_, codec_.get(), prepared_.data(), prepared_.size());
  if (prepared_length_ <= 0) {
    prepare_failed_ = true;  // blocks go out the ordinary way, which reports the failure
    return;
  }
  prepared_block_ = next;
  prepared_generation_ = generation_;
}

int CUDPBlockBufferSender::checkingRetry() {
  const int32_t n = blocks_in_segment_;
  const int32_t o = outstanding_;
  if (!((n <= kSmallSegment && o >= 2 * n) || o > kMaxOutstanding)) return 0;
  if (m_mtu_size_ > kMinMtu) {
    const int32_t old = m_mtu_size_;
    m_mtu_size_ /= 2;
    if (m_mtu_size_ < kMtuFloorStep) m_mtu_size_ = kMinMtu;
    KTP_LOG(kSource, "CUDPBlockBufferSender::checkingRetry", kKtpCategory, "Reduce MTU from %d to %d\n", old,
            m_mtu_size_);
    if (reduceMTU() == 0) {
      outstanding_ = 0;
      return 1;
    }
    KTP_LOG(kSource, "CUDPBlockBufferSender::checkingRetry", kKtpDebug, "KTP: reducMTU failed");
    return -1;
  }
  KTP_LOG(kSource, "CUDPBlockBufferSender::checkingRetry", kKtpDebug, "KTP stopping send bufer : m_mtu_size is %d",
          m_mtu_size_);
  return -1;
}

void CUDPBlockBufferSender::markReceived(int32_t segment, int32_t block) {
  if (segment == segment_index_) {
    if (block < 0 || block >= blocks_in_segment_ || static_cast<size_t>(block) >= acks_.size()) return;
    int32_t& entry = acks_[static_cast<size_t>(block)];
    // A block not sent since the segment or the MTU value started cannot be what this
    // acknowledges: it is a late one for a block of the old size, which the requester's
    // reassembly dropped when the geometry changed.
    if (entry == 0) return;
    if (entry != 1) ++acknowledged_;
    entry = 1;
    --outstanding_;
  } else if (segment > segment_index_) {
    KTP_LOG(kSource, "CUDPBlockBufferSender::markReceived", kKtpCategory, "mark index is %d but current index is %d",
            segment, segment_index_);
  }
}

void CUDPBlockBufferSender::OnBufferRecv(const uint8_t* packet) {
  timer_->Stop();
  markReceived(static_cast<int32_t>(KTP_Get32(packet, KTP_ACK_SEGMENT_INDEX)),
               static_cast<int32_t>(KTP_Get32(packet, KTP_ACK_BLOCK_INDEX)));
  SendNext();
}

void CUDPBlockBufferSender::On_UV_Timer(CUVTimer<CUDPBlockBufferSender>* timer) {
  timer->Stop();
  if (!stopped_ && acknowledged_ < blocks_in_segment_) SendNext();
}

void CUDPBlockBufferSender::Stop() {
  stopped_ = 1;
  timer_->Stop();
}

void CUDPBlockBufferSender::StartTimer(uint64_t delay_ms) { timer_->Start(delay_ms); }
