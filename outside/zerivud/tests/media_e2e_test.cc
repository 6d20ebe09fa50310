// Two host processes (Zerivud) play two clients of Velcona, each in its own network namespace of
// tools/media-rig, with the session library's hub, the relay server and the traversal server
// between them. The rig's rules decide which paths exist; each case checks the kind that the
// two sessions agree on, frames both ways, and how a session ends.
//
// Every case makes its rig in a network namespace of its own (the binary runs under
// tools/netns-run), so the rigs of earlier cases are gone with their namespaces.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/module.h"
#include "tools/testsupport/run_tool.h"
#include "tools/testsupport/temp_dir.h"

extern char** environ;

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

// "a=1 b=2" into {a: 1, b: 2}; a word without "=" maps to "".
Fields Parse(const std::string& line) {
  Fields f;
  std::istringstream in(line);
  std::string word;
  while (in >> word) {
    const size_t eq = word.find('=');
    f[word.substr(0, eq)] = eq == std::string::npos ? "" : word.substr(eq + 1);
  }
  return f;
}

// One host process in a peer's namespace, spoken to by lines.
class Host {
 public:
  Host(int ns_pid, const std::string& log, bool replaced_clock) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> argv = {"nsenter", "-t", std::to_string(ns_pid), "-n", zplat::ProgramDir() + "/Zerivud"};
    if (replaced_clock) argv.push_back("--replaced-clock");
    std::vector<std::string> env = {"ZERIVUD_LOG=" + log};
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("ZERIVUD_LOG=", 0) != 0) env.push_back(*e);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, "nsenter", &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Host() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) close(out_);
  }
  bool started() const { return pid_ > 0; }

  // Sends one command and returns its answer ("" when none came in time).
  std::string Ask(const std::string& line) {
    const std::string l = line + "\n";
    if (write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return "";
    for (;;) {
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string answer = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return answer;
      }
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, kAnswerMs) <= 0) return "";
      char chunk[4096];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  Fields AskFields(const std::string& line) { return Parse(Ask(line)); }

  // Ends the host as a crash would.
  void Kill() {
    if (pid_ > 0) kill(pid_, SIGKILL);
  }
  // Ends it with "quit": its exit status.
  int Quit() {
    const std::string l = "quit\n";
    (void)!write(in_, l.data(), l.size());
    close(in_);
    in_ = -1;
    int status = -1;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
};

std::string RigScript() {
  const char* src = std::getenv("ZV_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tools/media-rig/media-rig.sh";
}

struct RigSpec {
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
    alice_.reset();
    bob_.reset();
    if (work_) (void)zvtest::RunTool({"bash", RigScript(), "down", work_->path()});
  }

  // Sets the rig up and starts both hosts; `caller_clock`: alice's tick can be moved.
  void Up(const RigSpec& spec, bool caller_clock = false) {
    work_ = std::make_unique<zvtest::TempDir>("media-e2e");
    std::vector<std::string> argv = {"bash", RigScript(), "up", zplat::ProgramDir(), work_->path()};
    if (!spec.nat.empty()) argv.insert(argv.end(), {"--nat", spec.nat});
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
    Block(spec.blocks);
    alice_ = std::make_unique<Host>(std::stoi(lines["a"][0]), work_->path() + "/alice.log", caller_clock);
    bob_ = std::make_unique<Host>(std::stoi(lines["b"][0]), work_->path() + "/bob.log", false);
    ASSERT_TRUE(alice_->started() && bob_->started());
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
    const Fields a = alice_->AskFields("media-wait 4 " + std::to_string(wait_ms));
    const Fields b = bob_->AskFields("media-wait 4 " + std::to_string(wait_ms));
    EXPECT_EQ(a.count("timeout"), 0u) << "alice never had a channel";
    EXPECT_EQ(a.at("code"), "0");
    EXPECT_EQ(b.count("timeout"), 0u) << "bob never had a channel";
    EXPECT_EQ(b.at("code"), "0");
    EXPECT_EQ(a.at("data"), b.at("data")) << "the two ends activated different kinds";
    last_setup_ms_ = std::stoi(a.at("ms"));
    return std::stoi(a.at("data"));
  }

  // Frames both ways at once, each echoed and checked by its sender; each receiver counts the
  // other's frames as whole and in order.
  void FramesBothWays(int kind) {
    const std::string a_line = "media-send " + std::to_string(kFrames) + " 1200";
    const std::string b_line = "media-send " + std::to_string(kFrames) + " 200";
    const Fields a = alice_->AskFields(a_line);
    const Fields b = bob_->AskFields(b_line);
    EXPECT_EQ(a.at("rc"), "0") << a.at("error") << " at " << a.at("at");
    EXPECT_EQ(b.at("rc"), "0") << b.at("error") << " at " << b.at("at");
    EXPECT_EQ(a.at("kind"), std::to_string(kind));
    EXPECT_EQ(b.at("kind"), std::to_string(kind));
    const std::string counted = "frames=" + std::to_string(kFrames) + " bad=0 echo_failed=0";
    EXPECT_EQ(alice_->Ask("media-received"), counted);
    EXPECT_EQ(bob_->Ask("media-received"), counted);
  }

  // `ender` terminates; both ends get event 11.
  void TerminateFrom(Host* ender) {
    EXPECT_EQ(ender->Ask("media-terminate"), "rc=0");
    EXPECT_EQ(alice_->AskFields("media-wait 11").count("timeout"), 0u) << "alice saw no end";
    EXPECT_EQ(bob_->AskFields("media-wait 11").count("timeout"), 0u) << "bob saw no end";
  }

  std::unique_ptr<zvtest::TempDir> work_;
  std::unique_ptr<Host> alice_, bob_;
  int last_setup_ms_ = 0;
};

TEST_F(MediaE2e, OpenPathGivesDirectTcpOrLocalUdpAndTheCallerEndsIt) {
  Up({});
  const int kind = Connect();
  EXPECT_TRUE(kind == 3 || kind == 4) << kind;
  FramesBothWays(kind);
  TerminateFrom(alice_.get());
  EXPECT_EQ(alice_->Quit(), 0);
  EXPECT_EQ(bob_->Quit(), 0);
}

TEST_F(MediaE2e, TcpBlockedGivesLocalUdpAndTheCalleeEndsIt) {
  Up({"", {"tcp"}});
  EXPECT_EQ(Connect(), 4);
  FramesBothWays(4);
  TerminateFrom(bob_.get());
}

// Alice's own connection reaches bob, bob's never reaches alice, UDP is cut: alice activates
// the direct TCP channel and bob takes the connection she made. When she dies, bob's channel
// breaks.
TEST_F(MediaE2e, OnlyTheCallersConnectionGivesDirectTcpAndItsLossIsSeen) {
  Up({"", {"udp", "tcp-to-a"}});
  EXPECT_EQ(Connect(), 3);
  FramesBothWays(3);
  alice_->Kill();
  const Fields lost = bob_->AskFields("media-wait 5");
  EXPECT_EQ(lost.count("timeout"), 0u) << "bob never saw the channel break";
  EXPECT_EQ(lost.at("code"), "317");
  EXPECT_EQ(bob_->Ask("media-kind").substr(0, 7), "kind=0 ");
}

// Both behind NATs, TCP cut: only the traversal addresses meet. When bob dies, alice hears
// nothing more, and 180 s later (on her moved clock) her channel counts as silent.
TEST_F(MediaE2e, BehindNatsWithTcpBlockedGivesTraversalUdpAndSilenceAfterALostPeer) {
  Up({"ab", {"tcp"}}, /*caller_clock=*/true);
  EXPECT_EQ(Connect(), 5);
  FramesBothWays(5);
  bob_->Kill();
  EXPECT_EQ(alice_->AskFields("media-wait 5 500").count("timeout"), 1u) << "silence before its time";
  EXPECT_EQ(Parse(alice_->Ask("media-clock " + std::to_string(kPastSilenceMs))).count("tick"), 1u);
  const Fields silent = alice_->AskFields("media-wait 5");
  EXPECT_EQ(silent.count("timeout"), 0u) << "alice never counted the channel silent";
  EXPECT_EQ(silent.at("code"), "318");
}

// Nothing direct between the peers: the caller asks for the relay once 5 s passed.
TEST_F(MediaE2e, EverythingBlockedFallsBackToTheRelayAfterTheWait) {
  Up({"", {"all"}});
  EXPECT_EQ(Connect(kRelayWaitMs), 6);
  EXPECT_GE(last_setup_ms_, 5000) << "the relay came before the direct paths had their time";
  FramesBothWays(6);
  TerminateFrom(bob_.get());
}

// A start that the callee refuses ends on both sides with its reason and no channel; a start
// to someone who is not there is answered with the hub's "unreachable".
TEST_F(MediaE2e, RefusedStartsEndWithoutAChannel) {
  Up({});
  ASSERT_EQ(bob_->Ask("media-incoming refuse"), "ok");
  EXPECT_EQ(Parse(alice_->Ask("media-start bob"))["rc"], "0");
  const Fields ended = alice_->AskFields("media-wait 11");
  EXPECT_EQ(ended.count("timeout"), 0u) << "alice never heard the refusal";
  EXPECT_EQ(ended.at("data"), "refused");
  EXPECT_EQ(bob_->AskFields("media-wait 11").count("timeout"), 0u);
  EXPECT_EQ(alice_->Ask("media-kind"), "kind=0 setup_us=-1");

  EXPECT_EQ(Parse(alice_->Ask("media-start carol"))["rc"], "0");
  const Fields answer = alice_->AskFields("media-wait 1");
  EXPECT_EQ(answer.count("timeout"), 0u);
  EXPECT_EQ(answer.at("code"), "503");
  EXPECT_EQ(alice_->AskFields("media-wait 4 300").count("timeout"), 1u) << "a channel for nobody";
}

// The callee never answers the call: on the caller's moved clock, the session ends 300 s after
// its start, as not accepted, on both sides.
TEST_F(MediaE2e, AnUnansweredCallEndsAfterTheTimeOutOnAMovedClock) {
  Up({}, /*caller_clock=*/true);
  ASSERT_EQ(bob_->Ask("media-incoming ignore"), "ok");
  EXPECT_EQ(Parse(alice_->Ask("media-start bob"))["rc"], "0");
  EXPECT_EQ(alice_->AskFields("media-wait 1").at("code"), "0") << "the call never reached bob";
  EXPECT_EQ(alice_->AskFields("media-wait 11 300").count("timeout"), 1u) << "ended before its time";
  EXPECT_EQ(Parse(alice_->Ask("media-clock " + std::to_string(kPastTimeoutMs))).count("tick"), 1u);
  const Fields ended = alice_->AskFields("media-wait 11");
  EXPECT_EQ(ended.count("timeout"), 0u) << "the time-out never came";
  EXPECT_EQ(ended.at("data"), "accept-timeout");
  const Fields peer = bob_->AskFields("media-wait 11");
  EXPECT_EQ(peer.count("timeout"), 0u);
  EXPECT_EQ(peer.at("data"), "accept-timeout");
}

}  // namespace
