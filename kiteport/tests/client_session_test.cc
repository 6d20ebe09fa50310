// The serving session alone, with a fake owner in the file server's place: a loop of the test's
// own and a UDP socket on loopback. What it sends is read by the independent peer; what it
// receives the test hands it as the server would.
#include <gtest/gtest.h>
#include <uv.h>

#include <string>
#include <vector>

#include "kiteport/client_session.h"
#include "kiteport/crc.h"
#include "kiteport/file_send_task.h"
#include "kiteport/kiteport.h"
#include "kiteport/protocol.h"
#include "kiteport/tests/wire_peer.h"
#include "kiteport/uv_loop.h"
#include "tools/testsupport/log_capture.h"
#include "tools/testsupport/temp_dir.h"

using namespace kiteport;

namespace {

const std::string kRequesterAuthor = "REQUESTER-7-ST(100)";
constexpr uint32_t kKey = 5555;

class FakeOwner : public IServingSessionOwner {
 public:
  FakeOwner() {
    uv_loop_init(&loop_);
    uv_udp_init(&loop_, udp_);
    const sockaddr_in any = wirepeer::Address("127.0.0.1", 0);
    uv_udp_bind(udp_, reinterpret_cast<const sockaddr*>(&any), 0);
  }
  ~FakeOwner() {
    uv_close(reinterpret_cast<uv_handle_t*>(udp_), [](uv_handle_t* h) { delete reinterpret_cast<uv_udp_t*>(h); });
    EXPECT_EQ(KTP_CloseLoop(&loop_), 0);
  }
  uv_loop_t* GetLoop() override { return &loop_; }
  uv_udp_t* GetUDPHandle() override { return udp_; }
  uint64_t GetSessionTimeout() const override { return timeout_ms; }
  void OnSessionFinished(CUDPClientSession* session) override { finished.push_back(session); }

  // Runs the loop until done() or, as a bound for a broken build, many turns.
  template <class F>
  void RunUntil(F done) {
    for (int i = 0; i < 200000 && !done(); ++i) uv_run(&loop_, UV_RUN_NOWAIT);
  }

  uint64_t timeout_ms = 20000;
  std::vector<CUDPClientSession*> finished;

 private:
  uv_loop_t loop_{};
  uv_udp_t* udp_ = new uv_udp_t;
};

class ServingSession : public ::testing::Test {
 protected:
  void SetUp() override {
    tkp_initialize();
    KTP_InitCRCTable();
    content_ = std::vector<uint8_t>(8000);
    for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<uint8_t>(i * 7);
    const std::string path = dir_.File("served");
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(content_.data(), 1, content_.size(), f);
    std::fclose(f);
    task_ = new CImageFileSendTask(path.c_str(), "img");
  }
  void TearDown() override {
    if (session_) {
      session_->Close();
      delete session_;
    }
    task_->Release();
  }
  void Make(int64_t size = 8000) {
    KTP_FileRequestBody request;
    request.local_ip = "192.168.1.5";
    request.server_port = 2702;
    const sockaddr_in from = wirepeer::Address("127.0.0.1", peer_.port());
    session_ = new CUDPClientSession(request, 42, kRequesterAuthor.c_str(), &owner_, task_, &from, kKey, size);
    session_->SetJID("req@d/r");
    ASSERT_TRUE(session_->IsValid());
  }
  void Deliver(uint32_t command, uint32_t v1 = 0, uint32_t v2 = 0) {
    KtpPacketPtr p(KTP_AllocHeader(command));
    KTP_SetId(p.get(), kKey);
    if (KTP_PacketLength(p.get()) >= 28) KTP_Set32(p.get(), 24, v1);
    if (KTP_PacketLength(p.get()) >= 32) KTP_Set32(p.get(), 28, v2);
    session_->sv_recv_cb(p.get());
  }
  // The next packet the peer reads, with the loop turning meanwhile.
  wirepeer::Bytes Next() {
    wirepeer::Bytes p;
    owner_.RunUntil([&] { return !(p = peer_.Receive(0)).empty(); });
    return p;
  }

  zvtest::TempDir dir_{"ktp_session"};
  zvtest::LogCapture log_;
  wirepeer::Peer peer_{kRequesterAuthor};
  FakeOwner owner_;
  CImageFileSendTask* task_ = nullptr;
  CUDPClientSession* session_ = nullptr;
  std::vector<uint8_t> content_;
};

TEST_F(ServingSession, ServesTheFileAndSucceeds) {
  Make();
  session_->SendSessionStart();
  const wirepeer::Bytes start = Next();
  ASSERT_EQ(wirepeer::CommandOf(start), wirepeer::kSessionStart);
  EXPECT_EQ(wirepeer::IdOf(start), kKey);
  EXPECT_EQ(wirepeer::Get32(start, 24), 8000u);
  EXPECT_FALSE(session_->HasFileOpen());  // held only from the confirmation on

  Deliver(KTP_C2S_FILE_SESSION_OK, 8000);
  Deliver(KTP_C2S_FILE_SESSION_OK, 8000);  // a second confirmation starts nothing more
  EXPECT_TRUE(session_->HasFileOpen());
  std::vector<uint8_t> got(8000);
  for (int blocks = 0; blocks < 2;) {
    const wirepeer::Bytes p = Next();
    ASSERT_EQ(wirepeer::CommandOf(p), wirepeer::kBuffer);
    const wirepeer::Block b = wirepeer::ReadBlock(p);
    ASSERT_EQ(b.segment, 0u);
    std::copy(b.data.begin(), b.data.end(), got.begin() + b.index * b.capacity);
    ++blocks;
    Deliver(KTP_C2S_BUFFER_RECV, b.segment, b.index);
  }
  EXPECT_EQ(got, content_);
  ASSERT_EQ(owner_.finished.size(), 1u);
  EXPECT_EQ(owner_.finished[0], session_);
  EXPECT_TRUE(session_->IsFinished());
  EXPECT_EQ(task_->GetRedirectConnections().at(0).uid, "req@d/r");
  // A finish that comes afterwards is answered and reported no second time.
  Deliver(KTP_C2S_FILE_FINISHED);
  EXPECT_EQ(wirepeer::CommandOf(Next()), wirepeer::kFileOk);
  EXPECT_EQ(owner_.finished.size(), 1u);
}

// The acknowledgement of the last block was lost: the requester's finish ends the session as a
// success. Before every byte went out, a finish ends nothing.
TEST_F(ServingSession, FinishAfterEverythingWentOutIsASuccess) {
  Make();
  Deliver(KTP_C2S_FILE_FINISHED);
  EXPECT_EQ(wirepeer::CommandOf(Next()), wirepeer::kFileOk);
  EXPECT_TRUE(owner_.finished.empty());
  Deliver(KTP_C2S_FILE_SESSION_OK, 8000);
  const wirepeer::Block first = wirepeer::ReadBlock(Next());
  Deliver(KTP_C2S_BUFFER_RECV, 0, first.index);
  ASSERT_EQ(wirepeer::ReadBlock(Next()).index, 1);  // its acknowledgement never comes
  Deliver(KTP_C2S_FILE_FINISHED);
  ASSERT_EQ(owner_.finished.size(), 1u);
  EXPECT_EQ(task_->GetConnectionCount(), 1);
  EXPECT_EQ(task_->GetRedirectConnections().size(), 1u);
}

TEST_F(ServingSession, SilenceFailsAndUnknownCommandsAreRecorded) {
  owner_.timeout_ms = 30;
  Make();
  task_->AddConnection("req@d/r", kRequesterAuthor.c_str(), "127.0.0.1", peer_.port(), "192.168.1.5", 2702);
  Deliver(KTP_S2C_FILE_OK);
  EXPECT_TRUE(log_.Has("Unkown command 7 (KTP_S2C_FILE_OK)"));
  owner_.RunUntil([&] { return !owner_.finished.empty(); });
  ASSERT_EQ(owner_.finished.size(), 1u);
  EXPECT_EQ(task_->GetConnectionCount(), 0);  // removed, not succeeded
}

// The file is gone by the time the requester confirms: the session fails, holding nothing.
TEST_F(ServingSession, FileGoneAtTheConfirmationFails) {
  Make();
  ASSERT_EQ(std::remove(dir_.File("served").c_str()), 0);
  Deliver(KTP_C2S_FILE_SESSION_OK, 8000);
  ASSERT_EQ(owner_.finished.size(), 1u);
  EXPECT_FALSE(session_->HasFileOpen());
  EXPECT_TRUE(log_.Has("failed open file: " + dir_.File("served")));
}

}  // namespace
