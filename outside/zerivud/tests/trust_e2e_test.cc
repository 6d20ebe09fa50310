// What a third host can do to sessions it is not a party of: host processes (Zerivud) on one
// session library hub, "alice" and "bob" in a session or a conference, and "mallory", who knows
// the session id (as every invitee does) and sends records of her own straight to the session
// library. Her terminates, candidates and activations change nothing and are not answered; a
// member information record with a made-up pointer leaves the conference's owner alive; a flood
// of session requests leaves the callee's threads and descriptors bounded and room for a real
// contact. Others hold up the module's bounds: a member that never acknowledges leaves at its
// data relay queue's bound, and silent strangers on the conference link server and on the
// direct TCP listeners leave room for the links they wait for. Everything runs on loopback in
// the binary's own network namespace (nft may change its rules there).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/module.h"
#include "tools/testsupport/host_process.h"
#include "tools/testsupport/line_reader.h"
#include "tools/testsupport/piped_spawn.h"
#include "tools/testsupport/temp_dir.h"

namespace {

constexpr int kAnswerMs = 30000;
// How long mallory waits for answers that must not come: her records reach the others within
// milliseconds on loopback.
constexpr int kSilenceMs = 1500;
// A pointer-sized value no process has mapped: 0x4141414141414141.
constexpr const char* kBogusPointer = "4702111234474983745";
// The flood, and what the callee may add to its threads and descriptors while it lasts: the
// four sessions of one caller's cap hold two threads and three descriptors each, the rest is
// slack for the process's own timers and pools.
constexpr int kFlood = 400;
constexpr int kPerCallerCap = 4;
constexpr int kMaxAddedThreads = 24;
constexpr int kMaxAddedDescriptors = 32;
// Velcona's local ports, and how many silent strangers go to one listener: as many as it greets
// at once, so the peer's connection is one more.
constexpr unsigned long kFirstVelconaPort = 34101;
constexpr unsigned long kLastVelconaPort = 34999;
constexpr int kStrangersPerListener = 8;
// The conference link server's bound of links that have not named their conference yet.
constexpr int kUnprovenLinks = 16;
// The data relay's bound of what it keeps for one member is 4 MiB (or 1024 messages): a burst
// of large messages passes it quickly while the members that acknowledge keep up. A kept message
// is its payload and 12 bytes of UDP framing (head and relay sequence).
constexpr int kLargeMessage = 60000;
constexpr int kKeptAtBound = (4 << 20) / (kLargeMessage + 12);
constexpr int kPastTheBound = kKeptAtBound + 5;

using Fields = std::map<std::string, std::string>;

int CountEntries(const std::string& dir) {
  int n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

class TrustE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("ZV_IN_NETNS") == nullptr) GTEST_SKIP() << "runs under tools/netns-run only";
    work_ = std::make_unique<zvtest::TempDir>("trust-e2e");
    hub_path_ = work_->path() + "/hub";
    const zvtest::PipedChild hub = zvtest::SpawnPiped(
        {zplat::ProgramDir() + "/wirevane_hub", "--socket", hub_path_}, {}, work_->path() + "/hub.err");
    ASSERT_GT(hub.pid, 0);
    hub_ = hub;
    hub_lines_.Reset(hub_.from);
    ASSERT_EQ(hub_lines_.Read(kAnswerMs), "ready");
  }
  void TearDown() override {
    for (auto& [name, host] : hosts_) {
      if (host->running()) {
        EXPECT_EQ(host->Quit(), 0) << name << " did not end cleanly";
      }
    }
    hosts_.clear();
    if (hub_.pid > 0) {
      kill(hub_.pid, SIGTERM);
      waitpid(hub_.pid, nullptr, 0);
      close(hub_.to);
      close(hub_.from);
    }
    if (work_ && HasFailure()) work_->Keep();
    for (int fd : strangers_) close(fd);
  }

  zvtest::HostProcess* Host(const std::string& name) {
    auto& host = hosts_[name];
    if (!host) {
      host = std::make_unique<zvtest::HostProcess>(work_->path() + "/" + name + ".log");
      EXPECT_EQ(host->Ask("media-hub " + hub_path_ + " " + name + " 127.0.0.1"), "rc=0");
      EXPECT_EQ(host->Ask("media-traversal 127.0.0.1 9"), "ok");
    }
    return host.get();
  }
  Fields Ask(const std::string& name, const std::string& line) {
    const std::string answer = Host(name)->Ask(line, kAnswerMs);
    EXPECT_FALSE(answer.empty()) << name << " gave no answer to " << line;
    return zvtest::HostProcess::Fields(answer);
  }
  std::string AskLine(const std::string& name, const std::string& line) {
    return Host(name)->Ask(line, kAnswerMs);
  }
  // Mallory's answers to her forged candidates and activations, after waiting for them.
  std::string StrangerAnswers() {
    return Ask("mallory", "media-forged 0 1 " + std::to_string(kSilenceMs))["answers"];
  }
  // Alice starts a data conference with bob; both their channels become active.
  std::string DataConferenceWithBob() {
    const std::string sid = Ask("alice", "conf-start data bob")["sid"];
    EXPECT_NE(Ask("bob", "conf-wait-active")["kind"], "0");
    EXPECT_NE(Ask("alice", "conf-wait-active")["kind"], "0");
    return sid;
  }
  // A member's data reaches another, and alice (the owner) ends the conference for bob.
  void CarriesDataAndEnds(const std::string& from, const std::string& to) {
    EXPECT_EQ(Ask(from, "conf-send 3 100")["rc"], "0") << from;
    EXPECT_EQ(Ask(to, "conf-wait-data " + from + " 3")["got"], "3") << to;
    EXPECT_EQ(AskLine("alice", "conf-end"), "rc=0");
    EXPECT_EQ(Ask("bob", "conf-wait-ended")["ended"], "1");
  }
  // Whether a member heard of the action ("<user>:<action>") within an answer's wait.
  bool HeardAction(const std::string& name, const std::string& action) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerMs);
    do {
      if (("," + Ask(name, "conf-events")["actions"] + ",").find("," + action + ",") != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }
  // The TCP ports of Velcona's range that something in this namespace listens on.
  static std::vector<uint16_t> ListeningPorts() {
    std::ifstream in("/proc/net/tcp");
    std::vector<uint16_t> ports;
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state;
      f >> slot >> local >> remote >> state;
      const unsigned long port = std::strtoul(local.substr(local.find(':') + 1).c_str(), nullptr, 16);
      if (state == "0A" && port >= kFirstVelconaPort && port <= kLastVelconaPort)
        ports.push_back(static_cast<uint16_t>(port));
    }
    return ports;
  }
  // Waits until ports of the range listen that are not in `known` (a listener may already have
  // closed meanwhile); returns those.
  static std::vector<uint16_t> WaitNewListeners(const std::vector<uint16_t>& known) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerMs);
    std::vector<uint16_t> fresh;
    do {
      fresh.clear();
      for (const uint16_t port : ListeningPorts())
        if (std::find(known.begin(), known.end(), port) == known.end()) fresh.push_back(port);
      if (!fresh.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < until);
    return fresh;
  }
  // Opens a connection to a loopback port and never says a word on it; false if it failed.
  bool SilentStranger(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    strangers_.push_back(fd);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  }
  // Drops every UDP datagram to Velcona's range in this namespace, so that a session can only
  // take a TCP kind.
  static bool CutUdp() {
    return std::system("nft add table ip trust && nft add chain ip trust in "
                       "'{ type filter hook input priority 0; }' && "
                       "nft add rule ip trust in udp dport 34101-34999 drop") == 0;
  }

  int LogCount(const std::string& name, const std::string& text) {
    std::ifstream in(work_->path() + "/" + name + ".log");
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
    return n;
  }
  // The log's count of `text` once it reached `want`, or as it stands at the answer bound.
  int LogCountWhenAtLeast(const std::string& name, const std::string& text, int want) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerMs);
    int n = LogCount(name, text);
    while (n < want && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      n = LogCount(name, text);
    }
    return n;
  }

  std::unique_ptr<zvtest::TempDir> work_;
  std::string hub_path_;
  zvtest::PipedChild hub_;
  zvtest::LineReader hub_lines_;
  std::map<std::string, std::unique_ptr<zvtest::HostProcess>> hosts_;
  std::vector<int> strangers_;
};

TEST_F(TrustE2e, AStrangerNeitherEndsNorMovesAPeerSession) {
  Host("bob");
  Host("mallory");
  const std::string sid = Ask("alice", "media-start bob")["sid"];
  ASSERT_FALSE(sid.empty());
  EXPECT_EQ(Ask("alice", "media-wait 4")["event"], "4");
  EXPECT_EQ(Ask("bob", "media-wait 4")["event"], "4");
  const std::string kind = Ask("alice", "media-kind")["kind"];
  for (const char* target : {"bob", "alice"}) {
    for (const char* what : {"candidate", "activate", "terminate"})
      EXPECT_EQ(AskLine("mallory", std::string("media-forge ") + what + " " + target + " " + sid), "rc=0")
          << what;
  }
  EXPECT_EQ(StrangerAnswers(), "none") << "a session answered a stranger";
  for (const char* name : {"alice", "bob"}) {
    EXPECT_EQ(Ask(name, "media-events")["events"].find("11:"), std::string::npos)
        << name << "'s session ended";
    EXPECT_EQ(Ask(name, "media-kind")["kind"], kind) << name << "'s path moved";
    EXPECT_EQ(LogCountWhenAtLeast(name, "refused: the sender is not the peer of the session, sender:mallory", 1), 1)
        << name << ": once per stranger";
  }
  // The session still carries frames both ways, and its peer still ends it.
  EXPECT_EQ(Ask("alice", "media-send 20 200")["rc"], "0");
  EXPECT_EQ(Ask("bob", "media-send 20 200")["rc"], "0");
  EXPECT_EQ(AskLine("alice", "media-terminate"), "rc=0");
  EXPECT_EQ(Ask("bob", "media-wait 11")["event"], "11");
}

TEST_F(TrustE2e, AStrangerNeitherEndsNorMovesAConferenceMembersSession) {
  Host("bob");
  Host("mallory");
  const std::string sid = DataConferenceWithBob();
  ASSERT_FALSE(sid.empty());
  // The member's session takes candidates and activations marked as the conference's, and a
  // terminate unmarked; the owner's takes neither from her.
  for (const std::string& line :
       {"candidate bob " + sid + " 1", "activate bob " + sid + " 1", "terminate bob " + sid + " 0",
        "terminate alice " + sid + " 0", "terminate alice " + sid + " 1"})
    EXPECT_EQ(AskLine("mallory", "media-forge " + line), "rc=0") << line;
  EXPECT_EQ(StrangerAnswers(), "none") << "a conference session answered a stranger";
  EXPECT_EQ(AskLine("bob", "conf-wait-ended 100").rfind("timeout ", 0), 0u) << "the member's session ended";
  EXPECT_EQ(AskLine("alice", "conf-wait-ended 100").rfind("timeout ", 0), 0u) << "the owner's session ended";
  // Data still goes through the owner, and the owner still ends the conference.
  CarriesDataAndEnds("bob", "alice");
}

// The action value of a member's session, and a stranger's type-3 record, carry what would be
// a pointer in the owner's process: both arrive there without content and are answered as an
// empty list; the owner's own invitations, made in its own process, still add members.
TEST_F(TrustE2e, AMadeUpMemberListLeavesTheOwnerAliveAndItsOwnInvitationsWork) {
  Host("bob");
  Host("mallory");
  Host("carol");
  const std::string sid = DataConferenceWithBob();
  ASSERT_FALSE(sid.empty());
  EXPECT_EQ(AskLine("bob", std::string("conf-action ") + kBogusPointer), "rc=0");
  EXPECT_EQ(AskLine("mallory", "media-forge members alice " + sid + " 0 " + kBogusPointer), "rc=0");
  EXPECT_EQ(AskLine("mallory", "media-forge members alice " + sid + " 0 0"), "rc=0");
  EXPECT_EQ(AskLine("mallory", "media-forged 0 0 300"), "busy=0 answers=none");
  ASSERT_EQ(AskLine("alice", "conf-invite carol"), "rc=0") << "the owner did not survive";
  EXPECT_NE(Ask("carol", "conf-wait-active")["kind"], "0");
  EXPECT_EQ(AskLine("alice", "conf-wait-members 3").rfind("self=", 0), 0u);
  EXPECT_TRUE(Host("alice")->running());
  EXPECT_EQ(AskLine("alice", "conf-end"), "rc=0");
  EXPECT_EQ(Ask("bob", "conf-wait-ended")["ended"], "1");
  EXPECT_EQ(Ask("carol", "conf-wait-ended")["ended"], "1");
}

// Carol keeps her channel alive but stops acknowledging: the owner keeps what it relays to her
// up to the bound and then lets her go as a failed member; bob's burst reaches alice and dave
// once each and in order, and everyone hears that carol left.
TEST_F(TrustE2e, AMemberThatNeverAcknowledgesLeavesAtItsQueueBound) {
  for (const char* name : {"bob", "carol", "dave"}) Host(name);
  ASSERT_EQ(Ask("alice", "conf-start data bob carol dave")["rc"], "0");
  for (const char* name : {"bob", "carol", "dave", "alice"})
    ASSERT_NE(Ask(name, "conf-wait-active")["kind"], "0") << name;
  ASSERT_EQ(AskLine("alice", "conf-wait-members 4").rfind("self=", 0), 0u);
  ASSERT_EQ(AskLine("carol", "conf-acks off"), "ok");
  const std::string n = std::to_string(kPastTheBound);
  EXPECT_EQ(Ask("bob", "conf-send " + n + " " + std::to_string(kLargeMessage))["rc"], "0");
  for (const char* name : {"alice", "dave"}) {
    Fields got = Ask(name, "conf-wait-data bob " + n);
    EXPECT_EQ(got["got"], n) << name;
    EXPECT_EQ(got["errors"], "0") << name << " got a message twice, out of order or altered";
  }
  for (const char* name : {"alice", "bob", "dave"}) {
    EXPECT_TRUE(HeardAction(name, "carol:3")) << name << " did not hear that carol left";
  }
  const std::string full = "is full (" + std::to_string(kKeptAtBound) + " messages), the member leaves";
  EXPECT_EQ(LogCountWhenAtLeast("alice", full, 1), 1);
  // The conference goes on without her.
  CarriesDataAndEnds("dave", "bob");
}

// Before the owner's own session links to its conference's service, silent strangers hold as
// many connections to the link server as it keeps unproven; the owner's link still comes up
// (kind 3, which ranks above the local UDP kind it would have taken instead) and the conference
// carries data.
TEST_F(TrustE2e, SilentStrangersOnTheLinkServerLeaveRoomForTheOwnersLink) {
  Host("bob");
  // The link's candidate reaches the owner's session through the hub: it waits meanwhile.
  ASSERT_EQ(AskLine("alice", "media-hold on"), "ok");
  ASSERT_EQ(Ask("alice", "conf-start data")["rc"], "0");
  const std::vector<uint16_t> ports = WaitNewListeners({});
  ASSERT_EQ(ports.size(), 1u);
  for (int i = 0; i < kUnprovenLinks; ++i) ASSERT_TRUE(SilentStranger(ports[0]));
  ASSERT_EQ(AskLine("alice", "media-hold off"), "ok");
  EXPECT_EQ(Ask("alice", "conf-wait-active")["kind"], "3");
  ASSERT_EQ(AskLine("alice", "conf-invite bob"), "rc=0");
  EXPECT_NE(Ask("bob", "conf-wait-active")["kind"], "0");
  CarriesDataAndEnds("bob", "alice");
}

// With UDP cut, only the direct TCP channel joins alice and bob. Each end's listener is held by
// silent strangers, as many as it greets at once, before the other end's connection comes; the
// peer's connection still gets through: the session comes up on kind 3 and carries frames.
TEST_F(TrustE2e, SilentStrangersOnTheDirectListenersLeaveRoomForThePeer) {
  ASSERT_TRUE(CutUdp()) << "nft could not cut UDP in the test's namespace";
  // Alice's listener opens once the hub took her start; bob's once he takes her request, when
  // he also connects to hers; alice connects to his once she has his candidates. Each end's
  // records wait while the strangers take the other's listener.
  ASSERT_EQ(AskLine("bob", "media-hold on"), "ok");
  ASSERT_EQ(Ask("alice", "media-start bob")["rc"], "0");
  std::vector<uint16_t> held;
  for (const char* next : {"bob", "alice"}) {
    const std::vector<uint16_t> ports = WaitNewListeners(held);
    ASSERT_EQ(ports.size(), 1u) << "the listener that " << next << "'s records wait for";
    for (int i = 0; i < kStrangersPerListener; ++i) ASSERT_TRUE(SilentStranger(ports[0])) << ports[0];
    held.push_back(ports[0]);
    if (held.size() == 1) {
      ASSERT_EQ(AskLine("alice", "media-hold on"), "ok");
    }
    ASSERT_EQ(AskLine(next, "media-hold off"), "ok");
  }
  for (const char* name : {"alice", "bob"}) {
    Fields up = Ask(name, "media-wait 4");
    EXPECT_EQ(up["code"], "0") << name << " got no channel";
    EXPECT_EQ(Ask(name, "media-kind")["kind"], "3") << name;
  }
  EXPECT_EQ(Ask("alice", "media-send 10 200")["rc"], "0");
  EXPECT_EQ(Ask("bob", "media-send 10 200")["rc"], "0");
  EXPECT_EQ(AskLine("alice", "media-terminate"), "rc=0");
  EXPECT_EQ(Ask("bob", "media-wait 11")["event"], "11");
}

// One contact asks for 400 sessions the callee never answers: four hold their channels, the
// rest are refused "busy" at once, and another contact's session still connects.
TEST_F(TrustE2e, AFloodOfUnansweredSessionsLeavesRoomForARealContact) {
  Host("alice");
  ASSERT_EQ(AskLine("bob", "media-incoming ignore"), "ok");
  const std::string proc = "/proc/" + std::to_string(Host("bob")->pid());
  const int threads = CountEntries(proc + "/task"), fds = CountEntries(proc + "/fd");
  EXPECT_EQ(Ask("mallory", "media-flood bob " + std::to_string(kFlood))["sent"], std::to_string(kFlood));
  EXPECT_EQ(Ask("mallory", "media-forged " + std::to_string(kFlood - kPerCallerCap) + " 0 " +
                               std::to_string(kAnswerMs))["busy"],
            std::to_string(kFlood - kPerCallerCap));
  EXPECT_LE(CountEntries(proc + "/task") - threads, kMaxAddedThreads);
  EXPECT_LE(CountEntries(proc + "/fd") - fds, kMaxAddedDescriptors);
  EXPECT_EQ(LogCountWhenAtLeast("bob", "incoming session refused (busy): 4 unanswered from this caller, caller:mallory",
                                1),
            1);

  EXPECT_EQ(Ask("alice", "media-start bob")["rc"], "0");
  Fields a = Ask("alice", "media-wait 4");
  EXPECT_EQ(a["event"], "4");
  EXPECT_EQ(a["code"], "0") << "the real contact got no channel";
  EXPECT_EQ(Ask("bob", "media-wait 4")["code"], "0");
  EXPECT_EQ(Ask("alice", "media-send 10 200")["rc"], "0");
}

}  // namespace
