// Conferences end to end: an owner and three member processes of the host program in network
// namespaces (tools/conference-rig), talking through the session library's hub, with the relay and
// traversal servers on the public side. The owner reaches its own service over its TCP link;
// "near" sits beside it (local UDP), "far" behind another NAT (traversal UDP), and "walled" has
// no UDP path to the owner (the relay's TCP). Media goes from each to every other in each
// member's framing; the data relay delivers every message once and in order under 5% loss on
// near's path; the floor is asked for, passed on, refused and released; a member leaves and the
// owner ends the conference.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include "tools/testsupport/host_process.h"
#include "tools/testsupport/line_reader.h"
#include "tools/testsupport/piped_spawn.h"
#include "tools/testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Longest wait for one answer: every command bounds its own wait well below this.
constexpr int kAnswerWaitMs = 90000;
constexpr int kQuitWaitMs = 20000;
// Messages each member sends in the data run, and their size.
constexpr int kMessages = 25;
constexpr int kMessageBytes = 200;
constexpr int kMediaFrames = 30;
constexpr int kMediaBytes = 400;
constexpr int kLossPercent = 5;
// The walled member's relay: the owner's UDP tests toward it wait ten times (the longest wait
// 9.5 s of tick) before they give up, and each step of the replaced clock ends one wait. The
// clocks of the owner and its UDP members go ahead together, so none of them finds another
// silent.
constexpr int kClockStepMs = 9600;
constexpr int kMaxClockSteps = 14;

fs::path OutDir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// A server or script with its stdin and stdout on pipes (the hosts are zvtest::HostProcess).
class LineProc {
 public:
  LineProc(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra, const fs::path& err) {
    const zvtest::PipedChild child = zvtest::SpawnPiped(argv, env_extra, err.string());
    pid_ = child.pid;
    in_ = child.to;
    out_ = child.from;
    lines_.Reset(out_);
  }
  ~LineProc() { Stop(); }

  bool started() const { return pid_ > 0; }
  // The next line, or "" when none came within `ms` or the output ended.
  std::string ReadLine(int ms = kAnswerWaitMs) { return lines_.Read(ms); }
  std::string Ask(const std::string& line) {
    const std::string l = line + "\n";
    if (in_ < 0 || write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return "";
    return ReadLine();
  }
  // Ends the process: "quit" (a host), SIGTERM (a server), then its exit status.
  int Stop(bool quit = false) {
    if (pid_ <= 0) return -1;
    if (quit && in_ >= 0) (void)!write(in_, "quit\n", 5);
    if (in_ >= 0) close(in_);
    in_ = -1;
    if (!quit) kill(pid_, SIGTERM);
    int status = -1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kQuitWaitMs);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        kill(pid_, SIGKILL);  // a hang: the process is ours
        waitpid(pid_, &status, 0);
        status = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    if (out_ >= 0) close(out_);
    out_ = -1;
    lines_.Reset(-1);
    return status;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  zvtest::LineReader lines_;
};

// One word's value in an answer: "key=value".
std::string Field(const std::string& answer, const std::string& key) {
  std::istringstream in(answer);
  for (std::string w; in >> w;)
    if (w.rfind(key + "=", 0) == 0) return w.substr(key.size() + 1);
  return "";
}
int IntField(const std::string& answer, const std::string& key) { return std::atoi(Field(answer, key).c_str()); }

struct Host {
  std::string name;
  std::string ip;
  pid_t ns = 0;  // the rig's holder of its namespace
  std::unique_ptr<zvtest::HostProcess> proc;
  uint16_t id = 0;  // its member id in the current conference
  std::string Ask(const std::string& line) {
    const std::string a = proc->Ask(line, kAnswerWaitMs);
    std::printf("%s> %s\n    %s\n", name.c_str(), line.c_str(), a.c_str());
    return a;
  }
};

class ConferenceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);  // a child that ended fails the write instead
    const char* src = std::getenv("ZV_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    rig_script_ = fs::path(src) / "tools/conference-rig/conference-rig.sh";
    LineProc rig({"bash", rig_script_.string()}, {}, fs::path(tmp_.path()) / "rig.err");
    for (std::string line = rig.ReadLine(30000); !line.empty(); line = rig.ReadLine(30000)) {
      std::istringstream in(line);
      std::string name;
      pid_t pid = 0;
      in >> name >> pid;
      rig_[name] = pid;
    }
    if (rig.Stop(true) != 0 || rig_.size() != 6) {
      GTEST_SKIP() << "the rig could not be made here (bridges, veths and nftables are needed)";
    }
    const fs::path out = OutDir();
    relay_ = std::make_unique<LineProc>(
        std::vector<std::string>{(out / "tcp_relay").string(), "--ip", "10.1.0.1"}, std::vector<std::string>{},
        fs::path(tmp_.path()) / "relay.err");
    const std::string relay_port = Replace(relay_->ReadLine(10000), ' ', '=');
    traversal_ = std::make_unique<LineProc>(
        std::vector<std::string>{(out / "traversal_server").string(), "--ip", "10.1.0.1"},
        std::vector<std::string>{}, fs::path(tmp_.path()) / "traversal.err");
    traversal_port_ = Field(Replace(traversal_->ReadLine(10000), ' ', '='), "port");
    ASSERT_FALSE(Field(relay_port, "port").empty());
    ASSERT_FALSE(traversal_port_.empty());
    hub_socket_ = tmp_.File("hub.sock");
    hub_ = std::make_unique<LineProc>(
        std::vector<std::string>{(out / "wirevane_hub").string(), "--socket", hub_socket_, "--relay",
                                 "10.1.0.1:" + Field(relay_port, "port")},
        std::vector<std::string>{}, fs::path(tmp_.path()) / "hub.err");
    ASSERT_EQ(hub_->ReadLine(10000), "ready");

    const std::pair<const char*, const char*> hosts[] = {
        {"owner", "10.2.0.2"}, {"near", "10.2.0.3"}, {"far", "10.3.0.2"}, {"walled", "10.1.0.4"}};
    for (const auto& [name, ip] : hosts) {
      Host h{name, ip, rig_[name], nullptr};
      // The owner and its UDP members run on replaced clocks that the walled member's set-up
      // moves (see StartConference).
      std::vector<std::string> args;
      if (h.name != "walled") args.push_back("--replaced-clock");
      h.proc = std::make_unique<zvtest::HostProcess>(tmp_.File(std::string(name) + ".log"),
                                                     std::vector<std::string>{"nsenter", "-t", std::to_string(h.ns),
                                                                              "-n", "--"},
                                                     args);
      ASSERT_TRUE(h.proc->running());
      ASSERT_EQ(h.Ask("media-hub " + hub_socket_ + " " + name + " " + ip), "rc=0");
      ASSERT_EQ(h.Ask("media-traversal 10.1.0.1 " + traversal_port_), "ok");
      hosts_.push_back(std::move(h));
    }
  }

  void TearDown() override {
    for (Host& h : hosts_) EXPECT_EQ(h.proc->Quit(), 0) << h.name << " did not quit cleanly";
    hosts_.clear();
    if (hub_) hub_->Stop();
    if (relay_) relay_->Stop();
    if (traversal_) traversal_->Stop();
    for (const auto& [name, pid] : rig_) {
      kill(pid, SIGTERM);  // the rig's namespace holders, started by this test
      waitpid(pid, nullptr, 0);
    }
    // The hosts' and servers' logs of a failed case are what tells why.
    if (HasFailure()) tmp_.Keep();
  }

  static std::string Replace(std::string s, char from, char to) {
    for (char& c : s)
      if (c == from) c = to;
    return s;
  }

  Host& H(const std::string& name) {
    for (Host& h : hosts_)
      if (h.name == name) return h;
    ADD_FAILURE() << "no host " << name;
    return hosts_.front();
  }

  // Starts a conference of `type` owned by "owner" with the three others, and waits until each
  // member's channel is active on its expected kind and every member knows every other's id.
  void StartConference(const std::string& type) {
    ASSERT_EQ(IntField(H("owner").Ask("conf-start " + type + " near far walled"), "rc"), 0);
    EXPECT_EQ(Field(H("owner").Ask("conf-wait-active 20000"), "kind"), "3");
    EXPECT_EQ(Field(H("near").Ask("conf-wait-active 20000"), "kind"), "4");
    EXPECT_EQ(Field(H("far").Ask("conf-wait-active 20000"), "kind"), "5");
    // The owner's service gives up on UDP toward the walled member once its tests ran out; its
    // clock goes ahead until the relay it then asks for carries the member.
    std::string walled;
    for (int step = 0; step < kMaxClockSteps; ++step) {
      walled = H("walled").Ask("conf-wait-active 100");
      if (Field(walled, "kind") != "0") break;
      for (const char* h : {"owner", "near", "far"}) H(h).Ask("media-clock " + std::to_string(kClockStepMs));
    }
    EXPECT_EQ(Field(walled, "kind"), "6");
    for (Host& h : hosts_) {
      const std::string a = h.Ask("conf-wait-members 4 20000");
      ASSERT_EQ(a.rfind("self=", 0), 0u) << a;
      h.id = static_cast<uint16_t>(IntField(a, "self"));
      EXPECT_NE(h.id, 0) << h.name;
    }
    EXPECT_EQ(H("owner").id, 1);
  }

  zvtest::TempDir tmp_;
  fs::path rig_script_;
  std::map<std::string, pid_t> rig_;
  std::unique_ptr<LineProc> relay_, traversal_, hub_;
  std::string traversal_port_, hub_socket_;
  std::vector<Host> hosts_;
};

TEST_F(ConferenceE2E, MediaReachesEveryOtherMemberInItsOwnFraming) {
  StartConference("media");
  for (Host& h : hosts_) EXPECT_EQ(IntField(h.Ask("conf-send " + std::to_string(kMediaFrames) + " " +
                                                  std::to_string(kMediaBytes)),
                                           "sent"),
                                  kMediaFrames);
  // Each frame arrived whole in the receiver's own framing (a frame in the other framing does
  // not pass the receiver's check), from each other member, in order.
  for (Host& to : hosts_)
    for (Host& from : hosts_) {
      if (&to == &from) continue;
      const std::string a =
          to.Ask("conf-wait-media " + std::to_string(from.id) + " " + std::to_string(kMediaFrames) + " 10000");
      EXPECT_EQ(IntField(a, "intact"), kMediaFrames) << to.name << " from " << from.name;
      EXPECT_EQ(IntField(a, "altered"), 0);
      EXPECT_EQ(IntField(a, "out_of_order"), 0);
    }
  for (Host& h : hosts_) EXPECT_EQ(Field(h.Ask("conf-media"), "refused"), "0") << h.name;
  EXPECT_EQ(IntField(H("owner").Ask("conf-end"), "rc"), 0);
  for (const char* m : {"near", "far", "walled"}) EXPECT_EQ(Field(H(m).Ask("conf-wait-ended 10000"), "ended"), "1");
}

TEST_F(ConferenceE2E, DataRelayFloorLeaveAndEnd) {
  StartConference("data");
  // Near's path loses 5% of its datagrams each way from now on.
  LineProc loss({"bash", rig_script_.string(), "loss", std::to_string(H("near").ns), std::to_string(kLossPercent)},
                {}, fs::path(tmp_.path()) / "loss.err");
  ASSERT_EQ(loss.Stop(true), 0);

  for (Host& h : hosts_) {
    const std::string a =
        h.Ask("conf-send " + std::to_string(kMessages) + " " + std::to_string(kMessageBytes) + " 60000");
    EXPECT_EQ(Field(a, "rc"), "0") << h.name << ": " << a;
    EXPECT_EQ(IntField(a, "dropped"), 0);
  }
  for (Host& to : hosts_)
    for (Host& from : hosts_) {
      if (&to == &from) continue;
      const std::string a = to.Ask("conf-wait-data " + from.name + " " + std::to_string(kMessages) + " 60000");
      EXPECT_EQ(IntField(a, "got"), kMessages) << to.name << " from " << from.name;
    }
  // Exactly once and in order: no more than sent, no index out of place; near dropped the
  // repeats that its lost acknowledgements caused.
  for (Host& h : hosts_) {
    const std::string a = h.Ask("conf-data");
    EXPECT_EQ(IntField(a, "errors"), 0) << h.name << ": " << a;
    EXPECT_EQ(IntField(a, "refused"), 0) << h.name;
    for (Host& from : hosts_) {
      if (&from == &h) continue;
      EXPECT_NE(Field(a, "data").find(from.name + ":" + std::to_string(kMessages)), std::string::npos);
    }
  }

  // The floor: the owner took it when it joined; far asks and the owner is asked; the owner
  // releases and far holds it; near asks (waiting for far), walled asks and is refused; far
  // releases and near holds it; near releases and the floor is free.
  const std::string far_id = std::to_string(H("far").id), near_id = std::to_string(H("near").id);
  EXPECT_EQ(H("far").Ask("conf-floor request"), "rc=0");
  EXPECT_EQ(Field(H("owner").Ask("conf-wait-floor asked:" + far_id), "asked_by"), far_id);
  EXPECT_EQ(H("owner").Ask("conf-floor release"), "rc=0");
  for (Host& h : hosts_) EXPECT_EQ(Field(h.Ask("conf-wait-floor " + far_id + " 20000"), "holder"), far_id) << h.name;
  EXPECT_EQ(H("near").Ask("conf-floor request"), "rc=0");
  EXPECT_EQ(Field(H("far").Ask("conf-wait-floor asked:" + near_id), "asked_by"), near_id);
  EXPECT_EQ(H("walled").Ask("conf-floor request"), "rc=0");
  EXPECT_EQ(Field(H("walled").Ask("conf-wait-floor refused:1"), "refused"), "1");
  EXPECT_EQ(H("far").Ask("conf-floor release"), "rc=0");
  for (Host& h : hosts_) EXPECT_EQ(Field(h.Ask("conf-wait-floor " + near_id + " 20000"), "holder"), near_id) << h.name;
  EXPECT_EQ(H("near").Ask("conf-floor release"), "rc=0");
  for (Host& h : hosts_) EXPECT_EQ(Field(h.Ask("conf-wait-floor 0 20000"), "holder"), "0") << h.name;

  // Far leaves: the others hear it (action 1, its session closed), and what the owner sends
  // now reaches only those still in.
  EXPECT_EQ(H("far").Ask("conf-leave"), "rc=0");
  for (const char* m : {"owner", "near", "walled"}) {
    bool told = false;
    for (int i = 0; i < 100 && !told; ++i) {
      told = Field(H(m).Ask("conf-events"), "actions").find("far:1") != std::string::npos;
      if (!told) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(told) << m;
  }
  EXPECT_EQ(Field(H("owner").Ask("conf-send 5 " + std::to_string(kMessageBytes)), "rc"), "0");
  for (const char* m : {"near", "walled"})
    EXPECT_EQ(IntField(H(m).Ask("conf-wait-data owner " + std::to_string(kMessages + 5) + " 30000"), "got"),
              kMessages + 5);
  EXPECT_EQ(IntField(H("far").Ask("conf-wait-data owner 99 200"), "got"), kMessages);

  // The owner ends the conference: every member still in hears it.
  EXPECT_EQ(IntField(H("owner").Ask("conf-end"), "rc"), 0);
  for (const char* m : {"near", "walled"}) EXPECT_EQ(Field(H(m).Ask("conf-wait-ended 10000"), "ended"), "1");
  for (Host& h : hosts_) EXPECT_EQ(IntField(h.Ask("conf-data"), "errors"), 0) << h.name;
}

}  // namespace
