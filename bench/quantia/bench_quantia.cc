// Records confirmed per second by Quantia's upload sender, against the curl command-line tool
// posting the same framed gzip bodies to the same local analytics server, one connection each,
// in the same run. The sender must pause 1 ms after every body it sends; those pauses are
// printed and subtracted before the comparison. Goal: at least 0.8x of curl.
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quantia/datasource.h"
#include "quantia/hadoop_http_sender.h"
#include "quantia/quantia.h"
#include "quantia/records.h"
#include "quantia/sys_info.h"
#include "quantia/tests/server_env.h"
#include "quantia/tests/test_env.h"

namespace {

constexpr int kRecords = 300;
constexpr int kRounds = 5;  // interleaved; the median round counts
// The sender's pause after every body it sends.
constexpr double kPauseSeconds = 0.001;
constexpr double kGoal = 0.8;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Processor time of the children waited for so far.
double ChildrenCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// The per-transfer times curl wrote out, one per line, in seconds.
void AddTimes(const std::string& out, std::vector<double>* times) {
  std::istringstream in(out);
  for (double t; in >> t;) times->push_back(t);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  setenv("ZERIVUD_LOG", "/dev/null", 1);
  // The local analytics server is found in the source tree this program was built from, so the
  // benchmark runs from any working folder.
  if (!getenv("ZV_SOURCE_DIR")) setenv("ZV_SOURCE_DIR", ZV_BUILT_FROM, 1);
  qtest::TempRoot root;
  qtest::AnalyticsServer server(root.path());
  if (server.port() <= 0) {
    std::fprintf(stderr, "bench_quantia: the local analytics server did not start\n");
    return 1;
  }
  const std::string dir = root.path() + "/AppData/Roaming/Zerivud";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/Config.ini") << "[QUANTIA]\nupload_time_space=-1\n";
  quantia::CSysInfo::Instance().SetFactsForTest({"os", "cpu", "1.00 GB", "ETHERNET", "1x1"});

  // The peer's input: the same bodies, built beforehand, posted by one curl process over
  // HTTP/1.0 (a connection per body, as the sender makes).
  std::ofstream config(root.path() + "/curl.cfg");
  for (int i = 0; i < kRecords; ++i) {
    const std::string content = "bench record " + std::to_string(i);
    std::string text = quantia::BuildRunLog("bench", content.c_str());
    text.pop_back();
    uint8_t* body = nullptr;
    int64_t length = 0;
    if (quantia::PackUploadBody(text.data(), static_cast<int64_t>(text.size()), "pc.action", &body, &length) <= 0) {
      std::fprintf(stderr, "bench: a body could not be packed\n");
      return 1;
    }
    const std::string file = root.path() + "/body" + std::to_string(i);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(body), length);
    std::free(body);
    if (i) config << "next\n";
    config << "url = \"" << server.Url() << "\"\ndata-binary = \"@" << file << "\"\nhttp1.0\nsilent\n"
           << "header = \"Content-Type: multipart/form-data; charset=utf-8; "
              "boundary=--MULTI-PARTS-FORM-DATA-BOUNDARY\"\n"
           << "output = \"/dev/null\"\nwrite-out = \"%{time_total}\\n\"\n";
  }
  config.close();

  auto& sender = quantia::CHadoopHttpSender::Instance();
  sender.Start();
  sender.SetURL(server.Url());
  std::vector<double> cacheSecs, uploadSecs, cpuSecs, curlSecs, curlCpuSecs, transferSecs, pacedTransferSecs;
  size_t uploads = 0, curlPosts = 0;
  bool curlOk = true;
  for (int round = 0; round < kRounds; ++round) {
    // Quantia: records into the cache, then cycles until the server has confirmed every one.
    size_t before = server.Requests().size();
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRecords; ++i) {
      const std::string content = "bench record " + std::to_string(i);
      QUANTIAA_RunLog("bench", content.c_str());
    }
    cacheSecs.push_back(Seconds(t0));
    // Only the sender's cycles count, not the look into the cache between them.
    double cycles = 0, cpu = 0;
    while (!qtest::CacheRows().empty()) {
      t0 = std::chrono::steady_clock::now();
      const double cpu0 = ThreadCpuSeconds();
      sender.HttpRangedSend();
      cpu += ThreadCpuSeconds() - cpu0;
      cycles += Seconds(t0);
    }
    uploadSecs.push_back(cycles);
    cpuSecs.push_back(cpu);
    uploads += server.Requests().size() - before;

    before = server.Requests().size();
    t0 = std::chrono::steady_clock::now();
    const double childCpu0 = ChildrenCpuSeconds();
    const auto r = zvtest::RunCapture({"curl", "--config", root.path() + "/curl.cfg"});
    curlSecs.push_back(Seconds(t0));
    curlCpuSecs.push_back(ChildrenCpuSeconds() - childCpu0);
    curlOk = curlOk && r.status == 0;
    curlPosts += server.Requests().size() - before;
    AddTimes(r.out, &transferSecs);

    // The same posts with at least the sender's pause before each: one started every (this
    // round's time per post + the pause), rounded up to whole milliseconds, the unit in which
    // curl spaces its transfers. Only their transfer times count.
    const double every = std::ceil((curlSecs.back() / kRecords + kPauseSeconds) * 1000) / 1000;
    const long perHour = std::lround(3600.0 / every);
    const auto paced = zvtest::RunCapture(
        {"curl", "--rate", std::to_string(perHour) + "/h", "--config", root.path() + "/curl.cfg"});
    curlOk = curlOk && paced.status == 0;
    AddTimes(paced.out, &pacedTransferSecs);
  }
  sender.Stop();

  const double upload = Median(uploadSecs), curl = Median(curlSecs);
  const double pauses = kRecords * kPauseSeconds;  // one body per record for this topic
  const double mine = kRecords / (upload - pauses), peer = kRecords / curl;
  const double ratio = mine / peer;
  std::printf("%d records per round, %d interleaved rounds, medians:\n", kRecords, kRounds);
  std::printf(
      "quantia: caching %.3f s; upload %.3f s for %zu confirmed uploads, of it %.3f s of pauses between "
      "bodies: %.0f records/s without the pauses (%.0f with them)\n",
      Median(cacheSecs), upload, uploads / kRounds, pauses, mine, kRecords / upload);
  // The cache's work for a body (delete, read and claim of the next, gzip) runs within the pause
  // after the body before it; this shows what it and the rest of the cycle cost the processor.
  std::printf("quantia: processor time of the sending thread %.0f us per body, of it up to %.0f us waiting "
              "awake at the end of each pause\n",
              Median(cpuSecs) / kRecords * 1e6, static_cast<double>(quantia::CHadoopHttpSender::kAwakeBeforeBodyUs));
  std::printf("curl:    %zu posts of the same bodies (%s) in %.3f s: %.0f records/s\n", curlPosts / kRounds,
              curlOk ? "exit 0" : "curl FAILED", curl, peer);
  std::printf("curl:    processor time %.0f us per post, its start included\n", Median(curlCpuSecs) / kRecords * 1e6);
  std::printf("ratio quantia/curl: %.2f\n", ratio);
  if (!transferSecs.empty() && !pacedTransferSecs.empty()) {
    std::printf(
        "curl's transfers (connection to answer), for information: median %.0f us one after another, %.0f us "
        "with at least the sender's pause before each (the local server answers more slowly after idling)\n",
        Median(transferSecs) * 1e6, Median(pacedTransferSecs) * 1e6);
  }
  std::printf(
      "verdict vs the curl tool (records/s without the pauses >= %.1fx curl's): %s\n", kGoal,
      curlOk && uploads == static_cast<size_t>(kRecords) * kRounds && ratio >= kGoal ? "met" : "NOT met");
  return 0;
}
