#include "kiteport/udp_buffer_receiver.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "kiteport/ktp_log.h"

namespace kiteport {

namespace {

constexpr const char kSource[] = "UDPBufferReceiver";
constexpr const char kWriteFn[] = "CUDPBufferReceiver::Write";
constexpr uint8_t kArrivalsMax = 255;  // counters saturate: a wrap could pass for a first arrival

// Data bytes of block index of a segment cut into blocks of capacity bytes.
int32_t ExpectedDataLength(const KTP_BufferBody& b) {
  const int32_t rest = b.segment_length - b.block_index * b.capacity;
  return rest < b.capacity ? rest : b.capacity;
}

}  // namespace

}  // namespace kiteport

using namespace kiteport;

bool CUDPBufferReceiver::IsWellFormed(const KTP_BufferBody& b) {
  if (b.data == nullptr) return false;
  if (b.segment_index < 0) return false;
  if (b.segment_length < 1 || b.segment_length > KTP_MAX_SEGMENT_LENGTH) return false;
  if (b.capacity < 1 || b.capacity > KTP_MAX_BLOCK_CAPACITY) return false;
  // A sender cuts a segment into exactly ceil(length / capacity) blocks.
  const int32_t blocks = (b.segment_length + b.capacity - 1) / b.capacity;
  return b.block_count == blocks;
}

bool CUDPBufferReceiver::SameGeometry(const KTP_BufferBody& b) const {
  return b.segment_length == segment_length_ && b.block_count == block_count_ &&
         b.capacity == block_capacity_;
}

int CUDPBufferReceiver::Write(const KTP_BufferBody& b) {
  if (!IsWellFormed(b)) {
    KTP_LOG(kSource, kWriteFn, kKtpCategory,
            "Block is malformed : segment %d length %d count %d capacity %d", b.segment_index,
            b.segment_length, b.block_count, b.capacity);
    return -1;
  }
  if (b.block_index < 0 || b.block_index >= b.block_count) {
    KTP_LOG(kSource, kWriteFn, kKtpCategory, "Block index is valid (count = %d) : %d",
            b.block_count, b.block_index);
    return -1;
  }
  if (b.data_length != ExpectedDataLength(b)) {
    KTP_LOG(kSource, kWriteFn, kKtpCategory, "Block data length is %d but should be %d",
            b.data_length, ExpectedDataLength(b));
    return -1;
  }

  const int32_t s = b.segment_index;
  // A copy of a block of the segment finished last: its acknowledgement may have been lost,
  // so it is acknowledged again, and nothing else happens.
  if (s == last_completed_ && (s != current_segment_ || complete_)) {
    if (repeats_ < std::numeric_limits<int32_t>::max()) ++repeats_;
    return 0;
  }
  if (s == current_segment_ && !complete_) {
    // A change of length, count or capacity (the sender reduced its MTU and sends the
    // segment again in smaller blocks) starts the segment afresh.
    if ((!started_ || !SameGeometry(b)) && StartSegment(b) != 0) return -1;
    return Store(b);
  }
  if (s == current_segment_ + 1) {
    if (!complete_) {
      // Never to standard output: a holder must not be able to write into the host's output.
      KTP_LOG(kSource, kWriteFn, kKtpCategory, "err ....\n");
      return -1;
    }
    if (StartSegment(b) != 0) return -1;
    return Store(b);
  }
  return -1;
}

int CUDPBufferReceiver::StartSegment(const KTP_BufferBody& b) {
  const int32_t length = b.segment_length;
  if (length < 1 || b.block_count < 1) return -1;
  const size_t size = static_cast<size_t>(length - length % 16 + 16);
  try {
    std::vector<uint8_t> buffer;
    if (length != segment_length_ || buffer_.size() != size) buffer.assign(size, 0);
    std::vector<uint8_t> arrivals(static_cast<size_t>(b.block_count), 0);
    // Both allocated: commit. Nothing below throws.
    if (!buffer.empty()) buffer_.swap(buffer);
    arrivals_.swap(arrivals);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  segment_length_ = length;
  block_count_ = b.block_count;
  block_capacity_ = b.capacity;
  current_segment_ = b.segment_index;
  repeats_ = blocks_stored_ = bytes_stored_ = 0;
  complete_ = false;
  started_ = true;
  return 0;
}

int CUDPBufferReceiver::Store(const KTP_BufferBody& b) {
  uint8_t& arrivals = arrivals_[static_cast<size_t>(b.block_index)];
  if (arrivals == 0) {
    const size_t offset = static_cast<size_t>(b.block_index) * static_cast<size_t>(b.capacity);
    const size_t n = static_cast<size_t>(b.data_length);
    if (offset > buffer_.size() || buffer_.size() - offset < n) return -1;  // checked already
    std::memcpy(buffer_.data() + offset, b.data, n);
    ++blocks_stored_;
    bytes_stored_ += b.data_length;
  } else if (repeats_ < std::numeric_limits<int32_t>::max()) {
    ++repeats_;
  }
  if (arrivals < kArrivalsMax) ++arrivals;

  if (blocks_stored_ != block_count_) return 0;
  if (bytes_stored_ != segment_length_) {
    KTP_LOG(kSource, kWriteFn, kKtpCategory, "Receive size is not correct : %d %d", bytes_stored_,
            segment_length_);
    return -1;
  }
  complete_ = true;
  last_completed_ = current_segment_;
  return 1;
}

void CUDPBufferReceiver::Reset() {
  if (current_segment_ < 0) return;
  ++current_segment_;
  std::fill(arrivals_.begin(), arrivals_.end(), 0);
  repeats_ = blocks_stored_ = bytes_stored_ = 0;
  // The next index is assembled from its first block on; until then nothing is finished.
  complete_ = false;
  started_ = false;
}
