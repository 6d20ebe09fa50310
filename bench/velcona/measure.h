// One measurement of a data path between two line programs that speak the probe commands
// (outside/zerivud/host_probe.h): the sender sends, the receiver times each arrival.
#pragma once

#include <cstdint>
#include <string>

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

// The value of "key=" in an answer line; false when it is not there.
bool Field(const std::string& line, const std::string& key, std::string* value);
double NumberField(const std::string& line, const std::string& key, double fallback = -1);

}  // namespace vbench
