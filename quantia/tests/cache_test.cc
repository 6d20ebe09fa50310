// The cache as other programs see it: the sqlite3 tool reads what the exports wrote, from
// threads and from several processes at once; Start and Stop and the configured URL.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/module.h"
#include "platform/process.h"
#include "quantia/hadoop_http_sender.h"
#include "quantia/quantia.h"
#include "quantia/tests/test_env.h"
#include "tools/testsupport/log_capture.h"

namespace {

TEST(Cache, TextsWithQuotesAndSqlAreStoredLiterally) {
  qtest::TempRoot root;
  const char* nasty = "x'); DELETE FROM quantia_cache; -- \"quoted\" \\ back \xe4\xbd\xa0\xe5\xa5\xbd";
  // Both calls return -1 and both rows are still in the cache, so here -1 does not mean that the
  // record was lost.
  EXPECT_EQ(QUANTIAA_RunLog("'; DROP TABLE quantia_cache; --", nasty), -1);
  EXPECT_EQ(QUANTIAA_CheckLog("a", "b", "c"), -1);
  const auto rows = qtest::CacheRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].topic, "pc.action");
  // The expected value carries its own quotes and escapes: the member is compared in its JSON
  // spelling, not as raw text.
  EXPECT_EQ(qtest::PythonMember(rows[0].content, "['payload']['logs'][0]['content']"),
            "\"x'); DELETE FROM quantia_cache; -- \\\"quoted\\\" \\\\ back \xe4\xbd\xa0\xe5\xa5\xbd\"");
  EXPECT_EQ(qtest::PythonMember(rows[0].content, "['payload']['logs'][0]['type']"),
            "\"'; DROP TABLE quantia_cache; --\"");
  EXPECT_EQ(rows[1].topic, "pc.checklog");
}

TEST(Cache, WritersInThreadsAndProcessesLoseNothing) {
  qtest::TempRoot root;
  // 4 x 25 records from threads and 2 x 40 from processes make 180 distinct contents.
  constexpr int kThreads = 4, kPerThread = 25, kPerProcess = 40;
  const std::string writer = zplat::ProgramDir() + "/quantia_cache_writer";
  std::vector<pid_t> pids;
  for (const char* tag : {"procA", "procB"}) {
    // The processes start before the threads and are waited for after them, so their writes can
    // overlap.
    const pid_t pid = zplat::SpawnProcess(writer, {writer, tag, std::to_string(kPerProcess)});
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string c = "thread" + std::to_string(t) + "-" + std::to_string(i);
        QUANTIAA_RunLog("thread", c.c_str());
      }
    });
  }
  for (auto& th : threads) th.join();
  for (pid_t pid : pids) EXPECT_EQ(zplat::WaitProcess(pid), 0);

  std::set<std::string> contents;
  for (const auto& row : qtest::CacheRows()) {
    EXPECT_EQ(row.topic, "pc.action");
    const size_t at = row.content.find("\"content\":\"");
    ASSERT_NE(at, std::string::npos);
    // 11 is the length of the searched text "content":" with its quotes. The contents hold no
    // quote of their own, so the next one ends the value.
    contents.insert(row.content.substr(at + 11, row.content.find('"', at + 11) - at - 11));
  }
  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPerThread; ++i) expected.insert("thread" + std::to_string(t) + "-" + std::to_string(i));
  for (const char* tag : {"procA", "procB"})
    for (int i = 0; i < kPerProcess; ++i) expected.insert(std::string(tag) + "-" + std::to_string(i));
  EXPECT_EQ(contents, expected);
  // The set would hide a record stored twice; comparing the number of rows with the number of
  // expected contents exposes it.
  EXPECT_EQ(qtest::CacheRows().size(), expected.size());
}

// The sender is one instance per process and does not run again after Stop, so a test that needs
// it running cannot follow this one in the same process.
TEST(Cache, StartTakesTheConfiguredAddressAndStopEndsTheSender) {
  qtest::TempRoot root;
  zvtest::LogCapture log;
  auto& sender = quantia::CHadoopHttpSender::Instance();
  EXPECT_EQ(QUANTIAA_Start(nullptr), 0);  // starts the sender, sets no URL
  EXPECT_TRUE(sender.Running());
  EXPECT_EQ(sender.URL(), "");
  EXPECT_EQ(QUANTIAA_Start("http://given.example/upload"), 0);
  EXPECT_EQ(sender.URL(), "http://given.example/upload");
  EXPECT_TRUE(log.Has("Quantia:SetURL[0:http://given.example/upload]"));

  const std::string dir = root.path() + "/AppData/Roaming/Zerivud";
  std::filesystem::create_directories(dir);
  // The entry under [Other] is a decoy. The right one has a different letter case and surrounding
  // blanks, and it must win over the URL passed to Start.
  std::ofstream(dir + "/Config.ini") << "[Other]\nupload_address=http://wrong/\n[quantia]\n Upload_Address = http://configured:8080/q \n";
  EXPECT_EQ(QUANTIAA_Start("http://given.example/upload"), 0);
  EXPECT_EQ(sender.URL(), "http://configured:8080/q");

  EXPECT_EQ(QUANTIAA_Stop(), 0);
  EXPECT_TRUE(log.Has("Quantia:Stop"));
  EXPECT_FALSE(sender.Running());
  EXPECT_EQ(sender.URL(), "");
  // A later start sets the URL but does not start the sender again; records are still cached.
  std::filesystem::remove(dir + "/Config.ini");
  EXPECT_EQ(QUANTIAA_Start("http://again/"), 0);
  EXPECT_EQ(sender.URL(), "http://again/");
  EXPECT_FALSE(sender.Running());
  // The temporary root started without records, so the single row counted below is this one,
  // cached although the sender is stopped.
  EXPECT_EQ(QUANTIAA_RunLog("a", "b"), -1);
  EXPECT_EQ(qtest::CacheRows().size(), 1u);
}

}  // namespace
