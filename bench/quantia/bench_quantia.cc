// Records per second from QUANTIAA_RunLog to a confirmed upload, against the curl command-line
// tool posting the same framed gzip bodies to the same local analytics server in the same run.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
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

  // Quantia: records in, cycles until the server has confirmed every one.
  auto& sender = quantia::CHadoopHttpSender::Instance();
  sender.Start();
  sender.SetURL(server.Url());
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRecords; ++i) {
    const std::string content = "bench record " + std::to_string(i);
    QUANTIAA_RunLog("bench", content.c_str());
  }
  const double recordSecs = Seconds(t0);
  while (!qtest::CacheRows().empty()) sender.HttpRangedSend();
  const double quantiaSecs = Seconds(t0);
  sender.Stop();
  const size_t sent = server.Requests().size();

  // The peer: the same bodies, built beforehand, posted by one curl process over HTTP/1.0.
  std::ofstream config(root.path() + "/curl.cfg");
  for (int i = 0; i < kRecords; ++i) {
    const std::string content = "bench record " + std::to_string(i);
    std::string text = quantia::BuildRunLog("bench", content.c_str());
    text.pop_back();
    uint8_t* body = nullptr;
    int64_t length = 0;
    quantia::PackUploadBody(text.data(), static_cast<int64_t>(text.size()), "pc.action", &body, &length);
    const std::string file = root.path() + "/body" + std::to_string(i);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(body), length);
    std::free(body);
    if (i) config << "next\n";
    config << "url = \"" << server.Url() << "\"\ndata-binary = \"@" << file << "\"\nhttp1.0\nsilent\n"
           << "header = \"Content-Type: multipart/form-data; charset=utf-8; boundary=--MULTI-PARTS-FORM-DATA-BOUNDARY\"\n"
           << "output = \"/dev/null\"\n";
  }
  config.close();
  t0 = std::chrono::steady_clock::now();
  const auto r = zvtest::RunCapture({"curl", "--config", root.path() + "/curl.cfg"});
  const double curlSecs = Seconds(t0);
  const size_t curlSent = server.Requests().size() - sent;

  std::printf("quantia: %d records -> %zu confirmed uploads in %.3f s (%.3f s of it caching): %.1f records/s\n",
              kRecords, sent, quantiaSecs, recordSecs, kRecords / quantiaSecs);
  std::printf("curl:    %d bodies  -> %zu posts (exit %d) in %.3f s: %.1f bodies/s\n", kRecords, curlSent, r.status,
              curlSecs, kRecords / curlSecs);
  std::printf("ratio quantia/curl: %.2f\n", curlSecs / quantiaSecs);
  return 0;
}
