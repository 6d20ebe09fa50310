// The session library between processes: this test process is the host "alice", a child
// process (this same program, run as the peer below) is "bob", and a real wirevane_hub program
// routes between them on a temporary socket; relay pairings come from tools/tcprelay. The peer
// prints every delivery it gets as one line, so each side's view is checked in its own process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "tools/tcprelay/tcp_relay.h"
#include "tools/testsupport/child_test.h"
#include "tools/testsupport/line_reader.h"
#include "tools/testsupport/piped_spawn.h"
#include "tools/testsupport/temp_dir.h"
#include "wirevane/wirevane_harness.h"

namespace {

// Bounds a wait for something that should come at once; reaching it fails the test.
constexpr int kWaitMs = 10000;

// Widens each byte to one unit without decoding UTF-8, so it is right for plain ASCII such as the
// ids used here.
std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }
// Stops at the first zero or after `units`, whichever comes first, so a fixed field filled to its
// end is not read past. A null pointer gives "", and each unit keeps only its low byte.
std::string Narrow(const char16_t* s, size_t units) {
  std::string out;
  for (size_t i = 0; i < units && s && s[i]; ++i) out.push_back(static_cast<char>(s[i]));
  return out;
}
template <size_t N>
void Put(char16_t (&out)[N], const std::string& s) {
  // Copies at most N - 1 units and writes no terminator itself: the zero at the end comes from the
  // record having been zeroed with {} before. Text that is too long is cut without notice.
  for (size_t i = 0; i + 1 < N && i < s.size(); ++i) out[i] = static_cast<char16_t>(s[i]);
}
std::string Dir(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string SelfExe() {
  char buf[4096];
  // readlink does not terminate the buffer, so the string is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A child process with its stdin and stdout on pipes.
class Proc {
 public:
  // `signal_to_stop`: ended with SIGTERM (a server), else by closing its input (a peer).
  Proc(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra, bool signal_to_stop)
      : signal_to_stop_(signal_to_stop) {
    // `to` is the end written here and read by the child as stdin; `from` carries the child's
    // stdout back.
    const zvtest::PipedChild child = zvtest::SpawnPiped(argv, env_extra);
    pid_ = child.pid;
    in_ = child.to;
    out_ = child.from;
    lines_.Reset(out_);
  }
  // The order matters. A peer sits in getline until its input closes, so waiting for it before
  // CloseInput would hang; a server needs the signal instead. The output is closed last, so that a
  // child still printing while it ends does not hit a broken pipe.
  ~Proc() {
    CloseInput();
    if (pid_ > 0 && signal_to_stop_) kill(pid_, SIGTERM);
    Wait();
    if (out_ >= 0) close(out_);
  }
  // Ends a server with SIGTERM: its exit status.
  int Stop() {
    // Wait sets pid_ to -1 once the child is reaped. The check keeps that value away from kill,
    // where -1 means every process this one may signal.
    if (pid_ > 0) kill(pid_, SIGTERM);
    return Wait();
  }
  bool started() const { return pid_ > 0; }
  void Send(const std::string& line) {
    const std::string l = line + "\n";
    // The line and its newline go out in one write, and a short write counts as a failure instead
    // of being continued.
    ASSERT_EQ(write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  void CloseInput() {
    if (in_ >= 0) close(in_);
    // Marks the descriptor as closed, so the destructor does not close a number that may since
    // have been given to another file.
    in_ = -1;
  }
  // The next line, or "" when none came in time or the output ended.
  std::string ReadLine() { return lines_.Read(kWaitMs); }
  // Skips lines until one starts with `prefix`; "" when none came.
  std::string ReadLineStarting(const std::string& prefix) {
    // Skipped lines are gone for later reads, so callers must ask for lines in the order the child
    // prints them. The time limit applies to each line anew, not to the whole search.
    for (std::string line = ReadLine(); !line.empty(); line = ReadLine())
      if (line.rfind(prefix, 0) == 0) return line;
    return "";
  }
  // Reads lines until each of `lines` has come, in any order (the peer's delivery thread and its
  // command loop both print); false when one never came.
  bool SawAll(std::vector<std::string> lines) {
    // `lines` is the caller's list by value and shrinks with each match. A line read erases one
    // entry at most, so a text listed twice has to come twice; lines that match nothing are
    // dropped.
    while (!lines.empty()) {
      const std::string line = ReadLine();
      if (line.empty()) {
        for (const auto& l : lines) ADD_FAILURE() << "never came: " << l;
        return false;
      }
      for (auto it = lines.begin(); it != lines.end(); ++it)
        if (*it == line) {
          lines.erase(it);
          break;
        }
    }
    return true;
  }
  // Gives the raw waitpid status: 0 means an exit with code 0, while death by a signal shows as
  // non-zero. It blocks without a limit, so the child must already have been told to end. A second
  // call finds pid_ at -1 and returns 0 at once.
  int Wait() {
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    return status;
  }

 private:
  bool signal_to_stop_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  zvtest::LineReader lines_;
};

// ---- The peer (child process)

std::mutex g_out_mu;
// The lock keeps lines from the delivery thread and the command loop whole. The flush is needed
// because stdout on a pipe is buffered in blocks, and the parent would otherwise wait for a line
// still held here.
void Say(const std::string& line) {
  std::lock_guard<std::mutex> lk(g_out_mu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Answers a candidate or activation as its name says: "r=R" answers R without detail,
// "r=R:N" with a detail of reason N, "none" not at all.
void AnswerAsNamed(const MediaTMInfoRequest* r) {
  const std::string name = Narrow(r->info.name, 100);
  if (name.rfind("r=", 0) != 0) return;
  // atoi stops at the colon, so "r=5:310" gives result 5 here and reason 310 below. "r=6" has no
  // colon, and then null is passed in place of the detail.
  const int result = std::atoi(name.c_str() + 2);
  const size_t colon = name.find(':');
  IQRefusalDetail detail{};
  std::memcpy(detail.session_id, r->session_id, sizeof detail.session_id);
  if (colon != std::string::npos) detail.reason = std::atoi(name.c_str() + colon + 1);
  (void)WRVA_Media_ProIQResult(r->peer_id, r->second_party_id, r->session_id, result,
                               colon != std::string::npos ? &detail : nullptr);
}

void PeerHandler(int32_t kind, const VCNS_MEDIA_OPERATE* op, void*) {
  std::ostringstream o;
  if (kind == WRVH_DELIVER_INCOMING) {
    // An incoming session has its record in op->request, while candidates, activations and
    // conference information further down are read from op->data.
    const auto* r = static_cast<const MediaSessionRequest*>(op->request);
    const WRVS_MEDIA_INFO& m = r->session.media;
    o << "incoming at0=" << Narrow(r->own_id, 100) << " at200=" << Narrow(r->peer_id, 100)
      << " sid=" << Narrow(r->session.session_id, 100) << " media=" << m.media_type
      << " cell=" << (r->member_cell ? "set" : "null");
    // The type 4 record is followed only when media_type names it and the pointer is set. Of text1
    // only set or null is printed, which is enough to show that a null string stays null on the
    // way.
    if (m.media_type == WRVS_MEDIA_TYPE4 && m.type4)
      o << " texts=" << Narrow(m.type4->text0, 100) << "," << (m.type4->text1 ? "set" : "null") << ","
        << Narrow(m.type4->text5, 100) << " data0=" << int(m.type4->data[0]) << " tail7=" << int(m.type4->tail[7]);
    Say(o.str());
    return;
  }
  o << "op " << op->type << " result=" << op->result;
  if (op->type == VCNS_OP_PEER_CANDIDATE || op->type == VCNS_OP_PEER_ACTIVATION) {
    const auto* r = static_cast<const MediaTMInfoRequest*>(op->data);
    o << " at0=" << Narrow(r->peer_id, 100) << " at200=" << Narrow(r->second_party_id, 100)
      << " sid=" << Narrow(r->session_id, 100) << " name=" << Narrow(r->info.name, 100) << " port=" << r->info.port;
    // Printed before the answer is sent, so the arrival is on record in this process before the
    // other side can act on the answer.
    Say(o.str());
    AnswerAsNamed(r);
    return;
  }
  if (op->type == VCNS_OP_CONFERENCE_INFO) {
    const auto* r = static_cast<const __WRVS_MEDIA_CFMEMBERACTION*>(op->data);
    o << " at0=" << Narrow(r->own_id, 100) << " at200=" << Narrow(r->peer_id, 100) << " type=" << r->content_type;
    // `content` is untyped; content_type tells which record it points to. For other types, or a
    // null content, the line ends after the type.
    if (r->content_type == WRVS_CF_MEMBER_LIST && r->content) {
      const auto* list = static_cast<const WRVS_MEDIA_CFMEMBERLIST*>(r->content);
      o << " count=" << list->count;
      for (int32_t i = 0; i < list->count; ++i)
        o << " " << Narrow(list->members[i].user_id, 100) << "/" << list->members[i].value;
    }
    Say(o.str());
    return;
  }
  if (op->type == VCNS_OP_PEER_ACCEPTED || op->type == VCNS_OP_PEER_TERMINATED) {
    // The record may come in either field, so data is used when request is null. Terminations are
    // read through the accept type as well, which holds only as long as both records begin with
    // the same own_id, peer_id and session_id fields.
    const auto* r = static_cast<const WRVS_MEDIA_ACCEPT*>(op->request ? op->request : op->data);
    o << " at0=" << Narrow(r->own_id, 100) << " at200=" << Narrow(r->peer_id, 100)
      << " sid=" << Narrow(r->session_id, 100);
  }
  // Operations with no case above print only their number and result, such as "op 123 result=0"
  // for the outcome of the peer's own start.
  Say(o.str());
}

// Lines on stdin: "start PEER SID", "accept PEER SID", "terminate PEER SID", "quit".
ZV_CHILD_TEST(HubPeer, Run) {
  const char* hub = std::getenv("WRVTEST_HUB");
  const char* id = std::getenv("WRVTEST_ID");
  ASSERT_TRUE(hub && id);
  // Installed before connecting, so that a delivery arriving right after the hub accepts this host
  // already finds its handler.
  WRVH_SetHandler(&PeerHandler, nullptr);
  if (WRVH_ConnectHub(hub, U16(id).c_str(), "10.9.9.9") != 0) {
    Say("connect failed");
    return;
  }
  Say("connected");
  std::string line;
  // The loop also ends when the parent closes the pipe, which is how Proc's destructor stops a
  // peer that was never sent "quit".
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, peer, sid;
    in >> cmd >> peer >> sid;
    if (cmd == "quit") break;
    // Stays in the "did" line for a command that is not known, so a mistyped one shows up as -100
    // and not as a success.
    int32_t rc = -100;
    if (cmd == "start") {
      MediaSessionRequest r{};
      Put(r.peer_id, peer);
      Put(r.session.session_id, sid);
      r.session.media.media_type = WRVS_MEDIA_TYPE8;
      WRVS_MEDIA_TYPE8INFO info{};
      // These arrays and `info` live on this block's stack and have to last until StartSession
      // returns. text1 is left null on purpose: the parent expects "first,null,77,fourth".
      char16_t t0[] = u"first", t3[] = u"fourth";
      info.text0 = t0;
      info.text3 = t3;
      info.value = 77;
      r.session.media.type8 = &info;
      rc = WRVA_Media_StartSession(&r);
    } else if (cmd == "accept") {
      WRVS_MEDIA_ACCEPT r{};
      Put(r.peer_id, peer);
      Put(r.session_id, sid);
      rc = WRVA_Media_AcceptSession(&r);
    } else if (cmd == "terminate") {
      WRVS_MEDIA_TERMINATE r{};
      Put(r.peer_id, peer);
      Put(r.session_id, sid);
      r.reason = WRVS_TERMINATE_REASON_TEXT;
      Put(r.reason_text, "bye");
      rc = WRVA_Media_TerminateSession(&r);
    }
    Say("did " + cmd + " " + std::to_string(rc));
  }
  // The handler is removed last, so deliveries that arrive up to the disconnect still have
  // somewhere to go.
  WRVH_WaitIdle();
  WRVH_DisconnectHub();
  WRVH_SetHandler(nullptr, nullptr);
}

// ---- This process: alice

struct Got {
  // One delivery, copied out of the handler so that the test thread can look at it later. Pointers
  // inside the copied bytes are only values to compare or ignore; `note` holds what they pointed
  // to.
  int32_t kind;
  int32_t type;
  int32_t result;
  std::string request;  // the record's bytes (pointers as delivered)
  std::string data;
  std::string note;  // what the rebuilt pointers of an incoming session led to
};

// Passes deliveries from the library's handler to the test thread. Handler copies a delivery and
// appends it; Take waits for one that matches and removes it; Rest shows what nobody took. mu_
// guards items_, and cv_ is signalled after each append.
class Inbox {
 public:
  static void Handler(int32_t kind, const VCNS_MEDIA_OPERATE* op, void* user) {
    auto* self = static_cast<Inbox*>(user);
    Got g{kind, op->type, op->result, {}, {}, {}};
    size_t request_bytes = 0, data_bytes = 0;
    // Incoming sessions are told apart by `kind`, not by type, so they are mapped to -1 to share
    // the switch. Each case sets how many bytes to copy; a type not listed keeps 0 and is stored
    // with an empty request.
    switch (kind == WRVH_DELIVER_INCOMING ? -1 : op->type) {
      case -1:
        request_bytes = sizeof(MediaSessionRequest);
        break;
      case VCNS_OP_START_RESULT:
        request_bytes = sizeof(MediaSessionRequest);
        break;
      case VCNS_OP_TMINFO_SENT:
      case VCNS_OP_ACTIVE_ANSWERED:
        request_bytes = sizeof(MediaTMInfoRequest);
        break;
      case VCNS_OP_PEER_ACCEPTED:
        request_bytes = sizeof(WRVS_MEDIA_ACCEPT);
        break;
      case VCNS_OP_PEER_TERMINATED:
        request_bytes = sizeof(WRVS_MEDIA_TERMINATE);
        break;
      case VCNS_OP_RELAY_OPENED:
        request_bytes = sizeof(WRVS_MEDIA_RELAYREQUEST);
        data_bytes = sizeof(WRVS_MEDIA_RELAYRESULT);
        break;
      case VCNS_OP_MEMBER_INFO_SENT:
        request_bytes = sizeof(__WRVS_MEDIA_CFMEMBERACTION);
        break;
      default:
        break;
    }
    const void* req = op->request;
    // Accepted and terminated records may come in data instead of request. Storing either one in
    // `request` lets the tests read them in the same way.
    if (!req && (op->type == VCNS_OP_PEER_ACCEPTED || op->type == VCNS_OP_PEER_TERMINATED)) req = op->data;
    if (req) g.request.assign(static_cast<const char*>(req), request_bytes);
    if (op->data && data_bytes) g.data.assign(static_cast<const char*>(op->data), data_bytes);
    if (kind == WRVH_DELIVER_INCOMING) {
      const auto* r = static_cast<const MediaSessionRequest*>(op->request);
      const WRVS_MEDIA_TYPE8INFO* t = r->session.media.type8;
      // The strings are read while the handler runs, because the copy in g.request holds only
      // their pointers.
      if (t)
        g.note = Narrow(t->text0, 100) + "," + (t->text1 ? "set" : "null") + "," + std::to_string(t->value) + "," +
                 Narrow(t->text3, 100);
    }
    // The lock is taken only for the append, after all copying is done, so a waiting test is not
    // held up by it.
    std::lock_guard<std::mutex> lk(self->mu_);
    self->items_.push_back(std::move(g));
    self->cv_.notify_all();
  }
  // Takes the first delivery that `match` accepts, waiting for it; false when none came.
  bool Take(const std::function<bool(const Got&)>& match, Got* out) {
    std::unique_lock<std::mutex> lk(mu_);
    // The predicate looks through items_ before the first wait, so a delivery that came before
    // this call is found at once. The lock is still held when the wait returns, so the loop below
    // finds the same entry. Deliveries that do not match stay for later calls.
    const bool found = cv_.wait_for(lk, std::chrono::milliseconds(kWaitMs), [&] {
      for (const Got& g : items_)
        if (match(g)) return true;
      return false;
    });
    if (!found) return false;
    for (auto it = items_.begin(); it != items_.end(); ++it)
      if (match(*it)) {
        *out = std::move(*it);
        items_.erase(it);
        return true;
      }
    return false;
  }
  // The kind is checked too, so an incoming session whose type field happens to hold the same
  // number is not taken by mistake.
  bool TakeType(int32_t type, Got* out) {
    return Take([type](const Got& g) { return g.kind == WRVH_DELIVER_OPERATION && g.type == type; }, out);
  }
  // Every delivery left, without waiting.
  std::vector<Got> Rest() {
    // Returns a copy and removes nothing. An empty result proves that nothing more came only if
    // WRVH_WaitIdle was called just before.
    std::lock_guard<std::mutex> lk(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Got> items_;
};

// Builds a request addressed to `peer`. second_party_id stays empty here; the record that comes
// back carries the sender's id in it. For the peer process, `name` doubles as the instruction on
// how to answer.
MediaTMInfoRequest Candidate(const std::string& peer, const std::string& sid, const std::string& name,
                             uint32_t port) {
  MediaTMInfoRequest r{};
  Put(r.peer_id, peer);
  Put(r.session_id, sid);
  r.form_type = 3;
  Put(r.info.name, name);
  Put(r.info.ip, "10.0.0.1");
  r.info.port = port;
  Put(r.info.transport, "tcp");
  Put(r.info.type, "local");
  return r;
}

std::string NameOf(const Got& g) {
  MediaTMInfoRequest r{};
  // The shorter of the two sizes is copied, so an empty request leaves the record zeroed and gives
  // "" instead of reading past the string.
  std::memcpy(&r, g.request.data(), std::min(sizeof r, g.request.size()));
  return Narrow(r.info.name, 100);
}

// The relay session's greeting status for `sid` at the relay (0: registered and open).
int RelayGreetingStatus(uint16_t port, const std::string& sid) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Stays -1 if any step fails, so a broken connection cannot be taken for one of the relay's own
  // status values.
  int status = -1;
  uint8_t hello[3] = {5, 1, 0}, answer[5] = {};
  // 45 bytes: three leading bytes, the third being the length 40, then the 40-byte id, then two
  // bytes left at zero. A shorter sid is padded with zeros.
  uint8_t msg[45] = {5, 1, 40};
  std::memcpy(msg + 3, sid.data(), std::min<size_t>(40, sid.size()));
  // Each step runs only if the one before succeeded. MSG_WAITALL is needed because a stream may
  // hand over an answer in pieces. `answer` is used for both replies, and the status is taken from
  // the second.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && write(fd, hello, 3) == 3 &&
      recv(fd, answer, 2, MSG_WAITALL) == 2 && write(fd, msg, sizeof msg) == sizeof msg &&
      recv(fd, answer, 5, MSG_WAITALL) == 5)
    status = answer[1];
  close(fd);
  return status;
}

// Gives each test its own relay, hub process and temporary socket, with this process connected as
// alice. The library's state belongs to the whole process and outlives a test, so it is reset on
// both sides of the test body.
class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free one. The relay has to be up first, because the hub is
    // given the chosen port on its command line.
    ASSERT_TRUE(relay_.Start("127.0.0.1", 0));
    hub_path_ = dir_.path() + "/hub.sock";
    hub_ = StartHub(hub_path_, "127.0.0.1:" + std::to_string(relay_.port()));
    ASSERT_TRUE(hub_->started());
    // Waiting for this line keeps the connect below from racing the hub's start, when its socket
    // may not exist yet.
    ASSERT_EQ(hub_->ReadLine(), "ready");
    WRVH_Reset();
    WRVH_SetHandler(&Inbox::Handler, &inbox_);
    ASSERT_EQ(WRVH_ConnectHub(hub_path_.c_str(), u"alice", "10.1.2.3"), 0);
  }
  void TearDown() override {
    // bob goes first, while the hub can still serve his disconnect. The handler is cleared before
    // the fixture is destroyed, since the library holds a pointer to inbox_. This also runs when
    // SetUp stopped early, and resetting an empty bob_ or hub_ does nothing.
    bob_.reset();
    WRVH_WaitIdle();
    WRVH_DisconnectHub();
    WRVH_SetHandler(nullptr, nullptr);
    WRVH_Reset();
    WRVH_SetUserId(nullptr);
    WRVH_SetConnectedIP(nullptr);
    hub_.reset();
    relay_.Stop();
  }

  static std::unique_ptr<Proc> StartHub(const std::string& path, const std::string& relay) {
    // The hub program is looked for in the directory of this test program, so both have to be put
    // in the same place.
    std::vector<std::string> argv = {Dir(SelfExe()) + "/wirevane_hub", "--socket", path};
    if (!relay.empty()) {
      argv.push_back("--relay");
      argv.push_back(relay);
    }
    return std::make_unique<Proc>(argv, std::vector<std::string>{}, true);
  }
  std::unique_ptr<Proc> StartPeer(const std::string& id, const std::string& hub_path = "") {
    // Runs this same program with a filter that leaves only the peer's entry point; the
    // environment tells it which hub and id to use. An empty hub_path means the fixture's own hub.
    // The final false makes Proc end it by closing its input.
    auto p = std::make_unique<Proc>(
        std::vector<std::string>{SelfExe(), "--gtest_filter=HubPeer.Run"},
        std::vector<std::string>{"ZV_CHILD_TEST=1", "WRVTEST_HUB=" + (hub_path.empty() ? hub_path_ : hub_path),
                                 "WRVTEST_ID=" + id},
        false);
    return p;
  }
  void StartBob() {
    bob_ = StartPeer("bob");
    ASSERT_TRUE(bob_->started());
    // The prefix fits both "connected" and "connect failed", so a refusal shows at once instead of
    // after the time limit. It also skips the lines gtest prints in the child first.
    ASSERT_EQ(bob_->ReadLineStarting("connect"), "connected");
  }
  // The media part stays zeroed, which the peer reports as "media=0"; tests that need a media
  // record fill it in themselves.
  MediaSessionRequest StartRecord(const std::string& peer, const std::string& sid) {
    MediaSessionRequest r{};
    Put(r.peer_id, peer);
    Put(r.session.session_id, sid);
    return r;
  }

  // Members are destroyed in reverse order, so the directory outlives the processes that use the
  // socket inside it.
  zvtest::TempDir dir_{"wrvhub"};
  zvtools::TcpRelay relay_;
  std::string hub_path_;
  std::unique_ptr<Proc> hub_;
  std::unique_ptr<Proc> bob_;
  Inbox inbox_;
};

TEST_F(HubTest, StartReachesThePeerAsAnIncomingSessionWithItsRecordsRebuilt) {
  StartBob();
  MediaSessionRequest r = StartRecord("bob", "s-start");
  r.session.media.media_type = WRVS_MEDIA_TYPE4;
  // Only text0 and text5 are set, so the expected line shows strings being rebuilt and the null
  // text1 staying null. data[0] and tail[7] check that plain values keep their places.
  WRVS_MEDIA_TYPE4INFO info{};
  char16_t t0[] = u"zero", t5[] = u"five";
  info.text0 = t0;
  info.text5 = t5;
  info.data[0] = 42;
  info.tail[7] = 9;
  r.session.media.type4 = &info;
  void* cell = &info;
  r.member_cell = &cell;  // never read across processes
  ASSERT_EQ(WRVA_Media_StartSession(&r), 0);
  EXPECT_EQ(bob_->ReadLineStarting("incoming"),
            "incoming at0=bob at200=alice sid=s-start media=4 cell=null texts=zero,null,five data0=42 tail7=9");
  Got g;
  ASSERT_TRUE(inbox_.TakeType(VCNS_OP_START_RESULT, &g));
  EXPECT_EQ(g.result, 0);
  MediaSessionRequest back{};
  // The request is a plain byte string, so it is copied into a record instead of being cast, which
  // could break alignment. own_id was never set above: "alice" was filled in on the way.
  std::memcpy(&back, g.request.data(), sizeof back);
  EXPECT_EQ(Narrow(back.own_id, 100), "alice");
  EXPECT_EQ(Narrow(back.peer_id, 100), "bob");
  EXPECT_EQ(Narrow(back.session.session_id, 100), "s-start");

  // And the other way: bob's session of type 8 arrives here with its strings rebuilt.
  bob_->Send("start alice s-back");
  // The "did" line comes from the peer's command loop and the "op" line from its delivery thread,
  // so their order is not fixed.
  EXPECT_TRUE(bob_->SawAll({"did start 0", "op 123 result=0"}));
  ASSERT_TRUE(inbox_.Take([](const Got& x) { return x.kind == WRVH_DELIVER_INCOMING; }, &g));
  MediaSessionRequest in{};
  std::memcpy(&in, g.request.data(), sizeof in);
  EXPECT_EQ(Narrow(in.own_id, 100), "alice");
  EXPECT_EQ(Narrow(in.peer_id, 100), "bob");
  EXPECT_EQ(Narrow(in.session.session_id, 100), "s-back");
  EXPECT_EQ(g.note, "first,null,77,fourth");
}

TEST_F(HubTest, CandidatesAndActivationsComeBackWithThePeersAnswer) {
  StartBob();
  // For a candidate the caller gets the peer's result, whatever the detail says: "r=5:310" gives
  // 5. For an activation the reason 310 replaces the result, so "r=6:310" gives 310, while reason
  // 7 or no detail leaves it at 6.
  struct Case {
    bool activation;
    std::string name;  // tells the peer how to answer
    int32_t expected;
  } cases[] = {
      {false, "r=0", 0},     {false, "r=5:310", 5}, {true, "r=0", 0},
      {true, "r=6:310", 310}, {true, "r=6:7", 6},    {true, "r=6", 6},
  };
  uint32_t port = 4000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.activation ? " activation" : " candidate"));
    // Each case gets its own port, 4001 to 4006, so a line left over from an earlier case cannot
    // pass for this one.
    const MediaTMInfoRequest r = Candidate("bob", "s-cand", c.name, ++port);
    ASSERT_EQ(c.activation ? WRVA_Media_ActiveChannel(&r) : WRVA_Media_SendTMInfo(&r), 0);
    const int32_t arrival = c.activation ? VCNS_OP_PEER_ACTIVATION : VCNS_OP_PEER_CANDIDATE;
    EXPECT_EQ(bob_->ReadLineStarting("op"), "op " + std::to_string(arrival) +
                                                " result=0 at0=alice at200=bob sid=s-cand name=" + c.name +
                                                " port=" + std::to_string(port));
    Got g;
    ASSERT_TRUE(inbox_.TakeType(c.activation ? VCNS_OP_ACTIVE_ANSWERED : VCNS_OP_TMINFO_SENT, &g));
    EXPECT_EQ(g.result, c.expected);
    EXPECT_EQ(NameOf(g), c.name);
    MediaTMInfoRequest back{};
    std::memcpy(&back, g.request.data(), sizeof back);
    EXPECT_EQ(Narrow(back.peer_id, 100), "bob");  // the caller's own record, as it sent it
    EXPECT_EQ(Narrow(back.second_party_id, 100), "alice");
  }
}

TEST_F(HubTest, AnUnansweredRequestIsNotWaitedOnAndTakesNoLaterAnswer) {
  StartBob();
  const MediaTMInfoRequest silent = Candidate("bob", "s-quiet", "none", 1);
  const MediaTMInfoRequest answered = Candidate("bob", "s-quiet", "r=0", 2);
  // Both requests use the same peer and session, so the answer to the second could be taken for
  // one to the first if they were matched by session alone.
  ASSERT_EQ(WRVA_Media_ActiveChannel(&silent), 0);
  ASSERT_EQ(WRVA_Media_SendTMInfo(&answered), 0);
  Got g;
  ASSERT_TRUE(inbox_.TakeType(VCNS_OP_TMINFO_SENT, &g));
  EXPECT_EQ(NameOf(g), "r=0");
  EXPECT_EQ(g.result, 0);
  // A third request is answered on its own; the silent one still gets nothing.
  const MediaTMInfoRequest third = Candidate("bob", "s-quiet", "r=6:310", 3);
  // An activation like the silent one, in the same session. If its answer went to the oldest open
  // activation, the delivery would carry the name "none" instead of "r=6:310".
  ASSERT_EQ(WRVA_Media_ActiveChannel(&third), 0);
  ASSERT_TRUE(inbox_.TakeType(VCNS_OP_ACTIVE_ANSWERED, &g));
  EXPECT_EQ(NameOf(g), "r=6:310");
  EXPECT_EQ(g.result, 310);
  WRVH_WaitIdle();
  // Runs after the wait, so an answer wrongly given to the silent request would be in the inbox by
  // now and fail the test.
  for (const Got& left : inbox_.Rest()) ADD_FAILURE() << "unexpected delivery of type " << left.type;
}

TEST_F(HubTest, AcceptAndTerminateReachBothSides) {
  StartBob();
  WRVS_MEDIA_ACCEPT a{};
  Put(a.peer_id, "bob");
  Put(a.session_id, "s-acc");
  ASSERT_EQ(WRVA_Media_AcceptSession(&a), 0);
  EXPECT_EQ(bob_->ReadLineStarting("op"), "op 126 result=0 at0=bob at200=alice sid=s-acc");
  Got g;
  // The accepting side gets the same operation type for its own call as the peer gets for the
  // arrival. Taking it here leaves the inbox empty for the termination below.
  ASSERT_TRUE(inbox_.TakeType(VCNS_OP_PEER_ACCEPTED, &g));
  EXPECT_EQ(g.result, 0);

  bob_->Send("terminate alice s-acc");
  EXPECT_TRUE(bob_->SawAll({"did terminate 0", "op 127 result=0 at0=bob at200=alice sid=s-acc"}));
  ASSERT_TRUE(inbox_.TakeType(VCNS_OP_PEER_TERMINATED, &g));
  WRVS_MEDIA_TERMINATE t{};
  std::memcpy(&t, g.request.data(), sizeof t);
  // own_id names whoever receives the record: alice here, bob in the line the peer printed for the
  // same termination.
  EXPECT_EQ(Narrow(t.own_id, 100), "alice");
  EXPECT_EQ(Narrow(t.peer_id, 100), "bob");
  EXPECT_EQ(Narrow(t.session_id, 100), "s-acc");
  EXPECT_EQ(t.reason, WRVS_TERMINATE_REASON_TEXT);
  EXPECT_EQ(Narrow(t.reason_text, 128), "bye");
}

TEST_F(HubTest, MemberListsAreRebuiltAtThePeer) {
  StartBob();
  WRVS_MEDIA_CFMEMBER members[2] = {};
  Put(members[0].user_id, "carol");
  members[0].value = 3;
  Put(members[1].user_id, "dave");
  members[1].value = 4;
  // The list is reached through two pointers, from content to list and from list to members, and
  // both have to be rebuilt in the other process.
  WRVS_MEDIA_CFMEMBERLIST list{2, members};
  __WRVS_MEDIA_CFMEMBERACTION r{};
  Put(r.peer_id, "bob");
  Put(r.session_id, "s-conf");
  r.conference = 1;
  r.content_type = WRVS_CF_MEMBER_LIST;
  r.content = &list;
  ASSERT_EQ(WRVA_Media_SendConferenceMemberInfo(&r), 0);
  EXPECT_EQ(bob_->ReadLineStarting("op"), "op 139 result=0 at0=bob at200=alice type=1 count=2 carol/3 dave/4");
  Got g;
  ASSERT_TRUE(inbox_.TakeType(VCNS_OP_MEMBER_INFO_SENT, &g));
  EXPECT_EQ(g.result, 0);
}

TEST_F(HubTest, RelayRequestIsAnsweredWithAPairingFromTheRelayServer) {
  WRVS_MEDIA_RELAYREQUEST r{};
  Put(r.session_id, "s-relay");
  Put(r.transport, "tcp");
  ASSERT_EQ(WRVA_Media_OpenRelay(&r), 0);
  Got g;
  ASSERT_TRUE(inbox_.TakeType(VCNS_OP_RELAY_OPENED, &g));
  EXPECT_EQ(g.result, 0);
  // Must hold before the memcpy below: a failed request has empty data, and the copy would read
  // past it.
  ASSERT_EQ(g.data.size(), sizeof(WRVS_MEDIA_RELAYRESULT));
  WRVS_MEDIA_RELAYRESULT res{};
  std::memcpy(&res, g.data.data(), sizeof res);
  EXPECT_EQ(Narrow(res.session_id, 100), "s-relay");
  EXPECT_EQ(Narrow(res.address, 256), "127.0.0.1");
  EXPECT_EQ(res.port, relay_.port());
  EXPECT_EQ(Narrow(res.transports, 128), "tcp");
  const std::string sid = Narrow(res.relay_sid, 128);
  EXPECT_EQ(sid.size(), 40u);
  // The relay server knows the id: a client naming it is let in (status 0); an unknown id is not.
  EXPECT_EQ(RelayGreetingStatus(relay_.port(), sid), 0);
  EXPECT_EQ(RelayGreetingStatus(relay_.port(), std::string(40, 'a')), 2);
}

TEST_F(HubTest, RelayFailsWithoutARelayServer) {
  // Leaves the fixture's hub, which has a relay, before joining one started without it. The
  // handler and the inbox stay in place.
  WRVH_DisconnectHub();
  const std::string other = dir_.path() + "/bare.sock";
  auto bare = StartHub(other, "");
  ASSERT_EQ(bare->ReadLine(), "ready");
  ASSERT_EQ(WRVH_ConnectHub(other.c_str(), u"alice", "10.1.2.3"), 0);
  WRVS_MEDIA_RELAYREQUEST r{};
  Put(r.session_id, "s-relay");
  // The call itself still succeeds; the missing relay shows only in the result delivered later.
  ASSERT_EQ(WRVA_Media_OpenRelay(&r), 0);
  Got g;
  ASSERT_TRUE(inbox_.TakeType(VCNS_OP_RELAY_OPENED, &g));
  EXPECT_EQ(g.result, WRVH_RESULT_RELAY_FAILED);
  EXPECT_TRUE(g.data.empty());
  WRVH_DisconnectHub();
  // SIGTERM ends the hub cleanly, and it takes its socket with it.
  EXPECT_EQ(bare->Stop(), 0);
  EXPECT_NE(access(other.c_str(), F_OK), 0);
}

TEST_F(HubTest, APeerThatLeavesIsForgottenAndItsIdFreed) {
  StartBob();
  // While bob is there, a second host cannot take its id.
  auto twin = StartPeer("bob");
  EXPECT_EQ(twin->ReadLineStarting("connect"), "connect failed");
  // A request bob never answers, then bob leaves.
  const MediaTMInfoRequest silent = Candidate("bob", "s-gone", "none", 1);
  ASSERT_EQ(WRVA_Media_SendTMInfo(&silent), 0);
  // Reading this line makes sure that bob has the request before he is told to quit, so it is
  // really open when he leaves.
  EXPECT_EQ(bob_->ReadLineStarting("op"), "op 133 result=0 at0=alice at200=bob sid=s-gone name=none port=1");
  bob_->Send("quit");
  EXPECT_EQ(bob_->Wait(), 0);
  bob_.reset();
  // The hub noticed: bob is unreachable. (The hub handles a disconnect before later frames of
  // other hosts only once it has read it, so ask until it has.)
  Got g;
  const MediaSessionRequest r = StartRecord("bob", "s-gone");
  // While the hub still counts bob as present, a start gives 0 and the loop asks again. Each round
  // takes its own result, so none is left over to confuse the checks below.
  for (;;) {
    ASSERT_EQ(WRVA_Media_StartSession(&r), 0);
    ASSERT_TRUE(inbox_.TakeType(VCNS_OP_START_RESULT, &g));
    if (g.result != 0) break;
  }
  EXPECT_EQ(g.result, WRVH_RESULT_UNREACHABLE);
  // bob's id is free again for a new host.
  StartBob();
  ASSERT_EQ(WRVA_Media_StartSession(&r), 0);
  ASSERT_TRUE(inbox_.TakeType(VCNS_OP_START_RESULT, &g));
  EXPECT_EQ(g.result, 0);
  EXPECT_EQ(bob_->ReadLineStarting("incoming"), "incoming at0=bob at200=alice sid=s-gone media=0 cell=null");
  // A late answer to the silent request would come as this type, even though a new host now has
  // bob's id.
  for (const Got& left : inbox_.Rest())
    if (left.type == VCNS_OP_TMINFO_SENT) ADD_FAILURE() << "the forgotten request was answered";
}

TEST_F(HubTest, ScriptsStillApplyOnTop) {
  StartBob();
  // A scripted result refuses the call before it leaves: bob sees nothing of it.
  ASSERT_EQ(WRVH_Script(WRVH_SEND_TMINFO, 9, 0, 0, 0), 0);
  const MediaTMInfoRequest refused = Candidate("bob", "s-script", "r=0", 1);
  // The scripted 9 is the return value of the call itself.
  EXPECT_EQ(WRVA_Media_SendTMInfo(&refused), 9);
  // A scripted answer result replaces what comes back.
  ASSERT_EQ(WRVH_Script(WRVH_SEND_TMINFO, 0, 77, 0, 0), 0);
  const MediaTMInfoRequest replaced = Candidate("bob", "s-script", "r=0", 2);
  ASSERT_EQ(WRVA_Media_SendTMInfo(&replaced), 0);
  // This is the first "op" line bob prints. It has port 2, so the refused call with port 1 never
  // reached him.
  EXPECT_EQ(bob_->ReadLineStarting("op"), "op 133 result=0 at0=alice at200=bob sid=s-script name=r=0 port=2");
  Got g;
  ASSERT_TRUE(inbox_.TakeType(VCNS_OP_TMINFO_SENT, &g));
  // bob answered 0, as the name "r=0" tells him to, so 77 can come only from the script.
  EXPECT_EQ(g.result, 77);
  // Drop: the call goes out, its answer is dropped.
  ASSERT_EQ(WRVH_Script(WRVH_ACCEPT_SESSION, 0, 0, 0, 1), 0);
  WRVS_MEDIA_ACCEPT a{};
  Put(a.peer_id, "bob");
  Put(a.session_id, "s-script");
  ASSERT_EQ(WRVA_Media_AcceptSession(&a), 0);
  EXPECT_EQ(bob_->ReadLineStarting("op"), "op 126 result=0 at0=bob at200=alice sid=s-script");
  // Clears the drop. Of the two accepts, only this second one may bring a delivery: one is taken
  // below, and another would be found by the last loop.
  ASSERT_EQ(WRVH_Script(WRVH_ACCEPT_SESSION, 0, 0, 0, 0), 0);
  ASSERT_EQ(WRVA_Media_AcceptSession(&a), 0);
  ASSERT_TRUE(inbox_.TakeType(VCNS_OP_PEER_ACCEPTED, &g));
  WRVH_WaitIdle();
  for (const Got& left : inbox_.Rest()) ADD_FAILURE() << "unexpected delivery of type " << left.type;
}

TEST_F(HubTest, ACallTooLargeForAFrameIsRefusedAndTheLinkStays) {
  StartBob();
  MediaSessionRequest r = StartRecord("bob", "s-big");
  r.session.media.media_type = WRVS_MEDIA_TYPE4;
  WRVS_MEDIA_TYPE4INFO info{};
  std::u16string big(40000, u'x');  // 80000 bytes with its zero: more than one part may hold
  info.text2 = big.data();
  r.session.media.type4 = &info;
  EXPECT_EQ(WRVA_Media_StartSession(&r), -1);
  WRVH_CALL call{};
  // The newest call has the index count - 1. A refused call is recorded too, with its result.
  ASSERT_EQ(WRVH_GetCall(WRVH_CallCount() - 1, &call), 0);
  EXPECT_EQ(call.result, -1);
  big.resize(20000);  // 40000 bytes: fits
  // text2 is pointed at the shortened string again before the second call. The peer does not print
  // text2; the empty places in its line are text0 and text5, which are null here.
  info.text2 = big.data();
  ASSERT_EQ(WRVA_Media_StartSession(&r), 0);
  EXPECT_EQ(bob_->ReadLineStarting("incoming"),
            "incoming at0=bob at200=alice sid=s-big media=4 cell=null texts=,null, data0=0 tail7=0");
  Got g;
  ASSERT_TRUE(inbox_.TakeType(VCNS_OP_START_RESULT, &g));
  EXPECT_EQ(g.result, 0);
}

TEST_F(HubTest, ConnectedAddressAndTheWayBack) {
  char ip[20] = {};
  ASSERT_EQ(WRVA_GetConnectedIP(ip, sizeof ip), 0);
  EXPECT_STREQ(ip, "10.1.2.3");
  // A second host under a taken id, or a hub that is not there, is refused.
  EXPECT_NE(WRVH_ConnectHub((dir_.path() + "/none.sock").c_str(), u"alice", "10.1.2.3"), 0);
  // Disconnected, the library answers in-process again.
  WRVH_DisconnectHub();
  // No host has this id, so a hub would report it as unreachable. A result of 0 shows that the
  // answer came from the library itself.
  const MediaSessionRequest r = StartRecord("nobody", "s-local");
  ASSERT_EQ(WRVA_Media_StartSession(&r), 0);
  Got g;
  ASSERT_TRUE(inbox_.TakeType(VCNS_OP_START_RESULT, &g));
  EXPECT_EQ(g.result, 0);
}

// Raw connections that break the frame rules are dropped; the hub goes on serving the others.
TEST_F(HubTest, MalformedFramesAreRefused) {
  StartBob();
  // Sends the bytes on a connection of its own and returns what one recv gives. poll also wakes
  // when the other end closes, so both a reply and a hang-up end the wait.
  auto raw = [&](const std::string& bytes) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, hub_path_.c_str(), hub_path_.size() + 1);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The hub may already have closed the connection; without MSG_NOSIGNAL that would raise
    // SIGPIPE and end the whole test program.
    EXPECT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    char buf[64];
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, kWaitMs), 1);
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    close(fd);
    return n;  // 0: the hub closed the connection without an answer
  };
  // Puts a four-byte length in front, lowest byte first: a body of 11 bytes starts with 0b 00 00
  // 00.
  auto frame = [](const std::string& body) {
    std::string out(4, '\0');
    const uint32_t n = static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    return out + body;
  };
  // One type byte, a four-byte length of 6, then "bob" as three two-byte units: 1 + 4 + 6 = 11.
  // The size is given explicitly because the literal contains zeros, at which a plain string would
  // end.
  const std::string hello_bob = frame(std::string("\x01\x06\0\0\0b\0o\0b\0", 11));
  // Each entry breaks one rule. "too long" claims 0x7fffffff bytes and sends none, so it must be
  // refused on the length alone. The truncated id claims 6 bytes and brings 2; the hello after it
  // is complete but has two bytes more in its frame.
  struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"unknown frame type", frame("\x63")},
      {"too long", std::string("\xff\xff\xff\x7f", 4)},
      {"send before hello", frame(std::string("\x03", 1) + std::string(16, '\0'))},
      {"hello with a truncated id", frame(std::string("\x01\x06\0\0\0b\0", 7))},
      {"hello with bytes after it", frame(std::string("\x01\x02\0\0\0x\0", 7) + "zz")},
      {"empty body", frame("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(raw(c.bytes), 0);
  }
  // A well-formed hello under a taken id gets its refusal (one frame), not silence.
  EXPECT_GT(raw(hello_bob), 0);
  // bob is still reachable.
  const MediaSessionRequest r = StartRecord("bob", "s-after");
  // The result is not looked at here; the line in bob's process shows that the link still works
  // after all the dropped connections.
  ASSERT_EQ(WRVA_Media_StartSession(&r), 0);
  EXPECT_EQ(bob_->ReadLineStarting("incoming"), "incoming at0=bob at200=alice sid=s-after media=0 cell=null");
}

}  // namespace
