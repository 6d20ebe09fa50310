// The benchmark's probe (frames stamped by the sender, timed by the receiver) and the answer
// fields the bench reads back.
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bench/velcona/measure.h"
#include "outside/zerivud/host_probe.h"

namespace {

using zerivud::ProbeFraming;

std::vector<uint8_t> Frame(ProbeFraming f, uint32_t seq, uint64_t stamp, size_t size) {
  std::vector<uint8_t> b(size);
  // Only records a failure; the buffer is returned either way.
  EXPECT_TRUE(zerivud::BuildProbeFrame(f, seq, stamp, b.data(), size));
  return b;
}

TEST(Probe, HeadsCarryTheLengthEachChannelReads) {
  const auto s = Frame(ProbeFraming::kStream, 7, 1, 200);
  EXPECT_EQ(s[0], 0x80);
  EXPECT_EQ(s[1], 2);  // a data message
  // The stream length is big-endian in bytes 4 to 7 and leaves out the 8-byte head: a 200-byte
  // frame carries 192.
  EXPECT_EQ((size_t(s[4]) << 24 | size_t(s[5]) << 16 | size_t(s[6]) << 8 | s[7]) + 8, 200u);
  const auto d = Frame(ProbeFraming::kDatagram, 7, 1, 1200);
  EXPECT_EQ(d[0], 0x80);
  EXPECT_EQ(d[1], 2);
  // The datagram length sits in bytes 2 and 3 and counts the whole frame: 1200 is 0x04 0xB0.
  EXPECT_EQ(size_t(d[2]) << 8 | d[3], 1200u);
  uint8_t small[64];
  EXPECT_FALSE(zerivud::BuildProbeFrame(ProbeFraming::kStream, 0, 0, small, zerivud::kProbeMinBytes - 1));
}

TEST(Probe, CountsLossDuplicatesAndReorderingAndTimesArrivals) {
  zerivud::ProbeReceiver rx;
  // Five frames are expected, numbers 0 to 4; this total is what lets the missing 3 be counted as
  // lost.
  rx.Reset(5);
  const uint64_t now = zerivud::MonotonicNs();
  // Sent 1 ms ago: every latency is at least that.
  for (uint32_t seq : {0u, 2u, 1u, 1u, 4u})
    EXPECT_TRUE(rx.OnFrame(Frame(ProbeFraming::kDatagram, seq, now - 1000000, 100).data(), 100));
  const std::string r = rx.Report();
  // Distinct frames only: 0, 2, 1 and 4. The second 1 goes to "duplicated", so frames and lost add
  // up to the 5 expected.
  EXPECT_EQ(vbench::NumberField(r, "frames"), 4) << r;
  EXPECT_EQ(vbench::NumberField(r, "lost"), 1) << r;  // 3 never came
  EXPECT_EQ(vbench::NumberField(r, "duplicated"), 1) << r;
  EXPECT_EQ(vbench::NumberField(r, "reordered"), 1) << r;  // 1 after 2
  EXPECT_GE(vbench::NumberField(r, "p50_ns"), 1000000) << r;
  // The arrivals may be microseconds apart, so this bound holds because the span starts at a send
  // stamp, not at the first arrival.
  EXPECT_GE(vbench::NumberField(r, "span_ns"), 1000000) << r;
}

TEST(Probe, LeavesOtherFramesAlone) {
  zerivud::ProbeReceiver rx;
  rx.Reset(2);
  // Starts like a data message but has filler behind it, so the first two bytes alone must not
  // make it a probe frame.
  std::vector<uint8_t> other(100, 0x5A);
  other[0] = 0x80;
  other[1] = 2;
  EXPECT_FALSE(rx.OnFrame(other.data(), other.size()));
  // The frame itself is whole; only the length passed is one byte too short.
  EXPECT_FALSE(rx.OnFrame(Frame(ProbeFraming::kStream, 0, 1, 100).data(), zerivud::kProbeMinBytes - 1));
  EXPECT_FALSE(rx.OnFrame(nullptr, 100));
  // A probe frame of another burst is taken (not echoed) but not counted.
  EXPECT_TRUE(rx.OnFrame(Frame(ProbeFraming::kStream, 9, 1, 100).data(), 100));
  EXPECT_EQ(vbench::NumberField(rx.Report(), "frames"), 0);
}

TEST(Probe, BurstCommandsReachTheReceiverAndReportFailures) {
  zerivud::ProbeReceiver rx;
  bool fail = false;
  // Feeds the receiver directly, so a burst has fully arrived when its command returns. With
  // `fail` set, nothing reaches it.
  const zerivud::ProbeSend send = [&](const uint8_t* d, size_t n) { return !fail && rx.OnFrame(d, n); };
  const auto framing = [] { return ProbeFraming::kStream; };
  struct Case {
    std::string line;
    bool failing;
    std::string want;  // the answer starts with it
  } cases[] = {
      {"media-probe-reset 50", false, "ok"},
      {"media-probe-burst 50 200 0", false, "sent=50 failed=0"},
      {"media-probe-report", false, "frames=50 lost=0 reordered=0 duplicated=0"},
      {"media-probe-burst 3 200 10", true, "sent=0 failed=3"},
      {"media-probe-burst 3 20 0", false, "error=bytes"},
      {"media-probe-burst 3 99999999 0", false, "error=bytes"},
      {"media-probe-burst 3", false, "usage: media-probe-burst"},
  };
  // The order matters, as the cases share one receiver: the reset sets up 50 frames, the burst
  // delivers them and the report reads them back.
  for (const Case& c : cases) {
    fail = c.failing;
    std::istringstream in(c.line);
    std::string cmd, answer;
    in >> cmd;
    // True means the command was recognised, even when its arguments are bad; the answer then
    // carries the error or the usage.
    ASSERT_TRUE(zerivud::ProbeCommand(cmd, in, rx, send, framing, &answer)) << c.line;
    // rfind from position 0 is a prefix test, so fields after the wanted text may vary.
    EXPECT_EQ(answer.rfind(c.want, 0), 0u) << c.line << " -> " << answer;
  }
  std::istringstream in("");
  std::string answer = "untouched";
  // A command that is not the probe's own returns false and leaves the answer alone.
  EXPECT_FALSE(zerivud::ProbeCommand("media-kind", in, rx, send, framing, &answer));
  EXPECT_EQ(answer, "untouched");
}

TEST(AnswerFields, ReadsWholeKeysOnly) {
  struct Case {
    const char* line;
    const char* key;
    double want;
  } cases[] = {
      {"frames=12 lost=3", "frames", 12},  {"frames=12 lost=3", "lost", 3},
      {"xframes=1 frames=2", "frames", 2}, {"frames=", "frames", -1},
      {"frames=1x", "frames", -1},         {"rc=0 kind=4 setup_us=1500", "setup_us", 1500},
      {"", "frames", -1},
  };
  // -1 stands for a key that is missing, has no value or has a value that is not wholly a number,
  // as "1x".
  for (const Case& c : cases) EXPECT_EQ(vbench::NumberField(c.line, c.key), c.want) << c.line << " " << c.key;
}

}  // namespace
