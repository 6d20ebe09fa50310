#include "outside/zerivud/host_conference.h"

#include <cstring>
#include <utility>

namespace zerivud {

namespace {

// The two framings: UDP {word, uint16 length, from, to}, TCP {word, uint16 0, uint32 length,
// from, to}; the length counts what follows its first 4 (UDP) or 8 (TCP) bytes.
constexpr size_t kUdpHead = 8;
constexpr size_t kTcpHead = 12;
constexpr size_t kUdpLengthStart = 4;
constexpr size_t kTcpLengthStart = 8;
constexpr uint16_t kTopBit = 0x8000;
constexpr uint16_t kTypeMask = 0x7F;
constexpr uint32_t kAckStatusBusy = 1;
// Media: the RTP-like header of 16 bytes and 4 per contributing source; the TCP frame of 12,
// whose length counts the payload and the from and to fields.
constexpr size_t kRtpHead = 16;
constexpr size_t kTcpMediaHead = 12;
constexpr uint32_t kTcpMediaLengthBase = 4;

void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  Put16(b, at, static_cast<uint16_t>(v >> 16));
  Put16(b, at + 2, static_cast<uint16_t>(v));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) { return uint32_t{Get16(p)} << 16 | Get16(p + 2); }

// A message head in either framing with room for `body` bytes behind it.
std::vector<uint8_t> Head(bool tcp, uint8_t type, uint16_t from, uint16_t to, size_t body) {
  const size_t head = tcp ? kTcpHead : kUdpHead;
  std::vector<uint8_t> b(head + body, 0);
  Put16(b, 0, static_cast<uint16_t>(kTopBit | type));
  if (tcp)
    Put32(b, 4, static_cast<uint32_t>(b.size() - kTcpLengthStart));
  else
    Put16(b, 2, static_cast<uint16_t>(b.size() - kUdpLengthStart));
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
  uint8_t type = 0;
  uint16_t from = 0;
  uint16_t to = 0;
  const uint8_t* body = nullptr;
  size_t body_length = 0;
};

bool ParseHead(const uint8_t* data, size_t length, bool tcp, Parsed* p) {
  const size_t head = tcp ? kTcpHead : kUdpHead;
  if (data == nullptr || length < head) return false;
  const uint16_t word = Get16(data);
  if (!(word & kTopBit)) return false;
  const uint64_t field = tcp ? Get32(data + 4) : Get16(data + 2);
  const size_t start = tcp ? kTcpLengthStart : kUdpLengthStart;
  // The length covers at least from and to, and never more than arrived.
  if (field < head - start || field > length - start) return false;
  p->type = static_cast<uint8_t>(word & kTypeMask);
  p->from = Get16(data + head - 4);
  p->to = Get16(data + head - 2);
  p->body = data + head;
  p->body_length = static_cast<size_t>(start + field - head);
  return true;
}

uint32_t Fnv1a(const uint8_t* data, size_t length) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < length; ++i) h = (h ^ data[i]) * 16777619u;
  return h;
}

}  // namespace

bool IsTcpFramingKind(int kind) { return kind == 3 || kind == 6; }

std::string MakeMediaPayload(uint32_t counter, size_t size) {
  if (size < kMediaCheckBytes) size = kMediaCheckBytes;
  std::vector<uint8_t> b(size, 0);
  for (size_t i = kMediaCheckBytes; i < size; ++i) b[i] = static_cast<uint8_t>(counter * 31 + i * 7);
  Put32(b, 0, counter);
  Put32(b, 4, Fnv1a(b.data() + kMediaCheckBytes, size - kMediaCheckBytes));
  return std::string(b.begin(), b.end());
}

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

void ConferenceMember::SetChannelKind(int kind) {
  std::lock_guard<std::mutex> hold(mu_);
  channel_kind_ = kind;
}

int ConferenceMember::channel_kind() const {
  std::lock_guard<std::mutex> hold(mu_);
  return channel_kind_;
}

void ConferenceMember::SetSelfId(uint16_t id) {
  std::lock_guard<std::mutex> hold(mu_);
  self_id_ = id;
}

uint16_t ConferenceMember::self_id() const {
  std::lock_guard<std::mutex> hold(mu_);
  return self_id_;
}

ConferenceMember::Frame ConferenceMember::OnFrame(const uint8_t* data, size_t length) {
  std::vector<Bytes> out;
  Frame f;
  {
    std::lock_guard<std::mutex> hold(mu_);
    f = kind_ == ConferenceKind::kData ? OnData(data, length, &out) : OnMediaFrame(data, length);
    if (f == Frame::kRefused) ++counters_.refused;
  }
  Flush(&out);
  if (f == Frame::kAck) Tick();  // the next own message need not wait for the next round
  return f;
}

bool ConferenceMember::AckRelayed(uint16_t from, uint16_t to, uint32_t sequence, std::vector<Bytes>* out) {
  // Answered as the service answers its senders: from the message's "to", to its "from".
  out->push_back(Ack(false, to, from, sequence));
  ++counters_.acks_sent;
  // The service repeats only the head of this member's queue, whose sequences rise, so any
  // sequence not above the last one delivered was delivered before.
  if (sequence <= last_relayed_) {
    ++counters_.repeats;
    return true;
  }
  last_relayed_ = sequence;
  return false;
}

ConferenceMember::Frame ConferenceMember::OnData(const uint8_t* data, size_t length, std::vector<Bytes>* out) {
  if (channel_kind_ == 0) return Frame::kRefused;
  const bool tcp = IsTcpFramingKind(channel_kind_);
  Parsed p;
  if (!ParseHead(data, length, tcp, &p)) return Frame::kRefused;
  switch (p.type) {
    case kConfData: {
      // UDP: the relay sequence, then the payload; TCP: the payload alone.
      const size_t at = tcp ? 0 : 4;
      if (p.body_length <= at) return Frame::kRefused;
      if (!tcp && AckRelayed(p.from, p.to, Get32(p.body), out)) return Frame::kRepeat;
      delivered_.push_back(
          Delivered{p.from, p.to, std::string(reinterpret_cast<const char*>(p.body + at), p.body_length - at)});
      return Frame::kData;
    }
    case kConfFloor: {
      if (p.body_length < 8) return Frame::kRefused;
      const uint32_t subtype = Get32(p.body + 4);
      if (subtype < kFloorGrant || subtype > kFloorRequest) return Frame::kRefused;
      if (!tcp && AckRelayed(p.from, p.to, Get32(p.body), out)) return Frame::kRepeat;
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
      if (p.body_length != 4 && p.body_length != 8) return Frame::kRefused;
      const uint32_t value = Get32(p.body);
      const bool busy = p.body_length == 8 && Get32(p.body + 4) == kAckStatusBusy;
      // The service names this member in "to" when it answers.
      if (self_id_ == 0 && p.to != 0) self_id_ = p.to;
      if (busy) ++counters_.floor_refused;
      if (tcp || own_.empty() || own_.front().sequence != value) return Frame::kStaleAck;
      own_.pop_front();
      ++counters_.own_acked;
      return Frame::kAck;
    }
    default:
      return Frame::kRefused;
  }
}

ConferenceMember::Frame ConferenceMember::OnMediaFrame(const uint8_t* data, size_t length) {
  if (channel_kind_ == 0 || data == nullptr) return Frame::kRefused;
  uint16_t from = 0, to = 0;
  const uint8_t* payload = nullptr;
  size_t payload_length = 0;
  if (IsTcpFramingKind(channel_kind_)) {
    if (length < kTcpMediaHead || !(Get16(data) & kTopBit)) return Frame::kRefused;
    const uint32_t field = Get32(data + 4);
    if (field < kTcpMediaLengthBase || field > length - kTcpLengthStart) return Frame::kRefused;
    from = Get16(data + 8);
    to = Get16(data + 10);
    payload = data + kTcpMediaHead;
    payload_length = field - kTcpMediaLengthBase;
  } else {
    if (length < kRtpHead || !(Get16(data) & kTopBit)) return Frame::kRefused;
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
  MediaFrom& m = media_[from];
  uint32_t counter = 0;
  if (!CheckMediaPayload(payload, payload_length, &counter)) {
    ++m.altered;
    return Frame::kAltered;
  }
  if (m.intact != 0 && counter <= m.last_counter) ++m.out_of_order;
  m.last_counter = counter;
  ++m.intact;
  return Frame::kMedia;
}

bool ConferenceMember::SendData(uint16_t to, const std::string& payload) {
  if (kind_ != ConferenceKind::kData || payload.empty() || payload.size() > kMaxOwnPayload) return false;
  return Queue(kConfData, to, 0, payload);
}

bool ConferenceMember::RequestFloor() {
  return kind_ == ConferenceKind::kData && Queue(kConfFloor, 0, kFloorRequest, std::string());
}

bool ConferenceMember::ReleaseFloor() {
  return kind_ == ConferenceKind::kData && Queue(kConfFloor, 0, kFloorRelease, std::string());
}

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

bool ConferenceMember::Queue(uint8_t type, uint16_t to, uint32_t subtype, const std::string& payload) {
  std::vector<Bytes> out;
  {
    std::lock_guard<std::mutex> hold(mu_);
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
  Tick();
  return true;
}

void ConferenceMember::Tick() {
  std::vector<Bytes> out;
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (channel_kind_ == 0 || IsTcpFramingKind(channel_kind_)) return;
    const uint32_t now = now_();
    while (!own_.empty()) {
      Own& head = own_.front();
      const bool due = head.sends == 0 || now - head.last_send > head.sends * kOwnRepeatStepMs;
      if (head.sends >= kOwnMaxSends) {
        // The last send had its wait for an answer too.
        if (!due) break;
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

void ConferenceMember::Flush(std::vector<Bytes>* out) {
  for (const Bytes& b : *out) (void)send_(b.data(), b.size());
  out->clear();
}

bool ConferenceMember::SendMedia(uint8_t payload_type, uint16_t to, uint32_t counter, size_t size) {
  Bytes b;
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (kind_ != ConferenceKind::kMedia || channel_kind_ == 0) return false;
    const std::string payload = MakeMediaPayload(counter, size);
    const uint8_t pt = payload_type & kTypeMask;
    if (IsTcpFramingKind(channel_kind_)) {
      b.assign(kTcpMediaHead + payload.size(), 0);
      Put16(b, 0, static_cast<uint16_t>(kTopBit | pt));
      Put16(b, 2, static_cast<uint16_t>(counter));
      Put32(b, 4, static_cast<uint32_t>(payload.size()) + kTcpMediaLengthBase);
      Put16(b, 8, self_id_);
      Put16(b, 10, to);
      std::memcpy(b.data() + kTcpMediaHead, payload.data(), payload.size());
    } else {
      b.assign(kRtpHead + payload.size(), 0);
      Put16(b, 0, static_cast<uint16_t>(kTopBit | pt));
      Put16(b, 2, static_cast<uint16_t>(counter));
      Put16(b, 4, self_id_);
      Put16(b, 6, to);
      Put32(b, 8, now_());
      Put32(b, 12, self_id_);
      std::memcpy(b.data() + kRtpHead, payload.data(), payload.size());
    }
  }
  return send_(b.data(), b.size());
}

std::vector<ConferenceMember::Delivered> ConferenceMember::TakeDelivered() {
  std::lock_guard<std::mutex> hold(mu_);
  return std::exchange(delivered_, {});
}

std::map<uint16_t, ConferenceMember::MediaFrom> ConferenceMember::media() const {
  std::lock_guard<std::mutex> hold(mu_);
  return media_;
}

ConferenceMember::Counters ConferenceMember::counters() const {
  std::lock_guard<std::mutex> hold(mu_);
  return counters_;
}

size_t ConferenceMember::outstanding() const {
  std::lock_guard<std::mutex> hold(mu_);
  return own_.size();
}

uint16_t ConferenceMember::floor_holder() const {
  std::lock_guard<std::mutex> hold(mu_);
  return floor_holder_;
}

uint16_t ConferenceMember::floor_asked_by() const {
  std::lock_guard<std::mutex> hold(mu_);
  return floor_asked_by_;
}

}  // namespace zerivud
