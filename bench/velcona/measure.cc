/*
 * Has one program send a burst of frames to one or more receiver programs and turns the receivers'
 * text reports into samples. MeasureBurst resets the receivers, waits for the sender's answer to
 * the burst, and then polls the receivers one after another through Collect. The latency and rate
 * measurements are its one-receiver case and differ only in the interval. NumberField's fallback
 * of -1 is how a missing or refused answer is told from a real count.
 */
#include "bench/velcona/measure.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace vbench {

namespace {

using Clock = std::chrono::steady_clock;
// How long the receiver may go without a new frame once the sender is done before what is
// missing counts as lost (datagrams dropped on the way never come).
constexpr std::chrono::milliseconds kQuietAfterSend{100};
// The longest a burst may take to arrive in all.
constexpr auto kArrivalLimit = std::chrono::seconds(30);
// Replaces Ask's default of 10 seconds, which a long paced burst could exceed.
constexpr int kBurstAnswerMs = 120000;

// Polls the receiver's report until every frame came, or none came for `quiet`.
Sample Collect(const std::string& prefix, LineProcess& rx, uint32_t count, std::chrono::milliseconds quiet) {
  Sample s;
  const auto begin = Clock::now();
  auto changed = begin;
  // Starts below any valid count, so even a first report of 0 frames counts as a change and starts
  // the quiet time from there.
  double frames = -1;
  std::string report;
  for (;;) {
    report = rx.Ask(prefix + "-report");
    const double now_frames = NumberField(report, "frames");
    if (now_frames < 0) {
      s.error = rx.name() + " answered the report with \"" + report + "\"";
      return s;
    }
    if (now_frames >= count) break;
    if (now_frames != frames) {
      frames = now_frames;
      changed = Clock::now();
    } else if (Clock::now() - changed > quiet || Clock::now() - begin > kArrivalLimit) {
      // A partial arrival is still a good sample; the missing frames show up in lost. Only zero
      // frames is an error.
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  s.frames = static_cast<uint32_t>(NumberField(report, "frames", 0));
  if (s.frames == 0) {
    s.error = "no frame arrived";
    return s;
  }
  s.ok = true;
  s.p50_us = NumberField(report, "p50_ns", 0) / 1000.0;
  s.p99_us = NumberField(report, "p99_ns", 0) / 1000.0;
  const double span = NumberField(report, "span_ns", 0) / 1e9;
  s.fps = span > 0 ? s.frames / span : 0;
  // With 4900 of 5000 frames received this is 1 - 0.98 = 0.02.
  s.lost = count ? 1.0 - double(s.frames) / count : 0;
  return s;
}

}  // namespace

std::vector<Sample> MeasureBurst(const std::string& prefix, LineProcess& tx, const std::vector<LineProcess*>& rx,
                                 uint32_t bytes, uint32_t count, uint32_t interval_us,
                                 std::chrono::milliseconds quiet) {
  std::vector<Sample> out(rx.size());
  // The reset must come before the burst. A receiver that refuses it keeps its error and is
  // skipped below, while the others are still measured.
  for (size_t i = 0; i < rx.size(); ++i)
    if (rx[i]->Ask(prefix + "-reset " + std::to_string(count)) != "ok")
      out[i].error = rx[i]->name() + " did not take " + prefix + "-reset";
  const std::string sent = tx.Ask(prefix + "-burst " + std::to_string(count) + " " + std::to_string(bytes) + " " +
                                      std::to_string(interval_us),
                                  kBurstAnswerMs);
  std::string refused;
  if (NumberField(sent, "sent") < 0) refused = tx.name() + " answered the burst with \"" + sent + "\"";
  else if (NumberField(sent, "failed", 0) > 0) refused = tx.name() + " could not send every frame: " + sent;
  for (size_t i = 0; i < rx.size(); ++i) {
    if (!out[i].error.empty()) continue;
    if (!refused.empty()) {
      out[i].error = refused;
      continue;
    }
    out[i] = Collect(prefix, *rx[i], count, quiet);
  }
  return out;
}

Sample MeasureLatency(LineProcess& tx, LineProcess& rx, uint32_t bytes, uint32_t count, uint32_t interval_us) {
  return MeasureBurst("media-probe", tx, {&rx}, bytes, count, interval_us, kQuietAfterSend)[0];
}

Sample MeasureRate(LineProcess& tx, LineProcess& rx, uint32_t bytes, uint32_t count) {
  return MeasureBurst("media-probe", tx, {&rx}, bytes, count, 0, kQuietAfterSend)[0];
}

bool Field(const std::string& line, const std::string& key, std::string* value) {
  const std::string k = key + "=";
  size_t at = 0;
  while ((at = line.find(k, at)) != std::string::npos) {
    // The key must start the line or follow a space: looking for "port" in "support=1 port=7"
    // passes over the first match and yields 7.
    if (at == 0 || line[at - 1] == ' ') {
      const size_t end = line.find(' ', at);
      *value = line.substr(at + k.size(), end == std::string::npos ? std::string::npos : end - at - k.size());
      return true;
    }
    at += k.size();
  }
  return false;
}

double NumberField(const std::string& line, const std::string& key, double fallback) {
  std::string v;
  if (!Field(line, key, &v) || v.empty()) return fallback;
  char* end = nullptr;
  const double d = std::strtod(v.c_str(), &end);
  // The whole value must be a number, so "12ms" gives the fallback rather than 12.
  return end && *end == '\0' ? d : fallback;
}

}  // namespace vbench
