// CUDPBlockBufferSender: sends one file to one requester for a serving session. It reads the
// file a segment at a time, cuts the segment into blocks that fit one datagram and sends them
// round-robin until each has been acknowledged, then asks its session for the next segment.
// When too many blocks stay unacknowledged it halves its MTU value and sends the segment again
// in smaller blocks; below the smallest value it gives up. Runs on the server's loop thread.
#pragma once

#include <uv.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "corelet.h"
#include "kiteport/uv_timer.h"
#include "platform/ref.h"

namespace kiteport {

// What the block sender needs of its session.
class IBlockSenderOwner {
 public:
  virtual uint32_t GetSessionKey() const = 0;
  virtual uv_loop_t* GetLoop() const = 0;
  // The codec keyed with the requester's author string.
  virtual IAES* GetCodec() const = 0;
  // Send2 of a packet (crc set) with the session's codec to the requester, with the context
  // given back in the send completion; 0, or an error after which no completion follows.
  [[nodiscard]] virtual int SendBlock(uint8_t* packet, void* context) = 0;
  // The same for a block already encrypted with GetCodec(): the datagram that Send2 of the
  // packet would send. It stays the caller's.
  [[nodiscard]] virtual int SendSealedBlock(const uint8_t* datagram, int32_t length, void* context) = 0;
  // A segment was fully acknowledged (success), or the sender gave up (failure).
  virtual void EndSession(bool success) = 0;

 protected:
  ~IBlockSenderOwner() = default;
};

}  // namespace kiteport

class CUDPBlockBufferSender {
 public:
  static constexpr const char kKtpClassName[] = "CUDPBlockBufferSender";

  static constexpr int32_t kStartMtu = 5888;
  static constexpr int32_t kMinMtu = 512;
  // Below this a halved MTU value jumps straight to kMinMtu.
  static constexpr int32_t kMtuFloorStep = 1472;
  static constexpr int32_t kMaxSegment = 131072;
  static constexpr int32_t kSegmentBlocks = 32;
  // Pause before the next block when no acknowledgement comes (also after a reduction).
  static constexpr uint64_t kRetryDelayMs = 100;
  // Retry check: a segment of at most kSmallSegment blocks reacts once twice its blocks are
  // outstanding, any segment once more than kMaxOutstanding are.
  static constexpr int32_t kSmallSegment = 10;
  static constexpr int32_t kMaxOutstanding = 30;
  static constexpr uint8_t kFill = 'Y';

  // file_size is the size announced to the requester: no more than that is ever read.
  CUDPBlockBufferSender(kiteport::IBlockSenderOwner* owner, int64_t file_size);
  virtual ~CUDPBlockBufferSender();
  CUDPBlockBufferSender(const CUDPBlockBufferSender&) = delete;
  CUDPBlockBufferSender& operator=(const CUDPBlockBufferSender&) = delete;

  // Segment capacity, first block packet, segment buffer; returns the segment capacity.
  int32_t InitBuffers();
  // True once InitBuffers built the block packet and the segment buffer.
  bool Ready() const { return block_packet_ != nullptr && !segment_.empty(); }
  // Reads the next segment and sends its first block: 0, or -1 when nothing was read (the end
  // of the file, a read error or no buffers; ReadFailed and BytesRead tell them apart).
  [[nodiscard]] int StartSendWithFile(FILE* file);
  void SendNext();
  void OnBufferRecv(const uint8_t* packet);
  void On_UV_Timer(CUVTimer<CUDPBlockBufferSender>* timer);
  void Stop();
  // The session's pacing: after each completed block send, the next block 100 ms later.
  void StartTimer(uint64_t delay_ms);

  // Bytes read from the file so far, and whether a read failed (as opposed to the end).
  int64_t BytesRead() const { return bytes_read_; }
  bool ReadFailed() const { return read_failed_; }

  int32_t GetMtu() const { return m_mtu_size_; }
  int32_t GetBlockSize() const { return block_size_; }
  int32_t GetSegmentCapacity() const { return segment_capacity_; }
  int32_t GetBlocksInSegment() const { return blocks_in_segment_; }
  int32_t GetAcknowledged() const { return acknowledged_; }
  int32_t GetOutstanding() const { return outstanding_; }
  bool IsStopped() const { return stopped_ != 0; }

 protected:
  // The block packet of length S; tests replace it to make an allocation fail.
  virtual uint8_t* AllocBlockPacket(int32_t packet_length);

 private:
  // 0 go on, 1 pause after an MTU reduction, -1 give up.
  [[nodiscard]] int checkingRetry();
  // 0, or -1 when the block packet could not be built.
  [[nodiscard]] int reduceMTU();
  void markReceived(int32_t segment, int32_t block);
  static int32_t PacketLength(int32_t mtu);
  // Puts block index's data, lengths and crc into the block packet.
  void FillBlock(int32_t index);
  // Encrypts the block that will go out next while the requester handles the one just sent.
  void PrepareNext();

  kiteport::IBlockSenderOwner* owner_;
  std::unique_ptr<CUVTimer<CUDPBlockBufferSender>> timer_;
  zplat::Ref<IAES> codec_;
  // Per block of a full segment: 0 not sent since the segment (or the MTU value) started,
  // below 0 sent that many times without acknowledgement, 1 acknowledged.
  std::vector<int32_t> acks_;
  int32_t block_size_ = 0;
  int32_t m_mtu_size_ = kStartMtu;
  int32_t segment_index_ = -1;
  std::vector<uint8_t> segment_;
  int32_t segment_capacity_ = 0;
  int32_t segment_length_ = 0;
  int32_t blocks_per_full_segment_ = 0;
  int32_t blocks_in_segment_ = 0;
  int32_t cursor_ = 0;
  int32_t acknowledged_ = 0;
  uint8_t* block_packet_ = nullptr;
  uint8_t stopped_ = 0;
  int32_t outstanding_ = 0;  // blocks sent minus acknowledgements in this segment and MTU value
  const int64_t file_size_;
  int64_t bytes_read_ = 0;
  bool read_failed_ = false;
  // Changes whenever the block packet's segment or block geometry changes: a block prepared
  // before that is stale.
  uint32_t generation_ = 0;
  // The block packet holds block prepared_block_ of generation prepared_generation_, and
  // prepared_ its datagram (prepared_length_ bytes); -1 when nothing is prepared.
  int32_t prepared_block_ = -1;
  uint32_t prepared_generation_ = 0;
  std::vector<uint8_t> prepared_;
  int32_t prepared_length_ = 0;
  bool prepare_failed_ = false;
};
