// A channel without sockets for session tests: it serves a fixed set of kinds, keeps each kind's
// state as the session sets it, records every operation the session calls on it, and raises
// events when the test asks.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "velcona/channel.h"
#include "velcona/connect.h"

namespace vtest {

// mu_ guards the kinds' state and the two logs, so a test can look while another thread calls in.
// It is not recursive: code that holds it must not call Note, StateOf or Served, which lock it
// themselves. Setters ignore a kind that was not given to the constructor, and the candidate
// getters return an empty value for it.
class FakeChannel : public CP2PChannel {
 public:
  explicit FakeChannel(std::vector<int> kinds) {
    // Indexing creates the entry in its reset state. The set of kinds does not change after this,
    // which is why GetSlotCount can read its size without the lock.
    for (int k : kinds) kinds_[k];
  }

  int Init(P2PChannelCallback callback, void* user) override {
    Note("Init");
    user_seen_ = user;
    return CP2PChannel::Init(callback, user);
  }
  void Stop() override {
    Note("Stop");
    CP2PChannel::Stop();
  }
  void Disable(int kind) override {
    Note("Disable " + std::to_string(kind));
    std::lock_guard<std::mutex> lk(mu_);
    if (Kind* k = Find(kind)) k->state = velcona::kStateDisabled;
  }
  int IsDisabled(int kind) override { return StateOf(kind) == velcona::kStateDisabled; }
  void CloseLocal(int) override {}
  int IsLocalClosed(int) override { return 0; }
  void CloseRemote(int) override {}
  int IsRemoteClosed(int) override { return 0; }
  void Activate(int kind) override {
    Note("Activate " + std::to_string(kind));
    std::lock_guard<std::mutex> lk(mu_);
    // A disabled kind stays disabled: of the functions here only SetState can bring it back.
    if (Kind* k = Find(kind); k && k->state != velcona::kStateDisabled) k->state = velcona::kStateActive;
  }
  int IsActive(int kind) override { return StateOf(kind) == velcona::kStateActive; }
  // Served is asked too, because StateOf gives -1 for an unserved kind, which would otherwise pass
  // as not disabled and so as usable.
  int IsUsable(int kind) override { return Served(kind) && StateOf(kind) != velcona::kStateDisabled; }
  int GetSlotCount() override { return static_cast<int>(kinds_.size()); }
  int IsTestOk(int kind) override {
    std::lock_guard<std::mutex> lk(mu_);
    Kind* k = Find(kind);
    // An active kind passes whatever test_ok says, and a disabled one fails even with test_ok
    // true; in the other states the flag decides.
    return k && (k->state == velcona::kStateActive || (k->state != velcona::kStateDisabled && k->test_ok));
  }
  P2PCandidate GetLocalCandidate(int kind) override {
    std::lock_guard<std::mutex> lk(mu_);
    Kind* k = Find(kind);
    return k ? k->local : P2PCandidate{};
  }
  void SetLocalCandidate(const P2PCandidate& c, int kind) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (Kind* k = Find(kind)) k->local = c;
  }
  P2PCandidate GetRemoteCandidate(int kind) override {
    std::lock_guard<std::mutex> lk(mu_);
    Kind* k = Find(kind);
    return k ? k->remote : P2PCandidate{};
  }
  void SetRemoteCandidate(const P2PCandidate& c, int kind) override {
    Note("SetRemoteCandidate " + std::to_string(kind));
    std::lock_guard<std::mutex> lk(mu_);
    if (Kind* k = Find(kind)) k->remote = c;
  }
  void SetSlotValue(int, int) override {}
  int GetSlotValue(int) override { return 0; }
  int StartGather(int kind) override {
    Note("StartGather " + std::to_string(kind));
    // Kinds outside the set give 0; for the others the test picks the result, 1 unless it says
    // otherwise. The call is noted in both cases.
    return Served(kind) ? gather_result_.load() : 0;
  }
  int StartTest(int kind) override {
    Note("StartTest " + std::to_string(kind));
    return Served(kind) ? test_result_.load() : 0;
  }
  int Send(const uint8_t* data, int length, int) override {
    std::lock_guard<std::mutex> lk(mu_);
    // Logged before the result is returned, so a send the test makes fail through SetSendResult is
    // in Sent() all the same. The kind is not kept.
    sent_.emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    return send_result_;
  }

  // ---- For the test
  void RaiseForTesting(int code, int event, void* data) { Raise(code, event, data); }
  void SetState(int kind, int state) {
    std::lock_guard<std::mutex> lk(mu_);
    if (Kind* k = Find(kind)) k->state = state;
  }
  void SetSendResult(int result) { send_result_ = result; }
  void SetGatherResult(int result) { gather_result_ = result; }
  void SetTestResult(int result) { test_result_ = result; }
  void SetTestOk(int kind, bool ok) {
    std::lock_guard<std::mutex> lk(mu_);
    if (Kind* k = Find(kind)) k->test_ok = ok;
  }
  // What the session's channel operations did, recorded with the channel's own calls.
  void NoteForTesting(std::string call) { Note(std::move(call)); }
  // A plain int that FakeOps::Listen reads without a lock, so set it before the session can
  // listen.
  int listen_result = 1;
  int StateOf(int kind) {
    std::lock_guard<std::mutex> lk(mu_);
    Kind* k = Find(kind);
    return k ? k->state : -1;
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }
  int CountOf(const std::string& call) {
    int n = 0;
    // Compares whole strings on a copy of the log: Activate 1 does not count Activate 10.
    for (const auto& c : Calls()) n += c == call;
    return n;
  }
  std::vector<std::string> Sent() {
    std::lock_guard<std::mutex> lk(mu_);
    return sent_;
  }
  // What was sent since the last call, forgotten here (long runs).
  std::vector<std::string> TakeSent() {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<std::string> out;
    // The swap takes the contents and empties the log under one lock, so a send from another
    // thread lands either in this result or in the next, not in both or neither.
    out.swap(sent_);
    return out;
  }
  void* user_seen() const { return user_seen_; }

 private:
  struct Kind {
    int state = velcona::kStateReset;
    bool test_ok = false;
    P2PCandidate local{};
    P2PCandidate remote{};
  };
  // The caller holds mu_. The pointer itself stays valid, as map entries do not move and none is
  // erased, but what it points to may be used only under the lock.
  Kind* Find(int kind) {
    auto it = kinds_.find(kind);
    return it == kinds_.end() ? nullptr : &it->second;
  }
  bool Served(int kind) {
    std::lock_guard<std::mutex> lk(mu_);
    return Find(kind) != nullptr;
  }
  void Note(std::string call) {
    std::lock_guard<std::mutex> lk(mu_);
    calls_.push_back(std::move(call));
  }

  std::mutex mu_;
  std::map<int, Kind> kinds_;
  std::vector<std::string> calls_;
  std::vector<std::string> sent_;
  std::atomic<int> send_result_{1};
  std::atomic<int> gather_result_{1};
  std::atomic<int> test_result_{1};
  void* user_seen_ = nullptr;
};

// The session's class-specific channel operations on fake channels: recorded as calls.
class FakeOps : public velcona::P2PChannelOps {
 public:
  int Listen(CP2PChannel& tcp, const char* ip) override {
    // The cast is unchecked and holds because Make hands these operations out together with fake
    // channels.
    auto& f = static_cast<FakeChannel&>(tcp);
    f.NoteForTesting(std::string("Listen ") + ip);
    return f.listen_result;
  }
  void UseSocket(CP2PChannel& tcp, int use_outgoing) override {
    auto& f = static_cast<FakeChannel&>(tcp);
    f.NoteForTesting("UseSocket " + std::to_string(use_outgoing));
    // Makes the TCP kind active directly, so the log shows UseSocket without an Activate call for
    // it.
    f.SetState(velcona::kKindIceTcp, velcona::kStateActive);
  }
  void PrepareUdp(CP2PChannel& udp, const char* ip, const P2PServerInfo& server,
                  const char* username) override {
    static_cast<FakeChannel&>(udp).NoteForTesting(std::string("PrepareUdp ") + ip + " " + server.ip + ":" +
                                                  std::to_string(server.port) + " " + username);
  }
  void SetRelayAddress(CP2PChannel& channel, int kind, const velcona::P2PRelayInfo& relay) override {
    static_cast<FakeChannel&>(channel).NoteForTesting("SetRelayAddress " + std::to_string(kind) + " " +
                                                      relay.ip + ":" + std::to_string(relay.port) + " " +
                                                      relay.sid + " " + std::to_string(relay.transport));
  }
  int TakeLink(CP2PChannel& link, int fd) override {
    static_cast<FakeChannel&>(link).NoteForTesting("TakeLink " + std::to_string(fd));
    return take_link_result;
  }
  int take_link_result = 1;
};

// While it lives, every new session gets fake channels; the last set made is kept for the test.
class FakeChannelFactory {
 public:
  explicit FakeChannelFactory(bool with_relay = true) {
    // Set before the factory is installed, so a session made right after already gets the wanted
    // channels.
    with_relay_ = with_relay;
    velcona::SetChannelFactoryForTesting(&Make);
  }
  ~FakeChannelFactory() {
    // The factory is removed first, so a session made later does not put a new set in last_.
    // Clearing that drops this class's references; channels the test or a session still holds live
    // on.
    velcona::SetChannelFactoryForTesting(nullptr);
    std::lock_guard<std::mutex> lk(mu_);
    last_ = {};
  }
  struct Set {
    std::shared_ptr<FakeChannel> tcp, udp, relay;
  };
  static Set Last() {
    std::lock_guard<std::mutex> lk(mu_);
    return last_;
  }

 private:
  // Static so that it can be passed as a plain function. Its state is therefore static too, and
  // two factories alive together would share it.
  static velcona::P2PChannels Make() {
    Set s;
    s.tcp = std::make_shared<FakeChannel>(std::vector<int>{velcona::kKindIceTcp});
    s.udp = std::make_shared<FakeChannel>(
        std::vector<int>{velcona::kKindIceLocal, velcona::kKindIceTraversal, velcona::kKindIceRelayUdp});
    if (with_relay_) s.relay = std::make_shared<FakeChannel>(std::vector<int>{velcona::kKindIceRelayTcp});
    std::lock_guard<std::mutex> lk(mu_);
    last_ = s;
    return velcona::P2PChannels{s.tcp, s.udp, s.relay, std::make_shared<FakeOps>()};
  }
  static inline std::mutex mu_;
  static inline Set last_;
  static inline bool with_relay_ = true;
};

}  // namespace vtest
