#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/logbind.h"
#include "platform/module.h"
#include "tools/testsupport/log_capture.h"
#include "tools/testsupport/run_tool.h"
#include "tracelet.h"

namespace {

TEST(Tracelet, CaptureSeesTheExactFieldsPassed) {
  zvtest::LogCapture cap;
  LOGA_AddLogRecord("Kiteport", "udp_srv", 123, "CUDPSrv::Start", 2, "KTP_MODULE", 0, "port %d %s %lld", 2701,
                    "ok", static_cast<long long>(-5));
  LOGA_AddLogA("Velcona", "narrow text", 1);
  LOGA_AddLogW(u"ZORLocation", u"wide \u4e2d\u6587", 128);
  LOGA_AddTrace("trace %s", "x");
  auto recs = cap.Records();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0].kind, 0);
  EXPECT_EQ(recs[0].module, "Kiteport");
  EXPECT_EQ(recs[0].source, "udp_srv");
  EXPECT_EQ(recs[0].line, 123);
  EXPECT_EQ(recs[0].function, "CUDPSrv::Start");
  EXPECT_EQ(recs[0].level, 2);
  EXPECT_EQ(recs[0].category, "KTP_MODULE");
  EXPECT_EQ(recs[0].text, "port 2701 ok -5");
  EXPECT_EQ(recs[1].module, "Velcona");
  EXPECT_EQ(recs[1].text, "narrow text");
  EXPECT_EQ(recs[1].level, 1);
  EXPECT_EQ(recs[2].kind, 3);
  EXPECT_EQ(recs[2].module, "ZORLocation");
  EXPECT_EQ(recs[2].text, "wide \xe4\xb8\xad\xe6\x96\x87");
  EXPECT_EQ(recs[2].level, 128);
  EXPECT_EQ(recs[3].kind, 1);
  EXPECT_EQ(recs[3].text, "trace x");
}

TEST(Tracelet, LongTextsAndNullsAreSafe) {
  zvtest::LogCapture cap;
  const std::string big(5000, 'z');
  LOGA_AddLogRecord(nullptr, nullptr, 0, nullptr, 0, nullptr, 0, "%s", big.c_str());
  LOGA_AddLogA("m", nullptr, 0);
  LOGA_AddLogW(nullptr, nullptr, 0);
  auto recs = cap.Records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].text, big);
  EXPECT_EQ(recs[1].text, "");
}

TEST(Tracelet, BindingByNameReachesTheLibraryEveryTime) {
  zvtest::LogCapture cap;
  for (int i = 0; i < 50; ++i) zplat::LogByNameA("Helmora", "bound by name", 1);
  zplat::LogByNameW(u"ZORLocation", u"w", 2);
  EXPECT_EQ(cap.Count("bound by name"), 50);
  EXPECT_TRUE(cap.Has("w"));
}

TEST(Tracelet, RecordsGoToTheFileNamedByTheEnvironment) {
  // A child process with ZERIVUD_LOG set writes one line per record there.
  const std::string log = zvtest::TempPath("tracelet.log");
  auto r = zvtest::RunTool({"env", "ZERIVUD_LOG=" + log, zplat::ProgramPath(),
                            "--gtest_also_run_disabled_tests", "--gtest_filter=Tracelet.DISABLED_ChildWritesRecords"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::ifstream f(log);
  std::vector<std::string> lines;
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  std::remove(log.c_str());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Quantia"), std::string::npos);
  EXPECT_NE(lines[0].find("unkown_error"), std::string::npos);
  EXPECT_NE(lines[0].find("first 1"), std::string::npos);
  EXPECT_NE(lines[1].find("second"), std::string::npos);
}

// Runs only as the child process of the file test above.
TEST(Tracelet, DISABLED_ChildWritesRecords) {
  LOGA_AddLogRecord("Quantia", "quantia", 1, "QUANTIAA_RunLog", 0, "unkown_error", 0, "first %d", 1);
  LOGA_AddLogA("Velcona", "second", 1);
}

TEST(Tracelet, ConcurrentRecordsAreNeitherLostNorTorn) {
  zvtest::LogCapture cap;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < 200; ++i) LOGA_AddLogRecord("m", "s", i, "f", 0, "c", 0, "t%d-%d", t, i);
    });
  for (auto& t : ts) t.join();
  auto recs = cap.Records();
  EXPECT_EQ(recs.size(), 1600u);
  EXPECT_EQ(cap.Count("t7-199"), 1);
}

}  // namespace
