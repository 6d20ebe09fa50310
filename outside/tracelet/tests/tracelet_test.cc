#include "tracelet.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/logbind.h"
#include "platform/module.h"
#include "tools/testsupport/child_test.h"
#include "tools/testsupport/log_capture.h"
#include "tools/testsupport/run_tool.h"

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
  auto r = zvtest::RunTool({"env", "ZV_CHILD_TEST=1", "ZERIVUD_LOG=" + log, zplat::ProgramPath(),
                            "--gtest_filter=TraceletChild.WritesRecords"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::ifstream f(log);
  std::vector<std::string> lines;
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  std::remove(log.c_str());
  ASSERT_EQ(lines.size(), 3u);
  // The whole line: local time to the millisecond, thread id, then every field of the record.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[[1-9]\d*\] )"
                                                    R"(Quantia quantia:1 QUANTIAA_RunLog L0 unkown_error \| first 1)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[[1-9]\d*\] )"
                                                    R"(Velcona :0  L1  \| second)")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(.{23} \[[1-9]\d*\] m s:-7 f L-3 c \| third 1234567890)")))
      << lines[2];
}

// Runs only as the child process of the file test above.
ZV_CHILD_TEST(TraceletChild, WritesRecords) {
  LOGA_AddLogRecord("Quantia", "quantia", 1, "QUANTIAA_RunLog", 0, "unkown_error", 0, "first %d", 1);
  LOGA_AddLogA("Velcona", "second", 1);
  LOGA_AddLogRecord("m", "s", -7, "f", -3, "c", 0, "third %d", 1234567890);
}

// This test binary run as a child process with ZERIVUD_LOG set; its log's lines.
struct ChildRun {
  int status = -1;
  std::vector<std::string> lines;
  mode_t mode = 0;  // permission bits of the log file
};

ChildRun RunChild(const std::string& test) {
  const std::string log = zvtest::TempPath("tracelet.log");
  auto r = zvtest::RunTool({"env", "ZV_CHILD_TEST=1", "ZERIVUD_LOG=" + log, zplat::ProgramPath(),
                            "--gtest_filter=TraceletChild." + test});
  ChildRun out;
  out.status = r.status;
  struct stat st {};
  if (stat(log.c_str(), &st) == 0) out.mode = st.st_mode & 07777;
  std::ifstream f(log);
  for (std::string l; std::getline(f, l);) out.lines.push_back(l);
  std::remove(log.c_str());
  return out;
}

// The text after the record's fields, and the thread id in brackets.
std::string TextOf(const std::string& line) {
  const size_t bar = line.find(" | ");
  return bar == std::string::npos ? std::string() : line.substr(bar + 3);
}
std::string ThreadOf(const std::string& line) {
  const size_t open = line.find(" ["), close = line.find("] ");
  return open == std::string::npos || close == std::string::npos ? std::string()
                                                                  : line.substr(open + 2, close - open - 2);
}

constexpr int kThreads = 8;
constexpr int kPerThread = 3000;

TEST(Tracelet, RecordsOfManyThreadsAreAllInTheFileInOrderAfterANormalExit) {
  const ChildRun run = RunChild("ManyThreads");
  ASSERT_EQ(run.status, 0);
  ASSERT_EQ(run.lines.size(), static_cast<size_t>(kThreads * kPerThread + 1));
  std::map<int, int> next;                  // thread -> next expected sequence number
  std::map<int, std::string> thread_ids;    // thread -> the id its lines carry
  for (const std::string& line : run.lines) {
    int t = -1, i = -1;
    char tail = 0;
    const std::string text = TextOf(line);
    if (text == "last") continue;
    ASSERT_EQ(std::sscanf(text.c_str(), "t%d-%d%c", &t, &i, &tail), 2) << line;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(i, next[t]) << "thread " << t << " out of order: " << line;
    next[t] = i + 1;
    const std::string id = ThreadOf(line);
    if (thread_ids.count(t) == 0) thread_ids[t] = id;
    EXPECT_EQ(id, thread_ids[t]) << line;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread) << "thread " << t;
  // Every thread carries its own id (all ran at the same time, so none was reused).
  std::set<std::string> distinct;
  for (const auto& [t, id] : thread_ids) distinct.insert(id);
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
  EXPECT_EQ(TextOf(run.lines.back()), "last");
}

ZV_CHILD_TEST(TraceletChild, ManyThreads) {
  std::latch all_started(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([t, &all_started] {
      all_started.arrive_and_wait();
      for (int i = 0; i < kPerThread; ++i) {
        if (i % 2 == 0)
          LOGA_AddLogRecord("Kiteport", "s", i, "f", 0, "KTP_MODULE", 0, "t%d-%d", t, i);
        else
          LOGA_AddTrace("t%d-%d", t, i);
      }
    });
  for (auto& t : ts) t.join();
  LOGA_AddLogA("Velcona", "last", 1);
  // The process ends right after: what is buffered must still reach the file.
}

TEST(Tracelet, FlushPutsEveryEarlierRecordInTheFile) {
  const ChildRun run = RunChild("FlushesThenEndsAbruptly");
  ASSERT_EQ(run.status, 0);
  ASSERT_GE(run.lines.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(TextOf(run.lines[static_cast<size_t>(i)]), "before " + std::to_string(i));
}

ZV_CHILD_TEST(TraceletChild, FlushesThenEndsAbruptly) {
  for (int i = 0; i < 100; ++i) LOGA_AddLogRecord("Kiteport", "s", 1, "f", 0, "KTP_MODULE", 0, "before %d", i);
  TRCL_Flush();
  _exit(0);  // no exit handling: only what the flush wrote is there
}

TEST(Tracelet, RecordsReachTheFileSoonWithoutFlushOrExit) {
  const ChildRun run = RunChild("WaitsForItsOwnRecord");
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(TextOf(run.lines[0]), "soon");
}

ZV_CHILD_TEST(TraceletChild, WaitsForItsOwnRecord) {
  LOGA_AddLogA("Velcona", "soon", 1);
  const char* path = std::getenv("ZERIVUD_LOG");
  // Waits on the file itself; a writer that never wrote would leave the child here until the
  // parent's ctest timeout, so give up after a generous bound and say so.
  for (int i = 0; i < 60000; ++i) {
    std::ifstream f(path);
    std::string line;
    if (std::getline(f, line) && TextOf(line) == "soon") _exit(0);
    usleep(1000);
  }
  _exit(1);
}

TEST(Tracelet, AForkedChildWritesItsOwnRecordsAndNotTheParents) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not support threads started after fork";
#else
  const ChildRun run = RunChild("Forks");
  ASSERT_EQ(run.status, 0);
  std::vector<std::string> texts;
  for (const auto& l : run.lines) texts.push_back(TextOf(l));
  std::multiset<std::string> seen(texts.begin(), texts.end());
  EXPECT_EQ(seen.count("parent before fork"), 1u);
  EXPECT_EQ(seen.count("parent buffered at fork"), 1u);
  EXPECT_EQ(seen.count("forked child"), 1u);
  EXPECT_EQ(seen.count("parent after fork"), 1u);
  EXPECT_EQ(texts.size(), 4u);
  // The forked child's line carries its own thread id, not the parent's.
  std::string parent_id, child_id;
  for (const auto& l : run.lines) {
    if (TextOf(l) == "parent before fork") parent_id = ThreadOf(l);
    if (TextOf(l) == "forked child") child_id = ThreadOf(l);
  }
  EXPECT_NE(parent_id, child_id);
#endif
}

ZV_CHILD_TEST(TraceletChild, Forks) {
  // The parent's writer has started and settled (a thread that is still starting may hold a
  // sanitizer's allocator lock, which a forked child would inherit locked) ...
  LOGA_AddLogA("Velcona", "parent before fork", 1);
  TRCL_Flush();
  // ... and holds this line in its buffer when the fork happens.
  LOGA_AddLogA("Velcona", "parent buffered at fork", 1);
  const pid_t pid = fork();
  if (pid == 0) {
    LOGA_AddLogA("Velcona", "forked child", 1);
    std::exit(0);  // a normal end: its own record is written, the parent's is not repeated
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  LOGA_AddLogA("Velcona", "parent after fork", 1);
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

namespace {

// Five ordinary records, then the end that the test names. Runs only as a child of the test
// below.
void FiveRecords() {
  for (int i = 0; i < 5; ++i) LOGA_AddLogA("Velcona", ("record " + std::to_string(i)).c_str(), 1);
}
TEST(Tracelet, DISABLED_ChildAborts) {
  FiveRecords();
  std::abort();
}
TEST(Tracelet, DISABLED_ChildSegfaults) {
  FiveRecords();
  // A store to a read-only page: a fault that no sanitizer sees coming.
  void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  *static_cast<volatile int*>(page) = 1;
}
TEST(Tracelet, DISABLED_ChildStoresThroughNull) {
  FiveRecords();
  // In sanitizer builds the checker reports this and ends the process before any fault.
  volatile int* nowhere = nullptr;
  *nowhere = 1;
}
TEST(Tracelet, DISABLED_ChildIsTerminated) {
  FiveRecords();
  raise(SIGTERM);
}
TEST(Tracelet, DISABLED_ChildLogsAnErrorThenEndsAbruptly) {
  FiveRecords();
  LOGA_AddLogRecord("Kiteport", "udp_srv", 1, "CUDPSrv::Start", 2, "unkown_error", 0, "server failed");
  _exit(0);  // no exit handling: only what the error record wrote is there
}

std::atomic<int> g_ownHandlerRuns{0};
TEST(Tracelet, DISABLED_ChildHandlesItsOwnAbortSignal) {
  // The program's handler was there before the first record: it still gets the signal, and
  // the process and its logging go on.
  struct sigaction act {};
  act.sa_handler = [](int) { g_ownHandlerRuns.fetch_add(1); };
  sigaction(SIGABRT, &act, nullptr);
  FiveRecords();
  raise(SIGABRT);
  LOGA_AddLogA("Velcona", g_ownHandlerRuns.load() == 1 ? "went on" : "handler missed", 1);
}

TEST(Tracelet, BufferedRecordsSurviveAFatalEnd) {
  struct Case {
    const char* child;
    int status;  // -1: any failure
    size_t lines;
  } cases[] = {
      {"DISABLED_ChildAborts", 128 + SIGABRT, 5},
      {"DISABLED_ChildSegfaults", -1, 5},  // a sanitizer reports it and exits on its own terms
      {"DISABLED_ChildStoresThroughNull", -1, 5},
      {"DISABLED_ChildIsTerminated", 128 + SIGTERM, 5},
      {"DISABLED_ChildLogsAnErrorThenEndsAbruptly", 0, 6},
      {"DISABLED_ChildHandlesItsOwnAbortSignal", 0, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.child);
    const ChildRun run = RunChild(c.child);
    if (c.status < 0) {
      EXPECT_NE(run.status, 0);
    } else {
      EXPECT_EQ(run.status, c.status);  // the signal still ends the process
    }
    ASSERT_EQ(run.lines.size(), c.lines);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(TextOf(run.lines[i]), "record " + std::to_string(i));
    if (c.lines == 6) {
      EXPECT_EQ(TextOf(run.lines[5]),
                std::string(c.child).find("Error") != std::string::npos ? "server failed" : "went on");
    }
    EXPECT_EQ(run.mode, 0600u);  // records may name the user's files: the owner's alone
  }
}

}  // namespace
