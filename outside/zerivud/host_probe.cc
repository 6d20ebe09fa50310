#include "outside/zerivud/host_probe.h"

#include <time.h>

#include <algorithm>
#include <cstring>

namespace zerivud {

namespace {

constexpr uint8_t kMagic[4] = {'V', 'P', 'R', 'B'};
constexpr uint8_t kDataType = 2;

void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void Put64(uint8_t* p, uint64_t v) {
  Put32(p, uint32_t(v >> 32));
  Put32(p + 4, uint32_t(v));
}
uint64_t Get64(const uint8_t* p) { return uint64_t(Get32(p)) << 32 | Get32(p + 4); }

uint64_t Percentile(std::vector<uint64_t>& v, double q) {
  if (v.empty()) return 0;
  const size_t at = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
  return v[at];
}

}  // namespace

uint64_t MonotonicNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

bool BuildProbeFrame(ProbeFraming framing, uint32_t seq, uint64_t stamp_ns, uint8_t* out, size_t size) {
  if (size < kProbeMinBytes || size > kProbeMaxBytes) return false;
  std::memset(out, 0x5A, size);
  std::memset(out, 0, kProbeHeadBytes);
  out[0] = 0x80;
  out[1] = kDataType;
  if (framing == ProbeFraming::kStream) {
    Put32(out + 4, static_cast<uint32_t>(size - 8));
  } else {
    out[2] = uint8_t(size >> 8);
    out[3] = uint8_t(size);
  }
  std::memcpy(out + kProbeHeadBytes, kMagic, sizeof kMagic);
  Put32(out + kProbeHeadBytes + 4, seq);
  Put64(out + kProbeHeadBytes + 8, stamp_ns);
  return true;
}

void ProbeReceiver::Reset(uint32_t expected) {
  zplat::MutexLock hold(&mu_);
  expected_ = std::min(expected, kProbeMaxFrames);
  // Written through now, so no page is first touched (and faulted in) while frames arrive.
  latency_ns_.assign(expected_, 0);
  seen_.assign(expected_, 0);
  frames_ = reordered_ = duplicated_ = highest_ = 0;
  first_stamp_ns_ = last_arrival_ns_ = 0;
}

bool ProbeReceiver::OnFrame(const uint8_t* data, size_t length) {
  const uint64_t now = MonotonicNs();
  if (data == nullptr || length < kProbeMinBytes || std::memcmp(data + kProbeHeadBytes, kMagic, sizeof kMagic) != 0)
    return false;
  const uint32_t seq = Get32(data + kProbeHeadBytes + 4);
  const uint64_t stamp = Get64(data + kProbeHeadBytes + 8);
  zplat::MutexLock hold(&mu_);
  if (seq >= expected_) return true;  // not of this burst
  if (seen_[seq]) {
    ++duplicated_;
    return true;
  }
  seen_[seq] = 1;
  if (frames_ > 0 && seq < highest_) ++reordered_;
  highest_ = std::max(highest_, seq);
  if (frames_ == 0 || stamp < first_stamp_ns_) first_stamp_ns_ = stamp;
  last_arrival_ns_ = now;
  ++frames_;
  latency_ns_[frames_ - 1] = now >= stamp ? now - stamp : 0;
  return true;
}

ProbeReceiver& ProcessProbe() {
  static ProbeReceiver probe;
  return probe;
}

std::string ProbeReceiver::Report() {
  zplat::MutexLock hold(&mu_);
  std::vector<uint64_t> v(latency_ns_.begin(), latency_ns_.begin() + frames_);
  const uint64_t p50 = Percentile(v, 0.5), p99 = Percentile(v, 0.99);
  std::ostringstream out;
  out << "frames=" << frames_ << " lost=" << (expected_ - frames_) << " reordered=" << reordered_
      << " duplicated=" << duplicated_ << " p50_ns=" << p50 << " p99_ns=" << p99
      << " span_ns=" << (frames_ ? last_arrival_ns_ - first_stamp_ns_ : 0);
  return out.str();
}

std::string ProbeBurst(const ProbeSend& send, ProbeFraming framing, uint32_t count, size_t bytes,
                       uint32_t interval_us) {
  if (bytes < kProbeMinBytes || bytes > kProbeMaxBytes) return "error=bytes";
  std::vector<uint8_t> frame(bytes);
  count = std::min(count, kProbeMaxFrames);
  uint32_t sent = 0, failed = 0;
  const uint64_t start = MonotonicNs();
  for (uint32_t i = 0; i < count; ++i) {
    if (interval_us > 0) {
      // Paced on an absolute schedule, so a late wake-up does not push every later frame.
      const uint64_t due = start + uint64_t(i) * interval_us * 1000u;
      const timespec at{static_cast<time_t>(due / 1000000000u), static_cast<long>(due % 1000000000u)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
      }
    }
    (void)BuildProbeFrame(framing, i, MonotonicNs(), frame.data(), bytes);
    if (send(frame.data(), bytes))
      ++sent;
    else
      ++failed;
  }
  std::ostringstream out;
  out << "sent=" << sent << " failed=" << failed << " us=" << (MonotonicNs() - start) / 1000;
  return out.str();
}

bool ProbeCommand(const std::string& cmd, std::istringstream& in, ProbeReceiver& receiver, const ProbeSend& send,
                  const std::function<ProbeFraming()>& framing, std::string* answer) {
  if (cmd == "media-probe-reset") {
    uint32_t count = 0;
    in >> count;
    receiver.Reset(count);
    *answer = "ok";
  } else if (cmd == "media-probe-burst") {
    uint32_t count = 0, bytes = 0, interval = 0;
    in >> count >> bytes >> interval;
    *answer = in.fail() ? "usage: media-probe-burst <count> <bytes> <interval_us>"
                        : ProbeBurst(send, framing(), count, bytes, interval);
  } else if (cmd == "media-probe-report") {
    *answer = receiver.Report();
  } else {
    return false;
  }
  return true;
}

}  // namespace zerivud
