// The block sender with a fake session owner on a real loop: the owner captures every block
// the sender hands it, and the test plays the requester by acknowledging blocks.
#include <gtest/gtest.h>
#include <uv.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kiteport/block_sender.h"
#include "kiteport/packet_crypt.h"
#include "kiteport/protocol.h"
#include "kiteport/tests/wire_test_util.h"
#include "kiteport/uv_loop.h"
#include "tools/testsupport/log_capture.h"

using namespace kiteport;

namespace {

struct Block {
  uint32_t length;  // packet length S
  KTP_BufferBody body;
  std::vector<uint8_t> data;
};

class FakeSession : public IBlockSenderOwner {
 public:
  FakeSession() {
    uv_loop_init(&loop_);
    codec_ = ktptest::MakeCodec("requester-author");
  }
  ~FakeSession();

  uint32_t GetSessionKey() const override { return 4242; }
  uv_loop_t* GetLoop() const override { return const_cast<uv_loop_t*>(&loop_); }
  IAES* GetCodec() const override { return codec_.get(); }
  // A block encrypted ahead: it must decrypt (crc included) to the packet the ordinary path
  // would have sent.
  int SendSealedBlock(const uint8_t* datagram, int32_t length, void* context) override {
    KtpPacketPtr packet(KTP_Decrypt(datagram, static_cast<size_t>(length), codec_.get()));
    EXPECT_TRUE(packet);
    if (!packet) return -1;
    EXPECT_EQ(static_cast<uint32_t>(length), KTP_DatagramSize(KTP_PacketLength(packet.get())));
    ++sealed;
    return SendBlock(packet.get(), context);
  }
  int SendBlock(uint8_t* packet, void* context) override {
    EXPECT_EQ(context, sender);
    EXPECT_EQ(KTP_GetId(packet), 4242u);
    EXPECT_EQ(KTP_CalcCRC(packet), KTP_Get32(packet, KTP_OFF_CRC));
    Block b;
    b.length = KTP_PacketLength(packet);
    EXPECT_TRUE(KTP_ReadBufferBody(packet, &b.body));
    b.data.assign(b.body.data, b.body.data + b.body.data_length);
    b.body.data = nullptr;
    sent.push_back(std::move(b));
    return 0;
  }
  // As the session does: a finished segment asks for the next one; no more is the end.
  void EndSession(bool success) override {
    if (success && sender->StartSendWithFile(file) == 0) return;
    if (success) success = !sender->ReadFailed() && sender->BytesRead() == file_size;
    ++ends;
    result = success;
    sender->Stop();
  }

  void Open(const std::vector<uint8_t>& content) {
    file = std::tmpfile();
    std::fwrite(content.data(), 1, content.size(), file);
    std::rewind(file);
    file_size = static_cast<int64_t>(content.size());
    sender = new CUDPBlockBufferSender(this, file_size);
  }
  void Ack(int32_t segment, int32_t block) {
    KtpPacketPtr ack(KTP_AllocHeader(KTP_C2S_BUFFER_RECV));
    KTP_SetId(ack.get(), 4242);
    KTP_Set32(ack.get(), KTP_ACK_SEGMENT_INDEX, static_cast<uint32_t>(segment));
    KTP_Set32(ack.get(), KTP_ACK_BLOCK_INDEX, static_cast<uint32_t>(block));
    sender->OnBufferRecv(ack.get());
  }
  // Plays a requester that acknowledges every block as it arrives, and reassembles the file.
  std::vector<uint8_t> AckEverything() {
    std::map<int32_t, std::vector<uint8_t>> segments;
    size_t done = 0;
    while (done < sent.size() && ends == 0) {
      const Block b = sent[done++];
      auto& seg = segments[b.body.segment_index];
      seg.resize(static_cast<size_t>(b.body.segment_length));
      std::copy(b.data.begin(), b.data.end(), seg.begin() + b.body.block_index * b.body.capacity);
      Ack(b.body.segment_index, b.body.block_index);
    }
    std::vector<uint8_t> file_bytes;
    for (auto& [index, seg] : segments) file_bytes.insert(file_bytes.end(), seg.begin(), seg.end());
    return file_bytes;
  }

  uv_loop_t loop_;
  ktptest::CodecPtr codec_;
  CUDPBlockBufferSender* sender = nullptr;
  FILE* file = nullptr;
  int64_t file_size = 0;
  std::vector<Block> sent;
  int sealed = 0;  // of the blocks sent, those encrypted ahead
  int ends = 0;
  bool result = false;
};

FakeSession::~FakeSession() {
  delete sender;
  if (file) std::fclose(file);
  EXPECT_EQ(KTP_CloseLoop(&loop_), 0);
}

TEST(KtpBlockSender, TracesEachBlockSent) {
  zvtest::LogCapture log;
  FakeSession s;
  s.Open(std::vector<uint8_t>(2 * 5760, 1));
  s.sender->InitBuffers();
  ASSERT_EQ(s.sender->StartSendWithFile(s.file), 0);
  s.Ack(0, 0);
  EXPECT_EQ(log.Count("KTP Sending block -> 0"), 1);
  EXPECT_EQ(log.Count("KTP Sending block -> 1"), 1);
}

std::vector<uint8_t> Content(size_t n, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TEST(KtpBlockSender, GeometryAtTheStart) {
  FakeSession s;
  s.Open(Content(10));
  EXPECT_EQ(s.sender->InitBuffers(), 128128);
  EXPECT_EQ(s.sender->GetMtu(), 5888);
  EXPECT_EQ(s.sender->GetBlockSize(), 5760);
}

// Files of 1 byte, exactly one block, one full segment and many segments all arrive whole.
TEST(KtpBlockSender, FilesArriveWholeWithOneAckPerBlock) {
  const struct {
    size_t size;
    size_t blocks;
  } rows[] = {{1, 1}, {5760, 1}, {5761, 2}, {128128, 23}, {300000, 23 + 23 + 8}};
  for (const auto& r : rows) {
    zvtest::LogCapture log;
    FakeSession s;
    const auto content = Content(r.size, static_cast<uint32_t>(r.size));
    s.Open(content);
    s.sender->InitBuffers();
    ASSERT_EQ(s.sender->StartSendWithFile(s.file), 0);
    const auto got = s.AckEverything();
    EXPECT_EQ(s.ends, 1) << r.size;
    EXPECT_TRUE(s.result) << r.size;
    EXPECT_EQ(got, content) << r.size;
    EXPECT_EQ(s.sent.size(), r.blocks) << r.size;
    // Every block but the first of each segment was encrypted while the previous one was
    // being acknowledged (and decrypts to what the ordinary path sends, see SendSealedBlock).
    const size_t segments = (r.size + 128127) / 128128;
    EXPECT_EQ(static_cast<size_t>(s.sealed), r.blocks - segments) << r.size;
    for (const auto& b : s.sent) EXPECT_EQ(b.length, 5824u);  // the datagram stays 5832 bytes
    EXPECT_EQ(log.Count("File read eof"), 1);
    if (r.size == 128128) {
      EXPECT_EQ(s.sent.back().body.data_length, 1408);
      EXPECT_EQ(s.sent.back().body.block_count, 23);
    }
  }
}

// With no acknowledgement, how many sends until the retry check reacts.
int SendsUntilReduction(size_t file_size) {
  zvtest::LogCapture log;
  FakeSession s;
  s.Open(Content(file_size));
  s.sender->InitBuffers();
  if (s.sender->StartSendWithFile(s.file) != 0) return -1;
  for (int i = 0; i < 100 && s.sender->GetMtu() == 5888; ++i) s.sender->SendNext();
  return s.sender->GetMtu() == 2944 && log.Count("Reduce MTU from 5888 to 2944\n") == 1
             ? static_cast<int>(s.sent.size())
             : -1;
}

TEST(KtpBlockSender, RetryThresholds) {
  EXPECT_EQ(SendsUntilReduction(10 * 5760), 20);  // a 10-block segment: twice its blocks
  EXPECT_EQ(SendsUntilReduction(11 * 5760), 31);  // 11 blocks or more: above 30
  EXPECT_EQ(SendsUntilReduction(1), 2);           // one block: two unanswered sends
}

TEST(KtpBlockSender, MtuSequenceAndStop) {
  zvtest::LogCapture log;
  FakeSession s;
  s.Open(Content(128128));
  s.sender->InitBuffers();
  ASSERT_EQ(s.sender->StartSendWithFile(s.file), 0);
  std::vector<int32_t> mtus{s.sender->GetMtu()};
  while (s.ends == 0) {
    s.sender->SendNext();
    if (s.sender->GetMtu() != mtus.back()) {
      mtus.push_back(s.sender->GetMtu());
      // The whole segment starts again from block 0 in the smaller blocks.
      s.sender->SendNext();
      const Block& b = s.sent.back();
      EXPECT_EQ(b.body.block_index, 0);
      EXPECT_EQ(b.body.segment_index, 0);
      EXPECT_EQ(b.body.segment_length, 128128);
      if (mtus.back() == 2944) {
        EXPECT_EQ(b.body.block_count, 46);
        EXPECT_EQ(b.body.capacity, 2816);
        EXPECT_EQ(b.length, 2880u);
      }
    }
  }
  EXPECT_EQ(mtus, (std::vector<int32_t>{5888, 2944, 1472, 512}));
  EXPECT_FALSE(s.result);
  std::vector<std::string> records;
  for (const auto& r : log.Records())
    if (r.kind == 0) records.push_back(r.text);
  EXPECT_EQ(records, (std::vector<std::string>{"Reduce MTU from 5888 to 2944\n", "Reduce MTU from 2944 to 1472\n",
                                                   "Reduce MTU from 1472 to 512\n",
                                                   "KTP stopping send bufer : m_mtu_size is 512"}));
  EXPECT_EQ(log.Records().back().category, "client_debug");
  EXPECT_EQ(s.sent.back().length, 448u);
  EXPECT_EQ(s.sent.back().body.capacity, 384);
  // Stopped: nothing goes out any more.
  const size_t before = s.sent.size();
  s.sender->SendNext();
  EXPECT_EQ(s.sent.size(), before);
}

TEST(KtpBlockSender, RepeatedOutOfRangeAndFutureAcknowledgements) {
  zvtest::LogCapture log;
  FakeSession s;
  s.Open(Content(3 * 5760));
  s.sender->InitBuffers();
  ASSERT_EQ(s.sender->StartSendWithFile(s.file), 0);  // block 0 out
  ASSERT_EQ(s.sent.size(), 1u);
  s.Ack(0, 0);  // block 1 out
  EXPECT_EQ(s.sender->GetAcknowledged(), 1);
  EXPECT_EQ(s.sender->GetOutstanding(), 1);
  s.Ack(0, 0);  // a repeat lowers outstanding but counts once; block 2 out
  EXPECT_EQ(s.sender->GetAcknowledged(), 1);
  EXPECT_EQ(s.sender->GetOutstanding(), 1);
  const size_t sent = s.sent.size();
  s.Ack(0, 3);   // at the block count
  s.Ack(0, -1);  // below 0
  EXPECT_EQ(s.sender->GetAcknowledged(), 1);
  s.Ack(1, 0);  // a segment not started
  EXPECT_TRUE(log.Has("mark index is 1 but current index is 0"));
  EXPECT_EQ(s.sender->GetAcknowledged(), 1);
  EXPECT_EQ(s.ends, 0);
  EXPECT_GT(s.sent.size(), sent);  // each acknowledgement still moves the round on
}

// After a reduction, acknowledgements of the old, larger blocks must not mark new ones.
TEST(KtpBlockSender, LateAcknowledgementsOfOldBlocksDoNotCount) {
  FakeSession s;
  s.Open(Content(128128));
  s.sender->InitBuffers();
  ASSERT_EQ(s.sender->StartSendWithFile(s.file), 0);
  while (s.sender->GetMtu() == 5888) s.sender->SendNext();
  ASSERT_EQ(s.sender->GetBlocksInSegment(), 46);
  for (int b = 0; b < 23; ++b) s.Ack(0, b);  // they were all sent at 5760 bytes
  EXPECT_EQ(s.sender->GetAcknowledged(), 0);
  EXPECT_EQ(s.ends, 0);
  // Acknowledged in the new size, the segment completes and the file ends well.
  const size_t first_new = s.sent.size();
  ASSERT_GT(first_new, 0u);
  std::vector<uint8_t> seg(128128);
  size_t next = first_new - 1;
  while (s.ends == 0 && next < s.sent.size()) {
    const Block b = s.sent[next++];
    if (b.body.capacity != 2816) continue;
    std::copy(b.data.begin(), b.data.end(), seg.begin() + b.body.block_index * 2816);
    s.Ack(0, b.body.block_index);
  }
  EXPECT_EQ(s.ends, 1);
  EXPECT_TRUE(s.result);
}

// A block packet that cannot be rebuilt on a reduction fails the transfer; a late
// acknowledgement afterwards reads nothing that was released.
class FailingSender : public CUDPBlockBufferSender {
 public:
  using CUDPBlockBufferSender::CUDPBlockBufferSender;
  int allocations = 0;

 protected:
  uint8_t* AllocBlockPacket(int32_t s) override {
    return ++allocations == 1 ? CUDPBlockBufferSender::AllocBlockPacket(s) : nullptr;
  }
};

TEST(KtpBlockSender, FailedReductionAndLateAcknowledgement) {
  zvtest::LogCapture log;
  FakeSession s;
  s.Open(Content(128128));
  delete s.sender;
  s.sender = new FailingSender(&s, s.file_size);
  s.sender->InitBuffers();
  ASSERT_EQ(s.sender->StartSendWithFile(s.file), 0);
  while (s.ends == 0) s.sender->SendNext();
  EXPECT_FALSE(s.result);
  EXPECT_TRUE(log.Has("KTP: reducMTU failed"));
  s.Ack(0, 0);
  s.Ack(0, 5);
  s.sender->SendNext();
  EXPECT_EQ(s.ends, 1);
}

TEST(KtpBlockSender, TimerSendsTheNextBlockUntilStopped) {
  FakeSession s;
  s.Open(Content(3 * 5760));
  s.sender->InitBuffers();
  ASSERT_EQ(s.sender->StartSendWithFile(s.file), 0);
  ASSERT_EQ(s.sent.size(), 1u);
  s.sender->StartTimer(1);
  while (s.sent.size() < 2) uv_run(&s.loop_, UV_RUN_ONCE);
  EXPECT_EQ(s.sent[1].body.block_index, 1);
  s.sender->Stop();
  s.sender->StartTimer(1);  // a late send completion after the stop
  uv_run(&s.loop_, UV_RUN_DEFAULT);  // the expiry stops the timer: the loop runs dry
  EXPECT_EQ(s.sent.size(), 2u);
}

TEST(KtpBlockSender, ShrunkOrUnreadableFileIsNotAnEnd) {
  {
    FakeSession s;
    s.Open(Content(20000));
    s.file_size = 30000;  // the session announced more than the file still holds
    delete s.sender;
    s.sender = new CUDPBlockBufferSender(&s, 30000);
    s.sender->InitBuffers();
    ASSERT_EQ(s.sender->StartSendWithFile(s.file), 0);
    s.AckEverything();
    EXPECT_EQ(s.ends, 1);
    EXPECT_FALSE(s.result);
    EXPECT_EQ(s.sender->BytesRead(), 20000);
  }
  {
    FakeSession s;
    s.Open(Content(100));
    std::fclose(s.file);
    s.file = std::fopen("/dev/null", "w");  // reading fails
    s.sender->InitBuffers();
    EXPECT_EQ(s.sender->StartSendWithFile(s.file), -1);
    EXPECT_TRUE(s.sender->ReadFailed());
  }
  {
    // A file that grew is sent only up to the announced size.
    FakeSession s;
    const auto content = Content(9000);
    s.Open(content);
    delete s.sender;
    s.file_size = 6000;
    s.sender = new CUDPBlockBufferSender(&s, 6000);
    s.sender->InitBuffers();
    ASSERT_EQ(s.sender->StartSendWithFile(s.file), 0);
    const auto got = s.AckEverything();
    EXPECT_TRUE(s.result);
    EXPECT_EQ(got, std::vector<uint8_t>(content.begin(), content.begin() + 6000));
  }
}

}  // namespace

namespace {

// Blocks that had to be sent again in one segment do not count against the next: the count of
// outstanding blocks starts afresh with every segment, so losses spread over a long transfer
// never add up to an MTU reduction.
TEST(KtpBlockSender, OutstandingIsCountedPerSegment) {
  FakeSession s;
  s.Open(std::vector<uint8_t>(10 * 128128, 7));
  s.sender->InitBuffers();
  ASSERT_EQ(s.sender->StartSendWithFile(s.file), 0);
  for (int segment = 0; segment < 10; ++segment) {
    SCOPED_TRACE(segment);
    EXPECT_EQ(s.sender->GetOutstanding(), 1);  // the segment's first block
    // The first 20 blocks of each segment are lost on the way: the pause after each sends the
    // next. From then on every block is acknowledged as it arrives, the lost ones on the next
    // pass of the cursor.
    for (int lost = 0; lost < 20; ++lost) s.sender->SendNext();
    EXPECT_EQ(s.sender->GetOutstanding(), 21);
    for (int i = 0; i < 1000 && s.ends == 0 && s.sent.back().body.segment_index == segment; ++i)
      s.Ack(segment, s.sent.back().body.block_index);
    EXPECT_EQ(s.sender->GetMtu(), 5888);
  }
  EXPECT_EQ(s.ends, 1);
  EXPECT_TRUE(s.result);
}

}  // namespace
