// Reassembles one segment of a download at a time from its blocks, which arrive in any order
// and possibly more than once. Used on the download's thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "kiteport/protocol.h"

class CUDPBufferReceiver {
 public:
  CUDPBufferReceiver() = default;
  virtual ~CUDPBufferReceiver() = default;
  CUDPBufferReceiver(const CUDPBufferReceiver&) = delete;
  CUDPBufferReceiver& operator=(const CUDPBufferReceiver&) = delete;

  // 1: this block completed the segment; 0: stored, or a repeat of a block already held (also
  // of the segment finished last), so the block may be acknowledged; -1: refused and not
  // stored, so it must not be acknowledged and the sender will send it again.
  [[nodiscard]] int Write(const KTP_BufferBody& block);
  // Prepares buffer and counters for the block's segment. Nothing changes unless both could
  // be allocated. 0, or -1.
  [[nodiscard]] int StartSegment(const KTP_BufferBody& block);
  // After a completed segment: moves on to the next segment index.
  void Reset();

  const uint8_t* GetBuffer() const { return buffer_.data(); }
  size_t GetBufferSize() const { return buffer_.size(); }
  int32_t GetSegmentLength() const { return segment_length_; }
  int32_t GetCurrentSegment() const { return current_segment_; }
  int32_t GetBlockCount() const { return block_count_; }
  int32_t GetBlockCapacity() const { return block_capacity_; }
  int32_t GetRepeats() const { return repeats_; }
  int32_t GetBlocksStored() const { return blocks_stored_; }
  int32_t GetBytesStored() const { return bytes_stored_; }
  bool IsComplete() const { return complete_; }

 private:
  // Geometry of a block that no sender makes (bounds, count, offsets, data length).
  static bool IsWellFormed(const KTP_BufferBody& block);
  bool SameGeometry(const KTP_BufferBody& block) const;
  int Store(const KTP_BufferBody& block);

  int32_t block_count_ = 0;
  int32_t repeats_ = 0;
  int32_t blocks_stored_ = 0;
  std::vector<uint8_t> buffer_;
  int32_t segment_length_ = 0;
  int32_t current_segment_ = -1;
  int32_t block_capacity_ = 0;
  bool complete_ = true;   // the current segment is finished (or none has started)
  bool started_ = false;   // buffer and counters hold the current segment's geometry
  int32_t last_completed_ = -1;
  int32_t bytes_stored_ = 0;
  std::vector<uint8_t> arrivals_;  // per block, saturating at 255
};
