// Uploads end to end against the local analytics server, which decodes every body on its own
// (lengths, topic text, gzip, the records inside).
#include <gtest/gtest.h>
#include <json/json.h>

#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "option.h"
#include "platform/module.h"
#include "platform/process.h"
#include "quantia/hadoop_http_sender.h"
#include "quantia/quantia.h"
#include "quantia/sys_info.h"
#include "quantia/tests/server_env.h"
#include "quantia/tests/test_env.h"
#include "tools/testsupport/log_capture.h"

namespace {

using quantia::CHadoopHttpSender;

Json::Value Parse(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string err;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &err)) << text;
  return v;
}

struct Request {
  std::string topic, answer, error, path, contentType, version, proxyAuth;
  std::vector<Json::Value> records;
};

std::vector<Request> Requests(const qtest::AnalyticsServer& server) {
  std::vector<Request> out;
  for (const auto& line : server.Requests()) {
    const Json::Value v = Parse(line);
    Request r{v["topic"].asString(), v["answer"].asString(), v["error"].asString(), v["path"].asString(),
              v["content_type"].asString(), v["version"].asString(), v["proxy_auth"].asString(), {}};
    for (const auto& rec : v["records"]) r.records.push_back(rec);
    out.push_back(r);
  }
  return out;
}

int TaskCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

class Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    quantia::CSysInfo::Instance().SetFactsForTest({"os", "cpu", "1.00 GB", "ETHERNET", "1x1"});
    ASSERT_GT(server_.port(), 0);
    Configure("-1");  // the worker never starts a cycle on its own; tests run cycles directly
    ASSERT_EQ(sender_.Start(), 1);
    ASSERT_TRUE(sender_.SetURL(server_.Url()));
  }
  void TearDown() override { sender_.Stop(); }

  void Configure(const std::string& interval, const std::string& extra = {}) {
    const std::string dir = root_.path() + "/AppData/Roaming/Zerivud";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/Config.ini", std::ios::trunc) << "[QUANTIA]\nupload_time_space=" << interval << "\n" << extra;
  }
  void ClearCache() {
    zvtest::RunCapture({"sqlite3", DB_Quantia_CachePath(), "DELETE FROM quantia_cache;"});
  }

  qtest::TempRoot root_;
  qtest::AnalyticsServer server_{root_.path()};
  CHadoopHttpSender& sender_ = CHadoopHttpSender::Instance();
};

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
  ASSERT_EQ(qtest::CacheRows().size(), 18u);

  sender_.HttpRangedSend();

  EXPECT_TRUE(qtest::CacheRows().empty());
  const auto reqs = Requests(server_);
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
  EXPECT_EQ(received, cached);
}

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
  server_.Shutdown();
  QUANTIAA_CheckLog("loc", "down", "c");
  sender_.HttpRangedSend();
  EXPECT_EQ(qtest::CacheRows().size(), 1u);
  EXPECT_TRUE(log.Has("Quantia: send data failed![request failed\xef\xbc\x8c" "error code: 7]"));
  EXPECT_TRUE(log.Has("Quantia: connect to " + server_.Url()));
}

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
  std::ofstream(dir + "/Address.ini") << "[HostMap]\nenabled=1\n[MappedHosts]\nanalytics.invalid=127.0.0.1\n";
  sender_.Stop();
  ASSERT_EQ(sender_.Start(), 1);
  sender_.SetURL(server_.Url("analytics.invalid"));
  for (int i = 0; i < 11; ++i) QUANTIAA_CheckLog("l", "f", std::to_string(i).c_str());
  QUANTIAA_RunLog("a", "b");
  sender_.HttpRangedSend();
  EXPECT_EQ(Requests(server_).size(), 3u);
  EXPECT_TRUE(qtest::CacheRows().empty());
  // And the next cycle too.
  QUANTIAA_RunLog("c", "d");
  sender_.HttpRangedSend();
  EXPECT_EQ(Requests(server_).size(), 4u);
  EXPECT_TRUE(qtest::CacheRows().empty());
}

TEST_F(Upload, ProxyCredentialsComeFromTheOptionRecord) {
  sender_.Stop();
  OPNS_ProxyConfig proxy{};
  proxy.type = 1;
  const std::u16string user = u"puser", password = u"p\u00e4ss";
  std::copy(user.begin(), user.end(), proxy.user);
  std::copy(password.begin(), password.end(), proxy.password);
  ASSERT_EQ(OPNA_SetConfig(OPN_CONFIG_PROXY, &proxy), 0);
  // The environment names the proxy, as the system's preconfigured settings would; the local
  // server plays it and sees the request for the real host.
  setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(server_.port())).c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  ASSERT_EQ(sender_.Start(), 1);
  sender_.SetURL("http://analytics.invalid/quantia/upload");
  QUANTIAA_CheckLog("l", "f", "via proxy");
  sender_.HttpRangedSend();
  unsetenv("http_proxy");
  const auto reqs = Requests(server_);
  ASSERT_EQ(reqs.size(), 1u);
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
  ASSERT_TRUE(qtest::AnalyticsServer::WaitFor([&] { return !server_.Requests().empty(); }));
  sender_.Stop();
  EXPECT_FALSE(sender_.Running());
  EXPECT_LT(TaskCount(), tasks);
  EXPECT_EQ(qtest::CacheRows().size(), 1u);
  EXPECT_TRUE(log.Has("Quantia: send data failed![request failed\xef\xbc\x8c" "error code: 42]"));
  EXPECT_FALSE(log.Has("CUtilThread - TerminateThread\r\n"));
}

TEST_F(Upload, TheWorkerUploadsAtTheConfiguredInterval) {
  for (int i = 0; i < 5; ++i) QUANTIAA_RunLog("tick", std::to_string(i).c_str());
  Configure("1");
  ASSERT_TRUE(qtest::AnalyticsServer::WaitFor([] { return qtest::CacheRows().empty(); }));
  EXPECT_EQ(Requests(server_).size(), 5u);
  // Through the exports: the configured address wins over the given one.
  sender_.Stop();
  Configure("1", "upload_address=" + server_.Url() + "\n");
  QUANTIAA_Start("http://127.0.0.1:1/unused");
  QUANTIAA_RunLog("via", "exports");
  ASSERT_TRUE(qtest::AnalyticsServer::WaitFor([] { return qtest::CacheRows().empty(); }));
  EXPECT_EQ(Requests(server_).size(), 6u);
  QUANTIAA_Stop();
  EXPECT_FALSE(sender_.Running());
}

TEST_F(Upload, TwoProcessesSharingTheCacheUploadEachRecordOnce) {
  sender_.Stop();
  constexpr int kRecords = 60;
  for (int i = 0; i < kRecords; ++i) QUANTIAA_RunLog("shared", ("r" + std::to_string(i)).c_str());
  for (int i = 0; i < 12; ++i) QUANTIAA_CheckLog("shared", "c", ("k" + std::to_string(i)).c_str());
  Configure("1");
  const std::string peer = zplat::ProgramDir() + "/quantia_upload_peer";
  const std::string stopFile = root_.path() + "/stop";
  std::vector<pid_t> pids;
  for (int p = 0; p < 2; ++p) {
    const pid_t pid = zplat::SpawnProcess(peer, {peer, server_.Url(), stopFile});
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
  }
  const bool drained = qtest::AnalyticsServer::WaitFor([] { return qtest::CacheRows().empty(); });
  std::ofstream(stopFile) << "stop\n";
  for (pid_t pid : pids) EXPECT_EQ(zplat::WaitProcess(pid), 0);
  ASSERT_TRUE(drained);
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
