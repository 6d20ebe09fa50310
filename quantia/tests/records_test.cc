// Records built through the exports, read back from the cache with the sqlite3 tool and checked
// against fixed texts and Python's json.
#include "quantia/records.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "quantia/quantia.h"
#include "quantia/sys_info.h"
#include "quantia/tests/test_env.h"
#include "tools/testsupport/log_capture.h"
#include "tools/testsupport/temp_dir.h"

namespace {

using quantia::CSysInfo;

// The fixture's zone is eight hours east of UTC, so 05:02:04.123 UTC becomes 13:02:04.123 in the
// text below, followed by the zone offset.
constexpr int64_t kStampMs = 1473310924123;  // 2016-09-08 05:02:04.123 UTC
constexpr char kStampText[] = "20160908130204123+0800";

// Each test starts from the same state: an empty cache root, a fixed zone and clock held as
// members, and machine facts injected by SetUp. A record therefore has one exact expected text.
// Most tests call an export, fetch the cached row through OnlyRecord and compare it whole or
// member by member. The identity slots stay empty until a test fills them.
class Records : public ::testing::Test {
 protected:
  void SetUp() override {
    // CSysInfo is one instance for the whole process, so facts and identity left by an earlier
    // test are cleared before new ones go in.
    CSysInfo::Instance().ResetForTest();
    // The order is OS version, processor, memory, adapter, resolution. The leading blanks of the
    // first two must survive into the record.
    CSysInfo::Instance().SetFactsForTest({" 7 Professional 6.1.7601", "  Intel(R) Core(TM) i7-4770 CPU @ 3.40GHz",
                                          "8.00 GB", "ETHERNET", "1920\u00d71080"});
  }
  // Gives each of the seven slots a distinct value, so a slot written under the wrong member name
  // shows up in the golden texts. No record carries all seven: feedback, for one, has neither cid
  // nor uid.
  void SetIdentity() {
    QUANTIAA_SetSysID("SYS-1");
    QUANTIAA_SetSessionID("sess-0123456789abcdef");
    QUANTIAA_SetUID("42");
    QUANTIAA_SetCID("c7");
    QUANTIAA_SetClientVersion("6.1.0.10");
    QUANTIAA_SetClientLang("en");
    QUANTIAA_SetClientFont("\u5fae\u8f6f\u96c5\u9ed1");
  }
  // The one record that the call cached, after checking its topic and its form.
  std::string OnlyRecord(const std::string& topic) {
    const auto rows = qtest::CacheRows();
    EXPECT_EQ(rows.size(), 1u);
    // EXPECT_EQ lets the function go on after a failure, so this return keeps rows[0] from being
    // read when the cache is empty.
    if (rows.size() != 1) return {};
    EXPECT_EQ(rows[0].topic, topic);
    // Parsing and rewriting must give the same bytes back, so a wrong member order, a stray blank
    // or a missing final newline fails here.
    EXPECT_EQ(qtest::PythonCanonical(rows[0].content), rows[0].content);
    return rows[0].content;
  }

  qtest::TempRoot root_;
  // POSIX zone strings count hours west of Greenwich as positive, so CST-8 means UTC+8.
  qtest::ZoneGuard zone_{"CST-8"};
  // The clock takes microseconds and the constant is in milliseconds, hence the factor.
  qtest::FixedClock clock_{kStampMs * 1000};
};

struct Golden {
  const char* name;
  // Stored now and run later, because the case's own cache root has to exist before the record is
  // written.
  std::function<int()> call;
  const char* topic;
  std::string text;
};

TEST_F(Records, EveryTopicHasItsGoldenText) {
  SetIdentity();
  // Members are sorted by name, so each case splices the stamp in at its sorted place, for example
  // after resolution and before sys_id.
  const std::string common = std::string("\"stamp\":\"") + kStampText + "\"";
  // The less plain inputs are covered too: quotes, newline and tab in error_info come out escaped
  // while the accented letter stays raw, and checklog's null content becomes an empty text. The
  // runlog and interfacelog cases share a topic and differ in payload_type and in the members of
  // their log entry.
  const std::vector<Golden> table = {
      {"sysinfo", [] { return QUANTIAA_SysInfo(); }, "pc.sysinfo",
       "{\"app\":\"zerivud_zor\",\"client_font\":\"\u5fae\u8f6f\u96c5\u9ed1\",\"client_lang\":\"en\","
       "\"client_version\":\"6.1.0.10\",\"cpu\":\"  Intel(R) Core(TM) i7-4770 CPU @ 3.40GHz\",\"enable_uac\":\"0\","
       "\"network_adapter\":\"ETHERNET\",\"os\":\"windows\",\"os_memory\":\"8.00 GB\","
       "\"os_version\":\" 7 Professional 6.1.7601\",\"resolution\":\"1920\u00d71080\"," + common +
           ",\"sys_id\":\"SYS-1\"}\n"},
      {"errorlog", [] { return QUANTIAA_ErrorLog("crash", 3, "Kiteport", "server.cc", "CUDPSrv::Start", 120, "s1",
                                                 "bind \"failed\"\n\t\u00e9"); },
       "pc.errorlog",
       "{\"app\":\"zerivud_zor\",\"cid\":\"c7\",\"client_version\":\"6.1.0.10\","
       "\"error_info\":\"bind \\\"failed\\\"\\n\\t\u00e9\",\"error_type\":\"crash\",\"file_line\":120,"
       "\"file_name\":\"server.cc\",\"level\":3,\"method_name\":\"CUDPSrv::Start\",\"module_name\":\"Kiteport\","
       "\"os\":\"windows\",\"os_version\":\" 7 Professional 6.1.7601\",\"scene_id\":\"s1\","
       "\"session_id\":\"sess-0123456789abcdef\"," + common + ",\"sys_id\":\"SYS-1\",\"uid\":\"42\"}\n"},
      {"updatelog", [] { return QUANTIAA_UpdateLog("6.0", "6.1", "auto", "full"); }, "pc.updatelog",
       "{\"app\":\"zerivud_zor\",\"cid\":\"c7\",\"from_version\":\"6.0\",\"os\":\"windows\","
       "\"os_version\":\" 7 Professional 6.1.7601\"," + common +
           ",\"sys_id\":\"SYS-1\",\"uid\":\"42\",\"up_src\":\"auto\",\"up_type\":\"full\",\"up_version\":\"6.1\"}\n"},
      {"checklog", [] { return QUANTIAA_CheckLog("launcher", "start_main_exe", nullptr); }, "pc.checklog",
       "{\"app\":\"zerivud_zor\",\"cid\":\"c7\",\"client_version\":\"6.1.0.10\",\"content\":\"\","
       "\"function\":\"start_main_exe\",\"location\":\"launcher\",\"os\":\"windows\","
       "\"session_id\":\"sess-0123456789abcdef\"," + common + ",\"sys_id\":\"SYS-1\",\"uid\":\"42\"}\n"},
      {"feedback", [] { return QUANTIAA_UserFeedbackLog("bug", "Login", "It hangs"); }, "pc.userfeedback",
       "{\"app\":\"zerivud_zor\",\"client_version\":\"6.1.0.10\",\"content\":\"It hangs\",\"os\":\"windows\"," +
           common + ",\"subject\":\"Login\",\"sys_id\":\"SYS-1\",\"type\":\"bug\"}\n"},
      {"runlog", [] { return QUANTIAA_RunLog("open_chat", "group 7"); }, "pc.action",
       "{\"app\":\"zerivud_zor\",\"client_version\":\"6.1.0.10\",\"device\":\"\",\"os\":\"windows\","
       "\"os_version\":\" 7 Professional 6.1.7601\",\"payload\":{\"logs\":[{\"content\":\"group 7\","
       "\"type\":\"open_chat\"}]},\"payload_type\":\"run_log\"," + common + ",\"sys_id\":\"SYS-1\"}\n"},
      {"interfacelog", [] { return QUANTIAA_InterfaceLog("login", "17", "350"); }, "pc.action",
       "{\"app\":\"zerivud_zor\",\"client_version\":\"6.1.0.10\",\"device\":\"\",\"os\":\"windows\","
       "\"os_version\":\" 7 Professional 6.1.7601\",\"payload\":{\"logs\":[{\"id\":\"17\",\"time\":\"350\","
       "\"type\":\"login\"}]},\"payload_type\":\"interface_log\"," + common + ",\"sys_id\":\"SYS-1\"}\n"},
  };
  for (const auto& g : table) {
    SCOPED_TRACE(g.name);
    qtest::TempRoot fresh;  // one cache per case
    // The export returns -1 here, yet its record is in the cache, as the next line shows.
    EXPECT_EQ(g.call(), -1);
    // OnlyRecord insists on exactly one row, so with a shared root the second case would find two
    // and fail.
    EXPECT_EQ(OnlyRecord(g.topic), g.text);
  }
}

TEST_F(Records, BeforeAnySetterIdentityIsEmptyAndMachineFactsAreFilled) {
  // This second reset drops the facts that SetUp injected, so the record has to be filled from the
  // real machine.
  CSysInfo::Instance().ResetForTest();
  EXPECT_EQ(QUANTIAA_SysInfo(), -1);
  const std::string text = OnlyRecord("pc.sysinfo");
  for (const char* slot : {"sys_id", "client_version", "client_lang", "client_font"}) {
    // PythonMember returns JSON, so an empty text arrives as two quote characters, not as an empty
    // string.
    EXPECT_EQ(qtest::PythonMember(text, std::string("['") + slot + "']"), "\"\"") << slot;
  }
  // The machine's own facts, worked out by Python from the same sources.
  const auto expected = zvtest::RunCapture(
      {zvtest::PythonPath(), "-c",
       "import json,os\n"
       "b=os.sysconf('SC_PAGE_SIZE')*os.sysconf('SC_PHYS_PAGES')/1048576\n"
       "print(json.dumps('%.2f MB'%b if b<1024 else '%.2f GB'%(b/1024)))\n"});
  // Python's print ends its line with a newline and PythonMember writes none, so one is added
  // before comparing.
  EXPECT_EQ(qtest::PythonMember(text, "['os_memory']") + "\n", expected.out);
  EXPECT_NE(qtest::PythonMember(text, "['os_version']"), "\"\"");
  EXPECT_NE(qtest::PythonMember(text, "['cpu']"), "\"\"");
  EXPECT_EQ(qtest::PythonMember(text, "['enable_uac']"), "\"0\"");
}

TEST_F(Records, NullTextsCountAsEmptyAndIntegersStayNumbers) {
  // The line number is the largest 32-bit signed value and the level is negative; both must come
  // through without quotes or change.
  EXPECT_EQ(QUANTIAA_ErrorLog(nullptr, -7, nullptr, nullptr, nullptr, 2147483647, nullptr, nullptr), -1);
  const std::string text = OnlyRecord("pc.errorlog");
  EXPECT_EQ(qtest::PythonMember(text, "['level']"), "-7");
  EXPECT_EQ(qtest::PythonMember(text, "['file_line']"), "2147483647");
  // The first six were passed as null; uid is empty because this test never calls SetIdentity.
  for (const char* m : {"error_type", "module_name", "file_name", "method_name", "scene_id", "error_info", "uid"}) {
    EXPECT_EQ(qtest::PythonMember(text, std::string("['") + m + "']"), "\"\"") << m;
  }
}

TEST_F(Records, RunLogExMakesOneEntryPerMemberInNameOrder) {
  // The expected payloads have blanks after commas and colons because PythonMember uses Python's
  // default separators; the stored record has none.
  struct Case {
    const char* input;
    std::string payload;  // Python's rendering of the payload member
  };
  // Values become texts: true is 1, false is 0, a real gets six decimals, and null, arrays and
  // objects become empty. Integers are cut to 32 signed bits: 4294967295 has all low bits set and
  // gives -1, while 9007199254740993 is 2^53 + 1 and gives 1, which a detour through a double
  // would turn into 0. Comments in the input are accepted. Input that is not an object with
  // members still makes a record, with a null payload.
  const std::vector<Case> cases = {
      {"{\"b\": true, \"a\": 1.5, \"c\": [1, 2]}",
       "{\"logs\": [{\"content\": \"1.500000\", \"type\": \"a\"}, {\"content\": \"1\", \"type\": \"b\"}, "
       "{\"content\": \"\", \"type\": \"c\"}]}"},
      {"// comment\n{\"s\": \"x\u00e9\", \"n\": null, \"o\": {\"k\": 1}, \"f\": false, \"neg\": -12, "
       "\"big\": 4294967295, \"wide\": 9007199254740993, \"r\": -0.25 /* c */}",
       "{\"logs\": [{\"content\": \"-1\", \"type\": \"big\"}, {\"content\": \"0\", \"type\": \"f\"}, "
       "{\"content\": \"\", \"type\": \"n\"}, {\"content\": \"-12\", \"type\": \"neg\"}, "
       "{\"content\": \"\", \"type\": \"o\"}, {\"content\": \"-0.250000\", \"type\": \"r\"}, "
       "{\"content\": \"x\u00e9\", \"type\": \"s\"}, {\"content\": \"1\", \"type\": \"wide\"}]}"},
      {"[1, 2]", "null"},
      {"word", "null"},
      {"", "null"},
      {"{}", "null"},
      {"{\"a\": ", "null"},
      {"\"text\"", "null"},
      {"42", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    qtest::TempRoot fresh;
    EXPECT_EQ(QUANTIAA_RunLogEx(c.input), -1);
    const std::string text = OnlyRecord("pc.action");
    EXPECT_EQ(qtest::PythonMember(text, "['payload']"), c.payload);
    EXPECT_EQ(qtest::PythonMember(text, "['payload_type']"), "\"run_log\"");
  }
  qtest::TempRoot fresh;
  EXPECT_EQ(QUANTIAA_RunLogEx(nullptr), -1);
  EXPECT_EQ(qtest::PythonMember(OnlyRecord("pc.action"), "['payload']"), "null");
}

// A client running with a decimal comma still writes decimal points into its records.
TEST_F(Records, NumbersDoNotDependOnTheLocale) {
  // The German locale is built into a temporary directory, so the machine need not have it
  // installed.
  zvtest::TempDir locales("quantia-locale");
  ASSERT_EQ(
      zvtest::RunCapture({"localedef", "-i", "de_DE", "-f", "UTF-8", locales.File("de_DE.UTF-8")}).status, 0);
  // The C library looks for locales under LOCPATH, so it has to be set before setlocale.
  setenv("LOCPATH", locales.path().c_str(), 1);
  ASSERT_NE(setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
  char probe[32];
  std::snprintf(probe, sizeof probe, "%f", 1.5);
  EXPECT_STREQ(probe, "1,500000");  // the locale is in force
  EXPECT_EQ(QUANTIAA_RunLogEx("{\"a\": 1.5, \"b\": -0.25}"), -1);
  const std::string payload = qtest::PythonMember(OnlyRecord("pc.action"), "['payload']");
  char memory[64];
  // Formatted while the decimal comma is in force; 3 GB plus 512 MB is 3.5 GB.
  quantia::CSysInfo::FormatMemory((3ull << 30) + (512ull << 20), memory);
  // Locale and environment belong to the whole process, so both are put back once the results are
  // held in payload and memory.
  setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
  EXPECT_EQ(payload,
            "{\"logs\": [{\"content\": \"1.500000\", \"type\": \"a\"}, "
            "{\"content\": \"-0.250000\", \"type\": \"b\"}]}");
  EXPECT_STREQ(memory, "3.50 GB");
}

TEST_F(Records, HighBytesPassUnchanged) {
  // A text in another code page is not UTF-8; its bytes reach the record text unchanged.
  const std::string text = quantia::BuildRunLog("t", "caf\xe9 \xc3\xa9");
  // The built text is checked directly: the lone e9 byte is not valid UTF-8, and the Python
  // helpers decode strictly and would fail on it.
  EXPECT_NE(text.find("\"content\":\"caf\xe9 \xc3\xa9\""), std::string::npos) << text;
}

TEST_F(Records, SettersKeepSlotsAndLogWithTheSessionMasked) {
  zvtest::LogCapture log;
  EXPECT_EQ(QUANTIAA_SetUID("42"), 0);
  // A null is logged and returns 0 but leaves the slot alone, which is why uid is still 42 in the
  // record below.
  EXPECT_EQ(QUANTIAA_SetUID(nullptr), 0);
  EXPECT_EQ(QUANTIAA_SetSessionID("secret-session-token-WXYZ"), 0);
  EXPECT_EQ(QUANTIAA_SetSessionID("abc"), 0);
  EXPECT_EQ(QUANTIAA_SetClientLang("chs"), 0);
  EXPECT_EQ(QUANTIAA_CheckLog("a", "b", "c"), -1);
  const std::string text = OnlyRecord("pc.checklog");
  EXPECT_EQ(qtest::PythonMember(text, "['uid']"), "\"42\"");
  EXPECT_EQ(qtest::PythonMember(text, "['session_id']"), "\"abc\"");

  EXPECT_TRUE(log.Has("Quantia:SetUID[0:42]"));
  EXPECT_TRUE(log.Has("Quantia:SetUID[0:(null)]"));
  // The mask keeps the last four characters and the length, 25 here. A text as short as abc shows
  // only its length.
  EXPECT_TRUE(log.Has("Quantia:SetSessionId[0:****WXYZ(25)]"));
  EXPECT_TRUE(log.Has("Quantia:SetSessionId[0:****(3)]"));
  EXPECT_TRUE(log.Has("Quantia:SetClientLang[0:chs]"));
  for (const auto& r : log.Records()) {
    EXPECT_EQ(r.text.find("secret-session"), std::string::npos);
    EXPECT_EQ(r.module, "Quantia");
    EXPECT_EQ(r.source, "Quantia_Function");
    EXPECT_EQ(r.category, "client_debug");
    EXPECT_EQ(r.level, 0);
  }
  EXPECT_EQ(log.Records().at(0).function, "QUANTIAA_SetUID");
}

TEST_F(Records, ControlExportsReturnZero) {
  EXPECT_EQ(_QUANTIAA_RunlogWithFileTrans(5), 0);
  // The list compiles only while all seven setters have the same signature.
  for (auto set : {QUANTIAA_SetSysID, QUANTIAA_SetSessionID, QUANTIAA_SetUID, QUANTIAA_SetCID,
                   QUANTIAA_SetClientVersion, QUANTIAA_SetClientLang, QUANTIAA_SetClientFont}) {
    EXPECT_EQ(set("x"), 0);
    EXPECT_EQ(set(nullptr), 0);
  }
}

// Setters replace slots while other threads build records from them.
TEST_F(Records, IdentityChangesWhileRecordsAreBuilt) {
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    // The loop is bounded as well as stoppable, so it may end before the builders do.
    for (int i = 0; !stop.load() && i < 2000; ++i) {
      const std::string v = "uid-" + std::to_string(i % 100);
      QUANTIAA_SetUID(v.c_str());
      QUANTIAA_SetSysID(v.c_str());
    }
  });
  std::vector<std::thread> builders;
  for (int t = 0; t < 3; ++t) {
    builders.emplace_back([] {
      for (int i = 0; i < 100; ++i) {
        const std::string text = quantia::BuildCheckLog("l", "f", "c");
        // Only the member's presence is checked, since its value depends on how the threads
        // interleave.
        ASSERT_NE(text.find("\"uid\":\""), std::string::npos);
      }
    });
  }
  // Builders are joined first so that the setter can keep changing slots while they work. It must
  // then be joined before stop, which it holds by reference, goes out of scope.
  for (auto& b : builders) b.join();
  stop = true;
  setter.join();
}

}  // namespace
