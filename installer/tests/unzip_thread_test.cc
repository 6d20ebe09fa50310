/*
 * Runs CUnzipFileThread and its base CThreadBase on real threads and checks what they leave
 * behind: posted window messages, recorded steps, debug text and files. An installer test builds a
 * small archive, hands it over through SetSteps together with sleep and kill steps that only
 * record, and sets window and folders before Start. ReportWindow pumps messages on the test thread
 * until the worker has ended, which yields the ordered list to compare. Probe holds the thread
 * base inside Run by means of events, so starting, stopping and restarting can be checked at known
 * points instead of by timing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "installer/folders.h"
#include "installer/tests/zip_test_util.h"
#include "installer/unzip_file_thread.h"
#include "platform/report.h"
#include "platform/utf.h"
#include "platform/window.h"
#include "tools/testsupport/temp_dir.h"

namespace {

using namespace installer;
using Msg = std::tuple<uint32_t, uintptr_t, intptr_t>;

// A window on the test thread that keeps the worker's reports.
class ReportWindow {
 public:
  ReportWindow() {
    // The callback captures this, so the object must stay where it was built. It runs while
    // WaitForEnd dispatches on the test thread, which is why got_ needs no lock.
    hwnd_ = zplat::CreateWindow([this](zplat::Hwnd, uint32_t m, uintptr_t w, intptr_t l) -> intptr_t {
      // The range test works because the install messages are consecutive numbers, as
      // MessageValues pins them; messages outside the range are ignored.
      if (m >= UM_INSTALL_DELETE_OLD && m <= UM_INSTALL_FAILED) got_.emplace_back(m, w, l);
      return 0;
    });
  }
  ~ReportWindow() { zplat::DestroyWindow(hwnd_); }
  zplat::Hwnd hwnd() const { return hwnd_; }

  // Pumps until the worker reports its end (finished or failed) and the thread is gone.
  std::vector<Msg> WaitForEnd(CUnzipFileThread* worker) {
    // The bound only keeps a broken worker from hanging the test; nothing is timed.
    for (int spins = 0; spins < 6000 && worker->IsRunning(); ++spins) {
      zplat::Message msg;
      // When no message came, the loop simply looks at IsRunning again.
      if (zplat::GetMessage(&msg, 50)) zplat::DispatchMessage(msg);
    }
    // Stop comes before the last pump: once the thread is gone nothing more can be posted, so
    // PumpPending gets all that is left. The other way round, a final message could arrive after
    // the pump and be missing from the result.
    worker->Stop(zplat::kInfinite);
    zplat::PumpPending();  // everything the worker posted before it ended
    return got_;
  }

 private:
  zplat::Hwnd hwnd_ = 0;
  std::vector<Msg> got_;
};

// Waits for a run to end by itself (Stop would clear keep-running before Run may have begun).
void WaitUntilEnded(CThreadBase* worker) {
  while (worker->IsRunning()) std::this_thread::yield();
  worker->Stop(zplat::kInfinite);
}

// Filled on the worker's thread without a lock, so a test reads it only after the run has ended.
// The steps keep a pointer to it, so it has to outlive the run as well.
struct Recorder {
  std::vector<uint32_t> sleeps;
  std::vector<std::u16string> kills;
};

CUnzipFileThread::Steps Recording(Recorder* rec, std::vector<uint8_t>* archive) {
  CUnzipFileThread::Steps s;
  s.sleep = [rec](uint32_t ms) { rec->sleeps.push_back(ms); };
  s.kill_client_processes = [rec](std::u16string_view t) { rec->kills.emplace_back(t); };
  // The span points into the caller's vector, which must stay alive and unchanged during the run.
  // With a null archive the step keeps its default, which the "missing resource" case needs.
  if (archive) s.archive = [archive] { return std::span<const uint8_t>(*archive); };
  return s;
}

// The body is Python source placed between opening and closing z, so each of its lines must end in
// a newline. An empty body gives a valid archive without entries.
std::vector<uint8_t> Archive(zvtest::TempDir& dir, const std::string& body) {
  const std::string path = dir.File("a" + std::to_string(std::rand()) + ".zip");
  // EXPECT, not ASSERT: the ASSERT macros return without a value and cannot be used in a function
  // that returns one.
  EXPECT_TRUE(
      ziptest::MakeZip(path, "z = zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED)\n" + body + "z.close()\n"));
  return ziptest::ReadBytes(path);
}

// Tells a completed installation from a failed one: the file is expected after a success and must
// be absent after a failure.
bool ConfigWritten() {
  return ziptest::fs::exists(zplat::Utf16ToUtf8(GetCommonDataFolder()) + "/Config.ini");
}

const Msg kRegistry{UM_INSTALL_REGISTRY, 0, 0};
const Msg kComponents{UM_INSTALL_COMPONENTS, 0, 0};
const Msg kFinished{UM_INSTALL_FINISHED, 0, 0};
const Msg kFailed{UM_INSTALL_FAILED, 0, 0};
const Msg kDeleteOld{UM_INSTALL_DELETE_OLD, 0, 10};

// Fixes the numbers themselves, since ReportWindow filters by the range from the first to the last
// of them.
TEST(UnzipFileThread, MessageValues) {
  EXPECT_EQ(UM_INSTALL_DELETE_OLD, 3025u);
  EXPECT_EQ(UM_INSTALL_PROGRESS, 3026u);
  EXPECT_EQ(UM_INSTALL_REGISTRY, 3027u);
  EXPECT_EQ(UM_INSTALL_COMPONENTS, 3028u);
  EXPECT_EQ(UM_INSTALL_FINISHED, 3029u);
  EXPECT_EQ(UM_INSTALL_FAILED, 3030u);
}

TEST(UnzipFileThread, NewInstall) {
  zvtest::SysrootScope root;
  zvtest::TempDir dir;
  std::vector<uint8_t> archive = Archive(dir,
                                         "z.writestr('Zerivud', 'client')\nz.writestr('lib/', "
                                         "'')\nz.writestr('lib/libKernova.so', 'k' * 9999)\n");
  Recorder rec;
  ReportWindow window;
  CUnzipFileThread worker;
  worker.SetWindow(window.hwnd());
  worker.SetTargetDir(zplat::Utf8ToUtf16(dir.File("parent/Zerivud")));
  worker.SetOldDir(nullptr, true);  // no old folder: nothing to remove
  worker.SetSteps(Recording(&rec, &archive));
  ASSERT_TRUE(worker.Start());
  // Progress carries the number of entries and the zero-based index of the one just done. The
  // folder entry lib/ counts too, so three entries give (3, 0), (3, 1) and (3, 2).
  const std::vector<Msg> want = {{UM_INSTALL_PROGRESS, 3, 0},
                                 {UM_INSTALL_PROGRESS, 3, 1},
                                 {UM_INSTALL_PROGRESS, 3, 2},
                                 kRegistry,
                                 kComponents,
                                 kFinished};
  EXPECT_EQ(window.WaitForEnd(&worker), want);
  // The target's parent is missing: making the target one level deep is tried 51 times, then
  // the extraction makes the whole path.
  std::vector<uint32_t> sleeps(1, kSettleMs);
  // 51 tries have 50 pauses between them, with none after the last. The sleep step only records,
  // so the test does not wait for them.
  sleeps.insert(sleeps.end(), 50, kCreateDirPauseMs);
  EXPECT_EQ(rec.sleeps, sleeps);
  // The target was set without a trailing separator; the kill step receives it with one.
  EXPECT_EQ(rec.kills, std::vector<std::u16string>{zplat::Utf8ToUtf16(dir.File("parent/Zerivud/"))});
  // The name of the last entry can still be read after the thread has ended.
  EXPECT_EQ(worker.GetCurrentFile(), u"lib/libKernova.so");
  EXPECT_EQ(ziptest::ReadAll(dir.File("parent/Zerivud/lib/libKernova.so")), std::string(9999, 'k'));
  EXPECT_TRUE(ConfigWritten());
}

TEST(UnzipFileThread, UpdateRemovesTheOldVersionFirst) {
  struct Case {
    const char* old_name;
    bool remove;
    bool posts_delete;
    bool old_gone;
  };
  const Case cases[] = {
      {"old/Zerivud", true, true, true},     // the product's folder goes
      {"old/Other", true, true, false},      // another folder is left in place
      {"old/zerivud/", true, true, true},    // any case, trailing separator
      {"old/Zerivud", false, false, false},  // the old uninstaller already ran
  };
  for (const Case& c : cases) {
    zvtest::SysrootScope root;
    zvtest::TempDir dir;
    const std::string old = dir.File(c.old_name);
    ziptest::fs::create_directories(old + "/sub");
    ziptest::WriteAll(old + "/sub/old.dll", "old");
    std::vector<uint8_t> archive = Archive(dir, "z.writestr('new.txt', 'new')\n");
    Recorder rec;
    ReportWindow window;
    CUnzipFileThread worker;
    worker.SetWindow(window.hwnd());
    worker.SetTargetDir(zplat::Utf8ToUtf16(dir.File("new/")));
    worker.SetOldDir(zplat::Utf8ToUtf16(old).c_str(), c.remove);
    worker.SetSteps(Recording(&rec, &archive));
    ASSERT_TRUE(worker.Start());
    std::vector<Msg> want = {{UM_INSTALL_PROGRESS, 1, 0}, kRegistry, kComponents, kFinished};
    // Whether the message is posted follows the remove flag, not the folder's name: old/Other is
    // announced as well, although it is then left in place.
    if (c.posts_delete) want.insert(want.begin(), kDeleteOld);
    EXPECT_EQ(window.WaitForEnd(&worker), want) << c.old_name;
    EXPECT_EQ(ziptest::fs::exists(old), !c.old_gone) << c.old_name;
    EXPECT_EQ(ziptest::ReadAll(dir.File("new/new.txt")), "new");
  }
}

TEST(UnzipFileThread, EmptyArchiveGoesStraightToRegistration) {
  zvtest::SysrootScope root;
  zvtest::TempDir dir;
  // An archive without entries opens normally and has a count of 0, so no progress is posted. Zero
  // bytes are something else: the "empty resource" case below ends in failure.
  std::vector<uint8_t> archive = Archive(dir, "");
  Recorder rec;
  ReportWindow window;
  CUnzipFileThread worker;
  worker.SetWindow(window.hwnd());
  worker.SetTargetDir(zplat::Utf8ToUtf16(dir.File("t")));
  worker.SetSteps(Recording(&rec, &archive));
  ASSERT_TRUE(worker.Start());
  EXPECT_EQ(window.WaitForEnd(&worker), (std::vector<Msg>{kRegistry, kComponents, kFinished}));
  EXPECT_TRUE(ConfigWritten());
}

TEST(UnzipFileThread, FailuresEndInFailed) {
  zvtest::TempDir dir;
  std::vector<uint8_t> good = Archive(dir, "z.writestr('a.txt', 'a')\nz.writestr('b/c', 'c')\n");
  std::vector<uint8_t> garbage(500, 0x33);
  struct Case {
    const char* what;
    std::vector<uint8_t>* archive;  // nullptr: the program's own resources (the test has none)
    bool block_b;                   // a folder where the file b/c goes... made a file instead
    std::vector<Msg> want;
    std::string debug;
  };
  std::vector<uint8_t> empty;
  // The expected debug text is the ZipResultText of the failing code plus a newline.
  const Case cases[] = {
      {"missing resource", nullptr, false, {kFailed}, "general mistake with the arguments\n"},
      {"empty resource", &empty, false, {kFailed}, "general mistake with the arguments\n"},
      {"not an archive", &garbage, false, {kFailed}, "the zipfile is corrupt or not a zipfile\n"},
      {"second entry fails",
       &good,
       true,
       {{UM_INSTALL_PROGRESS, 2, 0}, kFailed},
       "couldn't create/open the file\n"},
  };
  for (const Case& c : cases) {
    zvtest::SysrootScope root;
    zvtest::TempDir target;
    // With a file named b in the target, the folder for b/c cannot be made. Entry 0 has already
    // reported (2, 0); entry 1 fails and (2, 1) never comes, so progress is posted after an entry
    // is written, not before.
    if (c.block_b) ziptest::WriteAll(target.File("b"), "a file where a folder belongs");
    std::vector<std::string> debug;
    zplat::SetDebugSink([&debug](const std::string& t) { debug.push_back(t); });
    Recorder rec;
    ReportWindow window;
    CUnzipFileThread worker;
    worker.SetWindow(window.hwnd());
    worker.SetTargetDir(zplat::Utf8ToUtf16(target.path()));
    CUnzipFileThread::Steps steps = Recording(&rec, c.archive);
    worker.SetSteps(steps);
    ASSERT_TRUE(worker.Start());
    EXPECT_EQ(window.WaitForEnd(&worker), c.want) << c.what;
    // The sink holds a reference to the local debug vector, so it is removed before that goes out
    // of scope.
    zplat::SetDebugSink(nullptr);
    EXPECT_FALSE(debug.empty()) << c.what;
    // EXPECT_FALSE does not end the test, and back() on an empty vector is undefined, hence the
    // second check.
    if (!debug.empty()) {
      EXPECT_EQ(debug.back(), c.debug) << c.what;
    }
    EXPECT_FALSE(ConfigWritten()) << c.what;
  }
}

TEST(UnzipFileThread, PostsToAWindowThatIsGoneAreDropped) {
  zvtest::SysrootScope root;
  zvtest::TempDir dir;
  std::vector<uint8_t> archive = Archive(dir, "z.writestr('a.txt', 'a')\n");
  Recorder rec;
  const zplat::Hwnd gone =
      zplat::CreateWindow([](zplat::Hwnd, uint32_t, uintptr_t, intptr_t) -> intptr_t { return 0; });
  // The window is destroyed before the worker starts, so every post of the run meets a handle that
  // was valid once. The files must still be extracted, and no message may be left in the queue.
  ASSERT_TRUE(zplat::DestroyWindow(gone));
  CUnzipFileThread worker;
  worker.SetWindow(gone);
  worker.SetTargetDir(zplat::Utf8ToUtf16(dir.File("t")));
  worker.SetSteps(Recording(&rec, &archive));
  ASSERT_TRUE(worker.Start());
  WaitUntilEnded(&worker);
  EXPECT_EQ(ziptest::ReadAll(dir.File("t/a.txt")), "a");
  EXPECT_EQ(zplat::PumpPending(), 0);
}

TEST(UnzipFileThread, CreateDirTriesFiftyOneTimes) {
  zvtest::TempDir dir;
  Recorder rec;
  CUnzipFileThread worker;
  // CreateDir is called directly on the test thread; no worker is started and no archive is
  // needed.
  worker.SetSteps(Recording(&rec, nullptr));
  std::vector<std::string> debug;
  zplat::SetDebugSink([&debug](const std::string& t) { debug.push_back(t); });
  // The parent "no" does not exist and CreateDir makes one level only, so each try fails. The
  // failure is logged once, after the last try, not once per try.
  const std::string missing = dir.File("no/such");
  EXPECT_FALSE(worker.CreateDir(zplat::Utf8ToUtf16(missing)));
  EXPECT_EQ(rec.sleeps, std::vector<uint32_t>(50, kCreateDirPauseMs));
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0], "CUnzipFileThread::CreateDir fail dir:" + missing + " dwerror:2");
  rec.sleeps.clear();
  EXPECT_TRUE(worker.CreateDir(zplat::Utf8ToUtf16(dir.File("no"))));
  EXPECT_TRUE(worker.CreateDir(zplat::Utf8ToUtf16(dir.File("no"))));  // already there
  EXPECT_TRUE(rec.sleeps.empty());
  zplat::SetDebugSink(nullptr);
}

TEST(UnzipFileThread, PathsAreStoredInTheirForms) {
  CUnzipFileThread worker;
  Recorder rec;
  std::vector<uint8_t> none;
  worker.SetSteps(Recording(&rec, &none));
  worker.SetTargetDir(u"/opt/Zerivud");
  worker.SetOldDir(u"/old/Zerivud///", false);
  // The empty archive makes the run fail, but the kill step comes earlier and so still shows the
  // target path in its stored form.
  ASSERT_TRUE(worker.Start());
  WaitUntilEnded(&worker);
  ASSERT_EQ(rec.kills.size(), 1u);
  EXPECT_EQ(rec.kills[0], u"/opt/Zerivud/");
}

// --- The thread base -----------------------------------------------------------------------

class Probe : public CThreadBase {
 public:
  // The thread must be gone before the Probe part is destroyed, because it calls Run and OnExit
  // and uses the events declared here. Waiting in the base destructor would be too late.
  ~Probe() override { Stop(zplat::kInfinite); }
  bool init_result = true;
  bool throw_in_init = false;
  // Not atomic: the test sets it before Start, and from then on only the worker touches it.
  int throws_left = 0;
  std::atomic<int> runs{0};
  std::atomic<bool> exited{false};
  // Stays signalled once set, so later passes through Run no longer block; the restart in
  // OneThreadAtATimeAndStopWithABound depends on it.
  zplat::Event release{true};
  zplat::Event ended{true};
  zplat::Event entered{true};
  bool loop = false;

 protected:
  bool OnInit() override {
    if (throw_in_init) throw std::runtime_error("init");
    return init_result;
  }
  void OnExit() override {
    // Set before the event, so whoever wakes from ended finds exited already true.
    exited = true;
    ended.Set();
  }
  // The return value says whether Run is to be called again. A pass is counted and announced
  // through entered before it can throw or block.
  bool Run() override {
    ++runs;
    entered.Set();
    if (throws_left > 0) {
      --throws_left;
      throw std::runtime_error("run");
    }
    release.Wait();
    return loop;
  }
};

TEST(ThreadBase, StartWaitsForInitAndReportsIt) {
  for (bool throws : {false, true}) {
    Probe p;
    p.init_result = false;
    p.throw_in_init = throws;
    EXPECT_FALSE(p.Start());
    EXPECT_FALSE(p.IsRunning());
    EXPECT_EQ(p.runs, 0);
    // OnExit is called even when OnInit returned false or threw, while Run is never entered.
    EXPECT_TRUE(p.exited);
  }
}

TEST(ThreadBase, OneThreadAtATimeAndStopWithABound) {
  Probe p;
  p.loop = true;
  ASSERT_TRUE(p.Start());
  EXPECT_TRUE(p.IsRunning());
  // Makes sure the thread is inside Run and blocked there. Without this, Stop(0) could come before
  // Run had begun, and the thread might end at once.
  p.entered.Wait();
  EXPECT_FALSE(p.Start());  // a second start while it runs
  EXPECT_FALSE(p.Stop(0));  // Run is blocked: the bound runs out, the thread is kept
  EXPECT_TRUE(p.IsRunning());
  p.release.Set();
  // loop is still true, so Run alone would go on; the thread ends because Stop has cleared
  // keep-running.
  EXPECT_TRUE(p.Stop(zplat::kInfinite));
  EXPECT_FALSE(p.IsRunning());
  EXPECT_TRUE(p.exited);
  // Started again after it ended.
  p.exited = false;
  p.loop = false;
  ASSERT_TRUE(p.Start());
  // This Stop may come before or after Run has begun, so only OnExit is checked and not the number
  // of passes.
  EXPECT_TRUE(p.Stop(zplat::kInfinite));
  EXPECT_TRUE(p.exited);
}

TEST(ThreadBase, ExceptionsInRunDoNotEndTheLoop) {
  Probe p;
  p.throws_left = 2;
  p.release.Set();
  ASSERT_TRUE(p.Start());
  // Waits until the loop has ended by itself: throws_left goes 2, 1, 0, and the third pass returns
  // false. Terminate therefore has no running pass to cut off.
  p.ended.Wait();
  EXPECT_TRUE(p.Terminate(1));
  EXPECT_EQ(p.runs, 3);  // two throws, then one pass that ends the loop
  EXPECT_TRUE(p.exited);
}

}  // namespace
