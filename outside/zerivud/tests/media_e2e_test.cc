// Two host processes (Zerivud) play two clients of Velcona, each in its own network namespace of
// tools/media-rig, with the session library's hub, the relay server and the traversal server
// between them. The rig's rules decide which paths exist; each case checks the kind that the
// two sessions agree on, frames both ways, and how a session ends.
//
// Every case makes its rig in a network namespace of its own (the binary runs under
// tools/netns-run), so the rigs of earlier cases are gone with their namespaces.
#include <sched.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/module.h"
#include "tools/testsupport/host_process.h"
#include "tools/testsupport/run_tool.h"
#include "tools/testsupport/temp_dir.h"

namespace {

// Bounds every wait for an answer that should come; reaching one fails the case.
constexpr int kAnswerMs = 30000;
// The relay is asked for once 5 s passed since the start without a passed test; the set-up
// through it needs a little more.
constexpr int kRelayWaitMs = 15000;
// Frames per direction and case: enough to see order kept, few enough to stay quick.
constexpr int kFrames = 200;
// Beyond the session time-out (300 s) and the sweep's period (10 s).
constexpr int kPastTimeoutMs = 311000;
// Beyond the silence that ends an active channel (180 s).
constexpr int kPastSilenceMs = 181000;

using Fields = std::map<std::string, std::string>;

// "a=1 b=2" into {a: 1, b: 2}; "timeout" (an answer that names no field) is kept as a word.
Fields Parse(const std::string& line) {
  Fields f = zvtest::HostProcess::Fields(line);
  if (line.rfind("timeout ", 0) == 0) f["timeout"] = "";
  return f;
}

// One host process in a peer's namespace.
std::unique_ptr<zvtest::HostProcess> StartHost(int ns_pid, const std::string& log, bool replaced_clock) {
  std::vector<std::string> args;
  if (replaced_clock) args.push_back("--replaced-clock");
  return std::make_unique<zvtest::HostProcess>(log, std::vector<std::string>{"nsenter", "-t", std::to_string(ns_pid), "-n"},
                                               args);
}

std::string RigScript() {
  const char* src = std::getenv("ZV_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tools/media-rig/media-rig.sh";
}

struct RigPlan {
  std::string nat;                  // "", "a", "b" or "ab"
  std::vector<std::string> blocks;  // media-rig.sh block words
};

// The rig with alice (peer a, the caller) and bob (peer b) connected to its hub.
class MediaE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("ZV_IN_NETNS") == nullptr) GTEST_SKIP() << "runs under tools/netns-run only";
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "a namespace of the case's own";
  }
  void TearDown() override {
    // A host still running ends cleanly: no sanitizer report, no leak.
    for (auto* host : {alice_.get(), bob_.get()}) {
      if (host != nullptr && host->running()) {
        EXPECT_EQ(host->Quit(), 0);
      }
    }
    alice_.reset();
    bob_.reset();
    if (work_) (void)zvtest::RunTool({"bash", RigScript(), "down", work_->path()});
    // The hosts' and servers' logs of a failed case are what tells why.
    if (work_ && HasFailure()) work_->Keep();
  }

  // Sets the rig up and starts both hosts; `caller_clock`: alice's tick can be moved.
  void Up(const RigPlan& plan, bool caller_clock = false) {
    work_ = std::make_unique<zvtest::TempDir>("media-e2e");
    std::vector<std::string> argv = {"bash", RigScript(), "up", zplat::ProgramDir(), work_->path()};
    if (!plan.nat.empty()) argv.insert(argv.end(), {"--nat", plan.nat});
    const auto rig = zvtest::RunTool(argv);
    ASSERT_EQ(rig.status, 0) << rig.out;
    std::map<std::string, std::vector<std::string>> lines;
    std::istringstream in(rig.out);
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string key, w;
      words >> key;
      if (key == "peer") words >> key;
      while (words >> w) lines[key].push_back(w);
    }
    ASSERT_EQ(lines["a"].size(), 2u) << rig.out;
    ASSERT_EQ(lines["b"].size(), 2u) << rig.out;
    Block(plan.blocks);
    alice_ = StartHost(std::stoi(lines["a"][0]), work_->path() + "/alice.log", caller_clock);
    bob_ = StartHost(std::stoi(lines["b"][0]), work_->path() + "/bob.log", false);
    ASSERT_TRUE(alice_->running() && bob_->running());
    for (auto [host, id, ip] : {std::tuple{alice_.get(), "alice", lines["a"][1]}, {bob_.get(), "bob", lines["b"][1]}}) {
      ASSERT_EQ(host->Ask("media-hub " + lines["hub"][0] + " " + id + " " + ip), "rc=0");
      ASSERT_EQ(host->Ask("media-traversal " + lines["traversal"][0] + " " + lines["traversal"][1]), "ok");
    }
  }
  void Block(const std::vector<std::string>& blocks) {
    std::vector<std::string> argv = {"bash", RigScript(), "block"};
    argv.insert(argv.end(), blocks.begin(), blocks.end());
    if (blocks.empty()) argv.push_back("none");
    const auto r = zvtest::RunTool(argv);
    ASSERT_EQ(r.status, 0) << r.out;
  }

  // Alice starts a session with bob; both see the same kind activated. Returns it.
  int Connect(int wait_ms = kAnswerMs) {
    EXPECT_EQ(Parse(alice_->Ask("media-start bob"))["rc"], "0");
    Fields a = Parse(alice_->Ask("media-wait 4 " + std::to_string(wait_ms)));
    Fields b = Parse(bob_->Ask("media-wait 4 " + std::to_string(wait_ms)));
    EXPECT_EQ(a["event"], "4") << "alice never had a channel";
    EXPECT_EQ(a["code"], "0");
    EXPECT_EQ(b["event"], "4") << "bob never had a channel";
    EXPECT_EQ(b["code"], "0");
    last_setup_ms_ = std::stoi(a["ms"]);
    return SettledKind();
  }

  // When both ends ask at once for different kinds, one end activates a kind and then moves to
  // the better one the other activated; within moments both hold the same kind.
  int SettledKind() {
    std::string a, b;
    for (int i = 0; i < 50; ++i) {
      a = Parse(alice_->Ask("media-kind"))["kind"];
      b = Parse(bob_->Ask("media-kind"))["kind"];
      if (a == b && a != "0") return std::stoi(a);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "the two ends hold different kinds: " << a << " and " << b;
    return 0;
  }

  // Frames both ways at once, each echoed and checked by its sender; each receiver counts the
  // other's frames as whole and in order.
  void FramesBothWays(int kind) {
    const std::string a_line = "media-send " + std::to_string(kFrames) + " 1200";
    const std::string b_line = "media-send " + std::to_string(kFrames) + " 200";
    Fields a = Parse(alice_->Ask(a_line));
    Fields b = Parse(bob_->Ask(b_line));
    EXPECT_EQ(a["rc"], "0") << a["error"] << " at " << a["at"];
    EXPECT_EQ(b["rc"], "0") << b["error"] << " at " << b["at"];
    EXPECT_EQ(a["kind"], std::to_string(kind));
    EXPECT_EQ(b["kind"], std::to_string(kind));
    const std::string counted = "frames=" + std::to_string(kFrames) + " bad=0 echo_failed=0";
    EXPECT_EQ(alice_->Ask("media-received"), counted);
    EXPECT_EQ(bob_->Ask("media-received"), counted);
  }

  // `ender` terminates; both ends get event 11.
  void TerminateFrom(zvtest::HostProcess* ender) {
    EXPECT_EQ(ender->Ask("media-terminate"), "rc=0");
    EXPECT_EQ(Parse(alice_->Ask("media-wait 11"))["event"], "11") << "alice saw no end";
    EXPECT_EQ(Parse(bob_->Ask("media-wait 11"))["event"], "11") << "bob saw no end";
  }

  std::unique_ptr<zvtest::TempDir> work_;
  std::unique_ptr<zvtest::HostProcess> alice_, bob_;
  int last_setup_ms_ = 0;
};

TEST_F(MediaE2e, OpenPathGivesDirectTcpOrLocalUdpAndTheCallerEndsIt) {
  ASSERT_NO_FATAL_FAILURE(Up({}));
  const int kind = Connect();
  EXPECT_TRUE(kind == 3 || kind == 4) << kind;
  FramesBothWays(kind);
  TerminateFrom(alice_.get());
}

// Once UDP is cut too, a frame that does not come back is reported lost, not waited for.
TEST_F(MediaE2e, TcpBlockedGivesLocalUdpAndALostFrameIsReported) {
  ASSERT_NO_FATAL_FAILURE(Up({"", {"tcp"}}));
  EXPECT_EQ(Connect(), 4);
  FramesBothWays(4);
  ASSERT_NO_FATAL_FAILURE(Block({"all"}));
  EXPECT_EQ(alice_->Ask("media-send 5 200 300"), "rc=-1 error=lost at=0 kind=4");
  TerminateFrom(bob_.get());
}

// UDP cut, TCP open both ways: both direct connections pass their tests, and the caller's
// request activates the direct channel on both ends (bob takes the connection alice made).
TEST_F(MediaE2e, UdpBlockedGivesDirectTcpWhenBothConnectionsPass) {
  ASSERT_NO_FATAL_FAILURE(Up({"", {"udp"}}));
  EXPECT_EQ(Connect(), 3);
  FramesBothWays(3);
  TerminateFrom(bob_.get());
}

// Alice's own connection reaches bob, bob's never reaches alice, UDP is cut: alice activates
// the direct TCP channel and bob takes the connection she made. When she dies, bob's channel
// breaks.
TEST_F(MediaE2e, OnlyTheCallersConnectionGivesDirectTcpAndItsLossIsSeen) {
  ASSERT_NO_FATAL_FAILURE(Up({"", {"udp", "tcp-to-a"}}));
  EXPECT_EQ(Connect(), 3);
  FramesBothWays(3);
  alice_->Kill();
  Fields lost = Parse(bob_->Ask("media-wait 5"));
  EXPECT_EQ(lost["event"], "5") << "bob never saw the channel break";
  EXPECT_EQ(lost["code"], "317");
  EXPECT_EQ(bob_->Ask("media-kind").substr(0, 7), "kind=0 ");
}

// Both behind NATs, TCP cut: only the traversal addresses meet. When bob dies, alice hears
// nothing more, and 180 s later (on her moved clock) her channel counts as silent.
TEST_F(MediaE2e, BehindNatsWithTcpBlockedGivesTraversalUdpAndSilenceAfterALostPeer) {
  ASSERT_NO_FATAL_FAILURE(Up({"ab", {"tcp"}}, /*caller_clock=*/true));
  EXPECT_EQ(Connect(), 5);
  FramesBothWays(5);
  bob_->Kill();
  EXPECT_EQ(Parse(alice_->Ask("media-wait 5 500")).count("timeout"), 1u) << "silence before its time";
  EXPECT_EQ(Parse(alice_->Ask("media-clock " + std::to_string(kPastSilenceMs))).count("tick"), 1u);
  Fields silent = Parse(alice_->Ask("media-wait 5"));
  EXPECT_EQ(silent["event"], "5") << "alice never counted the channel silent";
  EXPECT_EQ(silent["code"], "318");
}

// Nothing direct between the peers: the caller asks for the relay once 5 s passed.
TEST_F(MediaE2e, EverythingBlockedFallsBackToTheRelayAfterTheWait) {
  ASSERT_NO_FATAL_FAILURE(Up({"", {"all"}}));
  EXPECT_EQ(Connect(kRelayWaitMs), 6);
  EXPECT_GE(last_setup_ms_, 5000) << "the relay came before the direct paths had their time";
  FramesBothWays(6);
  TerminateFrom(bob_.get());
}

// A start that the callee refuses ends on both sides with its reason and no channel; a start
// to someone who is not there is answered with the hub's "unreachable".
TEST_F(MediaE2e, RefusedStartsEndWithoutAChannel) {
  ASSERT_NO_FATAL_FAILURE(Up({}));
  ASSERT_EQ(bob_->Ask("media-incoming refuse"), "ok");
  EXPECT_EQ(Parse(alice_->Ask("media-start bob"))["rc"], "0");
  Fields ended = Parse(alice_->Ask("media-wait 11"));
  EXPECT_EQ(ended["event"], "11") << "alice never heard the refusal";
  EXPECT_EQ(ended["data"], "refused");
  EXPECT_EQ(Parse(bob_->Ask("media-wait 11"))["event"], "11");
  EXPECT_EQ(alice_->Ask("media-kind"), "kind=0 setup_us=-1");

  EXPECT_EQ(Parse(alice_->Ask("media-start carol"))["rc"], "0");
  Fields answer = Parse(alice_->Ask("media-wait 1"));
  EXPECT_EQ(answer["event"], "1");
  EXPECT_EQ(answer["code"], "503");
  EXPECT_EQ(Parse(alice_->Ask("media-wait 4 300")).count("timeout"), 1u) << "a channel for nobody";
}

// The callee never answers the call: on the caller's moved clock, the session ends 300 s after
// its start, as not accepted, on both sides.
TEST_F(MediaE2e, AnUnansweredCallEndsAfterTheTimeOutOnAMovedClock) {
  ASSERT_NO_FATAL_FAILURE(Up({}, /*caller_clock=*/true));
  ASSERT_EQ(bob_->Ask("media-incoming ignore"), "ok");
  EXPECT_EQ(Parse(alice_->Ask("media-start bob"))["rc"], "0");
  EXPECT_EQ(Parse(alice_->Ask("media-wait 1"))["code"], "0") << "the call never reached bob";
  EXPECT_EQ(Parse(alice_->Ask("media-wait 11 300")).count("timeout"), 1u) << "ended before its time";
  EXPECT_EQ(Parse(alice_->Ask("media-clock " + std::to_string(kPastTimeoutMs))).count("tick"), 1u);
  Fields ended = Parse(alice_->Ask("media-wait 11"));
  EXPECT_EQ(ended["event"], "11") << "the time-out never came";
  EXPECT_EQ(ended["data"], "accept-timeout");
  Fields peer = Parse(bob_->Ask("media-wait 11"));
  EXPECT_EQ(peer["event"], "11");
  EXPECT_EQ(peer["data"], "accept-timeout");
}

}  // namespace
