// Measuring a data path between two processes on one machine: the sender stamps each frame with
// the monotonic clock (one clock for every process of the machine, whatever network namespace
// it sits in) and a sequence number; the receiver takes the time of arrival, so the difference
// is the one-way latency. The same code runs in the host (frames through a media session) and in
// the plain socket peer it is compared with, so both sides are measured alike.
//
// Line commands (answers on one line):
//   media-probe-reset <count>                 ok       expect frames 0..count-1 from now on
//   media-probe-burst <count> <bytes> <interval_us>
//                                             sent=<n> failed=<n> us=<t>
//                                             sends frames of <bytes> bytes (the head included),
//                                             one every <interval_us> (0: back to back)
//   media-probe-report                        frames=<n> lost=<n> reordered=<n> duplicated=<n>
//                                             p50_ns=<t> p99_ns=<t> span_ns=<t>
//     span: from the sending of the earliest received frame to the last arrival.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/mutex.h"

namespace zerivud {

// A probe frame: a 12-byte head as data frames of the channel carry it (a stream channel reads
// the frame length from bytes 4..7, a datagram channel needs the high bit and a data type),
// then "VPRB", the sequence number and the sending time in nanoseconds, then filler.
constexpr size_t kProbeHeadBytes = 12;
constexpr size_t kProbeMinBytes = kProbeHeadBytes + 16;
// Larger than any frame a channel carries; bounds what a command may ask for.
constexpr size_t kProbeMaxBytes = 60000;
// Bounds the receiver's table of arrivals (about 16 MB at most).
constexpr uint32_t kProbeMaxFrames = 2000000;

enum class ProbeFraming { kStream, kDatagram };

uint64_t MonotonicNs();
// Writes a frame of `size` bytes (kProbeMinBytes..kProbeMaxBytes) into out; false when out of
// bounds.
bool BuildProbeFrame(ProbeFraming framing, uint32_t seq, uint64_t stamp_ns, uint8_t* out, size_t size);

// Sends a frame of the given bytes; true when it went out whole.
using ProbeSend = std::function<bool(const uint8_t* data, size_t length)>;

class ProbeReceiver {
 public:
  void Reset(uint32_t expected);
  // Any frame of the data path: probe frames are counted (true), others left alone (false).
  // Called on the receiving thread; cheap and allocation-free.
  bool OnFrame(const uint8_t* data, size_t length);
  std::string Report();

 private:
  zplat::Mutex mu_;
  uint32_t expected_ GUARDED_BY(mu_) = 0;
  std::vector<uint64_t> latency_ns_ GUARDED_BY(mu_);  // one per expected frame, made at reset
  std::vector<uint8_t> seen_ GUARDED_BY(mu_);
  uint32_t frames_ GUARDED_BY(mu_) = 0, reordered_ GUARDED_BY(mu_) = 0, duplicated_ GUARDED_BY(mu_) = 0,
           highest_ GUARDED_BY(mu_) = 0;
  uint64_t first_stamp_ns_ GUARDED_BY(mu_) = 0, last_arrival_ns_ GUARDED_BY(mu_) = 0;
};

// The process's receiver, for code that sees frames where it cannot be handed one.
ProbeReceiver& ProcessProbe();

// Sends count frames; the answer line of probe-burst.
std::string ProbeBurst(const ProbeSend& send, ProbeFraming framing, uint32_t count, size_t bytes,
                       uint32_t interval_us);

// Runs a media-probe-* command: false when `cmd` is not one (answer untouched). `framing` is asked at
// each burst, so it follows the path active at that time.
bool ProbeCommand(const std::string& cmd, std::istringstream& in, ProbeReceiver& receiver, const ProbeSend& send,
                  const std::function<ProbeFraming()>& framing, std::string* answer);

}  // namespace zerivud
