// One measurement of a data path between two line programs that speak the probe commands
// (outside/zerivud/host_probe.h): the sender sends, the receiver times each arrival.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/velcona/line_process.h"

namespace vbench {

struct Sample {
  bool ok = false;
  std::string error;  // when not ok
  double p50_us = 0, p99_us = 0;
  double fps = 0;     // frames received per second, from the first sending to the last arrival
  double lost = 0;    // share of the frames that never arrived
  uint32_t frames = 0;
};

// Paced frames, one every interval: one-way latency of a path that is not queueing.
Sample MeasureLatency(LineProcess& tx, LineProcess& rx, uint32_t bytes, uint32_t count, uint32_t interval_us);
// Frames back to back: what the path carries per second (datagrams may be lost on the way).
Sample MeasureRate(LineProcess& tx, LineProcess& rx, uint32_t bytes, uint32_t count);
// One burst from tx (an interval of 0: back to back), timed at every receiver. `prefix` names
// the probe commands of the road that carries it ("media-probe" for a session, "conf-probe"
// for a conference); a receiver that gets no new frame for `quiet` after the sender is done
// has everything it will get.
std::vector<Sample> MeasureBurst(const std::string& prefix, LineProcess& tx, const std::vector<LineProcess*>& rx,
                                 uint32_t bytes, uint32_t count, uint32_t interval_us,
                                 std::chrono::milliseconds quiet);

// The value of "key=" in an answer line; false when it is not there.
bool Field(const std::string& line, const std::string& key, std::string* value);
double NumberField(const std::string& line, const std::string& key, double fallback = -1);

}  // namespace vbench
