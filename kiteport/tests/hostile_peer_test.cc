// The file server and the download client against an independent peer on the wire (wire_peer.h:
// the protocol from its tables, OpenSSL and zlib, no code of the module) that plays honest and
// hostile requesters and holders. Runs in its own network namespace: the server binds the fixed
// port range, and requesters speak from several loopback addresses.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kiteport/crc.h"
#include "kiteport/file_send_task.h"
#include "kiteport/file_server.h"
#include "kiteport/kiteport.h"
#include "kiteport/ktp_peer.h"
#include "kiteport/ktp_random.h"
#include "kiteport/udp_client.h"
#include "kiteport/tests/wire_peer.h"
#include "tools/testsupport/log_capture.h"
#include "tools/testsupport/temp_dir.h"

using namespace kiteport;

namespace {

using wirepeer::Bytes;
using wirepeer::Peer;

const std::string kServerAuthor = "0BADF00D-00000042-ST(1700000000000000)";
constexpr int kWaitMs = 10000;  // bound of every wait for an answer; answers come in ms
// Wait before a request that may have been dropped is sent again.
constexpr int kRetryMs = 500;

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::vector<std::string> FolderEntries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

// Descriptors of this process that point at path.
int OpenDescriptorsOf(const std::string& path) {
  int n = 0;
  for (const std::string& fd : FolderEntries("/proc/self/fd")) {
    char target[4096] = {};
    const ssize_t len = readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1);
    n += len > 0 && path == std::string(target, static_cast<size_t>(len));
  }
  return n;
}

bool WaitFor(const std::function<bool()>& done, int ms = kWaitMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The file server against independent requesters.

class HostileRequesters : public ::testing::Test {
 protected:
  void SetUp() override {
    tkp_initialize();
    KTP_InitCRCTable();
    CKTPPeer::Clear();
    server_ = CreateUDPSrv();
    server_->SetAuthor(kServerAuthor.c_str());
  }
  void TearDown() override {
    server_->Stop();
    server_->Release();
    CKTPPeer::Clear();
    KTP_SetRandomSourceForTesting(nullptr);
  }
  void Start() {
    port_ = server_->Start(2701, 2999);
    ASSERT_NE(port_, 0);
    to_ = wirepeer::Address("127.0.0.1", port_);
  }
  std::string Serve(const std::string& sid, const std::vector<uint8_t>& content) {
    const std::string path = dir_.File(sid);
    WriteFile(path, content);
    zplat::Ref<IFileSendTask> t(server_->GetTaskManager()->AddImageTask(sid.c_str(), path.c_str()));
    EXPECT_TRUE(t);
    return path;
  }
  CFileSendTask* Task(const std::string& sid) { return server_->TaskManager()->GetTask(sid.c_str()); }

  void Request(Peer& p, uint32_t id, const std::string& sid, const std::string& jid) {
    wirepeer::Request r;
    r.sid = sid;
    r.jid = jid;
    r.author = p.author();
    r.server_port = static_cast<uint16_t>(p.port() + 1);
    ASSERT_TRUE(p.Send(wirepeer::RequestPacket(id, r), kServerAuthor, to_));
  }
  void Command(Peer& p, uint32_t command, uint32_t key, size_t body, uint32_t v1 = 0, uint32_t v2 = 0) {
    ASSERT_TRUE(p.Send(wirepeer::ValuePacket(command, key, body, v1, v2), kServerAuthor, to_));
  }
  // The session start for a request, or 0.
  uint32_t Open(Peer& p, uint32_t id, const std::string& sid, const std::string& jid, uint32_t* size = nullptr,
                int wait_ms = kWaitMs) {
    Request(p, id, sid, jid);
    const Bytes start = p.Receive(wait_ms);
    if (wirepeer::CommandOf(start) != wirepeer::kSessionStart) return 0;
    if (size) *size = wirepeer::Get32(start, 24);
    return wirepeer::IdOf(start);
  }
  // Waits until the session of key has finished: the server no longer knows the key.
  bool Finished(Peer& p, uint32_t key) {
    return WaitFor([&] {
      Command(p, wirepeer::kPing, key, 4, 123);
      return log_.Has("Not found connection for " + std::to_string(key));
    });
  }
  // Confirms and takes the whole file, acknowledging each block it stores; the acknowledgement
  // of the block that completes the file is withheld when drop_last_ack is set. Ends with
  // KTP_C2S_FILE_FINISHED and returns the file's bytes.
  std::vector<uint8_t> Fetch(Peer& p, uint32_t key, uint32_t size, bool drop_last_ack = false) {
    Command(p, wirepeer::kSessionOk, key, 44, size);
    std::map<uint32_t, std::vector<uint8_t>> segments;
    std::map<uint32_t, std::set<uint16_t>> have;
    uint64_t total = 0;
    while (total < size) {
      const Bytes pkt = p.Receive(kWaitMs);
      if (pkt.empty()) break;
      if (wirepeer::CommandOf(pkt) != wirepeer::kBuffer) continue;
      const wirepeer::Block b = wirepeer::ReadBlock(pkt);
      auto& seg = segments[b.segment];
      if (seg.size() != b.segment_length) {
        seg.assign(b.segment_length, 0);
        have[b.segment].clear();
      }
      std::copy(b.data.begin(), b.data.end(), seg.begin() + static_cast<size_t>(b.index) * b.capacity);
      have[b.segment].insert(b.index);
      const bool segment_done = have[b.segment].size() == b.count;
      const bool file_done = segment_done && total + b.segment_length >= size;
      if (!(file_done && drop_last_ack)) Command(p, wirepeer::kBufferRecv, key, 8, b.segment, b.index);
      if (segment_done) total += b.segment_length;
    }
    Command(p, wirepeer::kFinished, key, 0);
    std::vector<uint8_t> out;
    for (auto& [index, seg] : segments) out.insert(out.end(), seg.begin(), seg.end());
    return out;
  }

  zvtest::TempDir dir_{"ktp_hostile"};
  zvtest::LogCapture log_;
  CUDPSrv* server_ = nullptr;
  uint16_t port_ = 0;
  sockaddr_in to_{};
};

// A requester learns its own session's key. The keys of other sessions must tell it nothing:
// one that it could guess would let it confirm a session opened for a forged source address and
// turn the server into a traffic amplifier aimed at that address.
TEST_F(HostileRequesters, SpoofedSourceConfirmationIsRefused) {
  Serve("img-amp", Pattern(200000, 1));
  Start();
  Peer attacker("ATTACKER-AUTHOR"), victim("VICTIM-AUTHOR", "127.0.0.2");
  const uint32_t own = Open(attacker, 1, "img-amp", "a@d/r");
  ASSERT_NE(own, 0u);
  // The request "from the victim": its session start goes there, unseen by the attacker, who
  // then confirms from that address with the keys that could follow its own.
  Request(victim, 2, "img-amp", "v@d/r");
  for (uint32_t guess = own - 8; guess <= own + 8; ++guess)
    if (guess != own) Command(victim, wirepeer::kSessionOk, guess, 44, 200000);
  const Bytes start = victim.Receive(kWaitMs);
  ASSERT_EQ(wirepeer::CommandOf(start), wirepeer::kSessionStart);
  const uint32_t victim_key = wirepeer::IdOf(start);
  ASSERT_GT(victim_key > own ? victim_key - own : own - victim_key, 8u) << "a guess could have hit";
  ASSERT_TRUE(WaitFor([&] { return log_.Count("Not found session") >= 16; }));
  // Nothing but the session start reached the victim: no block was sent on a guessed key.
  EXPECT_TRUE(victim.Quiet(300));
  EXPECT_EQ(victim.datagrams(), 1u);

  // Keys of sessions made one after another do not follow each other.
  std::vector<uint32_t> keys;
  for (int i = 0; i < 8; ++i) {
    const std::string sid = "img-k" + std::to_string(i);
    Serve(sid, Pattern(10, 10 + i));
    Peer p("P-" + std::to_string(i), ("127.0.1." + std::to_string(i + 1)).c_str());
    keys.push_back(Open(p, 100 + i, sid, "p" + std::to_string(i) + "@d/r"));
    ASSERT_NE(keys.back(), 0u);
  }
  int steps_of_one = 0;
  for (size_t i = 1; i < keys.size(); ++i) steps_of_one += keys[i] == keys[i - 1] + 1;
  EXPECT_EQ(steps_of_one, 0);
}

// 3000 requests with new request ids from one port: one live session for that port at a time,
// the file is never held open for a request alone, and an honest download still works.
TEST_F(HostileRequesters, FloodFromOnePortLeavesAnHonestDownloadWorking) {
  const auto content = Pattern(300000, 2);
  const std::string path = Serve("img-flood", content);
  Start();
  Peer flood("FLOOD-AUTHOR");
  std::set<uint32_t> keys;
  for (uint32_t id = 1; id <= 3000; ++id) {
    Request(flood, id, "img-flood", "f@d/r");
    const Bytes start = flood.Receive(kWaitMs);
    ASSERT_EQ(wirepeer::CommandOf(start), wirepeer::kSessionStart) << id;
    keys.insert(wirepeer::IdOf(start));
  }
  EXPECT_GT(keys.size(), 2990u);  // each request its own session, the one before it given up
  EXPECT_EQ(OpenDescriptorsOf(path), 0);

  Peer honest("HONEST-AUTHOR", "127.0.0.3");
  uint32_t size = 0;
  const uint32_t key = Open(honest, 7, "img-flood", "h@d/r", &size);
  ASSERT_NE(key, 0u);
  ASSERT_EQ(size, content.size());
  EXPECT_EQ(Fetch(honest, key, size), content);
  ASSERT_TRUE(Finished(honest, key));

  // The flood left one pending connection (its last session), the honest requester succeeded.
  server_->Stop();
  zplat::Ref<CFileSendTask> t(Task("img-flood"));
  EXPECT_EQ(t->GetConnectionCount(), 2);
  EXPECT_EQ(OpenDescriptorsOf(path), 0);
}

// At most kMaxSessionsPerAddress live sessions per address and kMaxSessions in all.
TEST_F(HostileRequesters, SessionCaps) {
  Start();
  std::vector<std::unique_ptr<Peer>> peers;
  // Ten ports of one address, then eight ports each of eight more addresses.
  for (int i = 0; i < 10; ++i) peers.push_back(std::make_unique<Peer>("CAP", "127.0.2.1"));
  for (int a = 2; a <= 9; ++a)
    for (int i = 0; i < 8; ++i) peers.push_back(std::make_unique<Peer>("CAP", ("127.0.2." + std::to_string(a)).c_str()));
  // A file each: a file's own limit of five connections plays no part here.
  for (size_t i = 0; i < peers.size(); ++i) {
    const std::string sid = "img-cap" + std::to_string(i);
    Serve(sid, Pattern(10, static_cast<uint32_t>(i)));
    Request(*peers[i], 1, sid, "c" + std::to_string(i) + "@d/r");
  }
  // Every request handled: a session, or a refusal.
  ASSERT_TRUE(WaitFor([&] {
    return static_cast<size_t>(log_.Count("Start new connect session failed")) == peers.size() - CUDPSrv::kMaxSessions;
  }));
  int answered = 0, first_address = 0;
  for (size_t i = 0; i < peers.size(); ++i) {
    const bool got = wirepeer::CommandOf(peers[i]->Receive(i < 10 ? 200 : 20)) == wirepeer::kSessionStart;
    answered += got;
    first_address += got && i < 10;
  }
  EXPECT_EQ(first_address, static_cast<int>(CUDPSrv::kMaxSessionsPerAddress));
  EXPECT_EQ(answered, static_cast<int>(CUDPSrv::kMaxSessions));
  EXPECT_TRUE(log_.Has("Too many sessions, refused 127.0.2.1:" + std::to_string(peers[9]->port())));
}

// The acknowledgement of the last block is lost: the requester's finish still completes the
// session as a success, and the sender does not reduce its MTU over a missing acknowledgement.
TEST_F(HostileRequesters, LostFinalAcknowledgementIsStillASuccess) {
  const auto content = Pattern(5000, 4);
  Serve("img-last", content);
  Start();
  Peer r("LAST-AUTHOR");
  uint32_t size = 0;
  const uint32_t key = Open(r, 1, "img-last", "l@d/r", &size);
  ASSERT_NE(key, 0u);
  EXPECT_EQ(Fetch(r, key, size, /*drop_last_ack=*/true), content);
  // The answer to the finish; blocks sent again meanwhile may come before it.
  Bytes ok;
  while (wirepeer::CommandOf(ok) != wirepeer::kFileOk) {
    ok = r.Receive(kWaitMs);
    ASSERT_FALSE(ok.empty());
  }
  ASSERT_TRUE(Finished(r, key));
  server_->Stop();
  zplat::Ref<CFileSendTask> t(Task("img-last"));
  const auto holders = t->GetRedirectConnections();
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders[0].uid, "l@d/r");
  EXPECT_FALSE(log_.Has("Reduce MTU from 5888 to 2944\n"));
}

// A requester that only claims to have the file (it finishes without reading a block) never
// becomes a holder that others are sent to; contacts the client announced do, under the key they
// hold now; and a redirect is readable with the key of the request it answers.
TEST_F(HostileRequesters, PoisoningAttemptIsRefused) {
  const auto content = Pattern(3000, 5);
  Serve("img-poison", content);
  Start();
  // The poisoner: confirms and says it has the file without reading the block.
  Peer poisoner("POISON-AUTHOR", "127.0.3.1");
  uint32_t size = 0;
  uint32_t key = Open(poisoner, 1, "img-poison", "evil@d/r", &size);
  ASSERT_NE(key, 0u);
  Command(poisoner, wirepeer::kSessionOk, key, 44, size);
  Command(poisoner, wirepeer::kFinished, key, 0);
  ASSERT_TRUE(Finished(poisoner, key));
  // An announced contact fetches it properly.
  Peer contact("CONTACT-AUTHOR", "127.0.3.2");
  ASSERT_EQ(CKTPPeer::AddPeer("friend@d/r", ("127.0.3.2:" + std::to_string(contact.port() + 1)).c_str(),
                              "CONTACT-AUTHOR", "0X0105"),
            0);
  key = Open(contact, 1, "img-poison", "friend@d/r", &size);
  ASSERT_NE(key, 0u);
  EXPECT_EQ(Fetch(contact, key, size), content);
  ASSERT_TRUE(Finished(contact, key));
  // Three more keep sessions open, so that the file is full (two succeeded, three pending).
  std::vector<std::unique_ptr<Peer>> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(std::make_unique<Peer>("BUSY", ("127.0.3." + std::to_string(10 + i)).c_str()));
    ASSERT_NE(Open(*busy.back(), 1, "img-poison", "b" + std::to_string(i) + "@d/r"), 0u);
  }

  // Latecomers, the first with an old record in the server's peer table under a key it no
  // longer has: each redirect is readable with the key of its request and names the contact
  // only.
  Peer late("LATE-NEW-AUTHOR", "127.0.3.20"), late2("LATE2-AUTHOR", "127.0.3.21");
  ASSERT_EQ(CKTPPeer::AddPeer("late@d/r", "127.0.3.20", static_cast<uint16_t>(late.port() + 1), "LATE-OLD-AUTHOR",
                              "0X0105"),
            0);
  for (Peer* p : {&late, &late2}) {
    SCOPED_TRACE(p->author());
    Request(*p, 50, "img-poison", p == &late ? "late@d/r" : "late2@d/r");
    const Bytes redirect = p->Receive(kWaitMs);
    ASSERT_EQ(wirepeer::CommandOf(redirect), wirepeer::kRedirect);
    EXPECT_EQ(wirepeer::IdOf(redirect), 50u);
    const auto entries = wirepeer::ReadRedirect(redirect);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].jid, "friend@d/r");
    EXPECT_EQ(entries[0].author, "CONTACT-AUTHOR");
  }

  // Once the contact's key changes (it restarted), it is not offered any more; with no holder a
  // redirect may name, the owner serves a latecomer itself while it has room.
  ASSERT_EQ(CKTPPeer::AddPeer("friend@d/r", "127.0.3.2:9", "CONTACT-RESTARTED", "0X0105"), 0);
  Peer late3("LATE3-AUTHOR", "127.0.3.22");
  EXPECT_NE(Open(late3, 60, "img-poison", "late3@d/r"), 0u);
}

// Junk from anyone: a few records per interval and a count, not two records per datagram.
TEST_F(HostileRequesters, JunkDatagramsAreRecordedSparingly) {
  Start();
  Peer junk("JUNK");
  std::mt19937 rng(9);
  for (int i = 0; i < 300; ++i) {
    Bytes d(static_cast<size_t>(10 + rng() % 100), 0);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    if (i % 2 == 0) {  // the right magic and sizes, but not sealed with the server's key
      d = wirepeer::Seal(wirepeer::ValuePacket(wirepeer::kPing, 5, 4, 123), "NOT-THE-SERVER");
    }
    ASSERT_TRUE(junk.SendRaw(d, to_));
  }
  // A request after the junk is handled: the server went through all of it. On a busy machine
  // the junk can fill the server's receive buffer before it is read, and the kernel drops what
  // comes next; like any requester over UDP this one asks again until it is answered.
  Serve("img-after", Pattern(10, 6));
  Peer r("AFTER");
  uint32_t after_key = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (after_key == 0 && std::chrono::steady_clock::now() < until)
    after_key = Open(r, 1, "img-after", "after@d/r", nullptr, kRetryMs);
  ASSERT_NE(after_key, 0u);
  int records = 0;
  for (const char* text : {"Decrypt header failed", "The receive req header is null", "CRC is not valid",
                           "Decrypt failed"})
    records += log_.Count(text);
  for (const auto& t : log_.Texts()) records += t.rfind("Receive size", 0) == 0 || t.rfind("Receive buffer", 0) == 0;
  EXPECT_GT(records, 0);
  // At most a handful per second, however slow the machine: far below 600.
  EXPECT_LT(records, 100);
}

// Without randomness there is no author string and no session key: the server refuses rather
// than fall back to anything guessable.
TEST_F(HostileRequesters, NoRandomnessNoSession) {
  Serve("img-rand", Pattern(10, 7));
  Start();
  KTP_SetRandomSourceForTesting([](void*, size_t, unsigned) -> ssize_t { return -1; });
  Peer r("RAND-AUTHOR");
  Request(r, 1, "img-rand", "r@d/r");  // takes the key drawn beforehand
  EXPECT_EQ(wirepeer::CommandOf(r.Receive(kWaitMs)), wirepeer::kSessionStart);
  Peer r2("RAND-AUTHOR-2", "127.0.4.1");
  Request(r2, 1, "img-rand", "r2@d/r");
  ASSERT_TRUE(WaitFor([&] { return log_.Has("No random session key"); }));
  EXPECT_TRUE(r2.Quiet(100));
  KTP_SetRandomSourceForTesting(nullptr);
  EXPECT_NE(Open(r2, 2, "img-rand", "r2@d/r"), 0u);

  KTP_SetRandomSourceForTesting([](void*, size_t, unsigned) -> ssize_t { return -1; });
  EXPECT_EQ(KTP_ServerStart(), 0);
  EXPECT_TRUE(log_.Has("The KTP server create failed"));
  EXPECT_EQ(KTP_ServerPort(), 0);
  EXPECT_STREQ(KTP_ServerAuthorString(), "");
  KTP_SetRandomSourceForTesting(nullptr);
}

// ---------------------------------------------------------------------------------------------
// The download client against an independent holder.

const std::string kHolderAuthor = "HOLDER-0000-ST(1000)";
const std::string kClientAuthor = "CLIENT-1111-ST(2000)";

class HostileHolder : public ::testing::Test {
 protected:
  void SetUp() override {
    tkp_initialize();
    KTP_InitCRCTable();
    CKTPPeer::Clear();
    path_ = dir_.File("image.png");
  }
  void TearDown() override { CKTPPeer::Clear(); }

  // Runs the download on a thread of its own while script plays the holder.
  int Download(const std::function<void(UDPClient*)>& tweak, const std::function<void()>& script) {
    zplat::Ref<UDPClient> c(CreateUDPClient("127.0.0.1", holder_.port(), "127.0.0.1", 2999, kClientAuthor.c_str()));
    if (tweak) tweak(c.get());
    int r = c->DownloadImage("sid-h", "holder@d/pc", kHolderAuthor.c_str(), path_.c_str());
    if (r != 0) return r;
    std::thread t([&] { r = c->Run(); });
    script();
    t.join();
    return r;
  }
  // The request, then a session start for size bytes under key; the client's address in from.
  bool StartSession(uint32_t key, uint32_t size, sockaddr_in* from) {
    const Bytes request = holder_.Receive(kWaitMs, from);
    if (wirepeer::CommandOf(request) != wirepeer::kRequest) return false;
    return holder_.Send(wirepeer::ValuePacket(wirepeer::kSessionStart, key, 4, size), kClientAuthor, *from);
  }
  bool SendBlock(const sockaddr_in& to, uint32_t key, uint32_t segment, uint32_t segment_length, uint16_t index,
                 const std::vector<uint8_t>& data) {
    wirepeer::Block b;
    b.segment = segment;
    b.segment_length = segment_length;
    b.capacity = 5760;
    b.count = static_cast<uint16_t>((segment_length + 5759) / 5760);
    b.index = index;
    b.data = data;
    return holder_.Send(wirepeer::BlockPacket(key, 5824, b), kClientAuthor, to);
  }

  zvtest::TempDir dir_{"ktp_holder"};
  zvtest::LogCapture log_;
  Peer holder_{kHolderAuthor};
  std::string path_;
};

// A block of the next segment while the current one is incomplete is refused with a record; the
// host's standard output stays untouched. A failed download leaves an older file of the target's
// name as it was, and nothing else in the folder.
TEST_F(HostileHolder, CannotWriteToStandardOutputNorSpoilAnOlderFile) {
  WriteFile(path_, {'o', 'l', 'd'});
  testing::internal::CaptureStdout();
  const int r = Download([](UDPClient* c) { c->SetNoProgressLimit(300); }, [&] {
    sockaddr_in client{};
    ASSERT_TRUE(StartSession(77, 20000, &client));
    ASSERT_EQ(wirepeer::CommandOf(holder_.ReceiveCommand(wirepeer::kSessionOk, kWaitMs)), wirepeer::kSessionOk);
    // Segment 0 is 11520 bytes (two blocks): only its first block comes, then segment 1.
    ASSERT_TRUE(SendBlock(client, 77, 0, 11520, 0, Pattern(5760, 1)));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(SendBlock(client, 77, 1, 8480, 0, Pattern(5760, 2)));
  });
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r, -2);
  EXPECT_EQ(out, "");
  EXPECT_GT(log_.Count("err ....\n"), 0);
  EXPECT_EQ(ReadFile(path_), (std::vector<uint8_t>{'o', 'l', 'd'}));
  EXPECT_EQ(FolderEntries(dir_.path()), std::vector<std::string>{"image.png"});
}

// A whole file replaces the older one in one step; no temporary file stays behind.
TEST_F(HostileHolder, WholeFileTakesTheTargetName) {
  WriteFile(path_, {'o', 'l', 'd'});
  const auto content = Pattern(7000, 3);
  const int r = Download({}, [&] {
    sockaddr_in client{};
    ASSERT_TRUE(StartSession(5, 7000, &client));
    ASSERT_EQ(wirepeer::CommandOf(holder_.ReceiveCommand(wirepeer::kSessionOk, kWaitMs)), wirepeer::kSessionOk);
    // Meanwhile the partial file is not under the target's name.
    EXPECT_EQ(ReadFile(path_), (std::vector<uint8_t>{'o', 'l', 'd'}));
    ASSERT_TRUE(SendBlock(client, 5, 0, 7000, 0, std::vector<uint8_t>(content.begin(), content.begin() + 5760)));
    ASSERT_TRUE(SendBlock(client, 5, 0, 7000, 1, std::vector<uint8_t>(content.begin() + 5760, content.end())));
    for (Bytes p = holder_.Receive(kWaitMs); !p.empty() && wirepeer::CommandOf(p) != wirepeer::kFinished;
         p = holder_.Receive(kWaitMs)) {
    }
  });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(ReadFile(path_), content);
  EXPECT_EQ(FolderEntries(dir_.path()), std::vector<std::string>{"image.png"});
}

// A holder that keeps the download alive with a new block now and then, but never finishes, is
// left once the download has run far longer than its size needs.
TEST_F(HostileHolder, OverlongDownloadEnds) {
  const int r = Download([](UDPClient* c) { c->SetTimeBudgetForTesting(400, 1000000); }, [&] {
    sockaddr_in client{};
    ASSERT_TRUE(StartSession(9, 128128 * 100, &client));
    // One new block after each acknowledgement, a little later: progress all the time, until the
    // download stops answering.
    for (uint16_t i = 0; i < 22; ++i) {
      ASSERT_TRUE(SendBlock(client, 9, 0, 128128, i, Pattern(5760, i)));
      Bytes p = holder_.Receive(2000);
      while (!p.empty() && wirepeer::CommandOf(p) != wirepeer::kBufferRecv) p = holder_.Receive(2000);
      if (p.empty()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
  });
  EXPECT_EQ(r, -2);
  bool too_long = false;
  for (const auto& t : log_.Texts()) too_long = too_long || t.find("takes too long") != std::string::npos;
  EXPECT_TRUE(too_long);
  EXPECT_EQ(FolderEntries(dir_.path()), std::vector<std::string>{});
}

// KTP_ServerClose from another thread ends a running download, which returns its failure, and
// returns only after the download has.
TEST_F(HostileHolder, ServerCloseCancelsARunningDownload) {
  ASSERT_NE(KTP_ServerStart(), 0);
  KTP_SetLocalIP("127.0.0.1");
  ASSERT_EQ(KTP_AddPeer("holder@d/pc", ("127.0.0.1:" + std::to_string(holder_.port())).c_str(),
                        kHolderAuthor.c_str(), "0X0105"),
            0);
  KTP_AddFileSource("holder@d/pc", "sid-c", uv_gettime() / 1000);
  std::atomic<int> result{1};
  std::atomic<bool> returned{false};
  std::thread download([&] {
    result = KTP_DownloadFile("sid-c", path_.c_str(), nullptr);
    returned = true;
  });
  // An endless file, fed block after block as the acknowledgements come.
  std::atomic<bool> acked{false};
  std::thread feeder([&] {
    sockaddr_in client{};
    const Bytes request = holder_.Receive(kWaitMs, &client);
    if (wirepeer::CommandOf(request) != wirepeer::kRequest) return;
    const std::string author = KTP_ServerAuthorString();
    holder_.Send(wirepeer::ValuePacket(wirepeer::kSessionStart, 3, 4, 0x7FFFFFFF), author, client);
    wirepeer::Block b;
    b.segment_length = 128128;
    b.count = 23;
    b.capacity = 5760;
    for (uint32_t n = 0; !returned; ++n) {
      b.index = static_cast<uint16_t>(n % 22);
      b.data = Pattern(5760, n);
      holder_.Send(wirepeer::BlockPacket(3, 5824, b), author, client);
      const Bytes ack = holder_.Receive(200);
      if (wirepeer::CommandOf(ack) == wirepeer::kBufferRecv) acked = true;
    }
  });
  ASSERT_TRUE(WaitFor([&] { return acked.load(); }));
  KTP_ServerClose();
  // Close waited for the download: its failure was recorded, which it does just before its
  // last step (the wake-up that lets Close go on). Whether its thread has also got back into
  // this test by now is up to the scheduler.
  EXPECT_TRUE(log_.Has("Failed KTP Donwload, errorcode = -2"));
  download.join();
  EXPECT_TRUE(returned);
  feeder.join();
  EXPECT_EQ(result, -2);
  EXPECT_EQ(FolderEntries(dir_.path()), std::vector<std::string>{});
}

}  // namespace
