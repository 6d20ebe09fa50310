// Windows without a display: ownership by thread, posted and sent messages across threads,
// destruction, properties, registered messages, invalidation, window timers, and the wait for
// messages and descriptors at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/msgqueue.h"
#include "platform/window.h"

namespace {

using zplat::Hwnd;
using zplat::Message;

constexpr uint32_t kPing = zplat::kMsgUser + 1;

// A thread that owns windows and pumps its queue until told to quit.
class UiThread {
 public:
  // The setup runs on the new thread, so the windows it creates belong to that thread. It is
  // copied into the thread, but what it captures by reference is not, so those variables must be
  // declared before the UiThread and outlive it.
  template <typename Setup>
  explicit UiThread(Setup setup) {
    thread_ = std::thread([this, setup] {
      setup();
      id_ = zplat::CurrentThreadId();
      // Set last: the constructor spins on this flag, so once it returns, the setup has finished
      // and id() holds the thread's real id.
      ready_ = true;
      Message m;
      while (zplat::GetMessage(&m)) zplat::DispatchMessage(m);
    });
    while (!ready_) std::this_thread::yield();
  }
  ~UiThread() { Quit(); }
  void Quit() {
    // A joined thread is no longer joinable, so the destructor does nothing after a test has
    // called Quit itself.
    if (!thread_.joinable()) return;
    zplat::PostThreadMessage(id_, zplat::kMsgQuit, 0, 0);
    thread_.join();
  }
  zplat::ThreadId id() const { return id_; }

 private:
  std::atomic<bool> ready_{false};
  std::atomic<zplat::ThreadId> id_{0};
  std::thread thread_;
};

TEST(Window, PostedMessagesReachTheProcedureOnTheOwnerThreadInOrder) {
  std::vector<uintptr_t> got;
  std::atomic<Hwnd> h{0};
  std::atomic<zplat::ThreadId> ran_on{0};
  {
    UiThread ui([&] {
      h = zplat::CreateWindow([&](Hwnd, uint32_t msg, uintptr_t w, intptr_t) -> intptr_t {
        if (msg == kPing) {
          got.push_back(w);
          ran_on = zplat::CurrentThreadId();
        }
        return 0;
      });
    });
    // These are posted from the test's thread while the owner pumps, so the order seen by the
    // procedure is the order of the queue.
    for (uintptr_t i = 1; i <= 5; ++i) EXPECT_TRUE(zplat::PostMessage(h, kPing, i, 0));
    EXPECT_EQ(zplat::GetWindowThreadId(h), ui.id());
    // Quit queues its message behind the five pings and joins, so all five have been handled by
    // then. The join also makes it sound to read the plain vector from this thread.
    ui.Quit();
    EXPECT_EQ(ran_on.load(), ui.id());
  }
  EXPECT_EQ(got, (std::vector<uintptr_t>{1, 2, 3, 4, 5}));
  // The owner ended: its windows went with it.
  EXPECT_FALSE(zplat::IsWindow(h));
  EXPECT_FALSE(zplat::PostMessage(h, kPing, 0, 0));
}

TEST(Window, SendMessageFromAnotherThreadRunsOnTheOwnerAndReturnsItsResult) {
  std::atomic<Hwnd> h{0};
  UiThread ui([&] {
    h = zplat::CreateWindow([](Hwnd, uint32_t msg, uintptr_t w, intptr_t l) -> intptr_t {
      // Both parameters enter the result, so a lost or swapped one shows: 7 * 100 + 3 is 703, and
      // 1 * 100 - 1 is 99, which also proves that a negative lParam keeps its sign.
      return msg == kPing ? static_cast<intptr_t>(w) * 100 + l : 0;
    });
  });
  EXPECT_EQ(zplat::SendMessage(h, kPing, 7, 3), 703);
  EXPECT_EQ(zplat::SendMessage(h, kPing, 1, -1), 99);
  EXPECT_EQ(zplat::SendMessage(0x12345, kPing, 1, 1), 0);  // not a window
}

TEST(Window, TwoThreadsSendingToEachOtherDoNotDeadlock) {
  constexpr uint32_t kPong = kPing + 1;
  std::atomic<Hwnd> a{0}, c{0};
  // a, on the first thread, answers a ping by sending a pong to the window named in lParam.
  UiThread first([&] {
    a = zplat::CreateWindow([](Hwnd, uint32_t msg, uintptr_t w, intptr_t l) -> intptr_t {
      // The inner send blocks the first thread until c has answered the pong, while c's thread is
      // itself blocked in its send to a.
      return msg == kPing ? zplat::SendMessage(static_cast<Hwnd>(l), kPong, w, 0) + 1 : 0;
    });
  });
  // c, on the second thread, answers a ping by sending one to a; a's pong comes back to the
  // second thread while it waits for a.
  UiThread second([&] {
    c = zplat::CreateWindow([&](Hwnd self, uint32_t msg, uintptr_t w, intptr_t) -> intptr_t {
      // Runs nested inside the send below, on the second thread; if a waiting sender did not
      // handle incoming sent messages, both threads would wait forever.
      if (msg == kPong) return static_cast<intptr_t>(w) * 10;
      return msg == kPing ? zplat::SendMessage(a, kPing, w, static_cast<intptr_t>(self)) + 1000 : 0;
    });
  });
  // Ping 2 goes to c, which pings a, which sends pong 2 back to c. The pong returns 20, a adds 1
  // for 21, and c adds 1000 for 1021, so each hop leaves its mark in the sum.
  EXPECT_EQ(zplat::SendMessage(c, kPing, 2, 0), 1021);
}

TEST(Window, ASenderStopsWaitingWhenTheOwnerEnds) {
  std::atomic<Hwnd> h{0};
  std::atomic<bool> stop{false};
  std::thread owner([&] {
    h = zplat::CreateWindow([](Hwnd, uint32_t, uintptr_t, intptr_t) -> intptr_t { return 5; });
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // never pumps
  });
  while (!h) std::this_thread::yield();
  // -1 is neither the procedure's 5 nor the 0 of a failed send, so it can only mean that
  // SendMessage has not returned.
  std::atomic<intptr_t> got{-1};
  std::thread sender([&] { got = zplat::SendMessage(h, kPing, 0, 0); });
  // Gives the sender time to enter its wait. A sender that starts late cannot fail the next check,
  // since got stays -1 until the call returns.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(got.load(), -1);  // still waiting for a thread that does not pump
  stop = true;
  owner.join();
  sender.join();
  // 0 rather than 5: the send was released by the end of the owner, not answered by the procedure.
  EXPECT_EQ(got.load(), 0);
}

TEST(Window, DestroyGoesChildrenFirstAndDropsQueuedMessages) {
  std::vector<std::pair<Hwnd, uint32_t>> seen;
  // Shared by all three windows, so one list records the order across them.
  auto proc = [&](Hwnd h, uint32_t msg, uintptr_t, intptr_t) -> intptr_t {
    seen.emplace_back(h, msg);
    return 0;
  };
  const Hwnd parent = zplat::CreateWindow(proc);
  const Hwnd child = zplat::CreateWindow(proc, parent);
  const Hwnd grandchild = zplat::CreateWindow(proc, child);
  EXPECT_EQ(zplat::GetParent(grandchild), child);
  ASSERT_TRUE(zplat::SetProp(child, "install_prop", 100));
  // Left in the queue on purpose: nothing pumps before the parent is destroyed, so the message
  // outlives its window.
  EXPECT_TRUE(zplat::PostMessage(child, kPing, 0, 0));
  EXPECT_TRUE(zplat::DestroyWindow(parent));
  using P = std::pair<Hwnd, uint32_t>;
  // The list is checked without pumping, so the destroy messages must have reached the procedures
  // directly, inside DestroyWindow.
  EXPECT_EQ(seen, (std::vector<P>{{grandchild, zplat::kMsgDestroy}, {child, zplat::kMsgDestroy},
                                  {parent, zplat::kMsgDestroy}}));
  for (Hwnd h : {parent, child, grandchild}) EXPECT_FALSE(zplat::IsWindow(h));
  EXPECT_EQ(zplat::GetProp(child, "install_prop"), 0);
  EXPECT_FALSE(zplat::DestroyWindow(parent));
  seen.clear();
  EXPECT_EQ(zplat::PumpPending(), 1);  // the queued message is taken but reaches nobody
  EXPECT_TRUE(seen.empty());
}

TEST(Window, ChildrenAreFoundByTheirPlaceInTheParent) {
  auto proc = [](Hwnd, uint32_t, uintptr_t, intptr_t) -> intptr_t { return 0; };
  const Hwnd parent = zplat::CreateWindow(proc);
  ASSERT_TRUE(zplat::SetClientSize(parent, 300, 200));
  const Hwnd a = zplat::CreateWindow(proc, parent);
  const Hwnd b = zplat::CreateWindow(proc, parent);
  const Hwnd never_moved = zplat::CreateWindow(proc, parent);
  const Hwnd inner = zplat::CreateWindow(proc, a);
  ASSERT_TRUE(zplat::MoveWindow(a, 10, 20, 100, 50));
  // Covers x 80 to 179 and y 40 to 139, so it shares x 80 to 109 and y 40 to 69 with a.
  ASSERT_TRUE(zplat::MoveWindow(b, 80, 40, 100, 100));  // overlaps a, created after it
  ASSERT_TRUE(zplat::MoveWindow(inner, 5, 5, 10, 10));
  zplat::Rect r;
  ASSERT_TRUE(zplat::GetWindowPlace(a, &r));
  // A place is kept as edges, not as a size: 10 + 100 gives right 110 and 20 + 50 gives bottom 70.
  EXPECT_EQ(r, (zplat::Rect{10, 20, 110, 70}));
  ASSERT_TRUE(zplat::GetClientRect(a, &r));
  EXPECT_EQ(r, (zplat::Rect{0, 0, 100, 50}));
  ASSERT_TRUE(zplat::GetWindowPlace(never_moved, &r));
  EXPECT_EQ(r, zplat::Rect{});
  struct Case {
    int32_t x, y;
    Hwnd want;
  };
  // Left and top edges belong to a window, right and bottom edges do not: (109, 69) is the last
  // point of a, while (110, 50) is past it and falls to b. At (0, 0) the window that was never
  // moved has an empty place and holds no point. The extreme values must find nothing.
  const Case cases[] = {
      {10, 20, a},   {109, 69, a},  {110, 50, b}, {110, 30, 0},       {9, 30, 0},
      {50, 70, 0},   {90, 50, a},  // both hold it: the first created is on top
      {179, 139, b}, {180, 139, 0}, {0, 0, 0},    {INT32_MAX, 30, 0}, {INT32_MIN, INT32_MIN, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    EXPECT_EQ(zplat::ChildWindowFromPoint(parent, c.x, c.y), c.want);
  }
  // Only direct children, in the parent's own coordinates.
  EXPECT_EQ(zplat::ChildWindowFromPoint(a, 5, 5), inner);
  // In a's coordinates inner ends before x 15 and y 15, so this misses. In the parent's
  // coordinates (15, 25) would be inner's top left corner, so a mix-up of the two systems would
  // show here.
  EXPECT_EQ(zplat::ChildWindowFromPoint(a, 15, 25), 0u);
  EXPECT_FALSE(zplat::MoveWindow(0x1, 0, 0, 1, 1));
  EXPECT_EQ(zplat::ChildWindowFromPoint(0x1, 0, 0), 0u);
  EXPECT_TRUE(zplat::DestroyWindow(a));
  // The same point gave a while both existed; with a gone, the window beneath it is found.
  EXPECT_EQ(zplat::ChildWindowFromPoint(parent, 90, 50), b);
  EXPECT_TRUE(zplat::DestroyWindow(parent));
}

TEST(Window, PropertiesAndRegisteredMessagesIgnoreCase) {
  const Hwnd h = zplat::CreateWindow(nullptr);
  EXPECT_TRUE(zplat::SetProp(h, "Install_Prop", 100));
  EXPECT_EQ(zplat::GetProp(h, "install_prop"), 100);
  EXPECT_EQ(zplat::GetProp(h, "other"), 0);
  // Removal hands back the stored value, so the caller can release what it stood for.
  EXPECT_EQ(zplat::RemoveProp(h, "INSTALL_PROP"), 100);
  EXPECT_EQ(zplat::GetProp(h, "install_prop"), 0);
  EXPECT_FALSE(zplat::SetProp(0, "x", 1));
  zplat::DestroyWindow(h);

  const uint32_t a = zplat::RegisterWindowMessage("HOOK.MESSAGE.CODE");
  EXPECT_GE(a, zplat::kFirstRegisteredMessage);
  EXPECT_LE(a, zplat::kLastRegisteredMessage);
  EXPECT_EQ(zplat::RegisterWindowMessage("hook.message.code"), a);
  EXPECT_NE(zplat::RegisterWindowMessage("another message"), a);
  EXPECT_EQ(zplat::RegisterWindowMessage(""), 0u);
}

TEST(Window, InvalidationIsCutToTheClientAreaAndPaintsAfterPostedMessages) {
  std::vector<uint32_t> order;
  zplat::Rect painted;
  const Hwnd h = zplat::CreateWindow([&](Hwnd hw, uint32_t msg, uintptr_t, intptr_t) -> intptr_t {
    order.push_back(msg);
    // Read during the paint, because the update area is emptied once the paint has been handled.
    if (msg == zplat::kMsgPaint) zplat::GetUpdateRect(hw, &painted);
    return 0;
  });
  ASSERT_TRUE(zplat::SetClientSize(h, 648, 408));
  zplat::Rect r;
  ASSERT_TRUE(zplat::GetClientRect(h, &r));
  EXPECT_EQ(r, (zplat::Rect{0, 0, 648, 408}));
  const zplat::Rect a{10, 10, 20, 20}, b{600, 400, 700, 500};
  zplat::InvalidateRect(h, &a);
  zplat::InvalidateRect(h, &b);  // partly outside: cut to the client area
  zplat::PostMessage(h, kPing, 0, 0);
  // Two invalidations and one post give two messages, as the invalid areas merge into a single
  // paint. The ping comes first although it was posted last.
  EXPECT_EQ(zplat::PumpPending(), 2);
  EXPECT_EQ(order, (std::vector<uint32_t>{kPing, zplat::kMsgPaint}));
  // The second rectangle is cut to {600, 400, 648, 408}; the smallest rectangle around it and {10,
  // 10, 20, 20} is the one expected.
  EXPECT_EQ(painted, (zplat::Rect{10, 10, 648, 408}));
  EXPECT_FALSE(zplat::GetUpdateRect(h, nullptr));  // validated after the paint
  EXPECT_EQ(zplat::PumpPending(), 0);
  // Starts at x 700, beyond the width of 648, so nothing is left after the cut and no paint may
  // follow.
  const zplat::Rect outside{700, 0, 800, 10};
  zplat::InvalidateRect(h, &outside);
  EXPECT_EQ(zplat::PumpPending(), 0);
  zplat::DestroyWindow(h);
}

TEST(Window, InvalidationFromAnotherThreadWakesTheOwner) {
  std::atomic<Hwnd> h{0};
  std::atomic<int> paints{0};
  UiThread ui([&] {
    h = zplat::CreateWindow([&](Hwnd, uint32_t msg, uintptr_t, intptr_t) -> intptr_t {
      if (msg == zplat::kMsgPaint) ++paints;
      return 0;
    });
    // Invalidation is cut to the client area, so the window needs a size before there is anything
    // to paint.
    zplat::SetClientSize(h, 10, 10);
  });
  zplat::InvalidateRect(h, nullptr);
  // Polls for about five seconds at most, so a wake-up that never comes fails the test instead of
  // hanging it.
  for (int i = 0; i < 5000 && paints == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(paints.load(), 1);
}

// At namespace scope because the tick source is a plain function, which cannot capture a test's
// local variable.
std::atomic<uint32_t> g_tick{1000};
uint32_t FakeTick() { return g_tick.load(); }

TEST(Window, TimersCallTheProcedureUntilKilledOrDestroyed) {
  g_tick = 1000;
  // Replaced before the timers are set, so that their due times count from the fake tick of 1000.
  zplat::SetTickSource(&FakeTick);
  std::vector<uintptr_t> fired;
  const Hwnd h = zplat::CreateWindow([&](Hwnd, uint32_t msg, uintptr_t w, intptr_t) -> intptr_t {
    if (msg == zplat::kMsgTimer) fired.push_back(w);
    return 0;
  });
  ASSERT_TRUE(zplat::SetTimer(h, 7, 10));
  ASSERT_TRUE(zplat::SetTimer(h, 8, 50));
  // At 1010 timer 7 is due, while timer 8 has to wait until 1050.
  g_tick += 10;
  zplat::PumpPending();
  EXPECT_EQ(fired, (std::vector<uintptr_t>{7}));
  EXPECT_TRUE(zplat::KillTimer(h, 7));
  EXPECT_FALSE(zplat::KillTimer(h, 7));
  // At 1110 two periods of timer 8 have passed, at 1050 and 1100, yet it is expected to fire once:
  // missed ticks do not pile up.
  g_tick += 100;
  zplat::PumpPending();
  EXPECT_EQ(fired, (std::vector<uintptr_t>{7, 8}));
  zplat::DestroyWindow(h);
  g_tick += 100;
  EXPECT_EQ(zplat::PumpPending(), 0);
  EXPECT_FALSE(zplat::SetTimer(h, 1, 10));
  // The source is shared by the whole process, so the fake one must not stay in place for later
  // tests.
  zplat::SetTickSource(nullptr);
}

TEST(MsgWait, ReportsADescriptorAMessageOrTheTimeOut) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Message m;
  // Earlier tests ran on this same thread and may have left messages, which would end the first
  // wait before its time-out.
  while (zplat::PeekMessage(&m)) {
  }
  EXPECT_EQ(zplat::MsgWaitForFds(fds, 1, 10), zplat::kWaitTimeout);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  // The result is the index of the ready descriptor, here the first.
  EXPECT_EQ(zplat::MsgWaitForFds(fds, 1, 1000), 0);
  char c;
  // Takes the byte out again; otherwise the pipe would stay readable and the later wait would
  // report it instead of the message.
  ASSERT_EQ(read(fds[0], &c, 1), 1);
  const zplat::ThreadId self = zplat::CurrentThreadId();
  std::thread([self] { zplat::PostThreadMessage(self, kPing, 1, 2); }).join();
  // One past the last index means a message. The posting thread was joined before, so the endless
  // wait has something to find.
  EXPECT_EQ(zplat::MsgWaitForFds(fds, 1, zplat::kInfinite), 1);
  ASSERT_TRUE(zplat::PeekMessage(&m));  // the message is still there to take
  EXPECT_EQ(m.message, kPing);
  close(fds[0]);
  close(fds[1]);
}

TEST(MsgWait, HandlesSentMessagesWhileWaiting) {
  // Owned by the test's thread, which runs no message loop here, so the wait itself has to serve
  // the send.
  const Hwnd h = zplat::CreateWindow([](Hwnd, uint32_t msg, uintptr_t, intptr_t) -> intptr_t {
    return msg == kPing ? 42 : 0;
  });
  std::atomic<intptr_t> got{0};
  std::thread sender([&] { got = zplat::SendMessage(h, kPing, 0, 0); });
  int fds[2];
  // Nothing is written to this pipe, so no wait below ends because of a descriptor.
  ASSERT_EQ(pipe(fds), 0);
  while (got == 0) zplat::MsgWaitForFds(fds, 1, 5);
  sender.join();
  EXPECT_EQ(got.load(), 42);
  zplat::DestroyWindow(h);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
