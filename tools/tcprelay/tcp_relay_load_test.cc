// The relay server as a program under load: many short connections and pairings whose first
// client leaves, with what the process holds read from /proc before and after.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/tcprelay/relay_test_client.h"
#include "tools/tcprelay/tcp_relay.h"
#include "tools/testsupport/proc_usage.h"
#include "tools/testsupport/server_process.h"

#if defined(__SANITIZE_THREAD__)
#define RELAY_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RELAY_TEST_TSAN 1
#endif
#endif

namespace {

using namespace relaytest;

// ThreadSanitizer keeps records of every thread that ran, which would count as the program's own
// resident memory; the memory bound is checked in the other builds.
#if defined(RELAY_TEST_TSAN)
constexpr bool kMemoryMeasured = false;
#else
constexpr bool kMemoryMeasured = true;
#endif

// Bounds a wait for something that should come soon; reaching it fails the test.
constexpr int kWaitMs = 10000;

// tcp_relay on loopback, stopped with SIGTERM at the end.
class RelayProcess {
 public:
  // `prefix`: a command that runs the relay (as another user, say).
  explicit RelayProcess(const std::vector<std::string>& extra = {},
                        const std::vector<std::string>& prefix = {})
      : server_(Argv(extra, prefix), Env()) {
    const std::string& line = server_.first_line();
    if (line.rfind("port ", 0) == 0) port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
  }
  pid_t pid() const { return server_.pid(); }
  uint16_t port() const { return port_; }

 private:
  static std::vector<std::string> Argv(const std::vector<std::string>& extra,
                                       const std::vector<std::string>& prefix) {
    std::vector<std::string> argv = prefix;
    argv.push_back(zvtest::OwnDir() + "/tcp_relay");
    argv.push_back("--ip");
    argv.push_back("127.0.0.1");
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
  // Under AddressSanitizer freed memory is held back to catch late uses, which would count as
  // the program's own; the program's memory is what is measured here.
  static std::vector<std::string> Env() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":quarantine_size_mb=0"};
  }

  zvtest::ServerProcess server_;
  uint16_t port_ = 0;
};

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  for (size_t at = 0; at <= dirs.size();) {
    const size_t colon = std::min(dirs.find(':', at), dirs.size());
    if (access((dirs.substr(at, colon - at) + "/" + program).c_str(), X_OK) == 0) return true;
    at = colon + 1;
  }
  return false;
}

// One short connection of each kind a client may make: a relay request, a greeting for an id
// that is not there, and one that says nothing and leaves.
void ShortConnections(uint16_t port, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    switch (i % 3) {
      case 0:
        ASSERT_EQ(Alloc(port).size(), 40u) << "round " << i;
        break;
      case 1: {
        Fd c(Connect(port));
        ASSERT_EQ(Greet(c.fd, std::string(40, '0')), 2) << "round " << i;
        break;
      }
      default:
        close(Connect(port));
        break;
    }
  }
}

// Two clients of one id pair and pass bytes both ways.
void ExpectPairing(uint16_t port) {
  const std::string sid = Alloc(port);
  Fd a(Connect(port)), b(Connect(port));
  ASSERT_EQ(Greet(a.fd, sid), 0);
  ASSERT_EQ(Greet(b.fd, sid), 0);
  ASSERT_TRUE(Send(a.fd, "there"));
  EXPECT_EQ(Recv(b.fd, 5), "there");
  ASSERT_TRUE(Send(b.fd, "back"));
  EXPECT_EQ(Recv(a.fd, 4), "back");
}

TEST(TcpRelayLoad, ShortConnectionsLeaveNeitherMemoryNorDescriptorsBehind) {
  RelayProcess relay;
  ASSERT_NE(relay.port(), 0);
  ShortConnections(relay.port(), 60);  // the process's allocator and thread stacks settle
  ASSERT_TRUE(zvtest::Eventually([&] { return zvtest::OpenDescriptors(relay.pid()) >= 0; }, kWaitMs));
  const int fds = zvtest::OpenDescriptors(relay.pid());
  const long rss = zvtest::ResidentKiB(relay.pid());
  ShortConnections(relay.port(), 1000);
  EXPECT_TRUE(zvtest::Eventually([&] { return zvtest::OpenDescriptors(relay.pid()) <= fds; }, kWaitMs))
      << zvtest::OpenDescriptors(relay.pid()) << " descriptors, " << fds << " before";
  const long after = zvtest::ResidentKiB(relay.pid());
  std::printf("resident memory: %ld KiB before, %ld KiB after 1000 connections\n", rss, after);
  if (kMemoryMeasured) {
    EXPECT_LE(after, rss + 2048);
  }
  ExpectPairing(relay.port());
}

TEST(TcpRelayLoad, AFirstClientThatHangsUpIsClosedAndItsIdForgotten) {
  RelayProcess relay;
  ASSERT_NE(relay.port(), 0);
  ExpectPairing(relay.port());
  const int fds = zvtest::OpenDescriptors(relay.pid());
  ASSERT_GT(fds, 0);
  // 2000 rounds of "ALLOC, greet, hang up", from a few clients at once to keep the test short.
  constexpr int kClients = 4, kRounds = 2000 / kClients;
  std::string last[kClients];
  std::vector<std::thread> clients;
  for (int k = 0; k < kClients; ++k)
    clients.emplace_back([&, k] {
      for (int i = 0; i < kRounds; ++i) {
        last[k] = Alloc(relay.port());
        ASSERT_EQ(last[k].size(), 40u) << "round " << i;
        Fd c(Connect(relay.port()));
        ASSERT_EQ(Greet(c.fd, last[k]), 0) << "round " << i;
      }
    });
  for (auto& t : clients) t.join();
  EXPECT_TRUE(zvtest::Eventually([&] { return zvtest::OpenDescriptors(relay.pid()) <= fds; }, kWaitMs))
      << zvtest::OpenDescriptors(relay.pid()) << " descriptors, " << fds << " before";
  // The id of a pairing whose first client left is gone: a later client is not let in.
  Fd late(Connect(relay.port()));
  EXPECT_EQ(Greet(late.fd, last[0]), 2);
  ExpectPairing(relay.port());
}

TEST(TcpRelayLoad, AFirstClientIsClosedWhenItsPartnerDoesNotComeInTime) {
  RelayProcess relay({"--partner-wait", "300"});
  ASSERT_NE(relay.port(), 0);
  const int fds = zvtest::OpenDescriptors(relay.pid());
  const std::string sid = Alloc(relay.port());
  Fd a(Connect(relay.port()));
  ASSERT_EQ(Greet(a.fd, sid), 0);
  ASSERT_TRUE(Send(a.fd, "early"));  // what it sent does not end its wait
  EXPECT_EQ(Recv(a.fd, 1), "");      // closed by the relay
  EXPECT_TRUE(zvtest::Eventually([&] { return zvtest::OpenDescriptors(relay.pid()) <= fds; }, kWaitMs));
  Fd b(Connect(relay.port()));
  EXPECT_EQ(Greet(b.fd, sid), 2);  // the id is forgotten

  // A partner that comes within the wait is paired, and gets what the first sent early.
  RelayProcess patient({"--partner-wait", "60000"});
  const std::string kept = Alloc(patient.port());
  Fd c(Connect(patient.port())), d(Connect(patient.port()));
  ASSERT_EQ(Greet(c.fd, kept), 0);
  ASSERT_TRUE(Send(c.fd, "early"));
  ASSERT_EQ(Greet(d.fd, kept), 0);
  EXPECT_EQ(Recv(d.fd, 5), "early");
}

TEST(TcpRelayLoad, IdsHandedOutButNeverGreetedAreForgotten) {
  // Past the bound of unused ids the oldest go; those within it are kept.
  constexpr int kBound = 100, kAsked = 1000;
  RelayProcess relay({"--max-unused-ids", std::to_string(kBound)});
  ASSERT_NE(relay.port(), 0);
  std::vector<std::string> sids;
  for (int i = 0; i < kAsked; ++i) {
    sids.push_back(Alloc(relay.port()));
    ASSERT_EQ(sids.back().size(), 40u) << "request " << i;
  }
  // A forgotten id is answered as one never handed out.
  for (int i : {0, kAsked / 2, kAsked - kBound - 1}) {
    Fd c(Connect(relay.port()));
    EXPECT_EQ(Greet(c.fd, sids[i]), 2) << "id " << i;
  }
  for (int i : {kAsked - kBound, kAsked - 1}) {
    Fd c(Connect(relay.port()));
    EXPECT_EQ(Greet(c.fd, sids[i]), 0) << "id " << i;
  }

  // An id not greeted within the wait is forgotten; one handed out after it is let in. (A first
  // client greeted in time waits for its partner as long again: see the test above.)
  RelayProcess brief({"--partner-wait", "300"});
  ASSERT_NE(brief.port(), 0);
  const std::string unused = Alloc(brief.port());
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  Fd late(Connect(brief.port()));
  EXPECT_EQ(Greet(late.fd, unused), 2);
  Fd fresh(Connect(brief.port()));
  EXPECT_EQ(Greet(fresh.fd, Alloc(brief.port())), 0);
}

TEST(TcpRelayLoad, SilentConnectionsPastTheCapCloseTheOldestAndClientsLetInStay) {
  RelayProcess relay;
  ASSERT_NE(relay.port(), 0);
  // Let in before the flood: a pairing, and a first client waiting for its partner.
  const std::string paired = Alloc(relay.port()), waiting = Alloc(relay.port());
  Fd a(Connect(relay.port())), b(Connect(relay.port())), w(Connect(relay.port()));
  ASSERT_EQ(Greet(a.fd, paired), 0);
  ASSERT_EQ(Greet(b.fd, paired), 0);
  ASSERT_EQ(Greet(w.fd, waiting), 0);
  // One more silent connection than the cap: the oldest is closed to admit the last. They come
  // a few at a time, as fast as the relay accepts them (a full backlog would hold connects back).
  const int fds = zvtest::OpenDescriptors(relay.pid());
  std::vector<std::unique_ptr<Fd>> silent;
  for (size_t i = 0; i <= zvtools::kMaxUnproven; ++i) {
    silent.push_back(std::make_unique<Fd>(Connect(relay.port())));
    if (silent.size() % 32 == 0) {
      ASSERT_TRUE(zvtest::Eventually(
          [&] { return zvtest::OpenDescriptors(relay.pid()) >= fds + static_cast<int>(silent.size()); },
          kWaitMs));
    }
  }
  // Honest clients are still served (each closing another of the oldest silent ones).
  ExpectPairing(relay.port());
  Fd partner(Connect(relay.port()));
  ASSERT_EQ(Greet(partner.fd, waiting), 0);
  ASSERT_TRUE(Send(w.fd, "waited"));
  EXPECT_EQ(Recv(partner.fd, 6), "waited");
  ASSERT_TRUE(Send(a.fd, "still"));
  EXPECT_EQ(Recv(b.fd, 5), "still");
  // Closed at once, long before the greeting wait would have closed it (10 s); the newest
  // are left alone.
  EXPECT_TRUE(ClosedWithin(silent.front()->fd, 1000));
  for (size_t i = silent.size() - 8; i < silent.size(); ++i)
    EXPECT_FALSE(ClosedWithin(silent[i]->fd, 0)) << i;
}

TEST(TcpRelayLoad, AConnectionThatGetsNoThreadIsClosedAndTheRelayGoesOn) {
  // Threads are limited per user, and not for root: the relay runs under a user of its own,
  // with room for a few threads besides those it starts with.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start the relay as another user";
  for (const char* tool : {"prlimit", "setpriv"})
    if (!OnPath(tool)) GTEST_SKIP() << tool << " is not installed";
  constexpr int kThreadLimit = 8;
  const std::string uid = std::to_string(60000 + getpid() % 5000);
  RelayProcess relay({}, {"prlimit", "--nproc=" + std::to_string(kThreadLimit), "setpriv", "--reuid=" + uid,
                          "--regid=" + uid, "--clear-groups"});
  ASSERT_NE(relay.port(), 0);
  const long threads = zvtest::StatusValue(relay.pid(), "Threads");
  ASSERT_GT(threads, 0);
  ASSERT_LT(threads, kThreadLimit);
  {
    // Silent clients hold a thread each, up to all that the relay may have.
    std::vector<std::unique_ptr<Fd>> silent;
    for (long i = threads; i < kThreadLimit; ++i)
      silent.push_back(std::make_unique<Fd>(Connect(relay.port())));
    ASSERT_TRUE(zvtest::Eventually(
        [&] { return zvtest::StatusValue(relay.pid(), "Threads") == kThreadLimit; }, kWaitMs));
    // Those that come now get no thread: each is closed unanswered, and the relay lives on.
    for (int i = 0; i < 3; ++i) {
      Fd c(Connect(relay.port()));
      ASSERT_TRUE(Send(c.fd, "ALLOC\n"));
      EXPECT_EQ(Recv(c.fd, 41), "");
    }
  }
  ASSERT_TRUE(
      zvtest::Eventually([&] { return zvtest::StatusValue(relay.pid(), "Threads") == threads; }, kWaitMs));
  ExpectPairing(relay.port());
}

}  // namespace
