#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kiteport/udp_buffer_receiver.h"
#include "tools/testsupport/log_capture.h"

namespace {

// A segment's bytes; every block of it points into this.
std::vector<uint8_t> Pattern(int32_t length, uint32_t seed) {
  std::vector<uint8_t> v(static_cast<size_t>(length));
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

// The block a sender makes: index i of segment s, cut at capacity c.
KTP_BufferBody Block(int32_t s, const std::vector<uint8_t>& seg, int32_t c, int32_t i) {
  const auto length = static_cast<int32_t>(seg.size());
  KTP_BufferBody b{};
  b.segment_index = s;
  b.segment_length = length;
  b.block_count = (length + c - 1) / c;
  b.block_index = i;
  b.capacity = c;
  const int32_t rest = length - i * c;
  b.data_length = rest < c ? rest : c;
  b.data = seg.data() + (i >= 0 && i * c < length ? i * c : 0);
  return b;
}

bool Holds(const CUDPBufferReceiver& r, const std::vector<uint8_t>& seg) {
  return r.GetSegmentLength() == static_cast<int32_t>(seg.size()) &&
         std::memcmp(r.GetBuffer(), seg.data(), seg.size()) == 0;
}

// In-order, out-of-order and duplicate arrivals, as a table of block orders and results.
TEST(BufferReceiver, ArrivalOrders) {
  const auto seg = Pattern(1000, 1);  // blocks of 384, 384 and 232 bytes
  struct Case {
    const char* name;
    std::vector<int32_t> order;
    std::vector<int> results;
    int32_t repeats;
  } cases[] = {
      {"in order", {0, 1, 2}, {0, 0, 1}, 0},
      {"out of order", {2, 0, 1}, {0, 0, 1}, 0},
      {"duplicate before the end", {2, 0, 0, 2, 1}, {0, 0, 0, 0, 1}, 2},
      {"last short block first", {2, 1, 0}, {0, 0, 1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CUDPBufferReceiver r;
    for (size_t k = 0; k < c.order.size(); ++k)
      EXPECT_EQ(r.Write(Block(0, seg, 384, c.order[k])), c.results[k]) << "arrival " << k;
    EXPECT_TRUE(r.IsComplete());
    EXPECT_EQ(r.GetRepeats(), c.repeats);
    EXPECT_EQ(r.GetBytesStored(), 1000);
    EXPECT_TRUE(Holds(r, seg));
  }
}

TEST(BufferReceiver, BufferSizeRoundsUpWithAWholeExtraBlock) {
  for (auto [length, size] : {std::pair{160, 176}, {100, 112}, {1, 16}, {131072, 131088}}) {
    CUDPBufferReceiver r;
    const auto seg = Pattern(length, 2);
    ASSERT_GE(r.Write(Block(0, seg, 384, 0)), 0);
    EXPECT_EQ(r.GetBufferSize(), static_cast<size_t>(size)) << length;
  }
}

TEST(BufferReceiver, SegmentOrder) {
  const auto seg0 = Pattern(768, 3), seg1 = Pattern(768, 4), seg2 = Pattern(100, 5);
  CUDPBufferReceiver fresh;
  testing::internal::CaptureStdout();
  EXPECT_EQ(fresh.Write(Block(1, seg1, 384, 0)), -1);  // a fresh receiver starts at 0
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  CUDPBufferReceiver r;
  EXPECT_EQ(r.Write(Block(0, seg0, 384, 1)), 0);
  {
    // The next index while 0 is incomplete: refused with a record, never a line on the
    // process's standard output.
    zvtest::LogCapture log;
    testing::internal::CaptureStdout();
    EXPECT_EQ(r.Write(Block(1, seg1, 384, 0)), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(log.Count("err ....\n"), 1);
  }
  EXPECT_EQ(r.Write(Block(2, seg2, 384, 0)), -1);
  EXPECT_EQ(r.Write(Block(0, seg0, 384, 0)), 1);
  EXPECT_TRUE(Holds(r, seg0));
  r.Reset();
  EXPECT_EQ(r.GetCurrentSegment(), 1);

  // A late copy of the finished segment is acknowledged again but changes nothing.
  EXPECT_EQ(r.Write(Block(0, seg0, 384, 0)), 0);
  EXPECT_EQ(r.GetBlocksStored(), 0);
  // Segment 1 has the same length: stored at once.
  EXPECT_EQ(r.Write(Block(1, seg1, 384, 1)), 0);
  EXPECT_EQ(r.Write(Block(1, seg1, 384, 1)), 0);
  EXPECT_EQ(r.Write(Block(1, seg1, 384, 0)), 1);
  EXPECT_TRUE(Holds(r, seg1));
  r.Reset();
  // The last segment of a file is shorter.
  EXPECT_EQ(r.Write(Block(2, seg2, 384, 0)), 1);
  EXPECT_TRUE(Holds(r, seg2));
  // Segments older than the last finished one are refused.
  r.Reset();
  EXPECT_EQ(r.Write(Block(0, seg0, 384, 0)), -1);
}

// Blocks no sender makes are refused, leave the segment as it was and are not acknowledged.
TEST(BufferReceiver, HostileBlocks) {
  const auto seg = Pattern(1000, 6);
  const std::vector<uint8_t> big(200000, 7);
  struct Case {
    const char* name;
    KTP_BufferBody block;
    const char* record;
  };
  std::vector<Case> cases;
  auto with = [&](const char* name, auto change, const char* record) {
    KTP_BufferBody b = Block(0, seg, 384, 1);
    change(b);
    cases.push_back({name, b, record});
  };
  with("segment length above the largest segment", [&](KTP_BufferBody& b) {
    b.segment_length = 200000; b.block_count = 521; b.data = big.data(); }, nullptr);
  with("zero segment length", [](KTP_BufferBody& b) { b.segment_length = 0; }, nullptr);
  with("negative segment length", [](KTP_BufferBody& b) { b.segment_length = -16; }, nullptr);
  with("zero capacity", [](KTP_BufferBody& b) { b.capacity = 0; }, nullptr);
  with("capacity above the largest block", [](KTP_BufferBody& b) {
    b.capacity = 8192; b.block_count = 1; b.block_index = 0; }, nullptr);
  with("count that does not cover the segment", [](KTP_BufferBody& b) { b.block_count = 2; }, nullptr);
  with("count beyond the segment", [](KTP_BufferBody& b) { b.block_count = 30; }, nullptr);
  with("index equal to the count", [](KTP_BufferBody& b) { b.block_index = 3; },
       "Block index is valid (count = 3) : 3");
  with("negative index", [](KTP_BufferBody& b) { b.block_index = -1; },
       "Block index is valid (count = 3) : -1");
  with("data past the segment", [](KTP_BufferBody& b) { b.block_index = 2; b.data_length = 384; },
       "Block data length is 384 but should be 232");
  with("short middle block", [](KTP_BufferBody& b) { b.data_length = 100; },
       "Block data length is 100 but should be 384");
  with("negative data length", [](KTP_BufferBody& b) { b.data_length = -1; },
       "Block data length is -1 but should be 384");
  with("negative segment index", [](KTP_BufferBody& b) { b.segment_index = -1; }, nullptr);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CUDPBufferReceiver r;
    ASSERT_EQ(r.Write(Block(0, seg, 384, 0)), 0);
    zvtest::LogCapture log;
    EXPECT_EQ(r.Write(c.block), -1);
    if (c.record) {
      EXPECT_TRUE(log.Has(c.record));
    }
    EXPECT_EQ(r.GetSegmentLength(), 1000);
    EXPECT_EQ(r.GetBlockCount(), 3);
    EXPECT_EQ(r.GetBlocksStored(), 1);
    EXPECT_EQ(r.GetBufferSize(), 1008u);
    EXPECT_EQ(r.Write(Block(0, seg, 384, 1)), 0);
    EXPECT_EQ(r.Write(Block(0, seg, 384, 2)), 1);
    EXPECT_TRUE(Holds(r, seg));
  }
}

// The sender reduced its MTU: the segment comes again in smaller blocks and starts afresh.
TEST(BufferReceiver, RestartAfterCapacityChange) {
  const auto seg = Pattern(128128, 8);
  CUDPBufferReceiver r;
  for (int32_t i = 0; i < 5; ++i) ASSERT_EQ(r.Write(Block(0, seg, 5760, i)), 0);
  EXPECT_EQ(r.GetBlockCount(), 23);
  EXPECT_EQ(r.Write(Block(0, seg, 2816, 0)), 0);
  EXPECT_EQ(r.GetBlockCount(), 46);
  EXPECT_EQ(r.GetBlockCapacity(), 2816);
  EXPECT_EQ(r.GetBlocksStored(), 1);  // what came in the old blocks is forgotten
  // A late block of the old size restarts it again; the sender repeats what is not acknowledged.
  EXPECT_EQ(r.Write(Block(0, seg, 5760, 22)), 0);
  EXPECT_EQ(r.GetBlockCount(), 23);
  int last = 0;
  for (int32_t i = 45; i >= 0; --i) last = r.Write(Block(0, seg, 2816, i));
  EXPECT_EQ(last, 1);
  EXPECT_TRUE(Holds(r, seg));
  r.Reset();
  // A next segment with the same length but at 1344 bytes per block.
  const auto seg1 = Pattern(128128, 9);
  for (int32_t i = 0; i < 96; ++i) last = r.Write(Block(1, seg1, 1344, i));
  EXPECT_EQ(last, 1);
  EXPECT_EQ(r.GetBlockCount(), 96);
  EXPECT_TRUE(Holds(r, seg1));
}

TEST(BufferReceiver, LengthChangeRestartsTheSegment) {
  const auto a = Pattern(1000, 10), b = Pattern(900, 11);
  CUDPBufferReceiver r;
  ASSERT_EQ(r.Write(Block(0, a, 384, 0)), 0);
  ASSERT_EQ(r.Write(Block(0, a, 384, 1)), 0);
  EXPECT_EQ(r.Write(Block(0, b, 384, 2)), 0);
  EXPECT_EQ(r.GetBlocksStored(), 1);
  EXPECT_EQ(r.Write(Block(0, b, 384, 0)), 0);
  EXPECT_EQ(r.Write(Block(0, b, 384, 1)), 1);
  EXPECT_TRUE(Holds(r, b));
}

// 8-bit arrival counters that wrapped would take the 257th copy of one block for a first
// arrival and complete a segment with a hole.
TEST(BufferReceiver, ArrivalCountersSaturate) {
  const auto seg = Pattern(768, 12);
  CUDPBufferReceiver r;
  for (int k = 0; k < 600; ++k) ASSERT_EQ(r.Write(Block(0, seg, 384, 0)), 0) << k;
  EXPECT_EQ(r.GetBlocksStored(), 1);
  EXPECT_EQ(r.GetRepeats(), 599);
  EXPECT_FALSE(r.IsComplete());
  EXPECT_EQ(r.Write(Block(0, seg, 384, 1)), 1);
  EXPECT_TRUE(Holds(r, seg));
}

// A whole file through one receiver, in shuffled block order, against the original bytes.
TEST(BufferReceiver, WholeFileInShuffledOrder) {
  const auto file = Pattern(3 * 128128 + 4321, 13);
  std::vector<uint8_t> out;
  CUDPBufferReceiver r;
  uint32_t x = 7;
  for (int32_t s = 0; static_cast<size_t>(s) * 128128 < file.size(); ++s) {
    const size_t begin = static_cast<size_t>(s) * 128128;
    const size_t len = std::min<size_t>(128128, file.size() - begin);
    const std::vector<uint8_t> seg(file.begin() + static_cast<ptrdiff_t>(begin),
                                   file.begin() + static_cast<ptrdiff_t>(begin + len));
    const int32_t n = static_cast<int32_t>((len + 5759) / 5760);
    std::vector<int32_t> order;
    for (int32_t i = 0; i < n; ++i) order.push_back(i);
    for (int32_t i = n - 1; i > 0; --i) {
      x = x * 1103515245u + 12345u;
      std::swap(order[static_cast<size_t>(i)], order[(x >> 8) % static_cast<uint32_t>(i + 1)]);
    }
    for (size_t k = 0; k < order.size(); ++k) {
      const int result = r.Write(Block(s, seg, 5760, order[k]));
      ASSERT_EQ(result, k + 1 == order.size() ? 1 : 0);
    }
    out.insert(out.end(), r.GetBuffer(), r.GetBuffer() + r.GetSegmentLength());
    r.Reset();
  }
  EXPECT_EQ(out, file);
}

}  // namespace
