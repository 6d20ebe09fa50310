// Uploads end to end against the local analytics server, which decodes every body on its own
// (lengths, topic text, gzip, the records inside).
#include <dirent.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "option.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/report.h"
#include "quantia/hadoop_http_sender.h"
#include "quantia/quantia.h"
#include "quantia/sys_info.h"
#include "quantia/tests/server_env.h"
#include "quantia/tests/test_env.h"
#include "tools/testsupport/log_capture.h"

namespace {

using quantia::CHadoopHttpSender;

// A text that does not parse is recorded as a failure with the text printed, but the caller still
// gets a value back and goes on, since EXPECT does not end the test.
Json::Value Parse(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string err;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &err)) << text;
  return v;
}

// One upload as the server logged it. A member the log line lacks reads as an empty string, so an
// empty error stands both for no error entry and for a blank one.
struct Request {
  std::string topic, answer, error, path, contentType, version, proxyAuth;
  std::vector<Json::Value> records;
};

// Reads the server's whole log anew on each call, so the result grows through a test. That is why
// later checks in one test expect totals such as 4 and then 5 rather than the bodies of the last
// cycle alone.
std::vector<Request> Requests(const qtest::AnalyticsServer& server) {
  std::vector<Request> out;
  for (const auto& line : server.Requests()) {
    const Json::Value v = Parse(line);
    // The parsed value is const, so asking for a missing member yields null and does not add it.
    // Null converts to "" here, and to no iterations in the loop over the records.
    Request r{v["topic"].asString(), v["answer"].asString(), v["error"].asString(), v["path"].asString(),
              v["content_type"].asString(), v["version"].asString(), v["proxy_auth"].asString(), {}};
    for (const auto& rec : v["records"]) r.records.push_back(rec);
    out.push_back(r);
  }
  return out;
}

// Counts the threads of this process: Linux keeps one directory for each under /proc/self/task.
// The entries "." and ".." are skipped by their first character, and a directory that cannot be
// opened gives 0.
int TaskCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Gives each test its own folder and server, but the sender is one instance shared by the whole
// process. What a test changes on it therefore outlives the test unless it is put back.
class Upload : public ::testing::Test {
 protected:
  // The machine facts are fixed first so that a system record does not depend on the host, and the
  // configuration is on disk before the worker starts, so the worker cannot act on another
  // interval. A failed ASSERT here skips the test body, but TearDown still runs.
  void SetUp() override {
    quantia::CSysInfo::Instance().SetFactsForTest({"os", "cpu", "1.00 GB", "ETHERNET", "1x1"});
    ASSERT_GT(server_.port(), 0);
    Configure("-1");  // the worker never starts a cycle on its own; tests run cycles directly
    ASSERT_EQ(sender_.Start(), 1);
    ASSERT_TRUE(sender_.SetURL(server_.Url()));
  }
  void TearDown() override { sender_.Stop(); }

  // Replaces the whole file, so an extra line given in an earlier call is gone after the next one.
  // The stream is a temporary and closes at the end of its statement, so the text is written out
  // by the time the call returns. A running worker picks the change up without a restart.
  void Configure(const std::string& interval, const std::string& extra = {}) {
    const std::string dir = root_.path() + "/AppData/Roaming/Zerivud";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/Config.ini", std::ios::trunc) << "[QUANTIA]\nupload_time_space=" << interval << "\n" << extra;
  }
  void ClearCache() {
    zvtest::RunCapture({"sqlite3", DB_Quantia_CachePath(), "DELETE FROM quantia_cache;"});
  }

  // Declared before the server because the server is built from its path. Members are destroyed in
  // reverse order, so the server goes while the folder is still there.
  qtest::TempRoot root_;
  qtest::AnalyticsServer server_{root_.path()};
  CHadoopHttpSender& sender_ = CHadoopHttpSender::Instance();
};

// Writes records of six topics in mixed order, runs one cycle and compares what the server decoded
// with a copy of the cache taken beforehand. The copy has to come first, since a confirmed cycle
// leaves the cache empty.
TEST_F(Upload, EveryRecordArrivesOnceByPriorityAndLeavesOnlyWhenConfirmed) {
  QUANTIAA_SetSysID("SYS-9");
  QUANTIAA_RunLog("first", "action one \xe4\xbd\xa0\xe5\xa5\xbd");
  QUANTIAA_RunLog("second", "action two");
  QUANTIAA_UserFeedbackLog("bug", "subject", "content");
  for (int i = 0; i < 11; ++i) QUANTIAA_CheckLog("loc", ("check" + std::to_string(i)).c_str(), "c");
  QUANTIAA_ErrorLog("e1", 1, "m", "f", "x", 10, "s", "info");
  QUANTIAA_ErrorLog("e2", 2, "m", "f", "x", 20, "s", "info");
  QUANTIAA_UpdateLog("1", "2", "src", "type");
  QUANTIAA_SysInfo();
  std::map<std::string, std::vector<Json::Value>> cached;
  for (const auto& row : qtest::CacheRows()) cached[row.topic].push_back(Parse(row.content));
  // 2 run logs, 1 feedback, 11 checks, 2 errors, 1 update and 1 system record make 18.
  ASSERT_EQ(qtest::CacheRows().size(), 18u);

  sender_.HttpRangedSend();

  EXPECT_TRUE(qtest::CacheRows().empty());
  const auto reqs = Requests(server_);
  // Bodies follow the priority of the topics, not the order of writing. The 11 check records split
  // into 10 and 1 and the two error records share a body, while each action record travels in a
  // body of its own.
  const std::vector<std::pair<std::string, size_t>> expected = {
      {"pc.sysinfo", 1}, {"pc.updatelog", 1}, {"pc.errorlog", 2}, {"pc.checklog", 10},
      {"pc.checklog", 1}, {"pc.action", 1},   {"pc.action", 1},   {"pc.userfeedback", 1}};
  ASSERT_EQ(reqs.size(), expected.size());
  std::map<std::string, std::vector<Json::Value>> received;
  for (size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reqs[i].error, "");
    EXPECT_EQ(reqs[i].topic, expected[i].first);
    EXPECT_EQ(reqs[i].records.size(), expected[i].second);
    EXPECT_EQ(reqs[i].path, "/quantia/upload");
    EXPECT_EQ(reqs[i].version, "HTTP/1.0");
    EXPECT_EQ(reqs[i].contentType, "multipart/form-data; charset=utf-8; boundary=--MULTI-PARTS-FORM-DATA-BOUNDARY");
    for (const auto& rec : reqs[i].records) received[reqs[i].topic].push_back(rec);
  }
  // Compares the records of each topic in order, so a lost, doubled, altered or reordered record
  // fails here even when the counts above agree.
  EXPECT_EQ(received, cached);
}

TEST_F(Upload, AOneMebibyteRunLogTextArrivesWhole) {
  // Varied text, so that the gzip data is not trivially small.
  std::string content(1u << 20, ' ');
  uint32_t x = 12345;
  // The fixed seed gives the same text on every run, and unsigned overflow simply wraps. The
  // remainder is 0 to 74 and '0' is 48, so the characters run from 48 to 122. No zero byte can cut
  // the C string short, and the backslash, 92, has to survive JSON escaping.
  for (char& c : content) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>('0' + (x >> 16) % 75);  // '0' to 'z', with '\\' among them
  }
  QUANTIAA_RunLog("big", content.c_str());
  ASSERT_EQ(qtest::CacheRows().size(), 1u);
  sender_.HttpRangedSend();
  EXPECT_TRUE(qtest::CacheRows().empty());
  const auto reqs = Requests(server_);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].error, "");
  EXPECT_EQ(reqs[0].topic, "pc.action");
  ASSERT_EQ(reqs[0].records.size(), 1u);
  const Json::Value& entry = reqs[0].records[0]["payload"]["logs"][0];
  EXPECT_EQ(entry["type"].asString(), "big");
  EXPECT_TRUE(entry["content"].asString() == content);  // not printed: 1 MiB
}

TEST_F(Upload, EachBodyGoesOutAPauseAfterTheAnswerBeforeIt) {
  // The next body is made ready within the pause; the pause itself stays between the bodies.
  constexpr size_t kBodies = 8;
  // Each run log goes out in its own body, so eight records give eight bodies and seven pauses to
  // measure.
  for (size_t i = 0; i < kBodies; ++i) QUANTIAA_RunLog("paced", std::to_string(i).c_str());
  sender_.HttpRangedSend();
  EXPECT_TRUE(qtest::CacheRows().empty());
  const auto lines = server_.Requests();
  ASSERT_EQ(lines.size(), kBodies);
  for (size_t i = 1; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    // Both times are the server's own, so no two clocks are compared. The client cannot have the
    // answer before the server begins it, so delays only lengthen the measured gap, and with no
    // upper bound a slow machine does not fail the test.
    const double answerBegan = Parse(lines[i - 1])["answering"].asDouble();
    const double nextArrived = Parse(lines[i])["received"].asDouble();
    EXPECT_GE(nextArrived - answerBegan, CHadoopHttpSender::kBetweenBodiesMs / 1000.0);
  }
}

TEST_F(Upload, ACycleEndsWithTheBodyThatCrossesItsLimitAndHandsTheRestBack) {
  // Texts that gzip shrinks by about a fifth: three bodies stay under 1 MiB, the fourth crosses it.
  constexpr size_t kRecords = 5;
  uint32_t x = 99;
  for (size_t r = 0; r < kRecords; ++r) {
    // At roughly 320,000 bytes each after gzip, three bodies come to about 960,000, under the
    // 1,048,576 of 1 MiB, and the fourth brings the sum to about 1,280,000. The generator runs on
    // from record to record, so the texts differ.
    std::string content(400000, ' ');
    for (char& c : content) {
      x = x * 1103515245 + 12345;
      c = static_cast<char>('0' + (x >> 16) % 75);
    }
    QUANTIAA_RunLog("large", content.c_str());
  }
  sender_.HttpRangedSend();
  EXPECT_EQ(Requests(server_).size(), 4u);
  // The record left is not held for this process: another one may send it at once.
  const auto left = zvtest::RunCapture(
      {"sqlite3", DB_Quantia_CachePath(), "SELECT count(*), count(claim_owner) FROM quantia_cache;"});
  // SQL's count of a column leaves out NULLs, so "1|0" means one row is left and it has no claim
  // owner.
  EXPECT_EQ(left.out, "1|0\n");
  sender_.HttpRangedSend();
  EXPECT_EQ(Requests(server_).size(), 5u);
  EXPECT_TRUE(qtest::CacheRows().empty());
}

// Runs one cycle for each kind of answer with two fresh records, and looks at whether both left
// the cache or both stayed.
TEST_F(Upload, AnswersDecideWhichRecordsStay) {
  struct Case {
    const char* mode;
    bool confirmed;
  };
  const Case cases[] = {{"Y", true},        {"yes", true},     {"YES", true},      {"N", false},
                        {"busy", false},    {"retry", false},  {"true", false},    {"missing", false},
                        {"nonjson", false}, {"500", false},    {"split", true},    {"big", false}};
  size_t requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Removes the two records an unconfirmed case left behind. Otherwise they would be sent along
    // with the next case's and upset both the record count and the cache count.
    ClearCache();
    server_.SetMode(c.mode);
    QUANTIAA_CheckLog("loc", c.mode, "c");
    QUANTIAA_CheckLog("loc", c.mode, "d");
    sender_.HttpRangedSend();
    EXPECT_EQ(qtest::CacheRows().size(), c.confirmed ? 0u : 2u);
    const auto reqs = Requests(server_);
    ASSERT_EQ(reqs.size(), ++requests);  // one body; an unconfirmed one ends the cycle
    EXPECT_EQ(reqs.back().records.size(), 2u);
  }
  // A server that is down: nothing leaves the cache.
  zvtest::LogCapture log;
  ClearCache();
  // Has to come last, as the server is not started again in this test.
  server_.Shutdown();
  QUANTIAA_CheckLog("loc", "down", "c");
  sender_.HttpRangedSend();
  EXPECT_EQ(qtest::CacheRows().size(), 1u);
  // Code 7 is libcurl's failure to connect. The three escaped bytes are a full-width comma in
  // UTF-8. The literal is split after them because a hex escape takes every hex digit that
  // follows, and would swallow the "e" of "error".
  EXPECT_TRUE(log.Has("Quantia: send data failed![request failed\xef\xbc\x8c" "error code: 7]"));
  EXPECT_TRUE(log.Has("Quantia: connect to " + server_.Url()));
}

// A single record serves all three cycles: it stays after the "N", is sent again and stays after
// the 500, and is still there when the URL is empty. Hence one row and two requests at the end.
TEST_F(Upload, LogsOfACycle) {
  zvtest::LogCapture log;
  server_.SetMode("N");
  QUANTIAA_CheckLog("l", "f", "c");
  sender_.HttpRangedSend();
  EXPECT_TRUE(log.Has("Quantia: recv {\"isSuccessed\":\"N\"}"));
  server_.SetMode("500");
  sender_.HttpRangedSend();
  EXPECT_TRUE(log.Has("Quantia: send data failed![request error [500]]"));
  for (const auto& r : log.Records()) {
    if (r.module != "Quantia") continue;
    EXPECT_EQ(r.source, "HadoopHttpSender");
    // rfind with position 0 tests for a prefix only. The spelling "unkown_error" is the category
    // text the log records carry, so it must match letter for letter.
    EXPECT_EQ(r.category, r.text.rfind("Quantia: connect to ", 0) == 0 || r.text.rfind("Quantia: recv ", 0) == 0
                              ? "client_debug"
                              : "unkown_error")
        << r.text;
  }
  // Without a URL nothing is sent and the records stay.
  log.Clear();
  sender_.SetURL("");
  sender_.HttpRangedSend();
  EXPECT_TRUE(log.Has("Quantia: m_cHttpURL is empty"));
  EXPECT_EQ(qtest::CacheRows().size(), 1u);
  EXPECT_EQ(Requests(server_).size(), 2u);
}

TEST_F(Upload, HostSubstitutionServesEveryBodyOfTheCycle) {
  const std::string dir = root_.path() + "/AppData/Roaming/Zerivud";
  // The mapping is on disk before the sender is restarted and given the URL again. The name ends
  // in .invalid, a reserved domain that does not resolve, so a body can reach the local server
  // only through the substitute.
  std::ofstream(dir + "/Address.ini") << "[HostMap]\nenabled=1\n[MappedHosts]\nanalytics.invalid=127.0.0.1\n";
  sender_.Stop();
  ASSERT_EQ(sender_.Start(), 1);
  sender_.SetURL(server_.Url("analytics.invalid"));
  // Eleven check records make bodies of 10 and 1, and the run log adds a third, so the substitute
  // has to serve more than one body.
  for (int i = 0; i < 11; ++i) QUANTIAA_CheckLog("l", "f", std::to_string(i).c_str());
  QUANTIAA_RunLog("a", "b");
  sender_.HttpRangedSend();
  EXPECT_EQ(Requests(server_).size(), 3u);
  EXPECT_TRUE(qtest::CacheRows().empty());
  // The substitute serves one cycle: the next one goes to the URL's host, a name that does not
  // resolve, so the connection fails and the record stays.
  zvtest::LogCapture log;
  QUANTIAA_RunLog("c", "d");
  sender_.HttpRangedSend();
  EXPECT_EQ(Requests(server_).size(), 3u);
  EXPECT_EQ(qtest::CacheRows().size(), 1u);
  EXPECT_TRUE(log.Has("Quantia:connect quantia server failed![" + server_.Url("analytics.invalid") +
                      "][http connect failed]"));
}

TEST_F(Upload, ADeadSubstituteIsDroppedAndTheUrlsHostServesTheRestOfTheCycle) {
  // 127.0.0.3 is loopback too, but nothing listens there: every connection is refused.
  const std::string dir = root_.path() + "/AppData/Roaming/Zerivud";
  std::ofstream(dir + "/Address.ini") << "[HostMap]\nenabled=1\n[MappedHosts]\n127.0.0.1=127.0.0.3\n";
  sender_.Stop();
  ASSERT_EQ(sender_.Start(), 1);
  sender_.SetURL(server_.Url());
  QUANTIAA_SysInfo();
  QUANTIAA_CheckLog("l", "f", "c");
  QUANTIAA_RunLog("a", "b");
  zvtest::LogCapture log;
  sender_.HttpRangedSend();
  EXPECT_TRUE(
      log.Has("Quantia: send data failed![request failed\xef\xbc\x8c"
              "error code: 7]"));
  const auto reqs = Requests(server_);
  // The three topics give three bodies. The first attempt was refused at the substitute's address
  // and never reached this server, so it leaves no entry in the log.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].topic, "pc.sysinfo");  // the body that failed on the substitute, sent again
  EXPECT_TRUE(qtest::CacheRows().empty());
}

TEST_F(Upload, ProxyCredentialsComeFromTheOptionRecord) {
  // Changing the environment while another thread reads it is a data race, so the worker is
  // stopped before the proxy variables are touched and started again after.
  sender_.Stop();
  // The braces zero the structure. The copies below write no terminator, so the zeros behind them
  // are what end the strings.
  OPNS_ProxyConfig proxy{};
  proxy.type = 1;
  const std::u16string user = u"puser", password = u"p\u00e4ss";
  std::copy(user.begin(), user.end(), proxy.user);
  std::copy(password.begin(), password.end(), proxy.password);
  ASSERT_EQ(OPNA_SetConfig(OPN_CONFIG_PROXY, &proxy), 0);
  // The environment names the proxy, as the system's preconfigured settings would; the local
  // server plays it and sees the request for the real host.
  setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(server_.port())).c_str(), 1);
  // libcurl connects directly to hosts listed in these variables. An entry inherited from the
  // shell could bypass the proxy and send the request to a name that does not resolve.
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  ASSERT_EQ(sender_.Start(), 1);
  sender_.SetURL("http://analytics.invalid/quantia/upload");
  server_.SetMode("ask");  // the proxy asks for credentials (the 407 round is not logged)
  QUANTIAA_CheckLog("l", "f", "via proxy");
  sender_.HttpRangedSend();
  sender_.Stop();  // its worker reads the environment in libcurl
  unsetenv("http_proxy");
  const auto reqs = Requests(server_);
  ASSERT_EQ(reqs.size(), 1u);
  // A plain HTTP request to a proxy carries the full URL where a direct one has only the path, so
  // this shows that the request went by way of the proxy.
  EXPECT_EQ(reqs[0].path, "http://analytics.invalid/quantia/upload");
  // Basic credentials: base64 of the UTF-8 text "puser:p\u00e4ss".
  EXPECT_EQ(reqs[0].proxyAuth, "Basic cHVzZXI6cMOkc3M=");
  EXPECT_TRUE(qtest::CacheRows().empty());
}

TEST_F(Upload, StopDuringASlowUploadEndsTheWorkerAndKeepsTheRecords) {
  zvtest::LogCapture log;
  server_.SetMode("slow");
  QUANTIAA_CheckLog("l", "f", "slow");
  // The logging library writes from a thread of its own, started at the first record: counted
  // from here on, only the worker comes and goes.
  LOGA_AddLogA("Quantia", "threads counted", 0);
  const int tasks = TaskCount();
  Configure("1");  // the worker runs a cycle on its next pass
  // Waits until the server has logged the request, so that Stop falls in the middle of an upload
  // and not before it.
  ASSERT_TRUE(qtest::AnalyticsServer::WaitFor([&] { return !server_.Requests().empty(); }));
  sender_.Stop();
  EXPECT_FALSE(sender_.Running());
  // The worker was already running when the threads were counted, so a lower number now means that
  // its thread has really ended.
  EXPECT_LT(TaskCount(), tasks);
  EXPECT_EQ(qtest::CacheRows().size(), 1u);
  // Code 42 is libcurl's abort by callback: the transfer was broken off from the client's side,
  // not by a timeout or by the server.
  EXPECT_TRUE(log.Has("Quantia: send data failed![request failed\xef\xbc\x8c" "error code: 42]"));
  EXPECT_FALSE(log.Has("CUtilThread - TerminateThread\r\n"));
}

TEST_F(Upload, TheWorkerUploadsAtTheConfiguredInterval) {
  // No cycle is run directly in this test, so only the worker can empty the cache. Five run logs
  // make five bodies.
  for (int i = 0; i < 5; ++i) QUANTIAA_RunLog("tick", std::to_string(i).c_str());
  Configure("1");
  ASSERT_TRUE(qtest::AnalyticsServer::WaitFor([] { return qtest::CacheRows().empty(); }));
  EXPECT_EQ(Requests(server_).size(), 5u);
  // Through the exports: the configured address wins over the given one.
  sender_.Stop();
  Configure("1", "upload_address=" + server_.Url() + "\n");
  // The sixth request arriving at the local server shows that the address from the configuration
  // was used, as the one given here is not the server's.
  QUANTIAA_Start("http://127.0.0.1:1/unused");
  QUANTIAA_RunLog("via", "exports");
  ASSERT_TRUE(qtest::AnalyticsServer::WaitFor([] { return qtest::CacheRows().empty(); }));
  EXPECT_EQ(Requests(server_).size(), 6u);
  QUANTIAA_Stop();
  EXPECT_FALSE(sender_.Running());
}

TEST_F(Upload, TwoProcessesSharingTheCacheUploadEachRecordOnce) {
  // With this process's own worker stopped, the two peers alone compete for the records.
  sender_.Stop();
  constexpr int kRecords = 60;
  for (int i = 0; i < kRecords; ++i) QUANTIAA_RunLog("shared", ("r" + std::to_string(i)).c_str());
  for (int i = 0; i < 12; ++i) QUANTIAA_CheckLog("shared", "c", ("k" + std::to_string(i)).c_str());
  Configure("1");
  const std::string peer = zplat::ProgramDir() + "/quantia_upload_peer";
  // The peers poll for this file and then stop and return 0, so creating it ends both of them.
  const std::string stopFile = root_.path() + "/stop";
  std::vector<pid_t> pids;
  for (int p = 0; p < 2; ++p) {
    const pid_t pid = zplat::SpawnProcess(peer, {peer, server_.Url(), stopFile});
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
  }
  // Kept in a variable and asserted only after the peers are stopped and waited for. A fatal
  // failure here would leave the test at once, with both processes still running.
  const bool drained = qtest::AnalyticsServer::WaitFor([] { return qtest::CacheRows().empty(); });
  std::ofstream(stopFile) << "stop\n";
  for (pid_t pid : pids) EXPECT_EQ(zplat::WaitProcess(pid), 0);
  ASSERT_TRUE(drained);
  // How the records fall into bodies depends on which peer takes them, so the texts are counted
  // instead of the requests. The multiset keeps duplicates: a size of 72, 60 plus 12, equal to the
  // number of distinct texts means that none was lost and none sent twice.
  std::multiset<std::string> seen;
  for (const auto& r : Requests(server_)) {
    EXPECT_EQ(r.error, "");
    for (const auto& rec : r.records) {
      seen.insert(r.topic == "pc.action" ? rec["payload"]["logs"][0]["content"].asString() : rec["content"].asString());
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kRecords + 12));
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
}

}  // namespace

namespace {

size_t CountLogs(zvtest::LogCapture& log, const std::string& prefix) {
  size_t n = 0;
  for (const auto& r : log.Records()) n += r.text.rfind(prefix, 0) == 0;
  return n;
}

// Adds to the teardown the resetting of the cache limits, time limits and stop wait. They are held
// outside the fixture and would carry over into the next test, and TearDown runs even when an
// ASSERT has cut the test short.
class UploadFaults : public Upload {
 protected:
  void TearDown() override {
    DB_Quantia_SetLimitsForTesting(0, 0, 0, 0);
    sender_.SetTimeLimitsForTesting(CHadoopHttpSender::kConnectBudgetMs,
                                    CHadoopHttpSender::kRequestDeadlineMs);
    sender_.SetStopWaitForTesting(CHadoopHttpSender::kStopWaitMs);
    Upload::TearDown();
  }
};

// The refused record is second in priority, so the three bodies after it show that the cycle goes
// on. Five requests in the first cycle and one in each of the next four make 9, and the record
// written afterwards makes the tenth.
TEST_F(UploadFaults, ARefusedRecordDoesNotStopTheOthersAndIsSetAsideAfterFiveRefusals) {
  server_.SetMode("refuse=REFUSED-ONE");
  QUANTIAA_UpdateLog("REFUSED-ONE", "2", "src", "type");
  QUANTIAA_SysInfo();
  QUANTIAA_CheckLog("l", "f", "checked");
  QUANTIAA_RunLog("a", "b");
  QUANTIAA_UserFeedbackLog("t", "s", "c");
  zvtest::LogCapture log;
  sender_.HttpRangedSend();
  auto reqs = Requests(server_);
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[1].topic, "pc.updatelog");
  EXPECT_EQ(reqs[1].answer, "N");
  ASSERT_EQ(qtest::CacheRows().size(), 1u);
  EXPECT_EQ(qtest::CacheRows()[0].topic, "pc.updatelog");
  for (int cycle = 2; cycle <= 5; ++cycle) sender_.HttpRangedSend();
  EXPECT_EQ(Requests(server_).size(), 9u);  // offered once per cycle
  EXPECT_EQ(CountLogs(log, "Quantia: 1 record(s) of pc.updatelog set aside after 5 refusals"), 1u);
  // Set aside: not offered again, still cached, and it holds nothing else back.
  QUANTIAA_RunLog("after", "set aside");
  // The first of these cycles sends the new record. The second has only the set-aside record
  // before it and must send nothing.
  sender_.HttpRangedSend();
  sender_.HttpRangedSend();
  reqs = Requests(server_);
  ASSERT_EQ(reqs.size(), 10u);
  EXPECT_EQ(reqs.back().topic, "pc.action");
  ASSERT_EQ(qtest::CacheRows().size(), 1u);
  EXPECT_EQ(qtest::CacheRows()[0].topic, "pc.updatelog");
}

TEST_F(UploadFaults, AClientErrorSetsTheRecordsAsideAtOnce) {
  server_.SetMode("reject=BAD-RECORD");
  QUANTIAA_CheckLog("l", "f", "BAD-RECORD");
  QUANTIAA_RunLog("a", "b");
  zvtest::LogCapture log;
  sender_.HttpRangedSend();
  EXPECT_EQ(Requests(server_).size(), 2u);
  EXPECT_TRUE(log.Has("Quantia: send data failed![request error [400]]"));
  EXPECT_EQ(CountLogs(log, "Quantia: 1 record(s) of pc.checklog set aside, the server answered 400"), 1u);
  // A second cycle adds no request: the rejected record is still in the cache but no longer
  // offered.
  sender_.HttpRangedSend();
  EXPECT_EQ(Requests(server_).size(), 2u);
  EXPECT_EQ(qtest::CacheRows().size(), 1u);
}

TEST_F(UploadFaults, TheCacheIsBoundedOldestActionRecordsGoFirst) {
  zvtest::LogCapture log;
  // At most five records here. A zero does not mean a bound of nothing: with all four at zero,
  // records are still cached and the age limit still applies, as the steps below show.
  DB_Quantia_SetLimitsForTesting(5, 0, 0, 0);
  QUANTIAA_CheckLog("l", "f", "c0");
  QUANTIAA_CheckLog("l", "f", "c1");
  for (int i = 0; i < 5; ++i) QUANTIAA_RunLog("a", ("a" + std::to_string(i)).c_str());
  auto contents = [] {
    std::vector<std::string> out;
    for (const auto& row : qtest::CacheRows()) {
      const Json::Value v = Parse(row.content);
      out.push_back(row.topic == "pc.action" ? v["payload"]["logs"][0]["content"].asString()
                                             : v["content"].asString());
    }
    return out;
  };
  // c0, c1, a0, a1 and a2 fill the cache. Then a3 pushes out a0 and a4 pushes out a1, one log line
  // for each. The check records stay although they are the oldest.
  EXPECT_EQ(contents(), (std::vector<std::string>{"c0", "c1", "a2", "a3", "a4"}));
  EXPECT_EQ(
      CountLogs(log, "Tablevane: cache bounds reached, 1 record(s) evicted, 0 of them past the age limit"),
      2u);
  // Past the byte cap: the cap is what is stored now, so one more action record pushes one out.
  DB_Quantia_SetLimitsForTesting(0, 0, 0, 0);
  const auto sum =
      zvtest::RunCapture({"sqlite3", DB_Quantia_CachePath(), "SELECT SUM(bytes) FROM quantia_cache;"});
  // The new record is as long as the one it displaces, so evicting a2 alone brings the sum back to
  // the cap.
  DB_Quantia_SetLimitsForTesting(0, std::stoll(sum.out), 0, 0);
  QUANTIAA_RunLog("a", "a5");
  EXPECT_EQ(contents(), (std::vector<std::string>{"c0", "c1", "a3", "a4", "a5"}));
  // Past the age limit: a record made 31 days ago goes at the next write.
  DB_Quantia_SetLimitsForTesting(0, 0, 0, 0);
  ASSERT_EQ(zvtest::RunCapture({"sqlite3", DB_Quantia_CachePath(),
                                "UPDATE quantia_cache SET added = added - 31 * 86400 WHERE id = (SELECT "
                                "MIN(id) FROM quantia_cache);"})
                .status,
            0);
  QUANTIAA_RunLog("a", "a6");
  // The aged row is the one with the lowest id, c0. It goes although action records are present,
  // so age comes before the rule that spares the other topics.
  EXPECT_EQ(contents(), (std::vector<std::string>{"c1", "a3", "a4", "a5", "a6"}));
  EXPECT_EQ(
      CountLogs(log, "Tablevane: cache bounds reached, 1 record(s) evicted, 1 of them past the age limit"),
      1u);
  // A record over the record cap is not cached at all.
  DB_Quantia_SetLimitsForTesting(0, 0, 0, 2000);
  QUANTIAA_RunLog("big", std::string(3000, 'x').c_str());
  EXPECT_EQ(qtest::CacheRows().size(), 5u);
  EXPECT_EQ(CountLogs(log, "Tablevane: a record of "), 1u);
  // What is left goes out as it is.
  sender_.HttpRangedSend();
  EXPECT_TRUE(qtest::CacheRows().empty());
  // c1 takes one body and the four action records one each.
  EXPECT_EQ(Requests(server_).size(), 5u);
}

TEST_F(UploadFaults, ADamagedCacheFileIsMovedAsideAndANewOneMade) {
  const std::string path = DB_Quantia_CachePath();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // 8192 bytes that do not begin with SQLite's file header, so the first write has to find the
  // file unusable.
  std::ofstream(path) << std::string(8192, 'g');
  zvtest::LogCapture log;
  QUANTIAA_RunLog("after", "damage");
  ASSERT_EQ(qtest::CacheRows().size(), 1u);
  EXPECT_EQ(CountLogs(log, "Tablevane: damaged cache moved aside to " + path + ".damaged-"), 1u);
  size_t aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path())) {
    if (e.path().filename().string().rfind("quantia.db.damaged-", 0) == 0) {
      ++aside;
      // The unchanged size shows that the old file was moved whole rather than cut or rewritten.
      EXPECT_EQ(std::filesystem::file_size(e.path()), 8192u);
    }
  }
  EXPECT_EQ(aside, 1u);
  sender_.HttpRangedSend();
  EXPECT_TRUE(qtest::CacheRows().empty());
  EXPECT_EQ(Requests(server_).size(), 1u);
  // Readable by its owner only, journal included.
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((path + "-wal").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(UploadFaults, TheRecordsOfAKilledUploaderAreSentAtOnceByAnotherProcess) {
  sender_.Stop();
  QUANTIAA_CheckLog("l", "f", "held by the dead");
  server_.SetMode("slow");
  Configure("1");
  const std::string peer = zplat::ProgramDir() + "/quantia_upload_peer";
  // Nothing creates this stop file, so the peer ends only by the signal below.
  const pid_t pid = zplat::SpawnProcess(peer, {peer, server_.Url(), root_.path() + "/never"});
  ASSERT_GT(pid, 0);
  // Once the server has logged the request, the peer holds the record with its upload under way.
  ASSERT_TRUE(qtest::AnalyticsServer::WaitFor([&] { return !server_.Requests().empty(); }));
  // SIGKILL cannot be caught, so the peer has no chance to give the record back.
  kill(pid, SIGKILL);
  EXPECT_EQ(zplat::WaitProcess(pid), 128 + SIGKILL);
  server_.SetMode("Y");
  // Keeps this process's worker from starting a cycle, so the second request can only come from
  // the direct call below.
  Configure("-1");
  ASSERT_EQ(sender_.Start(), 1);
  sender_.SetURL(server_.Url());
  sender_.HttpRangedSend();
  EXPECT_TRUE(qtest::CacheRows().empty());
  const auto reqs = Requests(server_);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].records.at(0)["content"].asString(), "held by the dead");
}

TEST_F(UploadFaults, AnHttpsUploadRunningAtExitEndsCleanly) {
  std::filesystem::create_directories(root_.path() + "/tls");
  qtest::AnalyticsServer tls(root_.path() + "/tls", {}, {}, {"ANALYTICS_SERVER_SILENT=1"});
  ASSERT_GT(tls.port(), 0);
  sender_.Stop();
  Configure("1");
  const std::string peer = zplat::ProgramDir() + "/quantia_exit_peer";
  const std::string url = "https://127.0.0.1:" + std::to_string(tls.port()) + "/quantia/upload";
  const std::string go = root_.path() + "/go";
  // Whether an exit collides with a running handshake depends on timing, so the round is repeated.
  // The server's log keeps growing, which is why the wait compares it with the number of the
  // round.
  for (size_t run = 1; run <= 20; ++run) {
    SCOPED_TRACE(run);
    // A file left from the previous round would let the new peer go before its upload has begun.
    std::filesystem::remove(go);
    const pid_t pid = zplat::SpawnProcess(peer, {peer, url, go});
    ASSERT_GT(pid, 0);
    // The peer exits while its worker waits in the TLS handshake.
    ASSERT_TRUE(qtest::AnalyticsServer::WaitFor([&] { return tls.Requests().size() >= run; }));
    std::ofstream(go) << "go\n";
    EXPECT_EQ(zplat::WaitProcess(pid), 0);
  }
}

TEST_F(UploadFaults, ProxyCredentialsOnlyWhenAskedAndOnlyForTheirProxy) {
  sender_.Stop();
  const std::string proxyHostPort = "127.0.0.1:" + std::to_string(server_.port());
  setenv("http_proxy", ("http://" + proxyHostPort).c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  ASSERT_EQ(sender_.Start(), 1);
  sender_.SetURL("http://analytics.invalid/quantia/upload");
  // An ASSERT in a lambda returns from the lambda only, so a failure here is recorded but does not
  // end the test. The sender is not restarted between the calls, so each setting has to take
  // effect at the next cycle.
  auto configure = [](const std::u16string& server) {
    OPNS_ProxyConfig proxy{};
    proxy.type = 1;
    std::copy(server.begin(), server.end(), proxy.server);
    const std::u16string user = u"puser", password = u"secret";
    std::copy(user.begin(), user.end(), proxy.user);
    std::copy(password.begin(), password.end(), proxy.password);
    ASSERT_EQ(OPNA_SetConfig(OPN_CONFIG_PROXY, &proxy), 0);
  };
  // A proxy that does not ask gets no credentials, although they are configured for it.
  configure(zplat::Utf8ToUtf16(proxyHostPort));
  QUANTIAA_CheckLog("l", "f", "not asked");
  sender_.HttpRangedSend();
  auto reqs = Requests(server_);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].proxyAuth, "");
  EXPECT_TRUE(qtest::CacheRows().empty());
  // Credentials configured for another proxy never reach this one, even when it asks.
  configure(u"other.proxy:3128");
  server_.SetMode("ask");
  QUANTIAA_CheckLog("l", "f", "asked");
  sender_.HttpRangedSend();
  EXPECT_EQ(Requests(server_).size(), 1u);  // the 407 answers are not logged
  EXPECT_EQ(qtest::CacheRows().size(), 1u);
  // For this proxy they go once it asks.
  configure(zplat::Utf8ToUtf16(proxyHostPort));
  // Sends the record that the cycle before could not deliver, which makes the second logged
  // request.
  sender_.HttpRangedSend();
  sender_.Stop();  // its worker reads the environment in libcurl
  unsetenv("http_proxy");
  reqs = Requests(server_);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].proxyAuth, "Basic cHVzZXI6c2VjcmV0");  // base64 of "puser:secret"
  EXPECT_TRUE(qtest::CacheRows().empty());
}

TEST_F(UploadFaults, ADrippingServerCannotHoldAnUpload) {
  // Shortens the limit on the whole request to 300 ms. Code 28 below is libcurl's timeout, so the
  // upload was ended by the clock and not by the server.
  sender_.SetTimeLimitsForTesting(CHadoopHttpSender::kConnectBudgetMs, 300);
  server_.SetMode("drip");
  QUANTIAA_CheckLog("l", "f", "dripped");
  zvtest::LogCapture log;
  sender_.HttpRangedSend();
  EXPECT_TRUE(
      log.Has("Quantia: send data failed![request failed\xef\xbc\x8c"
              "error code: 28]"));
  EXPECT_EQ(qtest::CacheRows().size(), 1u);
}

TEST_F(UploadFaults, ControlCharactersOfAnAnswerAreEscapedInTheLog) {
  server_.SetMode("ctl");
  QUANTIAA_CheckLog("l", "f", "c");
  zvtest::LogCapture log;
  sender_.HttpRangedSend();
  // The doubled backslashes match visible escape sequences in the log, not the characters
  // themselves.
  EXPECT_TRUE(log.Has("Quantia: recv {\"isSuccessed\":\"N\"}\\r\\nQuantia: forged\\x1b[2J"));
  for (const auto& r : log.Records()) {
    // A raw line break would let an answer start what looks like a log line of its own, and a raw
    // escape character could steer a terminal showing the log.
    EXPECT_EQ(r.text.find_first_of("\r\n\x1b"), std::string::npos) << r.text;
  }
}

TEST_F(UploadFaults, TheConfigurationIsReadAgainOnlyWhenItChanged) {
  const uint64_t reads = CHadoopHttpSender::ConfigReadsForTesting();
  const uint64_t passes = sender_.PassesForTesting();
  // Thirty passes give the worker ample occasion to read the file again. The check allows one
  // read, which leaves room for a worker that takes up the file from SetUp only after the count
  // was noted.
  ASSERT_TRUE(qtest::AnalyticsServer::WaitFor([&] { return sender_.PassesForTesting() >= passes + 30; }));
  EXPECT_LE(CHadoopHttpSender::ConfigReadsForTesting() - reads, 1u);
  QUANTIAA_RunLog("config", "changed");
  Configure("1");
  ASSERT_TRUE(qtest::AnalyticsServer::WaitFor([] { return qtest::CacheRows().empty(); }));
  EXPECT_EQ(Requests(server_).size(), 1u);
}

TEST_F(UploadFaults, AWorkerThatOverrunsTheStopFinishesOnItsOwn) {
  // Shared with the hook, which the left-behind session keeps until its worker ends.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, release = false;
  };
  auto gate = std::make_shared<Gate>();
  // Holds the worker inside its cycle. Waiting on the condition variable gives up the mutex, so
  // the test can lock it to see "entered" and later to set "release".
  sender_.SetCycleHookForTesting([gate] {
    std::unique_lock<std::mutex> lk(gate->mu);
    gate->entered = true;
    gate->cv.notify_all();
    gate->cv.wait(lk, [&] { return gate->release; });
  });
  auto debug = std::make_shared<std::vector<std::string>>();
  auto debugMu = std::make_shared<std::mutex>();
  // The sink can be called from another thread, so the list has its own mutex. Text and mutex are
  // shared pointers captured by value, so they last as long as the sink does.
  zplat::SetDebugSink([debug, debugMu](const std::string& text) {
    std::lock_guard<std::mutex> lk(*debugMu);
    debug->push_back(text);
  });
  QUANTIAA_RunLog("left", "behind");
  Configure("1");
  {
    std::unique_lock<std::mutex> lk(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lk, std::chrono::seconds(60), [&] { return gate->entered; }));
  }
  sender_.SetStopWaitForTesting(50);
  // The stop waits 50 ms, gives up on the held worker and reports it through the debug sink, which
  // is the single message expected below.
  sender_.Stop();  // returns though the worker is held in its cycle
  zplat::SetDebugSink(nullptr);
  {
    std::lock_guard<std::mutex> lk(*debugMu);
    EXPECT_EQ(*debug, std::vector<std::string>{"CUtilThread - TerminateThread\r\n"});
  }
  EXPECT_FALSE(sender_.Running());
  // A new start works at once, beside the old worker.
  Configure("-1");
  ASSERT_EQ(sender_.Start(), 1);
  ASSERT_TRUE(sender_.SetURL(server_.Url()));
  // The gate is still closed, yet this cycle runs to its end, so the hook does not hold the new
  // session.
  sender_.HttpRangedSend();
  EXPECT_TRUE(qtest::CacheRows().empty());
  // Counted with the new worker running and the old one still held, so the number falls when the
  // old one ends.
  const int tasks = TaskCount();
  {
    std::lock_guard<std::mutex> lk(gate->mu);
    gate->release = true;
  }
  gate->cv.notify_all();
  // The old worker sees its stop, ends, and takes its session with it.
  ASSERT_TRUE(qtest::AnalyticsServer::WaitFor([&] { return TaskCount() < tasks; }));
  // The one request is from the direct cycle: the released worker ended without sending anything
  // more.
  EXPECT_EQ(Requests(server_).size(), 1u);
}

}  // namespace
