// Field-by-field access to wire and file layouts, with explicit byte order. Reads are
// bounds-checked: a read past the end fails and leaves the reader failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zplat {

// Appends to a vector that the caller owns and must keep alive. It does not clear the vector, so
// size() also counts bytes that were there before.
class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}
  void u8(uint8_t v) { out_.push_back(v); }
  void u16le(uint16_t v) { put(v, 2, false); }
  void u32le(uint32_t v) { put(v, 4, false); }
  void u64le(uint64_t v) { put(v, 8, false); }
  void u16be(uint16_t v) { put(v, 2, true); }
  void u32be(uint32_t v) { put(v, 4, true); }
  void u64be(uint64_t v) { put(v, 8, true); }
  // The source must not lie inside the output vector itself, because insert does not allow a range
  // from its own container.
  void bytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  void zeros(size_t n) { out_.insert(out_.end(), n, 0); }
  size_t size() const { return out_.size(); }

 private:
  // The shifts pick the bytes by value, so the host's byte order plays no part. For 0x1234 with n
  // = 2, big-endian shifts by 8 and then 0 and gives 12 34; little-endian shifts by 0 and then 8
  // and gives 34 12.
  void put(uint64_t v, int n, bool big) {
    for (int i = 0; i < n; ++i) {
      int shift = big ? 8 * (n - 1 - i) : 8 * i;
      out_.push_back(static_cast<uint8_t>(v >> shift));
    }
  }
  std::vector<uint8_t>& out_;
};

// Fixed-position stores into a buffer that the caller sized; out-of-range stores are refused.
inline bool StoreLE(uint8_t* buf, size_t size, size_t off, uint64_t v, int n) {
  // Written as a subtraction so that a huge offset cannot wrap around. With size 8, offset 6 and n
  // = 4 the room is 2 and the store is refused before a byte is changed.
  if (off > size || size - off < static_cast<size_t>(n)) return false;
  for (int i = 0; i < n; ++i) buf[off + i] = static_cast<uint8_t>(v >> (8 * i));
  return true;
}
inline bool StoreBE(uint8_t* buf, size_t size, size_t off, uint64_t v, int n) {
  if (off > size || size - off < static_cast<size_t>(n)) return false;
  for (int i = 0; i < n; ++i) buf[off + i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
  return true;
}

// Reads from memory it does not own. Failure is sticky, so a caller can read a row of fields and
// test ok() once at the end.
class ByteReader {
 public:
  ByteReader(const void* data, size_t size) : p_(static_cast<const uint8_t*>(data)), size_(size) {}
  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  size_t remaining() const { return ok_ ? size_ - pos_ : 0; }
  // Moving to exactly size_ is allowed and leaves nothing to read. A valid position does not clear
  // an earlier failure.
  bool seek(size_t pos) {
    if (pos > size_) return ok_ = false;
    pos_ = pos;
    return ok_;
  }
  bool skip(size_t n) { return need(n) && (pos_ += n, true); }
  uint8_t u8() { return static_cast<uint8_t>(get(1, false)); }
  uint16_t u16le() { return static_cast<uint16_t>(get(2, false)); }
  uint32_t u32le() { return static_cast<uint32_t>(get(4, false)); }
  uint64_t u64le() { return get(8, false); }
  uint16_t u16be() { return static_cast<uint16_t>(get(2, true)); }
  uint32_t u32be() { return static_cast<uint32_t>(get(4, true)); }
  uint64_t u64be() { return get(8, true); }
  bool bytes(void* dst, size_t n) {
    if (!need(n)) return false;
    std::memcpy(dst, p_ + pos_, n);
    pos_ += n;
    return true;
  }
  // A pointer to the next n bytes without copying, or nullptr.
  const uint8_t* view(size_t n) {
    if (!need(n)) return nullptr;
    // Points into the caller's buffer and is valid as long as that is.
    const uint8_t* r = p_ + pos_;
    pos_ += n;
    return r;
  }

 private:
  bool need(size_t n) {
    // pos_ never passes size_, so the subtraction cannot wrap.
    if (!ok_ || size_ - pos_ < n) return ok_ = false;
    return true;
  }
  uint64_t get(int n, bool big) {
    // A failed read gives 0, which looks like a stored zero; ok() tells them apart.
    if (!need(static_cast<size_t>(n))) return 0;
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
      // Widened to 64 bits before the shift, which can reach 56.
      uint64_t b = p_[pos_ + i];
      v |= big ? b << (8 * (n - 1 - i)) : b << (8 * i);
    }
    pos_ += static_cast<size_t>(n);
    return v;
  }
  const uint8_t* p_;
  size_t size_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace zplat
