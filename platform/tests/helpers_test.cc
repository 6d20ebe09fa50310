// The small shared helpers: the reference holder, the empty-text helpers, the export guard and
// the condition variable of the annotated mutex.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/export_guard.h"
#include "platform/mutex.h"
#include "platform/ref.h"
#include "platform/report.h"
#include "platform/text_util.h"

namespace {

// Counts releases; the object itself lives on the test's stack.
struct Counted {
  // Starts with the one reference that a Ref takes over. The type offers no way to add another, so
  // a Ref can only pass this one on or release it.
  int refs = 1;
  int released = 0;
  int Release() {
    ++released;
    return --refs;
  }
};

TEST(Ref, ReleasesExactlyOnceOnEveryPath) {
  Counted a, b;
  {
    zplat::Ref<Counted> r(&a);
    EXPECT_EQ(r.get(), &a);
    r.reset(&b);  // drops a, takes b
    EXPECT_EQ(a.released, 1);
    // A move hands the reference over, so neither this construction nor the assignment below may
    // release b. Its one release comes when the block ends and assigned is destroyed.
    zplat::Ref<Counted> moved(std::move(r));
    EXPECT_FALSE(r);
    EXPECT_EQ(moved.get(), &b);
    zplat::Ref<Counted> assigned;
    assigned = std::move(moved);
    EXPECT_EQ(b.released, 0);
  }
  EXPECT_EQ(a.released, 1);
  EXPECT_EQ(b.released, 1);
}

TEST(Ref, PutDropsTheOldReferenceAndDetachHandsItBack) {
  Counted a, b;
  zplat::Ref<Counted> r(&a);
  *r.put() = &b;  // a call that hands out a new reference
  EXPECT_EQ(a.released, 1);
  // After detach the caller owns the reference again, so the reset of the now empty holder must
  // leave b.released at 0.
  Counted* out = r.detach();
  EXPECT_EQ(out, &b);
  EXPECT_FALSE(r);
  r.reset();
  EXPECT_EQ(b.released, 0);
}

TEST(TextUtil, NullAndEmptyAreTheSame) {
  EXPECT_TRUE(zplat::Empty(static_cast<const char*>(nullptr)));
  EXPECT_TRUE(zplat::Empty(""));
  EXPECT_FALSE(zplat::Empty("x"));
  EXPECT_TRUE(zplat::Empty(u""));
  EXPECT_FALSE(zplat::Empty(u"中"));
  EXPECT_STREQ(zplat::OrEmpty(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(std::u16string(zplat::OrEmpty(static_cast<const char16_t*>(nullptr))), u"");
  const char* text = "abc";
  // Compares the pointers, not the text: a non-null string comes back as it is, not as a copy.
  EXPECT_EQ(zplat::OrEmpty(text), text);
}

TEST(ExportGuard, AnExceptionBecomesTheFailureResultAndADebugLine) {
  std::string dbg;
  auto old = zplat::SetDebugSink([&](const std::string& t) { dbg += t; });
  EXPECT_EQ(zplat::GuardExport("XA_Ok", -1, [] { return 7; }), 7);
  EXPECT_TRUE(dbg.empty());
  EXPECT_EQ(zplat::GuardExport("XA_Throws", -1, []() -> int { throw std::runtime_error("boom"); }), -1);
  EXPECT_NE(dbg.find("XA_Throws: boom"), std::string::npos) << dbg;
  // An int carries no what() text, so the line says "unknown exception". The result is the given
  // failure value 2, not the thrown 5.
  EXPECT_EQ(zplat::GuardExport("XA_Odd", 2, []() -> int { throw 5; }), 2);
  EXPECT_NE(dbg.find("XA_Odd: unknown exception"), std::string::npos) << dbg;
  // The sink refers to dbg, a local of this test, so the old one must be back before dbg goes out
  // of scope.
  zplat::SetDebugSink(old);
}

TEST(ExportGuard, TheFormWithoutAResultRunsTheBodyAndWritesDownWhatItCaught) {
  std::string dbg;
  auto old = zplat::SetDebugSink([&](const std::string& t) { dbg += t; });
  int ran = 0;
  zplat::GuardExport("XA_Void", [&] { ++ran; });
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(dbg.empty());
  zplat::GuardExport("XA_VoidThrows", [&] {
    ++ran;
    throw std::bad_alloc();
  });
  EXPECT_EQ(ran, 2);
  EXPECT_NE(dbg.find("XA_VoidThrows: std::bad_alloc"), std::string::npos) << dbg;
  // A debug line that cannot be written (its sink throws) still ends at the barrier.
  zplat::SetDebugSink([](const std::string&) { throw std::runtime_error("sink"); });
  // Two throws meet here, the body's 1 and the sink's own error while the first is being written
  // down; the caller still gets 3.
  EXPECT_EQ(zplat::GuardExport("XA_SinkThrows", 3, []() -> int { throw 1; }), 3);
  zplat::GuardExport("XA_VoidSinkThrows", [] { throw 1; });
  zplat::SetDebugSink(old);
}

TEST(Mutex, CondVarWakesAWaiterAndTimesOut) {
  zplat::Mutex mu;
  zplat::CondVar cv(&mu);
  bool ready = false;
  std::thread t([&] {
    zplat::MutexLock hold(&mu);
    // Set under the mutex, so the change cannot slip in between the waiter's look at ready and its
    // Wait. If this thread runs first, the waiter finds ready true and does not wait at all.
    ready = true;
    cv.SignalAll();
  });
  {
    zplat::MutexLock hold(&mu);
    while (!ready) cv.Wait();
  }
  t.join();
  // WaitFor needs the mutex held. The other thread has been joined, so no signal can come and the
  // wait runs out.
  zplat::MutexLock hold(&mu);
  EXPECT_FALSE(cv.WaitFor(std::chrono::milliseconds(1)));
}

}  // namespace
