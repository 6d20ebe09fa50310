// The download client against scripted holders on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "kiteport/crc.h"
#include "kiteport/kiteport.h"
#include "kiteport/ktp_peer.h"
#include "kiteport/tests/fake_holder.h"
#include "kiteport/udp_client.h"
#include "tools/testsupport/log_capture.h"
#include "tools/testsupport/temp_dir.h"

using namespace kiteport;

namespace {

using ktptest::FakeHolder;
using ktptest::Received;

// The two authors must match on both ends. Download hands the client's to CreateUDPClient and the
// holder's to DownloadImage, while a FakeHolder is built from both. RequestOnTheWire decodes the
// request with the holder's author and finds the client's inside it.
const char kHolderAuthor[] = "0000AAAA-1111BBBB-ST(1000)";
const char kClientAuthor[] = "2222CCCC-3333DDDD-ST(2000)";
constexpr uint16_t kOwnServerPort = 2701;

// The bytes depend on the seed alone, so a failure repeats exactly, and other seeds give other
// contents. Taking the top byte of x avoids the short cycles of the low bits. With seed 1, x
// becomes 1015568748 and the first byte is 60.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

// A file that cannot be opened reads as an empty vector, so comparing it with non-empty expected
// bytes fails the test without a separate check.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}
// Any failure of stat counts as absent, not just a missing file.
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Keeps what the client delivers, so that a test can compare it with the file on disk. It is
// reference counted: the test owns the reference that new gave it and must still hold it after the
// download to read the vectors.
class TestReceiver : public TVIntefaceWrap<IDownloadReceiver> {
 public:
  struct Call {
    int32_t length, received, size;
  };
  // The bytes are appended to one vector, so segments delivered twice, left out or in the wrong
  // order show up when it is compared with the file.
  int32_t OnSegment(const uint8_t* data, int32_t length, int32_t received,
                    int32_t file_size) override {
    calls.push_back({length, received, file_size});
    bytes.insert(bytes.end(), data, data + length);
    return 0;
  }
  std::vector<Call> calls;
  std::vector<uint8_t> bytes;
};

// Runs a real client on the test's thread while a scripted holder answers on a second thread. The
// holder's socket exists before the client starts, so its port is known and an early request waits
// in the socket. Tests join the holder thread before they read the plain variables it wrote.
class DownloadClient : public ::testing::Test {
 protected:
  // The peer table is static and outlives a test. It is cleared here and in TearDown, so a holder
  // learned from a redirect in one test cannot change which holder the next one asks.
  void SetUp() override {
    KTP_InitCRCTable();
    tkp_initialize();
    CKTPPeer::Clear();
    path_ = dir_ + "/image.png";
  }
  void TearDown() override { CKTPPeer::Clear(); }
  // One whole download from the holder on port, as KTP_DownloadFile runs it.
  int Download(uint16_t port, TestReceiver* receiver = nullptr,
               const std::function<void(UDPClient*)>& tweak = {}) {
    // The receiver and the tweak are applied before DownloadImage, so settings such as the
    // no-progress limit hold from the start. Run follows only if DownloadImage returned 0;
    // otherwise its error is the result. The client is released on both paths.
    UDPClient* c = CreateUDPClient("127.0.0.1", port, "127.0.0.1", kOwnServerPort, kClientAuthor);
    if (receiver) c->SetReceiver(receiver);
    if (tweak) tweak(c);
    int r = c->DownloadImage("sid-1", "holder@d/pc", kHolderAuthor, path_.c_str());
    if (r == 0) r = c->Run();
    c->Release();
    return r;
  }
  // Must stay declared before dir_, whose initializer calls tmp_.path(); members are initialized
  // in the order of declaration.
  zvtest::TempDir tmp_{"ktp_client"};
  std::string dir_ = tmp_.path();
  std::string path_;
  // Captures for the whole test, so Count adds up the records of every download the test makes.
  zvtest::LogCapture log_;
};

// The sizes sit on both sides of the limits of a 5760-byte block and a 128128-byte segment. The
// largest, 384401 bytes, makes three full segments and a last one of 17 bytes.
TEST_F(DownloadClient, FilesOfEverySize) {
  // One byte, one block, one block and a byte, one segment, one segment and a byte, several.
  for (size_t size : {size_t{1}, size_t{5760}, size_t{5761}, size_t{128128}, size_t{128129},
                      size_t{3 * 128128 + 17}}) {
    SCOPED_TRACE(size);
    const auto file = Pattern(size, static_cast<uint32_t>(size));
    FakeHolder holder(kHolderAuthor, kClientAuthor);
    int finished = 0;
    Received request;
    std::thread t([&] {
      request = holder.RecvCommand(KTP_C2S_FILE_REQUEST, 3000);
      // Leaving early keeps finished at 0, so a request that never came shows up as a failed count
      // instead of a hanging thread.
      if (request.packet.empty() || !holder.Serve(4242, file)) return;
      finished = holder.CountFinished(4242);
    });
    auto* rx = new TestReceiver();
    EXPECT_EQ(Download(holder.port(), rx), 0);
    t.join();
    EXPECT_EQ(ReadFile(path_), file);
    // The client sends its finish notice three times, as a single datagram could be lost.
    EXPECT_EQ(finished, 3);
    // Rounds up: 128128 bytes give 1 segment, and 128129 give 256256 / 128128 = 2.
    const size_t segments = (size + 128127) / 128128;
    ASSERT_EQ(rx->calls.size(), segments);
    int32_t expected = 0;
    for (const auto& call : rx->calls) {
      // The received count includes the segment being delivered, so it must equal the running sum,
      // while the file size stays the same in every call.
      expected += call.length;
      EXPECT_EQ(call.received, expected);
      EXPECT_EQ(call.size, static_cast<int32_t>(size));
    }
    EXPECT_EQ(rx->bytes, file);
    EXPECT_EQ(rx->RefCount(), 1);  // the client let its reference go
    rx->Release();
    EXPECT_TRUE(log_.Has("Succeeded receive file from 127.0.0.1:" + std::to_string(holder.port())));
  }
}

// The request as it goes over the wire, decoded by an independent decoder.
TEST_F(DownloadClient, RequestOnTheWire) {
  CKTPPeer::SetMyJID("me@d1", "pc");
  FakeHolder holder(kHolderAuthor, kClientAuthor);
  Received first, retry;
  std::thread t([&] {
    // The first request is left unanswered on purpose, which makes the client send it again; the
    // second one is then served.
    first = holder.RecvCommand(KTP_C2S_FILE_REQUEST, 3000);
    retry = holder.RecvCommand(KTP_C2S_FILE_REQUEST, 3000);
    holder.Serve(7, {1, 2, 3});
    holder.CountFinished(7, 300);
  });
  EXPECT_EQ(Download(holder.port()), 0);
  t.join();
  ASSERT_FALSE(first.packet.empty());
  auto fields = ktptest::Oracle(first.datagram, kHolderAuthor);
  EXPECT_EQ(fields["crc_ok"], "1");
  EXPECT_EQ(fields["command"], "1");
  EXPECT_EQ(fields["versions"], "0X0105:0X0105");
  EXPECT_EQ(fields["port_field"], "1742");
  EXPECT_EQ(fields["file_type"], "33");
  EXPECT_EQ(fields["sid"], "sid-1");
  EXPECT_EQ(fields["jid"], "me@d1/pc");
  EXPECT_EQ(fields["author"], kClientAuthor);
  EXPECT_EQ(fields["local_ip"], "127.0.0.1");
  EXPECT_EQ(fields["server_port"], "2701");
  EXPECT_EQ(fields["padding_zero"], "1");
  // A retry to the same holder keeps the request id.
  ASSERT_FALSE(retry.packet.empty());
  EXPECT_EQ(retry.id(), first.id());
}

TEST_F(DownloadClient, SilentHolderGetsTenRetriesThenTheDownloadFails) {
  FakeHolder holder(kHolderAuthor, kClientAuthor);
  std::vector<uint32_t> ids;
  std::thread t([&] {
    // The loop ends after 1.5 seconds of silence, so the client's pause between retries has to
    // stay below that for all requests to be collected.
    for (Received r = holder.Recv(1500); !r.packet.empty(); r = holder.Recv(1500))
      if (r.command() == KTP_C2S_FILE_REQUEST) ids.push_back(r.id());
  });
  EXPECT_EQ(Download(holder.port()), -2);
  t.join();
  // The first request and ten retries make 11. This has to be an ASSERT, because the next line
  // reads ids[0].
  ASSERT_EQ(ids.size(), 11u);
  for (uint32_t id : ids) EXPECT_EQ(id, ids[0]);
  const std::string at = "127.0.0.1:" + std::to_string(holder.port());
  for (int i = 1; i <= 10; ++i)
    EXPECT_TRUE(log_.Has("Req file from " + at + " timeout, retry for " + std::to_string(i)));
  EXPECT_TRUE(log_.Has("Failed to req file for from " + at + " and redirect to next"));
  EXPECT_FALSE(Exists(path_));
}

TEST_F(DownloadClient, RedirectToAnotherHolder) {
  FakeHolder first(kHolderAuthor, kClientAuthor);
  const char second_author[] = "5555EEEE-6666FFFF-ST(3000)";
  FakeHolder second(second_author, kClientAuthor);
  const auto file = Pattern(200000, 9);
  uint32_t first_id = 0, second_id = 0;
  int finished = 0;
  std::thread t1([&] {
    Received r = first.RecvCommand(KTP_C2S_FILE_REQUEST, 3000);
    first_id = r.id();
    // The list names this instance first and then the same other holder twice. The client has to
    // pass over the first entry and must not try the repeated one again, which the count of 1 at
    // the end checks.
    first.SendRedirect(r.id(), {{"me@d1/pc", "127.0.0.1", "own-key", kOwnServerPort},
                                {"other@d2/pc", "127.0.0.1", second_author, second.port()},
                                {"other@d2/pc", "127.0.0.1", second_author, second.port()}});
  });
  std::thread t2([&] {
    Received r = second.RecvCommand(KTP_C2S_FILE_REQUEST, 3000);
    second_id = r.id();
    if (second.Serve(99, file)) finished = second.CountFinished(99);
  });
  EXPECT_EQ(Download(first.port()), 0);
  t1.join();
  t2.join();
  EXPECT_EQ(ReadFile(path_), file);
  EXPECT_EQ(finished, 3);
  // A request to another holder gets a new id, unlike a retry to the same one.
  EXPECT_NE(first_id, second_id);
  // Only the other holder was learned; this instance itself was skipped.
  EXPECT_EQ(CKTPPeer::GetPeerForJID("other@d2").author, second_author);
  EXPECT_FALSE(CKTPPeer::IsValid(CKTPPeer::GetPeerForJID("me@d1")));
  EXPECT_EQ(log_.Count("Try to connect 127.0.0.1:" + std::to_string(second.port())), 1);
}

// A redirect that does not answer the request asked now moves nothing.
TEST_F(DownloadClient, StaleRedirectIsIgnored) {
  FakeHolder holder(kHolderAuthor, kClientAuthor);
  FakeHolder elsewhere("x-ST(1)", kClientAuthor);
  std::thread t([&] {
    Received r = holder.RecvCommand(KTP_C2S_FILE_REQUEST, 3000);
    // An id one higher than the request's answers nothing that was asked. The redirect points to a
    // live socket, so a client that followed it would leave a request there. The holder then
    // serves normally, which shows that the original request is still open.
    holder.SendRedirect(r.id() + 1, {{"x@d/pc", "127.0.0.1", "x-ST(1)", elsewhere.port()}});
    holder.Serve(5, {9, 8, 7});
    holder.CountFinished(5, 300);
  });
  EXPECT_EQ(Download(holder.port()), 0);
  t.join();
  // Recv(0) does not wait: the download is over, so a request sent there would already be in the
  // socket.
  EXPECT_TRUE(elsewhere.Recv(0).packet.empty());
  EXPECT_FALSE(CKTPPeer::IsValid(CKTPPeer::GetPeerForJID("x@d")));
  EXPECT_EQ(ReadFile(path_), (std::vector<uint8_t>{9, 8, 7}));
}

// After the holders it named have failed, the first holder is asked once more.
TEST_F(DownloadClient, ReturnsToTheFirstHolderOnce) {
  FakeHolder first(kHolderAuthor, kClientAuthor);
  // It holds its port but nothing in the test answers on it, so the client has to give it up by
  // timeout.
  FakeHolder dead("dead-ST(1)", kClientAuthor);
  // The peer table places this holder at port 1, yet the second request must reach the port of
  // first, or it is never served and the download fails.
  ASSERT_EQ(CKTPPeer::AddPeer("holder@d/pc", "127.0.0.1:1", kHolderAuthor, "0X0105"), 0);
  std::thread t([&] {
    Received r = first.RecvCommand(KTP_C2S_FILE_REQUEST, 3000);
    first.SendRedirect(r.id(), {{"dead@d/pc", "127.0.0.1", "dead-ST(1)", dead.port()}});
    // Retries of the first request may still arrive; the return comes with a new id.
    Received again = first.RecvCommand(KTP_C2S_FILE_REQUEST, 10000);
    while (!again.packet.empty() && again.id() == r.id())
      again = first.RecvCommand(KTP_C2S_FILE_REQUEST, 10000);
    // Only a request with a new id gets here, so the file can be served only after the client has
    // come back.
    if (!again.packet.empty()) {
      first.Serve(6, {4, 5, 6});
      first.CountFinished(6, 300);
    }
  });
  EXPECT_EQ(Download(first.port()), 0);
  t.join();
  EXPECT_EQ(ReadFile(path_), (std::vector<uint8_t>{4, 5, 6}));
  EXPECT_EQ(log_.Count("Try to connect 127.0.0.1:" + std::to_string(dead.port())), 3);
}

// A redirect that names only this instance leaves no one else to ask: back to the first holder.
TEST_F(DownloadClient, RedirectToItselfReturnsToTheFirstHolder) {
  FakeHolder holder(kHolderAuthor, kClientAuthor);
  ASSERT_EQ(CKTPPeer::AddPeer("holder@d/pc", "127.0.0.1:1", kHolderAuthor, "0X0105"), 0);
  uint32_t first_id = 0, second_id = 0;
  std::thread t([&] {
    Received r = holder.RecvCommand(KTP_C2S_FILE_REQUEST, 3000);
    first_id = r.id();
    // With its own entry passed over, the client has no holder left from this list.
    holder.SendRedirect(r.id(), {{"me@d1/pc", "127.0.0.1", "own-key", kOwnServerPort}});
    Received again = holder.RecvCommand(KTP_C2S_FILE_REQUEST, 3000);
    while (!again.packet.empty() && again.id() == first_id)
      again = holder.RecvCommand(KTP_C2S_FILE_REQUEST, 3000);
    second_id = again.id();
    if (!again.packet.empty()) {
      holder.Serve(8, {7, 7});
      holder.CountFinished(8, 300);
    }
  });
  EXPECT_EQ(Download(holder.port()), 0);
  t.join();
  // Zero is the starting value, so this makes sure that a second request was really seen before
  // its id is compared with the first.
  EXPECT_NE(second_id, 0u);
  EXPECT_NE(second_id, first_id);
  EXPECT_EQ(ReadFile(path_), (std::vector<uint8_t>{7, 7}));
}

TEST_F(DownloadClient, RefusedSessionStartsLeaveNoFile) {
  struct Case {
    const char* name;
    uint32_t size;
    const char* record;
  } cases[] = {{"empty file", 0, "File size is invalid 0"},
               {"negative size", 0x80000000u, "File size is invalid -2147483648"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHolder holder(kHolderAuthor, kClientAuthor);
    std::thread t([&] {
      holder.RecvCommand(KTP_C2S_FILE_REQUEST, 3000);
      holder.SendValue(KTP_S2C_FILE_SESSION_START, 3, c.size);
    });
    EXPECT_EQ(Download(holder.port()), -2);
    t.join();
    EXPECT_TRUE(log_.Has(c.record));
    EXPECT_FALSE(Exists(path_));
  }
}

// The stamps that tell a download's phases apart: the confirmation goes out after the session
// start came, the file is complete after its block came and before the first finish notice
// leaves; a download that gets no further than the session start leaves neither.
TEST_F(DownloadClient, MilestonesMarkTheConfirmationAndTheCompleteFile) {
  const auto file = Pattern(1, 1);
  FakeHolder holder(kHolderAuthor, kClientAuthor);
  uint64_t start_sent = 0, block_sent = 0, finish_came = 0;
  std::thread t([&] {
    if (holder.RecvCommand(KTP_C2S_FILE_REQUEST, 3000).packet.empty()) return;
    // The holder takes its stamps before it sends and after it receives, so they bound the
    // client's from below and above. Both threads read the same monotonic clock, which makes the
    // values comparable.
    start_sent = uv_hrtime();
    holder.SendValue(KTP_S2C_FILE_SESSION_START, 4242, 1);
    if (holder.RecvCommand(KTP_C2S_FILE_SESSION_OK, 3000).packet.empty()) return;
    block_sent = uv_hrtime();
    holder.SendBlock(4242, 0, file, 0, 5824);
    if (!holder.RecvCommand(KTP_C2S_FILE_FINISHED, 3000).packet.empty()) finish_came = uv_hrtime();
  });
  const uint64_t begin = uv_hrtime();
  EXPECT_EQ(Download(holder.port()), 0);
  const uint64_t end = uv_hrtime();
  t.join();
  // The holder thread returns early if a step does not come, which leaves this at 0 and would make
  // the comparisons below meaningless.
  ASSERT_NE(finish_came, 0u);
  // The milestones are static, so they can be read although Download has already released its
  // client.
  const UDPClient::Milestones m = UDPClient::LastMilestones();
  EXPECT_LE(begin, start_sent);
  EXPECT_LE(start_sent, m.confirmed_ns);
  EXPECT_LT(m.confirmed_ns, m.complete_ns);
  EXPECT_LE(block_sent, m.complete_ns);
  EXPECT_LE(m.complete_ns, finish_came);
  EXPECT_LE(finish_came, end);

  // The download before this one left both stamps set, so the zeros at the end also prove that a
  // new download clears them.
  FakeHolder refusing(kHolderAuthor, kClientAuthor);
  std::thread r([&] {
    refusing.RecvCommand(KTP_C2S_FILE_REQUEST, 3000);
    refusing.SendValue(KTP_S2C_FILE_SESSION_START, 3, 0);
  });
  EXPECT_EQ(Download(refusing.port()), -2);
  r.join();
  EXPECT_EQ(UDPClient::LastMilestones().confirmed_ns, 0u);
  EXPECT_EQ(UDPClient::LastMilestones().complete_ns, 0u);
}

TEST_F(DownloadClient, MoreBytesThanAnnouncedFailsAndRemovesTheFile) {
  FakeHolder holder(kHolderAuthor, kClientAuthor);
  const auto seg = Pattern(200, 3);
  std::thread t([&] {
    holder.RecvCommand(KTP_C2S_FILE_REQUEST, 3000);
    // The start announces 100 bytes but the block brings 200. The total is checked against the
    // announced size, and the file already opened must be removed again.
    holder.SendValue(KTP_S2C_FILE_SESSION_START, 3, 100);
    holder.RecvCommand(KTP_C2S_FILE_SESSION_OK, 3000);
    holder.SendBlock(3, 0, seg, 0);
  });
  EXPECT_EQ(Download(holder.port()), -2);
  t.join();
  EXPECT_TRUE(log_.Has("File received failed : received size is 200 but should be 100"));
  EXPECT_FALSE(Exists(path_));
}

// Strangers, other sessions, packets without a handler and a lost confirmation: the download
// still completes with the right bytes.
TEST_F(DownloadClient, NoiseDoesNotDisturbTheTransfer) {
  FakeHolder holder(kHolderAuthor, kClientAuthor);
  FakeHolder stranger(kHolderAuthor, kClientAuthor);
  const auto file = Pattern(20000, 4);
  bool wrong_key_acked = false, confirmed_again = false;
  std::thread t([&] {
    Received r = holder.RecvCommand(KTP_C2S_FILE_REQUEST, 3000);
    // A stranger with a valid session start: dropped, it is not the holder asked.
    stranger.SetClient(r.from);
    // Taken as real, this would set up session 55 with 5 bytes, and the blocks of session 11 would
    // then not fit.
    stranger.SendValue(KTP_S2C_FILE_SESSION_START, 55, 5);
    holder.SendValue(KTP_S2C_FILE_SESSION_START, 11, static_cast<uint32_t>(file.size()));
    // The first confirmation is lost; the client sends it again.
    holder.RecvCommand(KTP_C2S_FILE_SESSION_OK, 3000);
    confirmed_again = !holder.RecvCommand(KTP_C2S_FILE_SESSION_OK, 3000).packet.empty();
    holder.SendValue(KTP_S2C_FILE_OK, 11, 0);
    holder.SendBlock(77, 0, file, 0);  // another session's block
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    // Watches for 300 ms for an acknowledgement that carries session 77, which would tell a sender
    // that a block was stored when it was dropped.
    while (std::chrono::steady_clock::now() < until) {
      Received a = holder.Recv(50);
      wrong_key_acked = wrong_key_acked || (a.command() == KTP_C2S_BUFFER_RECV && a.id() == 77);
    }
    // Now serve for real (the session start again is harmless).
    holder.Serve(11, file);
    holder.CountFinished(11, 300);
  });
  EXPECT_EQ(Download(holder.port()), 0);
  t.join();
  EXPECT_TRUE(confirmed_again);
  EXPECT_FALSE(wrong_key_acked);
  EXPECT_EQ(ReadFile(path_), file);
  EXPECT_TRUE(log_.Has("Not process function for KTP_S2C_FILE_OK"));
  EXPECT_TRUE(log_.Has("Senssion : 11   77\n"));
}

// Once the file is whole, a copy of its last block that comes after it is acknowledged again
// (the holder waits for that acknowledgement), and the finishing repeats go out at once.
TEST_F(DownloadClient, FinishingAcknowledgesLateRepeats) {
  FakeHolder holder(kHolderAuthor, kClientAuthor);
  const std::vector<uint8_t> file = {1, 2, 3};
  int acks = 0, finished = 0;
  std::thread t([&] {
    holder.RecvCommand(KTP_C2S_FILE_REQUEST, 3000);
    holder.SendValue(KTP_S2C_FILE_SESSION_START, 21, 3);
    holder.RecvCommand(KTP_C2S_FILE_SESSION_OK, 3000);
    // The block twice, back to back: the second copy finds the file complete.
    holder.SendBlock(21, 0, file, 0);
    holder.SendBlock(21, 0, file, 0);
    // Half a second of silence ends the count, long enough for the acknowledgements and all three
    // finish notices to arrive.
    for (Received r = holder.Recv(500); !r.packet.empty(); r = holder.Recv(500)) {
      acks += r.command() == KTP_C2S_BUFFER_RECV;
      finished += r.command() == KTP_C2S_FILE_FINISHED;
    }
  });
  EXPECT_EQ(Download(holder.port()), 0);
  t.join();
  // One acknowledgement for each copy, though the second adds nothing to the file.
  EXPECT_EQ(acks, 2);
  EXPECT_EQ(finished, 3);
  EXPECT_EQ(ReadFile(path_), file);
}

// A holder that keeps sending what cannot be used never keeps the download alive.
TEST_F(DownloadClient, NoProgressEndsTheDownload) {
  FakeHolder holder(kHolderAuthor, kClientAuthor);
  // Atomic because the test thread sets it while the holder thread is still reading it.
  std::atomic<bool> done{false};
  std::thread t([&] {
    holder.RecvCommand(KTP_C2S_FILE_REQUEST, 3000);
    // 100000 bytes fit in one segment, so the client waits for segment 0 and segment 3 can never
    // become the next one.
    holder.SendValue(KTP_S2C_FILE_SESSION_START, 8, 100000);
    holder.RecvCommand(KTP_C2S_FILE_SESSION_OK, 3000);
    const auto seg = Pattern(1000, 5);
    while (!done) {
      holder.SendBlock(8, 3, seg, 0);  // a segment far ahead: refused, never acknowledged
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // Blocks keep arriving every 20 ms. If mere arrival counted as progress, the limit would never
  // be reached, Download would not return and done would never be set.
  EXPECT_EQ(Download(holder.port(), nullptr, [](UDPClient* c) { c->SetNoProgressLimit(600); }), -2);
  done = true;
  t.join();
  EXPECT_FALSE(Exists(path_));
}

TEST_F(DownloadClient, WriteFailureRemovesThePartialFile) {
  FakeHolder holder(kHolderAuthor, kClientAuthor);
  const auto file = Pattern(300000, 6);
  std::thread t([&] {
    holder.RecvCommand(KTP_C2S_FILE_REQUEST, 3000);
    holder.Serve(12, file);
  });
  // The file may not grow beyond 64 KiB: the second segment's write fails.
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
  // without privileges.
  small.rlim_cur = 64 * 1024;
  // By default SIGXFSZ ends the process. When it is ignored, a write past the limit fails with an
  // error that the client can handle.
  auto* previous = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const int r = Download(holder.port());
  // The limit applies to the whole process, so it is lifted before the checks run. It goes before
  // the signal handler, so that no write can meet the small limit with the default action in
  // place.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, previous);
  t.join();
  EXPECT_EQ(r, -2);
  EXPECT_TRUE(log_.Has("Failed to write file " + path_));
  EXPECT_FALSE(Exists(path_));
}

TEST_F(DownloadClient, FolderThatCannotBeWritten) {
  FakeHolder holder(kHolderAuthor, kClientAuthor);
  std::thread t([&] {
    holder.RecvCommand(KTP_C2S_FILE_REQUEST, 3000);
    holder.SendValue(KTP_S2C_FILE_SESSION_START, 3, 10);
  });
  // The parent folder does not exist, so the file cannot be opened although the holder announces a
  // usable size.
  path_ = dir_ + "/missing/image.png";
  EXPECT_EQ(Download(holder.port()), -2);
  t.join();
  EXPECT_TRUE(log_.Has("Failed open file " + path_));
  path_ = dir_ + "/image.png";
}

// Each case spoils one argument, some with null and some with an empty text, so its record shows
// which check refused it. The result is -1, apart from the -2 of a download that was started and
// failed.
TEST_F(DownloadClient, DownloadImageRefusals) {
  struct Case {
    const char *sid, *user, *author, *path, *record;
  } cases[] = {
      {"", "u", "a", "p", "The image id is null or empty"},
      {"s", nullptr, "a", "p", "The user_id is null or emtpy"},
      {"s", "u", "", "p", "The author is null or emtpy"},
      {"s", "u", "a", nullptr, "The file path is null or empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    UDPClient* client = CreateUDPClient("127.0.0.1", 9, "127.0.0.1", 1, "me");
    EXPECT_EQ(client->DownloadImage(c.sid, c.user, c.author, c.path), -1);
    EXPECT_TRUE(log_.Has(c.record));
    // Run after a refused DownloadImage must fail too, since there is nothing set up to run.
    EXPECT_EQ(client->Run(), -1);
    client->Release();
  }
  UDPClient* client = CreateUDPClient("not an address", 9, "127.0.0.1", 1, "me");
  // The four arguments are good here and only the client's address is bad, so the libuv error
  // comes back unchanged instead of -1.
  EXPECT_EQ(client->DownloadImage("s", "u", "a", "p"), UV_EINVAL);
  EXPECT_TRUE(log_.Has("Failed fo uv init"));
  client->Release();
}

}  // namespace
