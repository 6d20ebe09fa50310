// The exports of libHelmora.so against scripted local servers: the manager's chaining, the
// callbacks' re-entrancy and stops from other threads.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "helmora/helmora.h"
#include "helmora/tests/test_env.h"
#include "platform/report.h"
#include "tools/testsupport/scripted_http.h"

namespace {

using htest::DeadPort;

using htest::Collector;
using htest::Rec;
using zvtest::ScriptedAnswer;
using zvtest::ScriptedHttpServer;

std::string Url(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

// Code 0 reaches the callback as location status 3. The tests count on that sum of code and 3: the
// answer with code 1 in CallbackStartsANewQuery arrives as 4.
const char* kControlAnswer = "<result><code>0</code><zor-server><item host=\"im\" port=\"1\" proto=\"tcp\"/>"
                             "</zor-server></result>";
// The code 7 is handed through unchanged in info.code, while info.result 3 tells that the service
// answered; a 500 gives result 1 instead.
const char* kMaintenanceAnswer = "<zor><code>7</code><status>1</status></zor>";

// The exports take no handle, so the running query is shared by the whole process and must not
// outlive its test. Collectors are locals of the test bodies and are gone when TearDown runs,
// which is why the tests stop their queries themselves before they return.
class ApiTest : public ::testing::Test {
 protected:
  // Runs before sys_ is destroyed, so a query still running is stopped while its settings exist.
  void TearDown() override { HLMRA_StopQueryControl(); }
  htest::Sysroot sys_;
};

// The control export returns 1 for refused arguments and 0 for a started query. A null name, an
// empty name and a null callback are each refused through the return value alone, so the collector
// stays empty.
TEST_F(ApiTest, ArgumentErrorsAndStopWithoutQuery) {
  HLMRA_StopQueryControl();  // nothing runs: returns at once
  Collector col;
  EXPECT_EQ(HLMRA_QueryControl(nullptr, &Collector::Callback, &col, 0, nullptr), 1);
  EXPECT_EQ(HLMRA_QueryControl(u"", &Collector::Callback, &col, 0, nullptr), 1);
  EXPECT_EQ(HLMRA_QueryControl(u"u", nullptr, &col, 0, nullptr), 1);
  HLMRA_StopQueryControl();
  EXPECT_TRUE(col.All().empty());
}

TEST_F(ApiTest, EmptyNameLeavesTheRunningQueryUntouched) {
  // The last value holds the answer back, so that the refused call below falls into the time when
  // the first query is still running.
  ScriptedHttpServer server({{200, kControlAnswer, {}, 300}});
  ASSERT_TRUE(server.ok());
  sys_.Address("[HttpService]\ncontrol=" + Url(server.port()) + "\n");
  Collector col, other;
  ASSERT_EQ(HLMRA_QueryControl(u"u", &Collector::Callback, &col, 0, nullptr), 0);
  while (server.Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The arguments must be checked before the previous query is stopped. In the other order this
  // call would cut off the first query and the wait below would find no record.
  EXPECT_EQ(HLMRA_QueryControl(u"", &Collector::Callback, &other, 1, nullptr), 1);
  EXPECT_EQ(col.WaitFor(HLMR_KIND_LOCATION).status, 3);
  HLMRA_StopQueryControl();
  EXPECT_TRUE(other.All().empty());
}

TEST_F(ApiTest, FailedLocationIsReplacedByTheMaintenanceRecord) {
  ScriptedHttpServer maintenance({{200, kMaintenanceAnswer}});
  ASSERT_TRUE(maintenance.ok());
  // Nothing answers on the control port, so the location query fails while connecting and the
  // maintenance service is asked next.
  sys_.Address("[HttpService]\ncontrol=" + Url(DeadPort()) + "\nmaintenance=" + Url(maintenance.port()) + "\n");
  Collector col;
  // The 1 asks for the maintenance check after a failed location query; the next test passes 0 for
  // the same servers.
  ASSERT_EQ(HLMRA_QueryControl(u"u", &Collector::Callback, &col, 1, nullptr), 0);
  const Rec r = col.WaitFor(HLMR_KIND_MAINTENANCE);
  HLMRA_StopQueryControl();
  EXPECT_EQ(r.info.result, 3);
  EXPECT_EQ(r.info.code, 7);
  EXPECT_EQ(col.Count(HLMR_KIND_LOCATION), 0);
  EXPECT_EQ(col.Count(HLMR_KIND_MAINTENANCE), 1);
  const auto all = col.All();
  // Two progress records and the maintenance record make the three.
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all.back().kind, HLMR_KIND_MAINTENANCE);  // progress first, then the one record
  // Stage 2 is missing because the connection failed before a request could be sent; 3 closes the
  // failed try.
  EXPECT_EQ(col.Stages(), (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(maintenance.Requests().size(), 1u);
}

TEST_F(ApiTest, WithoutCheckMaintenanceTheFailureArrivesAsLocationStatusOne) {
  ScriptedHttpServer maintenance({{200, kMaintenanceAnswer}});
  ASSERT_TRUE(maintenance.ok());
  sys_.Address("[HttpService]\ncontrol=" + Url(DeadPort()) + "\nmaintenance=" + Url(maintenance.port()) + "\n");
  Collector col;
  // With 0 the failure itself is reported as a location record of status 1, and the maintenance
  // server gets no request although its address is configured.
  ASSERT_EQ(HLMRA_QueryControl(u"u", &Collector::Callback, &col, 0, nullptr), 0);
  EXPECT_EQ(col.WaitFor(HLMR_KIND_LOCATION).status, 1);
  HLMRA_StopQueryControl();
  EXPECT_EQ(col.Count(HLMR_KIND_LOCATION), 1);
  EXPECT_EQ(col.Count(HLMR_KIND_MAINTENANCE), 0);
  EXPECT_TRUE(maintenance.Requests().empty());
}

TEST_F(ApiTest, AnsweredLocationNeedsNoMaintenance) {
  ScriptedHttpServer control({{200, kControlAnswer}});
  ScriptedHttpServer maintenance({{200, kMaintenanceAnswer}});
  ASSERT_TRUE(control.ok() && maintenance.ok());
  sys_.Address("[HttpService]\ncontrol=" + Url(control.port()) + "\nmaintenance=" + Url(maintenance.port()) + "\n");
  Collector col;
  // The maintenance check is on here, but an answered location query makes it unnecessary.
  ASSERT_EQ(HLMRA_QueryControl(u"u", &Collector::Callback, &col, 1, u"loc"), 0);
  EXPECT_EQ(col.WaitFor(HLMR_KIND_LOCATION).status, 3);
  HLMRA_StopQueryControl();
  EXPECT_EQ(col.Count(HLMR_KIND_MAINTENANCE), 0);
  EXPECT_TRUE(maintenance.Requests().empty());
  ASSERT_EQ(control.Requests().size(), 1u);
  // The locator stands before the name. Without a locator its whole part is left out, as the body
  // in CallbackStartsANewQuery shows.
  EXPECT_EQ(control.Requests()[0].body, "action=location&client=windows&type=user&locator=loc&name=u");
}

TEST_F(ApiTest, ASecondQueryStopsTheFirst) {
  // The long delay keeps the first query open for the whole test, so that it can end only by being
  // stopped.
  ScriptedHttpServer slow({{200, kControlAnswer, {}, 120000}});
  ScriptedHttpServer fast({{200, kControlAnswer}});
  ASSERT_TRUE(slow.ok() && fast.ok());
  sys_.Address("[HttpService]\ncontrol=" + Url(slow.port()) + "\n");
  Collector first, second;
  ASSERT_EQ(HLMRA_QueryControl(u"one", &Collector::Callback, &first, 1, nullptr), 0);
  while (slow.Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The address changes after the first request has arrived at the slow server, so the first query
  // is bound to the old address and the second call picks up the new one.
  sys_.Address("[HttpService]\ncontrol=" + Url(fast.port()) + "\n");
  ASSERT_EQ(HLMRA_QueryControl(u"two", &Collector::Callback, &second, 1, nullptr), 0);
  // The second call returns 0 after the first query has been stopped, so this count is final.
  // Comparing it again at the end shows that no late record slipped through.
  const size_t firstCount = first.All().size();  // nothing more after the second call returned
  EXPECT_EQ(second.WaitFor(HLMR_KIND_LOCATION).status, 3);
  HLMRA_StopQueryControl();
  EXPECT_EQ(first.All().size(), firstCount);
  EXPECT_EQ(first.Count(HLMR_KIND_LOCATION), 0);
  EXPECT_EQ(first.Count(HLMR_KIND_MAINTENANCE), 0);
  // Stages 1 and 2 may have been reported before the stop; 3 and 4 would mean that the stopped
  // query still reported an outcome.
  for (int32_t s : first.Stages()) EXPECT_LT(s, 3);
}

TEST_F(ApiTest, StandaloneMaintenanceQuery) {
  // The answers are used in order: the 200 goes to the first query and gives result 3, the 500 to
  // the second and gives result 1.
  ScriptedHttpServer maintenance({{200, kMaintenanceAnswer}, {500, ""}});
  ASSERT_TRUE(maintenance.ok());
  sys_.Address("[HttpService]\nmaintenance=" + Url(maintenance.port()) + "\n");
  Collector a, b;
  ASSERT_EQ(HLMRA_QueryService(&Collector::Callback, &a), 0);
  EXPECT_EQ(a.WaitFor(HLMR_KIND_MAINTENANCE).info.result, 3);
  ASSERT_EQ(HLMRA_QueryService(&Collector::Callback, &b), 0);  // reused
  EXPECT_EQ(b.WaitFor(HLMR_KIND_MAINTENANCE).info.result, 1);
  HLMRA_StopQueryControl();
  // A standalone maintenance query sends no progress, so its single record is all that arrives.
  EXPECT_EQ(a.All().size(), 1u);
  EXPECT_EQ(b.All().size(), 1u);
}

// Callbacks that call the exports again run on the module's worker.
struct Reentrant {
  // The mode picks which record triggers the inner call: the location record for kRestart, the
  // first progress for kStopInside, the maintenance record for kServiceAgain.
  enum Mode { kRestart, kStopInside, kServiceAgain } mode;
  Collector col;
  // Limits the inner call to the first matching record. Without it the restarted query's own
  // record would start yet another query, and so on.
  std::atomic<int> calls{0};
  // Starts at -2, which differs from the 0 the tests wait for, so an inner call that has not
  // returned yet can be told apart.
  std::atomic<int32_t> innerResult{-2};
  static void Callback(int32_t kind, const void* record, void* user) {
    auto* self = static_cast<Reentrant*>(user);
    // The record is stored before the inner call, so it is kept whatever that call does to the
    // running query.
    self->col.Add(kind, record);
    switch (self->mode) {
      case kRestart:
        if (kind == HLMR_KIND_LOCATION && self->calls++ == 0)
          self->innerResult = HLMRA_QueryControl(u"again", &Callback, self, 0, nullptr);
        break;
      case kStopInside:
        if (kind == HLMR_KIND_PROGRESS && self->calls++ == 0) {
          HLMRA_StopQueryControl();
          // Set after the inner stop has returned; the test spins on this value before it stops
          // from its own thread.
          self->innerResult = 0;
        }
        break;
      case kServiceAgain:
        if (kind == HLMR_KIND_MAINTENANCE && self->calls++ == 0)
          self->innerResult = HLMRA_QueryService(&Callback, self);
        break;
    }
  }
};

TEST_F(ApiTest, CallbackStartsANewQuery) {
  ScriptedHttpServer control({{200, kControlAnswer}, {200, "<result><code>1</code></result>"}});
  ASSERT_TRUE(control.ok());
  sys_.Address("[HttpService]\ncontrol=" + Url(control.port()) + "\n");
  Reentrant r;
  r.mode = Reentrant::kRestart;
  ASSERT_EQ(HLMRA_QueryControl(u"u", &Reentrant::Callback, &r, 0, nullptr), 0);
  // Waits for the second location record, the one of the inner query; the wait without a number
  // further down fetches the first.
  const Rec second = r.col.WaitFor(HLMR_KIND_LOCATION, 2);
  EXPECT_EQ(r.innerResult.load(), 0);
  EXPECT_EQ(r.col.WaitFor(HLMR_KIND_LOCATION).status, 3);
  // The second scripted answer carries code 1, hence 1 + 3 = 4.
  EXPECT_EQ(second.status, 4);
  HLMRA_StopQueryControl();  // finishes the worker that the callback could not wait for
  EXPECT_EQ(r.col.Count(HLMR_KIND_LOCATION), 2);
  ASSERT_EQ(control.Requests().size(), 2u);
  EXPECT_EQ(control.Requests()[1].body, "action=location&client=windows&type=user&name=again");
}

TEST_F(ApiTest, CallbackStopsTheQuery) {
  ScriptedHttpServer control({{200, kControlAnswer, {}, 120000}});
  ASSERT_TRUE(control.ok());
  sys_.Address("[HttpService]\ncontrol=" + Url(control.port()) + "\n");
  Reentrant r;
  r.mode = Reentrant::kStopInside;
  // The maintenance check is on, so the single record expected below also shows that a stopped
  // query is not followed by a maintenance query.
  ASSERT_EQ(HLMRA_QueryControl(u"u", &Reentrant::Callback, &r, 1, nullptr), 0);
  r.col.WaitFor(HLMR_KIND_PROGRESS);
  while (r.innerResult.load() != 0) std::this_thread::yield();
  HLMRA_StopQueryControl();  // waits for the stopped worker, which sends nothing more
  const auto all = r.col.All();
  // The stop came from the progress of stage 1, so neither stage 2 nor a result may follow.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].stage, 1);
}

TEST_F(ApiTest, StandaloneCallbackStartsAnotherMaintenanceQuery) {
  ScriptedHttpServer maintenance({{200, kMaintenanceAnswer}, {500, ""}});
  ASSERT_TRUE(maintenance.ok());
  sys_.Address("[HttpService]\nmaintenance=" + Url(maintenance.port()) + "\n");
  Reentrant r;
  r.mode = Reentrant::kServiceAgain;
  ASSERT_EQ(HLMRA_QueryService(&Reentrant::Callback, &r), 0);
  // The inner query gets the 500, so the second record has result 1.
  EXPECT_EQ(r.col.WaitFor(HLMR_KIND_MAINTENANCE, 2).info.result, 1);
  EXPECT_EQ(r.innerResult.load(), 0);
  HLMRA_StopQueryControl();
}

// A stop from another thread while the worker is inside the callback waits for the callback.
TEST_F(ApiTest, StopFromAnotherThreadDuringACallback) {
  ScriptedHttpServer control({{200, kControlAnswer}});
  ASSERT_TRUE(control.ok());
  sys_.Address("[HttpService]\ncontrol=" + Url(control.port()) + "\n");
  struct Blocking {
    // inside tells the test that the worker is in the location callback, stopping lets the
    // callback go on, and returned is its last step.
    std::atomic<bool> inside{false}, stopping{false}, returned{false};
    std::vector<int32_t> kinds;  // written by the worker only
    static void Callback(int32_t kind, const void*, void* user) {
      auto* self = static_cast<Blocking*>(user);
      self->kinds.push_back(kind);
      if (kind != HLMR_KIND_LOCATION) return;
      self->inside = true;
      while (!self->stopping.load()) std::this_thread::yield();
      // Give the stop time to reach its wait; the outcome does not depend on it.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      self->returned = true;
    }
  } b;
  ASSERT_EQ(HLMRA_QueryControl(u"u", &Blocking::Callback, &b, 0, nullptr), 0);
  while (!b.inside.load()) std::this_thread::yield();
  // A plain bool is enough: the stopper thread writes it and the test reads it after join.
  bool returnedBeforeStopEnded = false;
  std::thread stopper([&] {
    // Must be set before the stop, because the callback spins until it sees it and the stop waits
    // for the callback.
    b.stopping = true;
    HLMRA_StopQueryControl();
    returnedBeforeStopEnded = b.returned.load();
  });
  stopper.join();
  EXPECT_TRUE(returnedBeforeStopEnded);
  // The list has no lock. It can be read here because the stop has waited for the worker, its only
  // writer.
  EXPECT_EQ(b.kinds.back(), HLMR_KIND_LOCATION);
}

// A callback that waits for the stopping thread itself: the stop cuts the query's records off,
// gives up after its bound instead of waiting for ever, and the worker, once its callback
// returns, ends on its own and is released by a later export call.
TEST_F(ApiTest, ACallbackThatWaitsForTheStopperDoesNotBlockTheStop) {
  ScriptedHttpServer control({{200, kControlAnswer}});
  ASSERT_TRUE(control.ok());
  sys_.Address("[HttpService]\ncontrol=" + Url(control.port()) + "\n");
  struct Waiting {
    // stopReturned is set after the stop has returned, and the callback waits for it. A stop
    // without a time limit would therefore hang here.
    std::atomic<bool> inside{false}, stopReturned{false}, left{false};
    std::atomic<int> records{0};
    static void Callback(int32_t kind, const void*, void* user) {
      auto* self = static_cast<Waiting*>(user);
      ++self->records;
      if (kind != HLMR_KIND_LOCATION) return;
      self->inside = true;
      while (!self->stopReturned.load()) std::this_thread::yield();
      self->left = true;
    }
  } w;
  std::vector<std::string> notes;
  std::mutex notesMu;
  // Collects the debug notes so that the test can see the stop give up; the mutex is there because
  // a note may come from another thread.
  auto old = zplat::SetDebugSink([&](const std::string& text) {
    std::lock_guard<std::mutex> lk(notesMu);
    notes.push_back(text);
  });
  ASSERT_EQ(HLMRA_QueryControl(u"u", &Waiting::Callback, &w, 0, nullptr), 0);
  while (!w.inside.load()) std::this_thread::yield();
  // Taken while the worker is held in the callback, so the count cannot move before the stop.
  const int records = w.records.load();
  HLMRA_StopQueryControl();  // returns although the callback waits for this very thread
  w.stopReturned = true;
  while (!w.left.load()) std::this_thread::yield();
  // The callback has set left, its last access to w, before the sink is put back and the notes are
  // read.
  zplat::SetDebugSink(old);
  {
    std::lock_guard<std::mutex> lk(notesMu);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("left to finish on its own"), std::string::npos);
  }
  // A new query runs at once beside the retired one; its call releases what has ended.
  Collector col;
  ASSERT_EQ(HLMRA_QueryControl(u"u", &Collector::Callback, &col, 0, nullptr), 0);
  EXPECT_EQ(col.WaitFor(HLMR_KIND_LOCATION).status, 3);
  HLMRA_StopQueryControl();
  EXPECT_EQ(w.records.load(), records);  // nothing more reached the stopped query's caller
}

}  // namespace
