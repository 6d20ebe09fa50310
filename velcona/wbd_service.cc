#include "velcona/wbd_service.h"

#include <algorithm>
#include <cstring>

#include "platform/ref.h"
#include "platform/stop_signal.h"
#include "velcona/cf_member.h"
#include "velcona/member_manage.h"
#include "velcona/runtime.h"
#include "velcona/vlog.h"

using namespace velcona;

namespace velcona {

namespace {

// The TCP form of a relayed message is built in the sender's conversion buffer, which holds
// the frame and a longer head and never shrinks below a size that fits ordinary messages.
constexpr size_t kConversionSlack = 128;
constexpr size_t kConversionFloor = 2048;
// Room of a package beyond the received message: the UDP form of a message is never longer
// than its TCP form, and this covers a UDP form built from a shorter head.
constexpr size_t kPackageSlack = 32;
// The longest acknowledgement and floor message (TCP framing).
constexpr size_t kShortMessageRoom = 20;
// "from" sits at bytes 8..9 of the TCP framing.
constexpr size_t kTcpFromAt = 8;

// An acknowledgement to `member` in the framing of its active kind.
void SendAck(CCFMember& member, uint16_t from, uint32_t value, bool with_status) {
  uint8_t b[kShortMessageRoom];
  const size_t n = IsTcpKind(member.active_kind())
                       ? BuildAckMessageTcp(b, sizeof b, from, member.id(), value, with_status)
                       : BuildAckMessage(b, sizeof b, from, member.id(), value, with_status);
  if (n) (void)SendToMember(member, b, static_cast<int>(n));
}

}  // namespace

}  // namespace velcona

struct CWBDService::Incoming {
  bool tcp = false;     // the sender's framing
  bool repeat = false;  // a UDP sender's message already relayed
  uint16_t from = 0;    // the sender's member id
  uint16_t to = 0;
  ControlMessagePtr msg;
};

// What the repeat thread shares with the service: it never keeps the service alive between
// passes, so the service may go while the thread sleeps.
struct CWBDService::RepeatState {
  std::weak_ptr<CConferenceService> service;
  std::atomic<bool> running{true};  // until the thread ends
};

CWBDService::~CWBDService() { repeat_thread_.Stop(CUtilThread::kDestructorStopMs); }

void CWBDService::Stop() {
  started_.store(0);
  repeat_thread_.Stop(CUtilThread::kDestructorStopMs);
  CConferenceService::Stop();
}

uint16_t CWBDService::floor_holder() {
  zplat::MutexLock hold(&floor_mu_);
  return holder_;
}

uint16_t CWBDService::pending_requester() {
  zplat::MutexLock hold(&floor_mu_);
  return pending_;
}

uint32_t CWBDService::next_sequence() {
  zplat::MutexLock hold(&relay_mu_);
  return next_sequence_;
}

void CWBDService::SetFloorForTesting(uint16_t holder, uint16_t pending) {
  zplat::MutexLock hold(&floor_mu_);
  holder_ = holder;
  pending_ = pending;
}

uint32_t CWBDService::TakeSequence() {
  if (next_sequence_ == 0) next_sequence_ = 1;
  return next_sequence_++;
}

// ---- Messages

void CWBDService::OnPacket(CCFMember* member, const P2PDataFrame* frame) {
  if (!member || !frame || !frame->data || frame->length <= 0) return;
  switch (static_cast<uint32_t>(frame->type)) {
    case kMsgData:
    case kMsgTest:
      OnRelayed(*member, *frame, static_cast<uint32_t>(frame->type));
      break;
    case kMsgAck:
    case kMsgAck43:
    case kMsgAck51:
      OnAck(*member, *frame);
      break;
    case kMsgFloor:
      OnFloor(*member, *frame);
      break;
    default:
      break;
  }
}

bool CWBDService::Read(CCFMember& sender, const P2PDataFrame& frame, uint32_t expected, Incoming* in) {
  in->tcp = IsTcpKind(frame.kind);
  uint32_t type = 0;
  if (ParseControlMessage(frame.data, in->tcp, static_cast<size_t>(frame.length), &type, &in->msg) != 0 ||
      type != expected)
    return false;
  // The sender is the member the channel belongs to: a message that names another is dropped.
  const uint16_t from = static_cast<uint16_t>(in->msg->from);
  if (from != 0 && from != sender.id()) return false;
  in->from = sender.id();
  in->to = static_cast<uint16_t>(in->msg->to);
  if (in->tcp) return true;
  const uint32_t sequence = in->msg->value;
  uint32_t last = sender.last_data_sequence.load();
  do {
    if (sequence <= last) {
      in->repeat = true;
      return true;
    }
  } while (!sender.last_data_sequence.compare_exchange_weak(last, sequence));
  return true;
}

void CWBDService::OnRelayed(CCFMember& sender, const P2PDataFrame& frame, uint32_t type) {
  std::shared_ptr<CCFMemberManage> list = members();
  Incoming in;
  if (!list || !Read(sender, frame, type, &in)) return;
  const ControlMessageInfo& msg = *in.msg;
  if (!in.tcp) {
    SendAck(sender, in.to, msg.value, false);
    if (in.repeat) return;
  }
  const bool data = type == kMsgData;
  const size_t length = static_cast<size_t>(frame.length);
  const size_t payload = data ? static_cast<size_t>(msg.u.payload ? msg.payload_size : 0) : 0;

  // The UDP form, one package for every UDP member; taking the sequence and queueing are one
  // step, so every queue holds its packages in sequence order.
  uint32_t sequence = 0;
  int queued = 0;
  {
    zplat::MutexLock hold(&relay_mu_);
    sequence = TakeSequence();
    zplat::Ref<CPackage> package(new CPackage(sequence, length + kPackageSlack));
    const size_t n = data ? BuildDataMessageUdp(package->buffer(), package->room(), payload, in.from, in.to,
                                                sequence, msg.u.payload)
                          : BuildTestMessageUdp(package->buffer(), package->room(), in.from, in.to, sequence,
                                                msg.u.extras.first, msg.u.extras.second);
    // A message too long for the UDP framing reaches the TCP members only.
    if (n) {
      package->set_length(n);
      queued = list->QueueToUdpMembers(in.to, in.from, package.get());
    }
  }
  if (queued) StartRepeater();

  // The TCP form: a TCP sender's frame with its sender filled in, or built anew.
  zplat::MutexLock hold(&sender.conv_mu);
  const size_t size = std::max(length + kConversionSlack, kConversionFloor);
  if (sender.tcp_form.size() < size) sender.tcp_form.resize(size);
  uint8_t* form = sender.tcp_form.data();
  size_t n = 0;
  if (in.tcp) {
    std::memcpy(form, frame.data, length);
    form[kTcpFromAt] = static_cast<uint8_t>(in.from >> 8);
    form[kTcpFromAt + 1] = static_cast<uint8_t>(in.from);
    n = length;
  } else if (data) {
    n = BuildDataMessageTcp(form, size, payload, in.from, in.to, msg.u.payload);
  } else {
    n = BuildTestMessageTcp(form, size, in.from, in.to, sequence, msg.u.extras.first, msg.u.extras.second);
  }
  if (n) (void)list->SendToTcpMembers(in.to, in.from, form, static_cast<int>(n));
}

void CWBDService::OnAck(CCFMember& sender, const P2PDataFrame& frame) {
  if (IsTcpKind(frame.kind) || !members()) return;
  uint32_t type = 0;
  ControlMessagePtr msg;
  if (ParseControlMessage(frame.data, false, static_cast<size_t>(frame.length), &type, &msg) != 0 ||
      type != static_cast<uint32_t>(frame.type))
    return;
  sender.AckFromMember(msg->value);
}

// ---- Floor

void CWBDService::OnFloor(CCFMember& sender, const P2PDataFrame& frame) {
  std::shared_ptr<CCFMemberManage> list = members();
  Incoming in;
  if (!list || !Read(sender, frame, kMsgFloor, &in)) return;
  const uint32_t subtype = in.msg->u.second;
  const uint32_t value = in.msg->value;
  zplat::MutexLock hold(&floor_mu_);
  if (subtype == kFloorRequest) {
    std::shared_ptr<CCFMember> holder = list->FindById(holder_);
    if (holder && holder->IsConnected()) {
      // The holder's own request (mostly a repeat whose first send was granted meanwhile) leaves
      // the floor as it is: made pending, the holder would get the floor back on its release.
      if (holder_ == sender.id()) {
        if (!in.tcp) SendAck(sender, in.to, value, false);
        return;
      }
      std::shared_ptr<CCFMember> pending = pending_ != sender.id() ? list->FindById(pending_) : nullptr;
      if (pending && pending->IsConnected()) {
        SendAck(sender, in.to, value, true);  // busy, and someone else waits already
        return;
      }
      if (!in.tcp) {
        pending_ = sender.id();
        SendAck(sender, in.to, value, false);
        if (in.repeat) return;
      }
      PassRequest(sender, *holder);
      return;
    }
    if (!in.tcp) {
      SendAck(sender, in.to, value, false);
      if (in.repeat) return;
    }
    pending_ = 0;
    holder_ = sender.id();
    BroadcastFloor(holder_, kFloorGrant);
  } else if (subtype == kFloorRelease) {
    if (!in.tcp) SendAck(sender, in.to, value, false);
    if (holder_ == sender.id() && !in.repeat) {
      holder_ = 0;
      GrantPending(sender.id());
    }
  }
}

void CWBDService::PassRequest(CCFMember& sender, CCFMember& holder) {
  if (IsTcpKind(holder.active_kind())) {
    uint32_t sequence;
    {
      zplat::MutexLock hold(&relay_mu_);
      sequence = TakeSequence();
    }
    uint8_t b[kShortMessageRoom];
    const size_t n = BuildFloorMessageTcp(b, sizeof b, sender.id(), holder.id(), sequence, kFloorRequest);
    if (n) (void)SendToMember(holder, b, static_cast<int>(n));
    return;
  }
  {
    zplat::MutexLock hold(&relay_mu_);
    const uint32_t sequence = TakeSequence();
    zplat::Ref<CPackage> package(new CPackage(sequence, kShortMessageRoom));
    package->set_length(BuildFloorMessageUdp(package->buffer(), package->room(), sender.id(), holder.id(),
                                             sequence, kFloorRequest));
    (void)holder.packages.Add(package.get());
  }
  StartRepeater();
}

void CWBDService::GrantPending(uint16_t releasing) {
  if (releasing == 0) return;
  std::shared_ptr<CCFMemberManage> list = members();
  std::shared_ptr<CCFMember> pending = list ? list->FindById(pending_) : nullptr;
  if (pending && pending->IsConnected()) {
    holder_ = pending_;
    pending_ = 0;
    BroadcastFloor(holder_, kFloorGrant);
  } else {
    BroadcastFloor(releasing, kFloorRelease);
  }
}

void CWBDService::BroadcastFloor(uint16_t from, uint32_t subtype) {
  std::shared_ptr<CCFMemberManage> list = members();
  if (!list) return;
  uint32_t sequence = 0;
  int queued = 0;
  {
    zplat::MutexLock hold(&relay_mu_);
    sequence = TakeSequence();
    zplat::Ref<CPackage> package(new CPackage(sequence, kShortMessageRoom));
    package->set_length(BuildFloorMessageUdp(package->buffer(), package->room(), from, 0, sequence, subtype));
    queued = list->QueueToUdpMembers(0, 0, package.get());
  }
  if (queued) StartRepeater();
  // TCP members read the same holder, subtype and sequence in their own framing.
  uint8_t b[kShortMessageRoom];
  const size_t n = BuildFloorMessageTcp(b, sizeof b, from, 0, sequence, subtype);
  if (n) (void)list->BroadcastToTcpMembers(b, static_cast<int>(n));
}

void CWBDService::ReleaseFloorOf(CCFMember* member) {
  if (!member) return;
  zplat::MutexLock hold(&floor_mu_);
  if (holder_ != 0 && holder_ == member->id()) {
    holder_ = 0;
    GrantPending(member->id());
  }
  if (pending_ == member->id()) pending_ = 0;
}

// ---- Member events

void CWBDService::RemoveMember(const char16_t* user_id) {
  CConferenceService::RemoveMember(user_id);
  std::shared_ptr<CCFMemberManage> list = members();
  if (std::shared_ptr<CCFMember> m = list && user_id ? list->FindByUserId(user_id) : nullptr)
    ReleaseFloorOf(m.get());
}

void CWBDService::OnMemberLeft(CCFMember* member) {
  CConferenceService::OnMemberLeft(member);
  ReleaseFloorOf(member);
}

void CWBDService::OnMemberJoined(CCFMember* member) {
  CConferenceService::OnMemberJoined(member);
  if (!member || !member->IsConnected() || member->user_id() != owner_id()) return;
  zplat::MutexLock hold(&floor_mu_);
  if (holder_ == 0) holder_ = member->id();
}

// ---- Repeat thread

void CWBDService::StartRepeater() {
  if (manual_repeat_.load() || !IsStarted()) return;
  zplat::MutexLock hold(&repeat_mu_);
  // The thread's own flag answers at once, where asking its handle would wait.
  if (repeat_state_ && repeat_state_->running.load()) return;
  auto state = std::make_shared<RepeatState>();
  state->service = weak_from_this();
  if (state->service.expired()) return;
  if (repeat_thread_.Start(&RepeatProc, state.get(), state)) repeat_state_ = std::move(state);
}

int CWBDService::RepeatProc(void* argument) {
  // The service held for one round may be the last reference: it is then destroyed on the
  // module's release thread, not on the repeat thread that its stop would wait for.
  const velcona::WorkerScope on_worker;
  auto* state = static_cast<RepeatState*>(argument);
  for (;;) {
    {
      std::shared_ptr<CConferenceService> service = state->service.lock();
      if (!service || !static_cast<CWBDService*>(service.get())->RepeatOnce()) break;
    }
    if (!zplat::SleepUnlessStopped(kRepeatCycleMs)) break;
  }
  state->running.store(false);
  return 0;
}

bool CWBDService::RepeatOnce() {
  if (!IsStarted()) return false;
  std::shared_ptr<CCFMemberManage> list = members();
  if (!list) return false;
  for (const auto& m : list->Snapshot()) {
    if (m->packages.TakeFull()) {
      DropFallenBehind(*m);
      continue;
    }
    if (m->IsConnected() && !IsTcpKind(m->active_kind())) (void)m->RepeatHead();
  }
  return true;
}

void CWBDService::DropFallenBehind(CCFMember& member) {
  const size_t queued = member.packages.Size();
  if (member.IsLive())
    VLog("data relay queue of member %u is full (%zu messages), the member leaves", member.id(), queued);
  OnMemberLeft(&member);
  // Nothing more goes to a member that left; what it kept goes now.
  member.packages.Clear();
}
