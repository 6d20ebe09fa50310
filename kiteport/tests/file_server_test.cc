// The file server on loopback in its own network namespace, driven by plain sockets that speak
// the wire format as another instance's download client would.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kiteport/file_send_task.h"
#include "kiteport/file_server.h"
#include "kiteport/kiteport.h"
#include "kiteport/ktp_peer.h"
#include "kiteport/packet_accept.h"
#include "kiteport/protocol.h"
#include "kiteport/tests/wire_test_util.h"
#include "tools/testsupport/log_capture.h"
#include "tools/testsupport/temp_dir.h"

using namespace kiteport;

namespace {

const std::string kServerAuthor = "5EBA5EBA-00000001-ST(1700000000000000)";
constexpr int kWaitMs = 10000;  // bound of every wait for an answer; answers come in ms

// Waits for a condition, polling; false when the bound passed.
bool WaitFor(const std::function<bool()>& done, int ms = kWaitMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A requester: a plain UDP socket with its own author string.
class Requester {
 public:
  explicit Requester(std::string jid, std::string author = "")
      : jid_(std::move(jid)), author_(author.empty() ? "REQ-" + jid_ : author) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    to_server_ = ktptest::MakeCodec(kServerAuthor);
    mine_ = ktptest::MakeCodec(author_);
  }
  ~Requester() { close(fd_); }

  uint16_t port() const { return port_; }
  const std::string& jid() const { return jid_; }

  void SendPacket(uint8_t* pkt, uint16_t server_port) {
    const auto d = ktptest::Seal(pkt, to_server_.get());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server_port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(fd_, d.data(), d.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(d.size()));
  }
  void Request(uint16_t server_port, uint32_t request_id, const std::string& sid, uint8_t type = 33) {
    KtpPacketPtr p(KTP_AllocHeader(KTP_C2S_FILE_REQUEST));
    KTP_FileRequestBody b;
    b.versions = KTP_SUPPORT_VERSIONS;
    b.port = 1742;
    b.file_type = type;
    b.sid = sid;
    b.jid = jid_;
    b.author = author_;
    b.local_ip = "127.0.0.1";
    b.server_port = static_cast<uint16_t>(port_ + 1);
    KTP_WriteFileRequest(p.get(), b);
    KTP_SetId(p.get(), request_id);
    SendPacket(p.get(), server_port);
  }
  void Command(uint16_t server_port, uint32_t command, uint32_t key, uint32_t v1 = 0, uint32_t v2 = 0) {
    KtpPacketPtr p(KTP_AllocHeader(command));
    KTP_SetId(p.get(), key);
    if (KTP_PacketLength(p.get()) >= 28) KTP_Set32(p.get(), 24, v1);
    if (KTP_PacketLength(p.get()) >= 32) KTP_Set32(p.get(), 28, v2);
    SendPacket(p.get(), server_port);
  }
  // The next packet from the server, decrypted with this requester's key; null on time-out.
  KtpPacketPtr Receive(int ms = kWaitMs) {
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, ms) != 1) return nullptr;
    std::vector<uint8_t> buf(65536);
    const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (!KTP_CheckDatagram(buf.data(), n, "test")) return nullptr;
    return KtpPacketPtr(KTP_AcceptPacket(buf.data(), static_cast<size_t>(n), mine_.get(), "test", "test", "test"));
  }
  bool Quiet(int ms) {
    pollfd pfd{fd_, POLLIN, 0};
    return poll(&pfd, 1, ms) == 0;
  }
  // Confirms a session and takes the whole file, acknowledging every block.
  std::vector<uint8_t> Fetch(uint16_t server_port, uint32_t key, uint32_t size) {
    Command(server_port, KTP_C2S_FILE_SESSION_OK, key, size);
    std::map<int32_t, std::vector<uint8_t>> segments;
    std::map<int32_t, std::vector<bool>> have;
    uint64_t total = 0;
    while (total < size) {
      KtpPacketPtr p = Receive();
      if (!p) break;
      if (KTP_GetCommand(p.get()) != KTP_S2C_BUFFER) continue;
      KTP_BufferBody b;
      if (!KTP_ReadBufferBody(p.get(), &b)) break;
      auto& seg = segments[b.segment_index];
      auto& got = have[b.segment_index];
      seg.resize(static_cast<size_t>(b.segment_length));
      got.resize(static_cast<size_t>(b.block_count));
      if (!got[static_cast<size_t>(b.block_index)]) {
        got[static_cast<size_t>(b.block_index)] = true;
        std::copy(b.data, b.data + b.data_length, seg.begin() + b.block_index * b.capacity);
        total += static_cast<uint64_t>(b.data_length);
      }
      Command(server_port, KTP_C2S_BUFFER_RECV, key, static_cast<uint32_t>(b.segment_index),
              static_cast<uint32_t>(b.block_index));
    }
    std::vector<uint8_t> out;
    for (auto& [i, seg] : segments) out.insert(out.end(), seg.begin(), seg.end());
    return out;
  }

 private:
  std::string jid_, author_;
  int fd_ = -1;
  uint16_t port_ = 0;
  ktptest::CodecPtr to_server_, mine_;
};

class KtpFileServer : public ::testing::Test {
 protected:
  void SetUp() override {
    tkp_initialize();
    server_ = CreateUDPSrv();
    server_->SetAuthor(kServerAuthor.c_str());
  }
  void TearDown() override {
    if (server_) {
      server_->Stop();
      server_->Release();
    }
    CKTPPeer::Clear();
  }
  std::vector<uint8_t> Serve(const std::string& sid, size_t size) {
    std::mt19937 rng(static_cast<uint32_t>(size) + 3);
    std::vector<uint8_t> content(size);
    for (auto& b : content) b = static_cast<uint8_t>(rng());
    const std::string path = dir_ + "/" + sid;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!content.empty()) std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    IFileSendTask* t = server_->GetTaskManager()->AddImageTask(sid.c_str(), path.c_str());
    EXPECT_NE(t, nullptr);
    if (t) t->Release();
    return content;
  }
  uint16_t Start() {
    port_ = server_->Start(CUDPSrv::kFirstPort, CUDPSrv::kPortLimit);
    return port_;
  }
  // The served task, looked at only while the loop thread is not running.
  CFileSendTask* Task(const std::string& sid) { return server_->TaskManager()->GetTask(sid.c_str()); }

  // Lives past TearDown, which stops the loop thread that also records.
  zvtest::LogCapture log_;
  zvtest::TempDir tmp_{"ktp_srv"};
  std::string dir_ = tmp_.path();
  CUDPSrv* server_ = nullptr;
  uint16_t port_ = 0;
};

uint32_t Value(const KtpPacketPtr& p) { return KTP_Get32(p.get(), KTP_OFF_VALUE); }

TEST_F(KtpFileServer, StartsOnTheFirstFreePortAndStopsCleanly) {
  const int blocker = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(2701);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(Start(), 2702);
  EXPECT_EQ(server_->GetPort(), 2702);
  EXPECT_EQ(server_->Stop(), 0);
  EXPECT_EQ(server_->LoopCloseResult(), 0);
  close(blocker);
  // The port is free again once the server stopped.
  const int again = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  a.sin_port = htons(2702);
  EXPECT_EQ(bind(again, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(again);

  CUDPSrv* empty = CreateUDPSrv();
  EXPECT_EQ(empty->Start(5, 5), 0);  // binds nothing
  EXPECT_EQ(empty->Stop(), 0);
  empty->Release();
}

TEST_F(KtpFileServer, RequestSessionAndWholeTransfer) {
  auto& log = log_;
  const auto content = Serve("img-1", 300000);
  ASSERT_EQ(Start(), 2701);
  Requester r("u1@d1/r1");
  r.Request(port_, 77, "img-1");
  KtpPacketPtr start = r.Receive();
  ASSERT_TRUE(start);
  EXPECT_EQ(KTP_GetCommand(start.get()), KTP_S2C_FILE_SESSION_START);
  EXPECT_EQ(Value(start), 300000u);
  const uint32_t key = KTP_GetId(start.get());
  EXPECT_GE(key, CUDPSrv::kFirstKey);
  EXPECT_LE(key, CUDPSrv::kLastKey);

  // The same request again gets the same session.
  r.Request(port_, 77, "img-1");
  KtpPacketPtr again = r.Receive();
  ASSERT_TRUE(again);
  EXPECT_EQ(KTP_GetCommand(again.get()), KTP_S2C_FILE_SESSION_START);
  EXPECT_EQ(KTP_GetId(again.get()), key);
  EXPECT_TRUE(log.Has("The session is already"));

  EXPECT_EQ(r.Fetch(port_, key, 300000), content);
  EXPECT_TRUE(log.Has("Connected by 127.0.0.1:" + std::to_string(r.port()) + "\n"));

  // The requester became a peer, with the address facts of its request.
  const CKTPPeer peer = CKTPPeer::GetPeerForJID("u1@d1");
  EXPECT_EQ(peer.ip, "127.0.0.1");
  EXPECT_EQ(peer.port, r.port() + 1);
  EXPECT_EQ(peer.author, "REQ-u1@d1/r1");

  server_->Stop();
  CFileSendTask* t = Task("img-1");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->GetConnectionCount(), 1);  // one succeeded holder
  EXPECT_EQ(t->GetRedirectConnections().at(0).uid, "u1@d1/r1");
  t->Release();
}

TEST_F(KtpFileServer, KeysAreRandomAndAnotherPortIsAnotherSession) {
  auto& log = log_;
  Serve("img-2", 10);
  ASSERT_NE(Start(), 0);
  Requester a("a@d/r"), b("a@d/r");
  a.Request(port_, 5, "img-2");
  KtpPacketPtr s1 = a.Receive();
  b.Request(port_, 5, "img-2");  // same request id, another port
  KtpPacketPtr s2 = b.Receive();
  ASSERT_TRUE(s1 && s2);
  const uint32_t k1 = KTP_GetId(s1.get());
  const uint32_t k2 = KTP_GetId(s2.get());
  EXPECT_NE(k1, k2);
  for (uint32_t k : {k1, k2}) {
    EXPECT_GE(k, CUDPSrv::kFirstKey);
    EXPECT_LE(k, CUDPSrv::kLastKey);
  }
  // The lookup that found the second key free was recorded when the first session was made.
  EXPECT_TRUE(log.Has("Not found connection for " + std::to_string(k2)));
}

TEST_F(KtpFileServer, RefusedRequestsGetNoAnswer) {
  auto& log = log_;
  Serve("img-3", 10);
  ASSERT_NE(Start(), 0);
  Requester r("u@d/r");
  r.Request(port_, 1, "img-3", 17);
  r.Request(port_, 2, "nothing-served");
  ASSERT_TRUE(WaitFor([&] { return log.Count("Start new connect session failed") == 2; }));
  EXPECT_TRUE(log.Has("The request file type is 17 but should be 33"));
  EXPECT_TRUE(log.Has("Not found the task for nothing-served"));
  // Packets for no session, and with id 0.
  r.Command(port_, KTP_C2S_PING, 0, 123);
  r.Command(port_, KTP_C2S_PING, 999, 123);
  ASSERT_TRUE(WaitFor([&] { return log.Has("Not found session"); }));
  EXPECT_TRUE(log.Has("Not found connection for 999"));
  EXPECT_FALSE(log.Has("Not found connection for 0"));
  EXPECT_TRUE(r.Quiet(50));
}

TEST_F(KtpFileServer, PacketsFromAForeignAddressAreIgnored) {
  Serve("img-4", 100);
  ASSERT_NE(Start(), 0);
  Requester owner("o@d/r"), stranger("x@d/r");
  owner.Request(port_, 9, "img-4");
  KtpPacketPtr start = owner.Receive();
  ASSERT_TRUE(start);
  const uint32_t key = KTP_GetId(start.get());
  stranger.Command(port_, KTP_C2S_FILE_FINISHED, key);  // would make the server answer FILE_OK
  owner.Command(port_, KTP_C2S_FILE_FINISHED, key);
  owner.Request(port_, 9, "img-4");  // a sentinel answered with the session start
  KtpPacketPtr first = owner.Receive();
  KtpPacketPtr second = owner.Receive();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(KTP_GetCommand(first.get()), KTP_S2C_FILE_OK);
  EXPECT_EQ(KTP_GetCommand(second.get()), KTP_S2C_FILE_SESSION_START);
  EXPECT_TRUE(stranger.Quiet(20));
}

TEST_F(KtpFileServer, ZeroByteFileSucceedsAtTheConfirmation) {
  Serve("img-empty", 0);
  ASSERT_NE(Start(), 0);
  Requester r("z@d/r");
  r.Request(port_, 1, "img-empty");
  KtpPacketPtr start = r.Receive();
  ASSERT_TRUE(start);
  EXPECT_EQ(Value(start), 0u);
  r.Command(port_, KTP_C2S_FILE_SESSION_OK, KTP_GetId(start.get()), 0);
  // A finished session leaves the live table at once; its key has no session any more.
  auto& log = log_;
  ASSERT_TRUE(WaitFor([&] {
    r.Command(port_, KTP_C2S_PING, KTP_GetId(start.get()), 123);
    return log.Has("Not found session");
  }));
  server_->Stop();
  CFileSendTask* t = Task("img-empty");
  EXPECT_EQ(t->GetConnectionCount(), 1);
  t->Release();
}

TEST_F(KtpFileServer, UnconfirmedSessionTimesOut) {
  auto& log = log_;
  server_->SetSessionTimeout(200);
  Serve("img-5", 50000);
  ASSERT_NE(Start(), 0);
  Requester r("t@d/r"), probe("p@d/r");
  r.Request(port_, 1, "img-5");
  KtpPacketPtr start = r.Receive();
  ASSERT_TRUE(start);
  const uint32_t key = KTP_GetId(start.get());
  // A packet from another address neither keeps the session alive nor reaches it; once the
  // session failed, its key is unknown.
  const std::string gone = "Not found connection for " + std::to_string(key);
  ASSERT_TRUE(WaitFor([&] {
    probe.Command(port_, KTP_C2S_PING, key, 123);
    return log.Has(gone);
  }));
  server_->Stop();
  CFileSendTask* t = Task("img-5");
  EXPECT_EQ(t->GetConnectionCount(), 0);  // removed, not succeeded
  t->Release();
}

TEST_F(KtpFileServer, ShrunkFileIsAFailureNotAnEnd) {
  auto& log = log_;
  Serve("img-6", 20000);
  ASSERT_NE(Start(), 0);
  Requester r("s@d/r");
  r.Request(port_, 1, "img-6");
  KtpPacketPtr start = r.Receive();
  ASSERT_TRUE(start);
  EXPECT_EQ(Value(start), 20000u);
  ASSERT_EQ(truncate((dir_ + "/img-6").c_str(), 0), 0);  // the file shrinks under the session
  r.Command(port_, KTP_C2S_FILE_SESSION_OK, KTP_GetId(start.get()), 20000);
  ASSERT_TRUE(WaitFor([&] { return log.Has("File read eof"); }));
  server_->Stop();
  CFileSendTask* t = Task("img-6");
  EXPECT_EQ(t->GetConnectionCount(), 0);
  t->Release();
}

TEST_F(KtpFileServer, FullFileRedirectsToEarlierHolders) {
  auto& log = log_;
  Serve("img-7", 1000);
  {
    CFileSendTask* t = Task("img-7");  // before the loop thread starts
    for (int i = 0; i < 5; ++i) {
      const std::string n = std::to_string(i);
      // Contacts the client announced, with the keys they fetched the file under.
      ASSERT_EQ(CKTPPeer::AddPeer(("h" + n + "@d/r").c_str(), ("10.0.0." + n + ":" + std::to_string(2701 + i)).c_str(),
                                  ("auth-" + n).c_str(), KTP_SUPPORT_VERSIONS),
                0);
      t->ConnectionSucceeded(("h" + n + "@d/r").c_str(), ("auth-" + n).c_str(), ("10.0.0." + n).c_str(),
                             static_cast<uint16_t>(4000 + i), ("192.168.0." + n).c_str(),
                             static_cast<uint16_t>(2701 + i));
    }
    t->Release();
  }
  ASSERT_NE(Start(), 0);
  Requester r("late@d/r");
  r.Request(port_, 4321, "img-7");
  KtpPacketPtr red = r.Receive();
  ASSERT_TRUE(red);  // decrypted with the requester's own author string
  EXPECT_EQ(KTP_GetCommand(red.get()), KTP_S2C_REDIRECT);
  EXPECT_EQ(KTP_GetId(red.get()), 4321u);
  ASSERT_EQ(KTP_RedirectCount(red.get()), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    KTP_RedirectEntry e;
    ASSERT_TRUE(KTP_ReadRedirectEntry(red.get(), i, &e));
    const std::string n = std::to_string(i);
    EXPECT_EQ(e.jid, "h" + n + "@d/r");
    EXPECT_EQ(e.ip, "10.0.0." + n);
    EXPECT_EQ(e.author, "auth-" + n);
    EXPECT_EQ(e.port, 2701 + i);
    EXPECT_EQ(e.version, 0x105u);
  }
  EXPECT_TRUE(WaitFor([&] { return log.Has("Start new connect session failed"); }));

  // Another requester gets the next holders in rotation.
  Requester r2("other@d/r");
  r2.Request(port_, 1, "img-7");
  KtpPacketPtr red2 = r2.Receive();
  ASSERT_TRUE(red2);
  KTP_RedirectEntry e;
  ASSERT_TRUE(KTP_ReadRedirectEntry(red2.get(), 0, &e));
  EXPECT_EQ(e.jid, "h3@d/r");

  // The first requester found no holder and asks again: the owner serves it.
  r.Request(port_, 4322, "img-7");
  KtpPacketPtr start = r.Receive();
  ASSERT_TRUE(start);
  EXPECT_EQ(KTP_GetCommand(start.get()), KTP_S2C_FILE_SESSION_START);
  EXPECT_EQ(Value(start), 1000u);
}

TEST_F(KtpFileServer, FullFileWithoutHoldersStaysSilent) {
  auto& log = log_;
  Serve("img-8", 1000);
  {
    CFileSendTask* t = Task("img-8");
    for (int i = 0; i < 5; ++i)
      t->AddConnection(("p" + std::to_string(i) + "@d/r").c_str(), "a", "10.0.0.1",
                       static_cast<uint16_t>(5000 + i), "10.0.0.1", 2701);
    t->Release();
  }
  ASSERT_NE(Start(), 0);
  Requester r("w@d/r");
  r.Request(port_, 1, "img-8");
  ASSERT_TRUE(WaitFor([&] { return log.Has("The connect is over 5. Pending ..."); }));
  EXPECT_TRUE(r.Quiet(50));
}

}  // namespace

namespace {

// Stopping in the middle of a transfer: sessions, block senders and sends in flight are all
// released after the loop drained (AddressSanitizer sees every byte of it).
TEST_F(KtpFileServer, StopInTheMiddleOfATransfer) {
  Serve("img-9", 400000);
  ASSERT_NE(Start(), 0);
  Requester r("m@d/r");
  r.Request(port_, 1, "img-9");
  KtpPacketPtr start = r.Receive();
  ASSERT_TRUE(start);
  r.Command(port_, KTP_C2S_FILE_SESSION_OK, KTP_GetId(start.get()), 400000);
  KtpPacketPtr block = r.Receive();
  ASSERT_TRUE(block);
  EXPECT_EQ(KTP_GetCommand(block.get()), KTP_S2C_BUFFER);
  EXPECT_EQ(server_->Stop(), 0);
  EXPECT_EQ(server_->LoopCloseResult(), 0);
  EXPECT_TRUE(log_.Has("~UDPSender"));
  server_->Release();
  server_ = nullptr;
}

}  // namespace

namespace {

// A session that cannot serve (here: a file too large for the 32-bit size field) is dropped
// at once: no answer, no connection slot held, the file closed.
TEST_F(KtpFileServer, SessionThatCannotServeIsDroppedAtOnce) {
  Serve("img-huge", 1);
  ASSERT_EQ(truncate((dir_ + "/img-huge").c_str(), int64_t{3} << 30), 0);  // sparse
  ASSERT_NE(Start(), 0);
  Requester r("h@d/r");
  r.Request(port_, 1, "img-huge");
  ASSERT_TRUE(WaitFor([&] { return log_.Has("Start new connect session failed"); }));
  EXPECT_TRUE(r.Quiet(50));
  server_->Stop();
  CFileSendTask* t = Task("img-huge");
  EXPECT_EQ(t->GetConnectionCount(), 0);
  t->Release();
  // The served file was closed with the session: a writer may open it again.
  FILE* w = ktp_oen_file((dir_ + "/img-huge").c_str(), "wb");
  EXPECT_NE(w, nullptr);
  if (w) fclose(w);
}

}  // namespace
