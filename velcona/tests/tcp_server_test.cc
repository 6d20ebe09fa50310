// The conference link server with raw-socket clients that send the greeting byte by byte, on
// Kernova's pool or on a pool that only holds its tasks (to look at queued links).
#include "velcona/tcp_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernova/kernova.h"
#include "tools/testsupport/debug_capture.h"
#include "velcona/net_util.h"
#include "velcona/tests/channel_support.h"
#include "velcona/tests/io.h"
#include "wirevane/wirevane_harness.h"

using namespace velcona;

namespace {

using vtest::Bytes;
using vtest::Drain;
using vtest::Read;
using vtest::TestFrame;
using vtest::Write;

const std::string kLinkError = "--------> CTcpServer::LinkProc error, ip: 127.0.0.1\r\n";

class Pools : public ::testing::Environment {
 public:
  void SetUp() override { THRDA_ThreadPoolInit(); }
  void TearDown() override { THRDA_ThreadPoolRelease(); }
};
const auto* const kPools = ::testing::AddGlobalTestEnvironment(new Pools);

int32_t Loopback(char* buf, int32_t size) {
  std::snprintf(buf, static_cast<size_t>(size), "127.0.0.1");
  return 0;
}

int FdCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::string Sid(char c) { return std::string(kSidChars, c); }

// The member side: takes every socket handed to it (or none), and remembers where it came from.
class Member {
 public:
  explicit Member(bool take = true) : take_(take) {}
  static int Callback(const char* sid, int socket, const char* ip, uint16_t port, void* user) {
    auto* self = static_cast<Member*>(user);
    std::lock_guard<std::mutex> lk(self->mu_);
    self->links_.push_back(Link{sid, ip, port, self->take_ ? zplat::Socket(socket) : zplat::Socket()});
    return self->take_ ? 1 : 0;
  }
  struct Link {
    std::string sid, ip;
    uint16_t port;
    zplat::Socket socket;
  };
  size_t Count() {
    std::lock_guard<std::mutex> lk(mu_);
    return links_.size();
  }
  Link& At(size_t i) {
    std::lock_guard<std::mutex> lk(mu_);
    return links_[i];
  }

 private:
  bool take_;
  std::mutex mu_;
  std::vector<Link> links_;
};

// A pool that only holds what it is given, for looking at queued links.
class HoldingPool : public IThreadPool {
 public:
  int32_t AddRef() override { return ++ref_; }
  int32_t Release() override { return --ref_; }  // lives on the test's stack
  int32_t AddTask(ITask* task, int32_t urgent) override {
    task->AddRef();
    std::lock_guard<std::mutex> lk(mu_);
    tasks_.push_back(task);
    EXPECT_EQ(urgent, 1);
    return 1;
  }
  size_t Size() {
    std::lock_guard<std::mutex> lk(mu_);
    return tasks_.size();
  }
  // Releases every task without running it, as a pool that shuts down does.
  void Drop() {
    std::vector<ITask*> tasks;
    {
      std::lock_guard<std::mutex> lk(mu_);
      tasks.swap(tasks_);
    }
    for (ITask* t : tasks) t->Release();
  }
  ~HoldingPool() { Drop(); }

 private:
  std::atomic<int32_t> ref_{1};
  std::mutex mu_;
  std::vector<ITask*> tasks_;
};

bool WaitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 12000; ++i) {
    if (done()) return true;
    (void)zplat::WaitFd(-1, 0, 5);
  }
  return false;
}

uint16_t ListenPort(CTcpServer& server) {
  char ip[20];
  uint16_t port = 0;
  EXPECT_EQ(server.GetListenAddress(ip, &port), 1);
  EXPECT_STREQ(ip, "127.0.0.1");
  return port;
}

uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

TEST(LinkServer, GreetingsOnKernovasPool) {
  zvtest::DebugCapture dbg;
  Member member;
  CTcpService service(&Loopback);
  ASSERT_EQ(service.Start(), 1);
  CTcpServer& server = *service.server();
  const uint16_t port = ListenPort(server);
  EXPECT_GE(port, kFirstLocalPort);
  EXPECT_LE(port, kLastLocalPort);
  EXPECT_EQ(service.Start(), 1);  // listening already: the same port
  EXPECT_EQ(ListenPort(server), port);

  ASSERT_EQ(server.AddPending(Sid('a').c_str(), &Member::Callback, &member), 1);
  EXPECT_EQ(server.AddPending(Sid('a').c_str(), &Member::Callback, &member), 0);  // already pending
  EXPECT_EQ(server.AddPending("", &Member::Callback, &member), 0);
  EXPECT_EQ(server.AddPending(nullptr, &Member::Callback, &member), 0);
  EXPECT_EQ(server.AddPending(std::string(128, 'x').c_str(), &Member::Callback, &member), 0);
  ASSERT_EQ(server.AddPending(Sid('e').c_str(), &Member::Callback, &member), 1);

  // The whole greeting: the member gets the socket and where it came from.
  {
    zplat::Socket c = vtest::ConnectLoopback(port);
    ASSERT_TRUE(Write(c.fd(), Bytes({5, 1, 0})));
    EXPECT_EQ(Read(c.fd(), 2), Bytes({5, 0}));
    ASSERT_TRUE(Write(c.fd(), Bytes({5, 1, 0x28}) + Sid('a') + Bytes({0, 0})));
    EXPECT_EQ(Read(c.fd(), 5), Bytes({5, 0, 0, 0, 0}));
    ASSERT_TRUE(Write(c.fd(), TestFrame(1, 1234)));
    EXPECT_EQ(Read(c.fd(), 12), TestFrame(2, 1234));
    ASSERT_TRUE(WaitUntil([&] { return member.Count() == 1; }));
    Member::Link& link = member.At(0);
    EXPECT_EQ(link.sid, Sid('a'));
    EXPECT_EQ(link.ip, "127.0.0.1");
    EXPECT_EQ(link.port, LocalPort(c.fd()));
    ASSERT_TRUE(Write(link.socket.fd(), "from the member"));
    EXPECT_EQ(Read(c.fd(), 15), "from the member");
  }

  struct Case {
    const char* name;
    std::string hello, sid_msg;
    std::string answers;  // everything the client reads before the server closes
  };
  const Case cases[] = {
      {"unknown sid", Bytes({5, 1, 0}), Bytes({5, 1, 0x28}) + Sid('u') + Bytes({0, 0}),
       Bytes({5, 0}) + Bytes({5, 2, 0, 0, 0})},
      {"44-byte sid message", Bytes({5, 1, 0}), Bytes({5, 1, 0x28}) + Sid('e') + Bytes({0}),
       Bytes({5, 0}) + Bytes({5, 1, 0, 0, 0})},
      {"first byte 4", Bytes({4, 1, 0}), "", ""},
      {"a taken sid", Bytes({5, 1, 0}), Bytes({5, 1, 0x28}) + Sid('a') + Bytes({0, 0}),
       Bytes({5, 0}) + Bytes({5, 2, 0, 0, 0})},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    zplat::Socket c = vtest::ConnectLoopback(port);
    ASSERT_TRUE(Write(c.fd(), k.hello));
    if (!k.sid_msg.empty()) {
      EXPECT_EQ(Read(c.fd(), 2), Bytes({5, 0}));
      ASSERT_TRUE(Write(c.fd(), k.sid_msg));
      EXPECT_EQ(Drain(c.fd()), k.answers.substr(2));
    } else {
      EXPECT_EQ(Drain(c.fd()), k.answers);
    }
  }
  // The 44-byte message did not use up the registration of its sid: a whole greeting still gets it.
  {
    zplat::Socket c = vtest::ConnectLoopback(port);
    EXPECT_EQ(vtest::PeerGreet(c.fd(), Sid('e')), 0);
    ASSERT_TRUE(Write(c.fd(), TestFrame(1, 7)));
    EXPECT_EQ(Read(c.fd(), 12), TestFrame(2, 7));
    ASSERT_TRUE(WaitUntil([&] { return member.Count() == 2; }));
  }
  // Two connections for one sid: the first takes it, the second is refused.
  ASSERT_EQ(server.AddPending(Sid('t').c_str(), &Member::Callback, &member), 1);
  {
    zplat::Socket one = vtest::ConnectLoopback(port), two = vtest::ConnectLoopback(port);
    EXPECT_EQ(vtest::PeerGreet(one.fd(), Sid('t')), 0);
    EXPECT_EQ(vtest::PeerGreet(two.fd(), Sid('t')), 2);
    EXPECT_EQ(Drain(two.fd()), "");
  }
  EXPECT_EQ(server.PendingCountForTesting(), 0);
  // Four refused greetings, the second of sid 't', and the first of 't', which closed before its test.
  int errors = 0;
  ASSERT_TRUE(WaitUntil([&] {
    errors = 0;
    for (const std::string& t : dbg.Texts()) errors += t == kLinkError;
    return errors >= 6;
  }));
  EXPECT_EQ(errors, 6);
  EXPECT_EQ(member.Count(), 2u);
}

TEST(LinkServer, ASocketTheMemberDoesNotTakeIsClosed) {
  Member refusing(false);
  CTcpService service(&Loopback);
  ASSERT_EQ(service.Start(), 1);
  ASSERT_EQ(service.server()->AddPending(Sid('n').c_str(), &Member::Callback, &refusing), 1);
  zplat::Socket c = vtest::ConnectLoopback(ListenPort(*service.server()));
  ASSERT_EQ(vtest::PeerGreet(c.fd(), Sid('n')), 0);
  ASSERT_TRUE(Write(c.fd(), TestFrame(1, 99)));
  EXPECT_EQ(Read(c.fd(), 12), TestFrame(2, 99));
  EXPECT_EQ(Drain(c.fd()), "");
  EXPECT_EQ(refusing.Count(), 1u);
  EXPECT_EQ(service.server()->LinkCountForTesting(), 0);
}

TEST(LinkServer, StopClosesQueuedLinksAndUnrunTasksCloseTheirs) {
  const int before = FdCount();
  {
    HoldingPool pool;
    CTcpServer server(&Loopback);
    ASSERT_EQ(server.Start(&pool), 1);
    const uint16_t port = ListenPort(server);

    // Tasks released without running while the server runs: their links close.
    std::vector<zplat::Socket> early;
    for (int i = 0; i < 2; ++i) early.push_back(vtest::ConnectLoopback(port));
    ASSERT_TRUE(WaitUntil([&] { return pool.Size() == 2; }));
    EXPECT_EQ(server.LinkCountForTesting(), 2);
    pool.Drop();
    EXPECT_EQ(server.LinkCountForTesting(), 0);
    for (auto& c : early) EXPECT_EQ(Drain(c.fd()), "");

    // Stop with queued tasks: every link closes; the tasks dropped afterwards find nothing.
    std::vector<zplat::Socket> queued;
    for (int i = 0; i < 3; ++i) queued.push_back(vtest::ConnectLoopback(port));
    ASSERT_TRUE(WaitUntil([&] { return pool.Size() == 3; }));
    server.Stop();
    EXPECT_EQ(server.LinkCountForTesting(), 0);
    for (auto& c : queued) EXPECT_EQ(Drain(c.fd()), "");
    EXPECT_EQ(server.AddPending(Sid('s').c_str(), &Member::Callback, nullptr), 0);  // stopped
    pool.Drop();
  }
  EXPECT_EQ(FdCount(), before);
}

TEST(LinkServer, TheServiceStopsWorkersInTheMiddleOfAGreeting) {
  const int before = FdCount();
  std::vector<zplat::Socket> silent;
  {
    CTcpService service(&Loopback);
    ASSERT_EQ(service.Start(), 1);
    const uint16_t port = ListenPort(*service.server());
    // Two that never speak hold both workers; one that stops after the hello holds a third.
    for (int i = 0; i < 2; ++i) silent.push_back(vtest::ConnectLoopback(port));
    silent.push_back(vtest::ConnectLoopback(port));
    ASSERT_TRUE(Write(silent.back().fd(), Bytes({5, 1, 0})));
    EXPECT_EQ(Read(silent.back().fd(), 2), Bytes({5, 0}));
    ASSERT_TRUE(WaitUntil([&] { return service.server()->LinkCountForTesting() == 3; }));
  }  // the service goes: server stopped, pool released, the workers' greetings end at once
  for (auto& c : silent) EXPECT_EQ(Drain(c.fd()), "");
  silent.clear();
  EXPECT_EQ(FdCount(), before);
}

TEST(LinkServer, UnprovenLinksAreBoundedAndTheOldestMakesRoom) {
  HoldingPool pool;
  CTcpServer server(&Loopback);
  ASSERT_EQ(server.Start(&pool), 1);
  const uint16_t port = ListenPort(server);
  std::vector<zplat::Socket> clients;
  for (int i = 0; i < kMaxUnprovenLinks + 4; ++i) {
    clients.push_back(vtest::ConnectLoopback(port));
    ASSERT_TRUE(WaitUntil([&] { return pool.Size() == static_cast<size_t>(i + 1); })) << i;
  }
  // Past the bound each newcomer closed the oldest unproven link; the newest ones wait for their
  // greeting.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Drain(clients[i].fd()), "") << i;
  EXPECT_EQ(server.LinkCountForTesting(), kMaxUnprovenLinks);
  for (int i = 4; i < kMaxUnprovenLinks + 4; ++i) {
    char b;
    EXPECT_EQ(recv(clients[i].fd(), &b, 1, MSG_DONTWAIT), -1) << i;  // open, nothing said
  }
  // The tasks of the closed links find nothing; the others close theirs when dropped unrun.
  pool.Drop();
  EXPECT_EQ(server.LinkCountForTesting(), 0);
  for (int i = 4; i < kMaxUnprovenLinks + 4; ++i) EXPECT_EQ(Drain(clients[i].fd()), "") << i;
  server.Stop();
}

// Silent strangers fill every unproven place and both workers; the member's link still comes
// up, at the cost of the oldest stranger.
TEST(LinkServer, SilentStrangersDoNotShutOutAMembersLink) {
  Member member;
  CTcpService service(&Loopback);
  ASSERT_EQ(service.Start(), 1);
  CTcpServer& server = *service.server();
  const uint16_t port = ListenPort(server);
  ASSERT_EQ(server.AddPending(Sid('m').c_str(), &Member::Callback, &member), 1);
  std::vector<zplat::Socket> silent;
  for (int i = 0; i < kMaxUnprovenLinks; ++i) {
    silent.push_back(vtest::ConnectLoopback(port));
    ASSERT_TRUE(WaitUntil([&] { return server.LinkCountForTesting() == i + 1; })) << i;
  }
  zplat::Socket c = vtest::ConnectLoopback(port);
  ASSERT_EQ(vtest::PeerGreet(c.fd(), Sid('m')), 0);
  ASSERT_TRUE(Write(c.fd(), TestFrame(1, 4321)));
  EXPECT_EQ(Read(c.fd(), 12), TestFrame(2, 4321));
  ASSERT_TRUE(WaitUntil([&] { return member.Count() == 1; }));
  EXPECT_EQ(member.At(0).sid, Sid('m'));
  EXPECT_EQ(member.At(0).port, LocalPort(c.fd()));
  EXPECT_EQ(Drain(silent[0].fd()), "");  // the oldest stranger made room
  EXPECT_EQ(server.LinkCountForTesting(), kMaxUnprovenLinks - 1);
}

TEST(LinkServer, AcceptWithDescriptorsExhaustedWaitsInsteadOfSpinning) {
  zvtest::DebugCapture dbg;
  HoldingPool pool;
  CTcpServer server(&Loopback);
  ASSERT_EQ(server.Start(&pool), 1);
  const uint16_t port = ListenPort(server);

  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(FdCount() + 8);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  ASSERT_FALSE(filler.empty());
  close(filler.back());  // room for the client's own socket only
  filler.pop_back();
  zplat::Socket client = vtest::ConnectLoopback(port);
  ASSERT_TRUE(client.valid());

  const std::string failed = "--------> CTcpServer accept failed, errno: " + std::to_string(EMFILE) +
                             ", waiting before the next accept\r\n";
  ASSERT_TRUE(WaitUntil([&] {
    for (const std::string& t : dbg.Texts())
      if (t == failed) return true;
    return false;
  }));
  timespec cpu0{}, cpu1{}, wall0{}, wall1{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
  clock_gettime(CLOCK_MONOTONIC, &wall0);
  (void)zplat::WaitFd(-1, 0, 400);  // the accept keeps failing all along
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
  clock_gettime(CLOCK_MONOTONIC, &wall1);
  auto ms = [](timespec a, timespec b) {
    return (b.tv_sec - a.tv_sec) * 1000.0 + (b.tv_nsec - a.tv_nsec) / 1e6;
  };
  // A thread retrying at once would use the whole wall time; waiting between tries uses next to none.
  EXPECT_LT(ms(cpu0, cpu1), ms(wall0, wall1) / 4) << "cpu " << ms(cpu0, cpu1) << " ms";
  EXPECT_EQ(server.LinkCountForTesting(), 0);

  for (int fd : filler) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  // Once descriptors are free again the connection is taken.
  ASSERT_TRUE(WaitUntil([&] { return server.LinkCountForTesting() == 1; }));
  int said = 0;
  for (const std::string& t : dbg.Texts()) said += t == failed;
  EXPECT_EQ(said, 1);  // said once for the whole spell
  server.Stop();
}

TEST(LinkServer, WithEveryPortOfTheRangeTakenTheServiceStartsWithoutAServer) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < 2048 && lim.rlim_max >= 2048) {
    rlimit more = lim;
    more.rlim_cur = 2048;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &more), 0);
  }
  std::vector<zplat::Socket> taken;
  in_addr lo{};
  zplat::ParseIPv4("127.0.0.1", &lo);
  for (int p = kFirstLocalPort; p <= kLastLocalPort; ++p) {
    // Listening, so no bind of the server's can share the port. A port that an earlier test's
    // connection still holds in TIME_WAIT is taken already, for the server as for this test.
    zplat::Socket s = zplat::NewTcpSocket();
    sockaddr_in a = zplat::MakeAddr(lo, static_cast<uint16_t>(p));
    if (bind(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ASSERT_EQ(errno, EADDRINUSE) << p;
      continue;
    }
    ASSERT_EQ(listen(s.fd(), 1), 0) << p << ": " << std::strerror(errno);
    taken.push_back(std::move(s));
  }
  ASSERT_GT(taken.size(), 800u);
  ASSERT_EQ(LocalPort(taken.back().fd()), kLastLocalPort);
  CTcpService service(&Loopback);
  EXPECT_EQ(service.Start(), 1);
  char ip[20];
  EXPECT_EQ(service.server()->GetListenAddress(ip, nullptr), 0);
  EXPECT_TRUE(service.server()->IsStopped());
  EXPECT_EQ(service.server()->AddPending(Sid('p').c_str(), &Member::Callback, nullptr), 0);
  // A port that comes free is taken at the next start.
  taken.back().reset();
  EXPECT_EQ(service.Start(), 1);
  uint16_t port = 0;
  EXPECT_EQ(service.server()->GetListenAddress(ip, &port), 1);
  EXPECT_EQ(port, kLastLocalPort);
  setrlimit(RLIMIT_NOFILE, &lim);
}

TEST(LinkServer, NoAddressOrNoPoolIsNoServer) {
  HoldingPool pool;
  CTcpServer no_pool(&Loopback);
  EXPECT_EQ(no_pool.Start(nullptr), 0);
  CTcpServer no_address([](char* buf, int32_t) -> int32_t {
    buf[0] = '\0';
    return -1;
  });
  EXPECT_EQ(no_address.Start(&pool), 0);
  CTcpServer no_source(nullptr);
  EXPECT_EQ(no_source.Start(&pool), 0);
}

TEST(LinkServer, ListensOnTheSessionLibrarysConnectedAddress) {
  WRVH_SetConnectedIP(nullptr);
  {
    CTcpService service;
    EXPECT_EQ(service.Start(), 1);
    EXPECT_TRUE(service.server()->IsStopped());  // no connected address: no server
  }
  WRVH_SetConnectedIP("127.0.0.1");
  CTcpService service;
  ASSERT_EQ(service.Start(), 1);
  ListenPort(*service.server());
  WRVH_SetConnectedIP(nullptr);
}

TEST(ThreadTask, RunsItsCallbackOnlyWhileEnabled) {
  struct Counter {
    int runs = 0;
    static void Bump(void* self) { ++static_cast<Counter*>(self)->runs; }
  } counter;
  auto* task = new CThreadTask(&Counter::Bump, &counter);
  EXPECT_EQ(task->IsEnabled(), 1);
  task->Run();
  task->SetEnabled(0);
  EXPECT_EQ(task->IsEnabled(), 0);
  task->Run();
  EXPECT_EQ(counter.runs, 1);
  EXPECT_EQ(task->AddRef(), 2);
  EXPECT_EQ(task->Release(), 1);
  EXPECT_EQ(task->Release(), 0);  // deleted (the sanitizer sees a leak or a double free)
  CThreadTask empty(nullptr, nullptr);
  empty.Run();  // no callback: nothing
}

}  // namespace
