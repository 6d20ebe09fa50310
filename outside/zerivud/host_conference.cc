/*
 * Takes part in conferences over a UDP or a TCP framing, as an invited member or as their owner,
 * and drives them by text commands. Frames come in through ConferenceSession::Callback;
 * ConferenceMember parses them, filters repeated relays and keeps its own UDP messages queued
 * until they are acknowledged or given up. ConferenceRoad creates the sessions, from an invitation
 * or from conf-start, and runs one thread that repeats unanswered messages. Commands act on the
 * newest session, and the wait commands watch state that the callbacks update. Locks nest session
 * before member, and frames are sent with neither held.
 */
#include "outside/zerivud/host_conference.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "outside/zerivud/host_probe.h"
#include "outside/zerivud/host_text.h"
#include "outside/zerivud/host_velcona.h"
#include "platform/clock.h"
#include "platform/module.h"

namespace zerivud {

namespace {

// The two framings: UDP {word, uint16 length, from, to}, TCP {word, uint16 0, uint32 length,
// from, to}; the length counts what follows its first 4 (UDP) or 8 (TCP) bytes.
constexpr size_t kUdpHead = 8;
constexpr size_t kTcpHead = 12;
constexpr size_t kUdpLengthStart = 4;
constexpr size_t kTcpLengthStart = 8;
// Set in the first word of control and media frames alike; the low seven bits carry the type. A
// word of 0x8061 is type 0x61, and a frame without the top bit is refused.
constexpr uint16_t kTopBit = 0x8000;
constexpr uint16_t kTypeMask = 0x7F;
// Second word of an 8-byte acknowledgement; OnData counts such an answer as a refused floor.
constexpr uint32_t kAckStatusBusy = 1;
// Media: the RTP-like header of 16 bytes and 4 per contributing source; the TCP frame of 12,
// whose length counts the payload and the from and to fields.
constexpr size_t kRtpHead = 16;
constexpr size_t kTcpMediaHead = 12;
constexpr uint32_t kTcpMediaLengthBase = 4;

// Writes in network byte order and checks no bounds: the buffer must already reach past at + 1, or
// past at + 3 for Put32.
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  Put16(b, at, static_cast<uint16_t>(v >> 16));
  Put16(b, at + 2, static_cast<uint16_t>(v));
}
// Reads network byte order without a length check, so callers first make sure that two bytes, or
// four for Get32, are there.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) { return uint32_t{Get16(p)} << 16 | Get16(p + 2); }

// A message head in either framing with room for `body` bytes behind it.
std::vector<uint8_t> Head(bool tcp, uint8_t type, uint16_t from, uint16_t to, size_t body) {
  // The total differs by framing but the length field does not: with an 8-byte body, UDP gives 16
  // bytes and a length of 16 - 4 = 12, TCP gives 20 bytes and a length of 20 - 8 = 12.
  const size_t head = tcp ? kTcpHead : kUdpHead;
  std::vector<uint8_t> b(head + body, 0);
  Put16(b, 0, static_cast<uint16_t>(kTopBit | type));
  if (tcp)
    Put32(b, 4, static_cast<uint32_t>(b.size() - kTcpLengthStart));
  else
    Put16(b, 2, static_cast<uint16_t>(b.size() - kUdpLengthStart));
  // From and to are the last four bytes of the head in both framings, so counting back from its
  // end serves both.
  Put16(b, head - 4, from);
  Put16(b, head - 2, to);
  return b;
}

std::vector<uint8_t> Ack(bool tcp, uint16_t from, uint16_t to, uint32_t value) {
  std::vector<uint8_t> b = Head(tcp, kConfAck, from, to, 4);
  Put32(b, tcp ? kTcpHead : kUdpHead, value);
  return b;
}

// A control message read in one framing; the body is what the length field promises.
struct Parsed {
  // The body points into the caller's buffer and holds only as long as that buffer does.
  uint8_t type = 0;
  uint16_t from = 0;
  uint16_t to = 0;
  const uint8_t* body = nullptr;
  size_t body_length = 0;
};

// Accepts a frame only if its head is complete, its top bit is set and its length field fits what
// arrived; *p is filled only on success.
bool ParseHead(const uint8_t* data, size_t length, bool tcp, Parsed* p) {
  const size_t head = tcp ? kTcpHead : kUdpHead;
  if (data == nullptr || length < head) return false;
  const uint16_t word = Get16(data);
  if (!(word & kTopBit)) return false;
  // Held in 64 bits so that adding the start offset to a large TCP length cannot wrap.
  const uint64_t field = tcp ? Get32(data + 4) : Get16(data + 2);
  const size_t start = tcp ? kTcpLengthStart : kUdpLengthStart;
  // The length covers at least from and to, and never more than arrived.
  if (field < head - start || field > length - start) return false;
  p->type = static_cast<uint8_t>(word & kTypeMask);
  p->from = Get16(data + head - 4);
  p->to = Get16(data + head - 2);
  p->body = data + head;
  // Example for UDP with 20 bytes arrived: the field may be 4 to 16, and a field of 12 gives a
  // body of 4 + 12 - 8 = 8 bytes. Whatever arrived beyond the promised length is ignored.
  p->body_length = static_cast<size_t>(start + field - head);
  return true;
}

// The 32-bit FNV-1a hash; for zero bytes it returns the starting value, so a payload without
// filler still has a defined checksum.
uint32_t Fnv1a(const uint8_t* data, size_t length) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < length; ++i) h = (h ^ data[i]) * 16777619u;
  return h;
}

}  // namespace

// Any other nonzero kind is treated as UDP framing. Kind 0 means no channel, and callers test for
// it before they ask here.
bool IsTcpFramingKind(int kind) { return kind == 3 || kind == 6; }

// Layout: counter, checksum of the filler, filler. A size below kMediaCheckBytes is raised to it,
// so the result can be longer than asked. Each filler byte is (counter * 31 + offset * 7) modulo
// 256: for counter 2 at offset 20 that is 62 + 140 = 202.
std::string MakeMediaPayload(uint32_t counter, size_t size) {
  if (size < kMediaCheckBytes) size = kMediaCheckBytes;
  std::vector<uint8_t> b(size, 0);
  for (size_t i = kMediaCheckBytes; i < size; ++i) b[i] = static_cast<uint8_t>(counter * 31 + i * 7);
  Put32(b, 0, counter);
  Put32(b, 4, Fnv1a(b.data() + kMediaCheckBytes, size - kMediaCheckBytes));
  return std::string(b.begin(), b.end());
}

// Recomputes both the checksum and the filler. The checksum leaves the counter out, but the filler
// is derived from it, so the second test ties the two together. *counter is written only when the
// payload is intact.
bool CheckMediaPayload(const uint8_t* data, size_t length, uint32_t* counter) {
  if (data == nullptr || length < kMediaCheckBytes) return false;
  const uint32_t n = Get32(data);
  if (Get32(data + 4) != Fnv1a(data + kMediaCheckBytes, length - kMediaCheckBytes)) return false;
  for (size_t i = kMediaCheckBytes; i < length; ++i)
    if (data[i] != static_cast<uint8_t>(n * 31 + i * 7)) return false;
  if (counter != nullptr) *counter = n;
  return true;
}

ConferenceMember::ConferenceMember(ConferenceKind kind, Sender send, Clock now)
    : kind_(kind), send_(std::move(send)), now_(std::move(now)) {}

// Kind 0 stops the member: frames are refused, new messages are not accepted and Tick does
// nothing. Messages already queued stay in own_ and go on when a UDP kind is set again.
void ConferenceMember::SetChannelKind(int kind) {
  zplat::MutexLock hold(&mu_);
  channel_kind_ = kind;
}

int ConferenceMember::channel_kind() const {
  zplat::MutexLock hold(&mu_);
  return channel_kind_;
}

// The id becomes the "from" of what is sent afterwards, and media frames are checked against it.
// An acknowledgement can also set it, in OnData, while it is still 0.
void ConferenceMember::SetSelfId(uint16_t id) {
  zplat::MutexLock hold(&mu_);
  self_id_ = id;
}

uint16_t ConferenceMember::self_id() const {
  zplat::MutexLock hold(&mu_);
  return self_id_;
}

// Parses under mu_ but only collects the answers in `out`, so that send_ runs after the lock is
// released. Every refusal, in either kind of conference, is counted here.
ConferenceMember::Frame ConferenceMember::OnFrame(const uint8_t* data, size_t length) {
  std::vector<Bytes> out;
  Frame f;
  {
    zplat::MutexLock hold(&mu_);
    f = kind_ == ConferenceKind::kData ? OnData(data, length, &out) : OnMediaFrame(data, length);
    if (f == Frame::kRefused) ++counters_.refused;
  }
  // Has to come after the block above: neither send_ nor Tick, which takes mu_ itself, may run
  // while the lock is held.
  Flush(&out);
  if (f == Frame::kAck) Tick();  // the next own message need not wait for the next round
  return f;
}

// Returns true for a repeat, which the caller must not deliver again. Callers check the body
// first, so a malformed message is neither acknowledged nor recorded. Data, floor and test
// messages share the one sequence in last_relayed_.
bool ConferenceMember::AckRelayed(uint16_t from, uint16_t to, uint32_t sequence, std::vector<Bytes>* out) {
  // Answered as the service answers its senders: from the message's "to", to its "from".
  if (acking_) {
    // Repeats are acknowledged as well: a second copy can mean that the first answer was lost, and
    // without a new one the service would go on repeating.
    out->push_back(Ack(false, to, from, sequence));
    ++counters_.acks_sent;
  }
  // The service repeats only the head of this member's queue, whose sequences rise, so any
  // sequence not above the last one delivered was delivered before.
  if (sequence <= last_relayed_) {
    ++counters_.repeats;
    return true;
  }
  // Advances even with acking_ off, so the repeats that this provokes are still recognised. After
  // sequence 7, a second 7 or a late 6 is a repeat, while 9 is new although 8 never came.
  last_relayed_ = sequence;
  return false;
}

// Runs with mu_ held by OnFrame and must not send; answers go into `out`. TCP frames skip
// AckRelayed, since the stream neither loses nor repeats them.
ConferenceMember::Frame ConferenceMember::OnData(const uint8_t* data, size_t length, std::vector<Bytes>* out) {
  if (channel_kind_ == 0) return Frame::kRefused;
  const bool tcp = IsTcpFramingKind(channel_kind_);
  Parsed p;
  if (!ParseHead(data, length, tcp, &p)) return Frame::kRefused;
  switch (p.type) {
    case kConfData: {
      // UDP: the relay sequence, then the payload; TCP: the payload alone.
      const size_t at = tcp ? 0 : 4;
      // An empty payload is refused. On UDP this also guarantees the four sequence bytes that the
      // next line reads.
      if (p.body_length <= at) return Frame::kRefused;
      if (!tcp && AckRelayed(p.from, p.to, Get32(p.body), out)) return Frame::kRepeat;
      delivered_.push_back(
          Delivered{p.from, p.to, std::string(reinterpret_cast<const char*>(p.body + at), p.body_length - at)});
      return Frame::kData;
    }
    case kConfFloor: {
      // Both framings carry sequence and subtype here, unlike data, where TCP leaves the sequence
      // out.
      if (p.body_length < 8) return Frame::kRefused;
      const uint32_t subtype = Get32(p.body + 4);
      if (subtype < kFloorGrant || subtype > kFloorRequest) return Frame::kRefused;
      if (!tcp && AckRelayed(p.from, p.to, Get32(p.body), out)) return Frame::kRepeat;
      // The holder is whoever sent the last grant. Only that member's release clears it to 0, so a
      // late release from an earlier holder changes nothing.
      if (subtype == kFloorGrant) floor_holder_ = p.from;
      if (subtype == kFloorRelease && floor_holder_ == p.from) floor_holder_ = 0;
      if (subtype == kFloorRequest) floor_asked_by_ = p.from;
      return Frame::kFloor;
    }
    case kConfTest:
      if (p.body_length < 8) return Frame::kRefused;
      if (!tcp && AckRelayed(p.from, p.to, Get32(p.body), out)) return Frame::kRepeat;
      ++counters_.tests;
      return Frame::kTest;
    case kConfAck: {
      // Four bytes acknowledge a sequence; eight add a status word. A busy answer still names the
      // sequence, so a refused floor request leaves the queue like an accepted one.
      if (p.body_length != 4 && p.body_length != 8) return Frame::kRefused;
      const uint32_t value = Get32(p.body);
      const bool busy = p.body_length == 8 && Get32(p.body + 4) == kAckStatusBusy;
      // The service names this member in "to" when it answers.
      if (self_id_ == 0 && p.to != 0) self_id_ = p.to;
      if (busy) ++counters_.floor_refused;
      // Only the head of own_ is ever in flight, so an answer for any other sequence is out of
      // date, for example the second answer to a message that was sent twice. TCP messages are
      // never queued and have nothing to match.
      if (tcp || own_.empty() || own_.front().sequence != value) return Frame::kStaleAck;
      own_.pop_front();
      ++counters_.own_acked;
      return Frame::kAck;
    }
    default:
      return Frame::kRefused;
  }
}

// Runs with mu_ held by OnFrame. It finds sender and payload in either framing, then judges the
// payload by the pattern from MakeMediaPayload. Media is never acknowledged or repeated.
ConferenceMember::Frame ConferenceMember::OnMediaFrame(const uint8_t* data, size_t length) {
  if (channel_kind_ == 0 || data == nullptr) return Frame::kRefused;
  uint16_t from = 0, to = 0;
  const uint8_t* payload = nullptr;
  size_t payload_length = 0;
  if (IsTcpFramingKind(channel_kind_)) {
    if (length < kTcpMediaHead || !(Get16(data) & kTopBit)) return Frame::kRefused;
    const uint32_t field = Get32(data + 4);
    // The field counts from, to and payload. With 112 bytes arrived it may be at most 104, which
    // leaves 104 - 4 = 100 payload bytes behind the 12-byte head. The lower bound keeps that
    // subtraction from wrapping.
    if (field < kTcpMediaLengthBase || field > length - kTcpLengthStart) return Frame::kRefused;
    from = Get16(data + 8);
    to = Get16(data + 10);
    payload = data + kTcpMediaHead;
    payload_length = field - kTcpMediaLengthBase;
  } else {
    if (length < kRtpHead || !(Get16(data) & kTopBit)) return Frame::kRefused;
    // The low four bits of the first byte count the contributing sources, four bytes each: a first
    // byte of 0x82 gives 16 + 8 = 24. The length is tested again below, because the head may now
    // be longer than the frame.
    const size_t head = kRtpHead + 4u * ((Get16(data) >> 8) & 0x0F);
    if (length < head) return Frame::kRefused;
    from = Get16(data + 4);
    to = Get16(data + 6);
    payload = data + head;
    payload_length = length - head;
  }
  // The owner names the sender of every frame it forwards, never this member itself.
  if (from == 0 || (self_id_ != 0 && from == self_id_) || (to != 0 && self_id_ != 0 && to != self_id_))
    return Frame::kRefused;
  // Creates the sender's entry on its first frame, even an altered one. Refused frames leave no
  // entry.
  MediaFrom& m = media_[from];
  uint32_t counter = 0;
  if (!CheckMediaPayload(payload, payload_length, &counter)) {
    ++m.altered;
    return Frame::kAltered;
  }
  // Compares with the frame just before, not with the highest seen: counters 1, 2, 5, 3, 4 count
  // once, for the 3, because 4 is above 3. The first intact frame has nothing to be compared with.
  if (m.intact != 0 && counter <= m.last_counter) ++m.out_of_order;
  m.last_counter = counter;
  ++m.intact;
  return Frame::kMedia;
}

// True means accepted for sending, not delivered; outstanding() reaching 0 shows that nothing is
// left waiting. An empty payload is refused here, as receivers refuse it too.
bool ConferenceMember::SendData(uint16_t to, const std::string& payload) {
  if (kind_ != ConferenceKind::kData || payload.empty() || payload.size() > kMaxOwnPayload) return false;
  return Queue(kConfData, to, 0, payload);
}

// Addressed to 0 and without payload. The outcome shows later, as a change of floor_holder_ or as
// a count in floor_refused.
bool ConferenceMember::RequestFloor() {
  return kind_ == ConferenceKind::kData && Queue(kConfFloor, 0, kFloorRequest, std::string());
}

bool ConferenceMember::ReleaseFloor() {
  return kind_ == ConferenceKind::kData && Queue(kConfFloor, 0, kFloorRelease, std::string());
}

// Built anew for each send, so a repeat carries the self id known by then, even if the first send
// went out before it was learned.
ConferenceMember::Bytes ConferenceMember::Build(const Own& m, bool tcp) const {
  const size_t head = tcp ? kTcpHead : kUdpHead;
  if (m.type == kConfFloor) {
    Bytes b = Head(tcp, kConfFloor, self_id_, m.to, 8);
    Put32(b, head, m.sequence);
    Put32(b, head + 4, m.subtype);
    return b;
  }
  // UDP data carries the sender's sequence before the payload; TCP data the payload alone.
  const size_t at = tcp ? 0 : 4;
  Bytes b = Head(tcp, kConfData, self_id_, m.to, at + m.payload.size());
  if (!tcp) Put32(b, head, m.sequence);
  std::memcpy(b.data() + head + at, m.payload.data(), m.payload.size());
  return b;
}

// On TCP the message goes out once and is forgotten; on UDP it joins own_ and waits its turn. A
// sequence is used up in both cases, so sequences rise in the order of the calls.
bool ConferenceMember::Queue(uint8_t type, uint16_t to, uint32_t subtype, const std::string& payload) {
  std::vector<Bytes> out;
  {
    zplat::MutexLock hold(&mu_);
    if (channel_kind_ == 0) return false;
    Own m{next_sequence_++, type, to, subtype, payload};
    if (IsTcpFramingKind(channel_kind_)) {
      // The stream delivers it or fails the channel: nothing to repeat.
      out.push_back(Build(m, true));
      ++counters_.own_sends;
    } else {
      own_.push_back(std::move(m));
    }
  }
  Flush(&out);
  // Sends the message at once if it is alone in the queue; behind others it waits until they are
  // answered or dropped.
  Tick();
  return true;
}

// Stop-and-wait: at most the head of own_ is in flight, so messages reach the service in order.
// Called from the ticker thread, after a new message and after a matching answer; calls that come
// too early find nothing due.
void ConferenceMember::Tick() {
  std::vector<Bytes> out;
  {
    zplat::MutexLock hold(&mu_);
    if (channel_kind_ == 0 || IsTcpFramingKind(channel_kind_)) return;
    const uint32_t now = now_();
    while (!own_.empty()) {
      Own& head = own_.front();
      // The wait grows with each send: more than one kOwnRepeatStepMs after the first, more than
      // two after the second. Subtracting 32-bit ticks stays right when the clock wraps.
      const bool due = head.sends == 0 || now - head.last_send > head.sends * kOwnRepeatStepMs;
      if (head.sends >= kOwnMaxSends) {
        // The last send had its wait for an answer too.
        if (!due) break;
        // Ends the use of `head`, which now refers to a removed element; the loop takes the next
        // message, which has no sends yet and goes out in this same call.
        own_.pop_front();
        ++counters_.own_dropped;
        continue;
      }
      if (due) {
        out.push_back(Build(head, false));
        ++head.sends;
        head.last_send = now;
        ++counters_.own_sends;
      }
      break;
    }
  }
  Flush(&out);
}

// Called without mu_. A failed send is not reported: on UDP kinds a queued message is repeated by
// Tick, and a lost acknowledgement is given again when the service repeats.
void ConferenceMember::Flush(std::vector<Bytes>* out) {
  for (const Bytes& b : *out) (void)send_(b.data(), b.size());
  out->clear();
}

// The 16-bit header sequence is the low half of the counter, so counter 65537 goes out as sequence
// 1; the payload keeps all 32 bits.
bool ConferenceMember::SendMedia(uint8_t payload_type, uint16_t to, uint32_t counter, size_t size) {
  const std::string payload = MakeMediaPayload(counter, size);
  return SendMediaPayload(payload_type, to, static_cast<uint16_t>(counter),
                          reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
}

// Sends a ready payload once, behind the head that the channel's framing needs. The frame is built
// under mu_ and sent after it, so kind and self id belong together. False means refused or that
// the send failed.
bool ConferenceMember::SendMediaPayload(uint8_t payload_type, uint16_t to, uint16_t sequence, const uint8_t* payload,
                                        size_t size) {
  Bytes b;
  {
    zplat::MutexLock hold(&mu_);
    if (kind_ != ConferenceKind::kMedia || channel_kind_ == 0 || size > kMaxOwnPayload) return false;
    // The mask keeps the type out of the upper bits, so the contributing-source count is 0 and a
    // receiver finds the payload right after the 16 bytes.
    const uint16_t word = static_cast<uint16_t>(kTopBit | (payload_type & kTypeMask));
    if (IsTcpFramingKind(channel_kind_)) {
      b.assign(kTcpMediaHead + size, 0);
      Put16(b, 0, word);
      Put16(b, 2, sequence);
      Put32(b, 4, static_cast<uint32_t>(size) + kTcpMediaLengthBase);
      Put16(b, 8, self_id_);
      Put16(b, 10, to);
      // Skipped for size 0, when the payload may be null: memcpy does not allow a null pointer
      // even for no bytes.
      if (size) std::memcpy(b.data() + kTcpMediaHead, payload, size);
    } else {
      b.assign(kRtpHead + size, 0);
      Put16(b, 0, word);
      Put16(b, 2, sequence);
      Put16(b, 4, self_id_);
      Put16(b, 6, to);
      Put32(b, 8, now_());
      Put32(b, 12, self_id_);
      if (size) std::memcpy(b.data() + kRtpHead, payload, size);
    }
  }
  return send_(b.data(), b.size());
}

// Hands over each message once, in the order of arrival, and leaves the list empty.
std::vector<ConferenceMember::Delivered> ConferenceMember::TakeDelivered() {
  zplat::MutexLock hold(&mu_);
  return std::exchange(delivered_, {});
}

std::map<uint16_t, ConferenceMember::MediaFrom> ConferenceMember::media() const {
  zplat::MutexLock hold(&mu_);
  return media_;
}

ConferenceMember::Counters ConferenceMember::counters() const {
  zplat::MutexLock hold(&mu_);
  return counters_;
}

size_t ConferenceMember::outstanding() const {
  zplat::MutexLock hold(&mu_);
  return own_.size();
}

// Turning this off only withholds the answers; messages are still delivered and repeats still
// filtered.
void ConferenceMember::SetAcking(bool on) {
  zplat::MutexLock hold(&mu_);
  acking_ = on;
}

uint16_t ConferenceMember::floor_holder() const {
  zplat::MutexLock hold(&mu_);
  return floor_holder_;
}

uint16_t ConferenceMember::floor_asked_by() const {
  zplat::MutexLock hold(&mu_);
  return floor_asked_by_;
}

// ---- Data messages of the host's conferences

std::string MakeDataPayload(const std::string& user, uint32_t index, size_t size) {
  std::string p = user + "#" + std::to_string(index) + "#";
  for (size_t i = p.size(); i < size; ++i) p.push_back(static_cast<char>('a' + (index + i) % 26));
  return p;
}

// Both outputs are written only on success; ConferenceSession::OnData relies on that and takes a
// still empty user as a failure.
bool CheckDataPayload(const std::string& payload, std::string* user, uint32_t* index) {
  const size_t a = payload.find('#');
  const size_t b = a == std::string::npos ? a : payload.find('#', a + 1);
  // Refuses a missing '#', an empty user, an empty index and more than ten digits. Ten digits hold
  // every 32-bit value and cannot overflow the 64-bit sum; the range is tested after the loop.
  if (a == 0 || b == std::string::npos || b == a + 1 || b - a > 11) return false;
  uint64_t n = 0;
  for (size_t i = a + 1; i < b; ++i) {
    if (payload[i] < '0' || payload[i] > '9') return false;
    n = n * 10 + static_cast<uint64_t>(payload[i] - '0');
  }
  if (n > UINT32_MAX) return false;
  for (size_t i = b + 1; i < payload.size(); ++i)
    if (payload[i] != static_cast<char>('a' + (n + i) % 26)) return false;
  *user = payload.substr(0, a);
  *index = static_cast<uint32_t>(n);
  return true;
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// Waits that a command line does not give, and the longest one taken.
constexpr int32_t kDefaultWaitMs = 10000;
constexpr int32_t kDefaultSendWaitMs = 20000;
constexpr int32_t kMaxWaitMs = 600000;
// The repeat round of own messages on UDP kinds: the service's own cycle.
constexpr auto kTickerRound = std::chrono::milliseconds(5);
constexpr auto kWaitRound = std::chrono::milliseconds(5);
// Pause between two media frames of conf-send, so a burst does not outrun the UDP buffers.
constexpr auto kMediaFrameGap = std::chrono::milliseconds(1);
// Member lists longer than this are read only this far.
constexpr int32_t kMaxListed = 64;
constexpr uint8_t kMediaPayloadType = 0x61;
constexpr int32_t kReasonLeft = 0;
constexpr int32_t kReasonOwnerEnds = 5;
constexpr size_t kIdUnits = 100;
// Must stay equal to kRtpHead, the head that SendMediaPayload writes on UDP kinds.
constexpr size_t kRtpHeadBytes = 16;

// Reads at most `units` characters, so an id that fills its array without a terminator is compared
// correctly.
bool SameText(const char16_t* a, const std::u16string& b, size_t units) {
  size_t n = 0;
  while (n < units && a[n] != 0) ++n;
  return std::u16string(a, n) == b;
}

}  // namespace

// One conference as this host's client holds it.
class ConferenceSession {
 public:
  // The send callback keeps `this`, so the object must stay where it was made; it lives behind a
  // shared_ptr. The member calls back without its own lock held.
  ConferenceSession(IVelcona* conn, std::u16string sid, std::string own, ConferenceKind kind)
      : conn_(conn),
        sid_(std::move(sid)),
        own_(std::move(own)),
        member_(
            kind,
            [this](const uint8_t* d, size_t n) { return conn_->Send(d, static_cast<int32_t>(n), 1) == 0; },
            [] { return zplat::GetTickCount(); }) {}

  // `user` is the raw pointer given to Init. It stays valid because ConferenceRoad keeps each held
  // session in sessions_ and never takes one out.
  static void Callback(int32_t code, int32_t event, const void* data, void* user) {
    static_cast<ConferenceSession*>(user)->OnEvent(code, event, data);
  }

  IVelcona* conn() const { return conn_; }
  const std::u16string& sid() const { return sid_; }
  ConferenceMember& member() { return member_; }

  // Waits until `done` holds or `ms` ran out; false then. `done` takes the locks it needs, so
  // it runs outside this one; a round of kWaitRound bounds a wake-up missed in between.
  template <typename Fn>
  bool WaitFor(int32_t ms, Fn done) {
    // `done` is tested first and once more after the deadline, so a wait of 0 ms still succeeds if
    // the condition already holds.
    const auto until = SteadyClock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (done()) return true;
      const auto now = SteadyClock::now();
      if (now >= until) return false;
      zplat::MutexLock lk(&mu_);
      cv_.WaitUntil(std::min(until, now + kWaitRound));
    }
  }

  std::string ActiveText() {
    zplat::MutexLock lk(&mu_);
    return "kind=" + std::to_string(kind_) + " ms=" + std::to_string(active_ms_);
  }
  bool active() {
    zplat::MutexLock lk(&mu_);
    return kind_ != 0;
  }
  bool ended() {
    zplat::MutexLock lk(&mu_);
    return ended_;
  }
  std::string EndedText() {
    zplat::MutexLock lk(&mu_);
    return "ended=" + std::to_string(ended_ ? 1 : 0) + " ms=" + std::to_string(ended_ms_);
  }
  // Counts every user ever listed: entries in ids_ are added or updated but not removed when a
  // member leaves.
  size_t known_members() {
    zplat::MutexLock lk(&mu_);
    return ids_.size();
  }
  std::string MembersText() {
    zplat::MutexLock lk(&mu_);
    std::string list;
    for (const auto& [user, id] : ids_) list += (list.empty() ? "" : ",") + FieldText(user) + ":" + std::to_string(id);
    return "self=" + std::to_string(member_.self_id()) + " members=" + (list.empty() ? "none" : list);
  }
  // The next expected index starts at 0 and rises by one per message accepted, so it is also the
  // number received in order.
  uint32_t got_from(const std::string& user) {
    zplat::MutexLock lk(&mu_);
    auto it = next_.find(user);
    return it == next_.end() ? 0 : it->second;
  }
  uint64_t last_from(const std::string& user) {
    zplat::MutexLock lk(&mu_);
    auto it = last_ns_.find(user);
    return it == last_ns_.end() ? 0 : it->second;
  }
  uint32_t data_errors() {
    zplat::MutexLock lk(&mu_);
    return data_errors_;
  }
  std::string DataText() {
    std::string list;
    uint32_t errors;
    {
      zplat::MutexLock lk(&mu_);
      for (const auto& [user, n] : next_) list += (list.empty() ? "" : ",") + FieldText(user) + ":" + std::to_string(n);
      errors = data_errors_;
    }
    const auto c = member_.counters();
    return "data=" + (list.empty() ? std::string("none") : list) + " errors=" + std::to_string(errors) +
           " acks=" + std::to_string(c.acks_sent) + " repeats=" + std::to_string(c.repeats) +
           " refused=" + std::to_string(c.refused) + " tests=" + std::to_string(c.tests);
  }
  std::string EventsText() {
    zplat::MutexLock lk(&mu_);
    std::string actions;
    for (const std::string& a : actions_) actions += (actions.empty() ? "" : ",") + a;
    return EventCountsText(counts_) + " actions=" + (actions.empty() ? std::string("none") : actions);
  }
  // One running index for data and media across all conf-send commands, because the receiver
  // expects the numbering to continue from one command to the next.
  uint32_t TakeIndex() {
    zplat::MutexLock lk(&mu_);
    return next_own_++;
  }
  const std::string& own() const { return own_; }
  ProbeReceiver& probe() { return probe_; }

 private:
  // Data is passed on before mu_ is taken, since OnData takes it itself and may send through the
  // connection. Data events therefore do not appear in counts_. Every other event is counted and
  // wakes the waiting commands.
  void OnEvent(int32_t code, int32_t event, const void* data) {
    if (event == kP2PEventData) {
      OnData(static_cast<const HostDataFrame*>(data));
      return;
    }
    zplat::MutexLock lk(&mu_);
    ++counts_[{event, code}];
    const int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - begin_).count();
    if (event == kP2PEventChannel && code == 0) {
      // For this event `data` is not an address: the pointer value itself is the channel kind.
      kind_ = static_cast<int32_t>(reinterpret_cast<intptr_t>(data));
      active_ms_ = ms;
      member_.SetChannelKind(kind_);
    } else if (event == kP2PEventChannelFailed && code == kP2PCodeChannelLost) {
      // active_ms_ keeps the time of the last activation, so ActiveText can show kind=0 beside a
      // time that is not -1.
      kind_ = 0;
      member_.SetChannelKind(0);
    } else if ((event == kP2PEventMemberList || event == kP2PEventConferenceInfo1) && data != nullptr) {
      const auto* list = static_cast<const WRVS_MEDIA_CFMEMBERLIST*>(data);
      // A null array or a count of zero or less lists nobody, and at most kMaxListed entries are
      // read.
      for (int32_t i = 0; list->members != nullptr && i < std::min(list->count, kMaxListed); ++i) {
        const std::string user = Narrow(list->members[i].user_id, kIdUnits);
        ids_[user] = list->members[i].value;
        // This host learns its id by finding its own user name in the list; frames sent afterwards
        // carry it.
        if (user == own_) member_.SetSelfId(list->members[i].value);
      }
    } else if (event == kP2PEventConferenceInfo2 && data != nullptr) {
      const auto* list = static_cast<const WRVS_MEDIA_CFACTIONLIST*>(data);
      for (int32_t i = 0; list->members != nullptr && i < std::min(list->count, kMaxListed); ++i)
        actions_.push_back(FieldText(Narrow(list->members[i].user_id, kIdUnits)) + ":" +
                           std::to_string(list->members[i].value));
    } else if (event == kP2PEventTerminated) {
      ended_ = true;
      ended_ms_ = ms;
    }
    cv_.SignalAll();
  }

  // For timed media frames the probe comes first, and one that it accepts never reaches member_ or
  // its counts. The rest goes to member_, and the data messages it hands back are checked against
  // each sender's numbering.
  void OnData(const HostDataFrame* f) {
    if (f == nullptr || f->data == nullptr || f->length <= 0) return;
    const size_t length = static_cast<size_t>(f->length);
    if (member_.kind() == ConferenceKind::kMedia) {
      // A benchmark's timed frame: the probe reads its payload kProbeHeadBytes into what it is
      // given, and the payload follows this member's own media head.
      const size_t skip = IsTcpFramingKind(f->kind) ? 0 : kRtpHeadBytes - kProbeHeadBytes;
      // The test on length also keeps the subtraction from wrapping for a frame shorter than the
      // skipped bytes.
      if (length > skip && probe_.OnFrame(f->data + skip, length - skip)) return;
    }
    (void)member_.OnFrame(f->data, length);
    const auto delivered = member_.TakeDelivered();
    zplat::MutexLock lk(&mu_);
    for (const auto& d : delivered) {
      std::string user;
      uint32_t index = 0;
      // Unreadable payloads share the entry "?", which stays at 0 because the error branch below
      // never advances it.
      uint32_t& next = next_[CheckDataPayload(d.payload, &user, &index) ? user : std::string("?")];
      // Each sender's messages: once each, in order, unaltered.
      if (user.empty() || index != next) {
        // `next` stays where it is after a gap: with 0, 1, 3, 4 received, both 3 and 4 are errors
        // and 2 is still expected. One lost message thus shows in every later one.
        ++data_errors_;
      } else {
        ++next;
        last_ns_[user] = MonotonicNs();
      }
    }
    // Also reached for media frames, which deliver nothing here but may end a conf-wait-media.
    cv_.SignalAll();
  }

  IVelcona* const conn_;
  const std::u16string sid_;
  const std::string own_;
  ConferenceMember member_;
  ProbeReceiver probe_;
  zplat::Mutex mu_;
  // Signalled on every event and frame, so one wake-up does not mean that a particular condition
  // holds; WaitFor tests it each time.
  zplat::CondVar cv_{&mu_};
  const SteadyClock::time_point begin_ = SteadyClock::now();
  // Zero until a channel is up and again after it is lost.
  int32_t kind_ GUARDED_BY(mu_) = 0;
  int64_t active_ms_ GUARDED_BY(mu_) = -1;
  bool ended_ GUARDED_BY(mu_) = false;
  int64_t ended_ms_ GUARDED_BY(mu_) = -1;
  std::map<std::pair<int32_t, int32_t>, uint64_t> counts_ GUARDED_BY(mu_);
  std::map<std::string, uint16_t> ids_ GUARDED_BY(mu_);
  std::vector<std::string> actions_ GUARDED_BY(mu_);
  std::map<std::string, uint32_t> next_ GUARDED_BY(mu_);     // per sender: the next index expected
  std::map<std::string, uint64_t> last_ns_ GUARDED_BY(mu_);  // per sender: when its last message arrived
  uint32_t data_errors_ GUARDED_BY(mu_) = 0;
  uint32_t next_own_ GUARDED_BY(mu_) = 0;
};

// The hook gets every delivery first; its answer says whether the conference code has dealt with
// it.
ConferenceRoad::ConferenceRoad(VelconaRoad* velcona) : velcona_(velcona) {
  velcona_->SetDeliveryHook([this](int32_t kind, const VCNS_MEDIA_OPERATE* op) { return OnDelivery(kind, op); });
}

ConferenceRoad::~ConferenceRoad() { Stop(); }

// Finds the library's create function once and keeps it. A failed lookup is not remembered, so a
// later call tries again after the module has been loaded.
ConferenceRoad::CreateVelconaFn ConferenceRoad::Bind() {
  zplat::MutexLock lk(&mu_);
  if (create_velcona_ != nullptr) return create_velcona_;
  zplat::ModuleHandle velcona = zplat::GetLoadedModule("Velcona.dll");
  if (velcona == nullptr) return nullptr;
  create_velcona_ = reinterpret_cast<CreateVelconaFn>(zplat::GetProc(velcona, VCNA_CREATEVELCONA_NAME));
  return create_velcona_;
}

// Runs once; later calls, such as the destructor's after an explicit Stop, return at once.
void ConferenceRoad::Stop() {
  std::vector<std::shared_ptr<ConferenceSession>> sessions;
  {
    zplat::MutexLock lk(&mu_);
    if (stopped_) return;
    stopped_ = true;
    sessions = sessions_;
    stop_cv_.SignalAll();
  }
  // Joined without mu_, which the ticker needs in order to see stopped_. It must end before the
  // connections are released below, because Tick sends through them.
  if (ticker_.joinable()) ticker_.join();
  // The session objects stay: a callback under way when Close stops a channel still names one.
  for (const auto& s : sessions) {
    s->conn()->Close();
    s->conn()->Release();
  }
}

// Makes the session the one that commands act on and wakes a command waiting for it. The ticker
// starts with the first session, and mu_ keeps two callers from both starting it.
void ConferenceRoad::Hold(const std::shared_ptr<ConferenceSession>& s) {
  zplat::MutexLock lk(&mu_);
  sessions_.push_back(s);
  held_.SignalAll();
  if (!ticker_.joinable()) ticker_ = std::thread([this] { TickerLoop(); });
}

void ConferenceRoad::TickerLoop() {
  for (;;) {
    std::vector<std::shared_ptr<ConferenceSession>> sessions;
    {
      zplat::MutexLock lk(&mu_);
      if (stopped_) return;
      // A copy, so that Tick and its sends run without mu_ and new sessions can be added
      // meanwhile.
      sessions = sessions_;
    }
    for (const auto& s : sessions) s->member().Tick();
    zplat::MutexLock lk(&mu_);
    const auto round_end = std::chrono::steady_clock::now() + kTickerRound;
    // Waits again after an early wake-up until the round is over; only stopped_ cuts it short.
    while (!stopped_ && stop_cv_.WaitUntil(round_end)) {
    }
  }
}

// True only for conferences started by this host: an invitation puts nothing into owned_.
bool ConferenceRoad::OwnsConference(const char16_t* session_id) {
  zplat::MutexLock lk(&mu_);
  for (const auto& sid : owned_)
    if (SameText(session_id, sid, kIdUnits)) return true;
  return false;
}

// True means that the delivery is used up here; false leaves it to the caller. mu_ is released
// before the calls below, since OwnsConference and OnInvited take it again.
bool ConferenceRoad::OnDelivery(int32_t kind, const VCNS_MEDIA_OPERATE* op) {
  if (op == nullptr) return false;
  {
    zplat::MutexLock lk(&mu_);
    if (stopped_) return false;
  }
  if (kind == WRVH_DELIVER_INCOMING) {
    const auto* request = static_cast<const MediaSessionRequest*>(op->request);
    if (request == nullptr || request->conference != 1) return false;
    OnInvited(request);
    return true;
  }
  if (op->type == VCNS_OP_PEER_ACCEPTED && op->request != nullptr) {
    const auto* accept = static_cast<const WRVS_MEDIA_ACCEPT*>(op->request);
    if (!OwnsConference(accept->session_id)) return false;
    // A member took the invitation: its session is up, which the conference's service hears.
    (void)velcona_->ProcMediaOperate(op);
    // A copy, because the delivered record is const and the report that the session is up needs
    // `conference` set to 0. The acceptance itself has to be processed first, just above.
    WRVS_MEDIA_ACCEPT ready = *accept;
    ready.conference = 0;
    const VCNS_MEDIA_OPERATE established{VCNS_OP_PEER_ESTABLISHED, 0, nullptr, &ready};
    (void)velcona_->ProcMediaOperate(&established);
    return true;
  }
  if (op->type == VCNS_OP_PEER_TERMINATED && op->request != nullptr) {
    const auto* end = static_cast<const WRVS_MEDIA_TERMINATE*>(op->request);
    if (!OwnsConference(end->session_id)) return false;
    // A member (or the owner itself) ended its session: the service hears that it closed.
    WRVS_MEDIA_TERMINATE closed = *end;
    closed.conference = 0;
    const VCNS_MEDIA_OPERATE closed_op{VCNS_OP_PEER_CLOSED, 0, nullptr, &closed};
    (void)velcona_->ProcMediaOperate(&closed_op);
    return true;
  }
  return false;
}

// Joins a conference as an invited member. The check for a conference already held compares
// connections, so it relies on the create call giving the same one for a repeated invitation.
void ConferenceRoad::OnInvited(const MediaSessionRequest* request) {
  const CreateVelconaFn create_velcona = Bind();
  if (create_velcona == nullptr || request->peer_id[0] == 0) return;
  IVelcona* conn = nullptr;
  if (create_velcona(&conn, &request->session) != 0 || conn == nullptr) return;
  {
    zplat::MutexLock lk(&mu_);
    for (const auto& s : sessions_)
      if (s->conn() == conn) return;  // a repeated invitation to a conference already held
  }
  const ConferenceKind kind =
      request->session.media.media_type == WRVS_MEDIA_DATA ? ConferenceKind::kData : ConferenceKind::kMedia;
  const std::u16string own = velcona_->own_id();
  auto session = std::make_shared<ConferenceSession>(
      conn,
      TextOf(request->session.session_id),
      Narrow(own.c_str(), own.size()), kind);
  // Comes before Init, which hands out the raw session pointer: from here on sessions_ keeps the
  // object alive for the callbacks.
  Hold(session);
  const P2PServerInfo server = velcona_->server();
  conn->Init(&server, &ConferenceSession::Callback, session.get());
  // The order counts: Init sets the callback, OnIncoming supplies the request, and only then is it
  // accepted.
  conn->OnIncoming(request->peer_id, request);
  conn->Accept();
}

// Starts a conference with this host as its owner and returns the result as text. Any type but
// "data" makes a video conference; Command lets only "media" and "data" through.
std::string ConferenceRoad::Start(const std::string& type, const std::vector<std::string>& users) {
  const CreateVelconaFn create_velcona = Bind();
  if (create_velcona == nullptr) return "rc=-1 error=Velcona%20lacks%20VCNA_CreateVelcona";
  const std::u16string own = velcona_->own_id();
  if (own.empty()) return "rc=1 error=no%20user%20id%20(media-hub%20first)";
  uint32_t rnd = 0;
  // The process id stands in if the system gives no random bytes. The running number separates
  // conferences of one process, the last part those of different runs: "u1-conf-3-81726".
  if (getrandom(&rnd, sizeof rnd, 0) != sizeof rnd) rnd = static_cast<uint32_t>(getpid());
  std::u16string sid;
  {
    zplat::MutexLock lk(&mu_);
    sid = own + u"-conf-" + U16(std::to_string(next_conference_++)) + u"-" + U16(std::to_string(rnd));
  }
  __WRVS_MEDIA_SESSIONINFO info{};
  PutText(info.session_id, sid);
  PutText(info.second_id, own);  // the conference's owner
  // Video forwarded by the service, or the data relay: each media part owns its records.
  std::vector<uint8_t> forward(WRVS_FORWARD_INFO_BYTES), extra(WRVS_FORWARD_EXTRA_BYTES), data(WRVS_DATA_INFO_BYTES);
  const bool relay = type == "data";
  if (relay) {
    info.media.media_type = WRVS_MEDIA_DATA;
    info.media.data_info = data.data();
  } else {
    info.media.media_type = WRVS_MEDIA_VIDEO;
    info.media.forward_info = forward.data();
    info.media.forward_extra = extra.data();
  }
  IVelcona* conn = nullptr;
  const int32_t created = create_velcona(&conn, &info);
  if (created != 0 || conn == nullptr) return "rc=" + std::to_string(created) + " sid=none";
  auto session = std::make_shared<ConferenceSession>(conn, sid, Narrow(own.c_str(), own.size()),
                                                     relay ? ConferenceKind::kData : ConferenceKind::kMedia);
  {
    zplat::MutexLock lk(&mu_);
    // Recorded before the conference starts, so that answers from members are recognised by
    // OnDelivery from the first one on.
    owned_.push_back(sid);
  }
  Hold(session);
  const P2PServerInfo server = velcona_->server();
  conn->Init(&server, &ConferenceSession::Callback, session.get());
  int32_t r = conn->Start(own.c_str());
  // Users are invited only after a successful start; the returned rc is then that of the
  // invitation.
  if (r == 0 && !users.empty()) r = Invite(sid, users);
  return "rc=" + std::to_string(r) + " sid=" + FieldText(Narrow(sid.c_str(), sid.size()));
}

// Used for the first users and for conf-invite. No request leaves here directly: a conference
// message is made up locally and given to ProcMediaOperate, with this host as both recipient and
// inviter.
int32_t ConferenceRoad::Invite(const std::u16string& sid, const std::vector<std::string>& users) {
  // The session server's word to the conference's host that its owner asks for these users.
  auto ids = std::make_unique<char16_t[][kIdUnits]>(users.size());
  for (size_t i = 0; i < users.size(); ++i) {
    const std::u16string u = U16(users[i]);
    // make_unique clears the array, so copying at most 99 units leaves a terminating zero; longer
    // names are cut there.
    std::memcpy(ids[i], u.data(), std::min(u.size(), kIdUnits - 1) * sizeof(char16_t));
  }
  struct IdList {
    const char16_t (*ids)[kIdUnits];
    int32_t count;
  } content{ids.get(), static_cast<int32_t>(users.size())};
  __WRVS_MEDIA_CFMEMBERACTION request{};
  const std::u16string own = velcona_->own_id();
  PutText(request.own_id, own);
  PutText(request.peer_id, own);  // the inviter
  PutText(request.session_id, sid);
  request.conference = 0;
  request.content_type = WRVS_CF_SESSION_ACTION;
  request.content = &content;
  const VCNS_MEDIA_OPERATE op{VCNS_OP_CONFERENCE_INFO, 0, nullptr, &request};
  return velcona_->ProcMediaOperate(&op);
}

// Takes one command word and reads its arguments from `in`. Answers are single lines; a wait that
// runs out starts with "timeout " and still shows the state reached.
std::string ConferenceRoad::Command(const std::string& cmd, std::istringstream& in) {
  auto wait_ms = [&in](int32_t fallback) {
    int32_t ms = fallback;
    in >> ms;
    // A missing or unreadable number leaves the stream failed and gives the fallback; anything
    // else is held between 0 and kMaxWaitMs. It has to be called after the command's other
    // arguments have been read.
    return std::clamp(in.fail() ? fallback : ms, 0, kMaxWaitMs);
  };
  auto rest = [&in] {
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
  };
  if (cmd == "conf-start") {
    std::string type;
    in >> type;
    if (type != "media" && type != "data") return "usage: conf-start media|data [<user>...]";
    return Start(type, rest());
  }
  // An invitation may still be on its way: the conference is waited for as long as a wait.
  std::shared_ptr<ConferenceSession> s;
  {
    zplat::MutexLock lk(&mu_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDefaultWaitMs);
    while (sessions_.empty() && held_.WaitUntil(until)) {
    }
    // The newest conference, whether started here or joined by invitation; older ones can no
    // longer be reached by commands.
    if (!sessions_.empty()) s = sessions_.back();
  }
  if (!s) return "error=no%20conference";
  ConferenceMember& m = s->member();
  if (cmd == "conf-invite") {
    const auto users = rest();
    if (users.empty()) return "usage: conf-invite <user>...";
    return "rc=" + std::to_string(Invite(s->sid(), users));
  }
  if (cmd == "conf-wait-active") {
    const bool ok = s->WaitFor(wait_ms(kDefaultWaitMs), [&] { return s->active(); });
    return (ok ? "" : "timeout ") + s->ActiveText();
  }
  if (cmd == "conf-wait-members") {
    size_t n = 0;
    in >> n;
    const bool ok = s->WaitFor(wait_ms(kDefaultWaitMs), [&] { return s->known_members() >= n; });
    return (ok ? "" : "timeout ") + s->MembersText();
  }
  if (cmd == "conf-send") {
    int32_t n = 0, bytes = 0;
    in >> n >> bytes;
    if (in.fail() || n < 0 || bytes < 1 || static_cast<size_t>(bytes) > kMaxOwnPayload)
      return "usage: conf-send <n> <bytes 1.." + std::to_string(kMaxOwnPayload) + "> [<ms>]";
    const int32_t ms = wait_ms(kDefaultSendWaitMs);
    const auto begin = SteadyClock::now();
    const uint64_t start_ns = MonotonicNs();
    int32_t sent = 0;
    for (; sent < n; ++sent) {
      // Addressed to 0, which means everyone: receivers accept media with a "to" of 0 whatever
      // their own id is.
      const bool ok = m.kind() == ConferenceKind::kData
                          ? m.SendData(0, MakeDataPayload(s->own(), s->TakeIndex(), static_cast<size_t>(bytes)))
                          : m.SendMedia(kMediaPayloadType, 0, s->TakeIndex(), static_cast<size_t>(bytes));
      if (!ok) break;
      if (m.kind() == ConferenceKind::kMedia) std::this_thread::sleep_for(kMediaFrameGap);
    }
    // The queue empties through answers and through drops alike, so rc=0 can come with dropped
    // above 0. On TCP kinds and for media nothing is queued and the wait ends at once.
    const bool done = s->WaitFor(ms, [&] { return m.outstanding() == 0; });
    // Counters cover the whole session, so sends and dropped include earlier conf-send commands,
    // while sent counts this one alone.
    const auto c = m.counters();
    return std::string(sent == n && done ? "rc=0" : "rc=-1") + " kind=" + std::to_string(m.channel_kind()) +
           " sent=" + std::to_string(sent) + " us=" +
           std::to_string(
               std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - begin).count()) +
           " sends=" + std::to_string(c.own_sends) + " dropped=" + std::to_string(c.own_dropped) +
           " start_ns=" + std::to_string(start_ns);
  }
  if (cmd == "conf-wait-data") {
    std::string user;
    uint32_t n = 0;
    in >> user >> n;
    if (in.fail()) return "usage: conf-wait-data <user> <n> [<ms>]";
    const bool ok = s->WaitFor(wait_ms(kDefaultWaitMs), [&] { return s->got_from(user) >= n; });
    return (ok ? "" : "timeout ") + std::string("from=") + FieldText(user) +
           " got=" + std::to_string(s->got_from(user)) + " errors=" + std::to_string(s->data_errors()) +
           " last_ns=" + std::to_string(s->last_from(user));
  }
  if (cmd == "conf-data") return s->DataText();
  // An id that nobody has sent from is shown with the fresh values of an empty entry, not as an
  // error.
  auto media_text = [&m](uint16_t id) {
    const auto all = m.media();
    const auto it = all.find(id);
    const ConferenceMember::MediaFrom f = it == all.end() ? ConferenceMember::MediaFrom{} : it->second;
    return "from=" + std::to_string(id) + " intact=" + std::to_string(f.intact) +
           " altered=" + std::to_string(f.altered) + " out_of_order=" + std::to_string(f.out_of_order);
  };
  if (cmd == "conf-wait-media") {
    uint32_t id = 0, n = 0;
    in >> id >> n;
    if (in.fail() || id > 0xFFFF) return "usage: conf-wait-media <id> <n> [<ms>]";
    const bool ok =
        s->WaitFor(wait_ms(kDefaultWaitMs), [&] { return m.media()[static_cast<uint16_t>(id)].intact >= n; });
    return (ok ? "" : "timeout ") + media_text(static_cast<uint16_t>(id));
  }
  if (cmd == "conf-media") {
    std::string list;
    for (const auto& [id, f] : m.media())
      list += (list.empty() ? "" : ",") + std::to_string(id) + ":" + std::to_string(f.intact) + ":" +
              std::to_string(f.altered) + ":" + std::to_string(f.out_of_order);
    return "media=" + (list.empty() ? std::string("none") : list) +
           " refused=" + std::to_string(m.counters().refused);
  }
  if (cmd == "conf-floor") {
    std::string what;
    in >> what;
    if (what == "request") return m.RequestFloor() ? "rc=0" : "rc=1";
    if (what == "release") return m.ReleaseFloor() ? "rc=0" : "rc=1";
    return "usage: conf-floor request|release";
  }
  if (cmd == "conf-wait-floor") {
    // <holder>, asked:<id> or refused:<n>
    std::string what;
    in >> what;
    // A bare "3" waits for holder 3, "asked:5" for a request from member 5, "refused:2" for at
    // least two refusals. Holder 0 waits for a free floor.
    const size_t colon = what.find(':');
    const std::string key = colon == std::string::npos ? "holder" : what.substr(0, colon);
    const std::string number = colon == std::string::npos ? what : what.substr(colon + 1);
    char* end = nullptr;
    const unsigned long v = std::strtoul(number.c_str(), &end, 10);
    // The empty test is needed because strtoul reads "" as 0 with nothing left over. A negative
    // number becomes a huge one and fails the range test.
    if (number.empty() || *end != '\0' || v > 0xFFFF || (key != "holder" && key != "asked" && key != "refused"))
      return "usage: conf-wait-floor <holder>|asked:<id>|refused:<n> [<ms>]";
    const bool ok = s->WaitFor(wait_ms(kDefaultWaitMs), [&] {
      return key == "holder"  ? m.floor_holder() == v
             : key == "asked" ? m.floor_asked_by() == v
                              : m.counters().floor_refused >= v;
    });
    return (ok ? "" : "timeout ") + std::string("holder=") + std::to_string(m.floor_holder()) +
           " asked_by=" + std::to_string(m.floor_asked_by()) +
           " refused=" + std::to_string(m.counters().floor_refused);
  }
  if (cmd == "conf-action") {
    int64_t value = 0;
    in >> value;
    if (in.fail()) return "usage: conf-action <value>";
    return "rc=" + std::to_string(s->conn()->SendConferenceAction(static_cast<intptr_t>(value)));
  }
  if (cmd == "conf-acks") {
    std::string what;
    in >> what;
    if (what != "on" && what != "off") return "usage: conf-acks on|off";
    m.SetAcking(what == "on");
    return "ok";
  }
  // Leaving and ending are the same call and differ only in the reason passed.
  if (cmd == "conf-leave") return "rc=" + std::to_string(s->conn()->Terminate(kReasonLeft, nullptr));
  if (cmd == "conf-end") return "rc=" + std::to_string(s->conn()->Terminate(kReasonOwnerEnds, nullptr));
  if (cmd == "conf-wait-ended") {
    const bool ok = s->WaitFor(wait_ms(kDefaultWaitMs), [&] { return s->ended(); });
    return (ok ? "" : "timeout ") + s->EndedText();
  }
  if (cmd == "conf-events") return s->EventsText();
  if (cmd.rfind("conf-probe-", 0) == 0) {
    // The benchmark's timed frames, as media frames of this conference (host_probe.h).
    const auto send = [&m](const uint8_t* d, size_t n) {
      return n > kProbeHeadBytes + 8 &&
             m.SendMediaPayload(kMediaPayloadType, 0, static_cast<uint16_t>(d[kProbeHeadBytes + 6] << 8 |
                                                                            d[kProbeHeadBytes + 7]),
                                d + kProbeHeadBytes, n - kProbeHeadBytes);
    };
    std::string answer;
    // Reuses the media-probe commands: "conf-probe-" is 11 characters long, and what follows is
    // put behind "media-probe-". A name that the probe does not know falls through to the
    // "unknown" answer.
    if (ProbeCommand("media-probe-" + cmd.substr(11), in, s->probe(), send, [] { return ProbeFraming::kStream; },
                     &answer))
      return answer;
  }
  return "unknown " + cmd;
}

}  // namespace zerivud
