// The drop-target registry and the forwarding of drag events as WM_EMDROPTARGET, driven through
// the interface the drag-and-drop system calls, with a fake data object and recording windows.
#include <gtest/gtest.h>

#include <thread>

#include "facette/app.h"
#include "facette/drop_registry.h"
#include "facette/ole_drop_target.h"
#include "facette/tests/drop_fakes.h"
#include "platform/ref.h"
#include "platform/report.h"
#include "tools/testsupport/debug_capture.h"

namespace facette_test {
namespace {

using zplat::Hwnd;
using zplat::Point;

// Effects are bit flags: a drag offers a set such as kCopy | kMove, and a receiver answers with a
// single one of them or 0.
constexpr uint32_t kCopy = zplat::kDropEffectCopy;
constexpr uint32_t kMove = zplat::kDropEffectMove;
constexpr uint32_t kLink = zplat::kDropEffectLink;

// Shared ground for the tests below: one fake data object, one journal and a list of windows to
// destroy. The tests call the drop target the way the system would, then read the journal to see
// which window got which event. googletest builds a new fixture for each test, but the registry
// and the hooks set in SetUp live outside it, so TearDown has to undo them.
class DropTargets : public ::testing::Test {
 protected:
  // Both hooks capture this, so they must not outlive the fixture. The sink joins caption and text
  // with a bar, which lets a test compare a whole report as one string.
  void SetUp() override {
    journal_.data = &data_;
    zplat::SetDropTargetHelperFactoryForTesting([this] { return new RecordingHelper(&journal_); });
    zplat::SetReportSink([this](const std::string& caption, const std::string& text) {
      reports_.push_back(caption + "|" + text);
    });
  }
  // The drop targets go first, while their windows still exist, and any allocation refusal a test
  // left armed is switched off. The reference check comes last: a count of 1 is the fixture's own
  // hold on data_, so anything higher means a drag kept the object.
  void TearDown() override {
    facette::RevokeAllDropTargets();
    facette::RefuseAllocationsForTesting(0, 0);
    zplat::SetDropTargetHelperFactoryForTesting(nullptr);
    zplat::SetReportSink(nullptr);
    // The list may hold windows that a test has already destroyed, so a handle can be passed to
    // DestroyWindow a second time here.
    for (Hwnd h : windows_) zplat::DestroyWindow(h);
    EXPECT_EQ(data_.refs(), 1) << "the data object's references were not given back";
  }

  // Creates a window that records what it is sent in the shared journal. The map goes from event
  // number to the value returned for it: 1 is enter, 2 over, 3 drop, 4 the extended drop asked
  // before 3, and 5 leave. The fixture destroys the window, so tests need not.
  Hwnd Receiver(std::map<uintptr_t, intptr_t> answers = {}) {
    const Hwnd h = RecordingWindow(&journal_, std::move(answers));
    windows_.push_back(h);
    return h;
  }
  // What the drag-and-drop system calls for the window.
  zplat::Ref<zplat::DropTarget> System(Hwnd wnd) {
    // Tests false when the window has no drop target. The lookup returns a counted reference,
    // which the Ref holds; used as a temporary it lasts only to the end of the statement, while
    // the registration keeps the target and its drag state between calls.
    return zplat::Ref<zplat::DropTarget>(zplat::GetRegisteredDropTarget(wnd));
  }

  FakeData data_;
  // Windows and the drag-image helper write to this one journal, so its order also shows how
  // messages and image calls interleave.
  Journal journal_;
  std::vector<std::string> reports_;
  std::vector<Hwnd> windows_;
};

// Pins the result codes: 0 for a new registration, 1 for a window already registered, 2 for a
// handle that is no window, and -1 when the system refuses.
TEST_F(DropTargets, RegistrationResults) {
  const Hwnd wnd = Receiver(), notify = Receiver();
  const Hwnd gone = Receiver();
  // The handle stays nonzero but no longer names a window, so it covers a different case from the
  // plain 0 below.
  zplat::DestroyWindow(gone);
  EXPECT_EQ(FACETTEA_RegisterDropTarget(0, notify), 2);
  EXPECT_EQ(FACETTEA_RegisterDropTarget(gone, notify), 2);
  EXPECT_EQ(facette::RegistryForTesting(), nullptr) << "the registry comes with the first success";
  EXPECT_EQ(facette::RegisterDropTarget(wnd, notify), 0);
  EXPECT_NE(facette::RegistryForTesting(), nullptr);
  EXPECT_TRUE(System(wnd));
  // A repeated registration updates the existing entry, which is why the count is still 1
  // afterwards.
  EXPECT_EQ(facette::RegisterDropTarget(wnd, 0), 1);
  EXPECT_EQ(facette::DropTargetCountForTesting(), 1u);

  // Refused by the system: a window of another thread, and a window with a drop target of its own.
  std::atomic<Hwnd> foreign{0};
  // Keeps the owner thread, and with it the foreign window, alive until the registration has been
  // tried. It must be set before join, or join would wait forever.
  std::atomic<bool> done{false};
  std::thread owner([&] {
    foreign = zplat::CreateWindow([](Hwnd, uint32_t, uintptr_t, intptr_t) { return intptr_t{0}; });
    while (!done) std::this_thread::yield();  // the window lives as long as its thread
  });
  while (!foreign) std::this_thread::yield();
  EXPECT_EQ(facette::RegisterDropTarget(foreign, notify), -1);
  done = true;
  owner.join();
  const Hwnd taken = Receiver();
  // Occupies the window outside the registry, so the refusal comes from the system and not from
  // the registry's own lookup.
  zplat::OleDropTarget other;
  ASSERT_TRUE(other.Register(taken));
  EXPECT_EQ(facette::RegisterDropTarget(taken, notify), -1);
  EXPECT_EQ(facette::DropTargetCountForTesting(), 1u);
  // A refusal by the system is told only through the result; the memory report is for failed
  // allocations.
  EXPECT_TRUE(reports_.empty());
}

TEST_F(DropTargets, AllocationFailuresAreReportedWithTheirLine) {
  // The drop target is allocated first, then the registry when there is none.
  struct Case {
    int32_t skip;
    int line;
  };
  for (const Case& c : {Case{0, 110}, Case{1, 128}}) {
    SCOPED_TRACE(c.line);
    // Needed on every pass: the retry at the end of the first pass creates a registry, and with
    // one in place the second allocation would no longer be the registry's.
    facette::RevokeAllDropTargets();  // no registry
    reports_.clear();
    zvtest::DebugCapture debug;
    const Hwnd wnd = Receiver();
    facette::RefuseAllocationsForTesting(1, c.skip);
    EXPECT_EQ(facette::RegisterDropTarget(wnd, 0), -1);
    EXPECT_EQ(debug.Texts(), std::vector<std::string>{
                                 "Memory Allocate Failure Module=Facette, File=FACETTE_DropTarget, Line=" +
                                 std::to_string(c.line) + ", FunctionName=FACETTEA_RegisterDropTarget\n"});
    EXPECT_EQ(reports_, std::vector<std::string>{"memory error|Facette Module Memory Allocate Failure\n"});
    EXPECT_FALSE(System(wnd)) << "a failed registration leaves no drop target on the window";
    EXPECT_EQ(facette::DropTargetCountForTesting(), 0u);
    // Only one allocation was refused, so the retry succeeds. It also leaves a registry behind,
    // since unregistering the last window empties the registry without deleting it; the check
    // after the loop relies on that.
    EXPECT_EQ(facette::RegisterDropTarget(wnd, 0), 0) << "the next try works";
    EXPECT_EQ(facette::UnregisterDropTarget(wnd), 0);
  }
  // With a registry in place, growing it fails the same way.
  ASSERT_NE(facette::RegistryForTesting(), nullptr);
  const Hwnd more = Receiver();
  // Skips the new drop target's allocation, so the refusal hits the growth of the registry that is
  // already there.
  facette::RefuseAllocationsForTesting(1, 1);
  EXPECT_EQ(facette::RegisterDropTarget(more, 0), -1);
  EXPECT_FALSE(System(more));
  EXPECT_EQ(facette::DropTargetCountForTesting(), 0u);
}

// A whole drag: what each record holds, per event.
TEST_F(DropTargets, RecordsOfEachEvent) {
  // The -1 for event 4 passes the drop on to event 3, whose 1 means taken, so all the events of a
  // completed drop occur.
  const Hwnd wnd = Receiver(), notify = Receiver({{1, kCopy}, {2, kCopy}, {4, -1}, {3, 1}});
  ASSERT_EQ(facette::RegisterDropTarget(wnd, notify), 0);
  auto sys = System(wnd);
  // The effect is both input and output: it brings in what the source allows and returns what was
  // chosen. It is therefore set again before each further call, or the earlier answer would narrow
  // the offer.
  uint32_t effect = kCopy | kMove;
  ASSERT_TRUE(sys->DragEnter(&data_, zplat::kKeyLButton | zplat::kKeyControl, Point{12, 34}, &effect));
  EXPECT_EQ(effect, kCopy);
  effect = kCopy | kMove;
  ASSERT_TRUE(sys->DragOver(zplat::kKeyLButton, Point{15, 36}, &effect));
  effect = kCopy | kMove;
  ASSERT_TRUE(sys->Drop(&data_, 0, Point{16, 37}, &effect));
  EXPECT_EQ(effect, kCopy);

  ASSERT_EQ(journal_.Events(notify), (std::vector<uintptr_t>{1, 2, 4, 3}));
  EXPECT_TRUE(journal_.Events(wnd).empty());
  struct Want {
    zplat::DataObject* data;
    uint32_t keys, effect;
    int32_t x, y;
  };
  // One row per message in order of arrival. The effect field is 0 for enter, over and event 4,
  // although the source allows copy and move; only event 3 carries an effect, the copy that events
  // 1 and 2 answered.
  const Want want[] = {{&data_, zplat::kKeyLButton | zplat::kKeyControl, 0, 12, 34},
                       {&data_, zplat::kKeyLButton, 0, 15, 36},
                       {&data_, 0, 0, 16, 37},
                       {&data_, 0, kCopy, 16, 37}};
  size_t i = 0;
  for (const Entry& e : journal_.entries) {
    // Drag-image calls share the journal and have no row in want, so i advances for messages only.
    if (e.what != "msg") continue;
    SCOPED_TRACE(e.event);
    EXPECT_EQ(e.info.pDataObject, want[i].data);
    EXPECT_EQ(e.info.dwKeyState, want[i].keys);
    EXPECT_EQ(e.info.dwDropEffect, want[i].effect);
    EXPECT_EQ(e.info.dwReserved, 0u);
    EXPECT_EQ(e.info.x, want[i].x);
    EXPECT_EQ(e.info.y, want[i].y);
    // The record names the window under the drag, not the notify window that receives the message.
    EXPECT_EQ(e.info.hWnd, wnd);
    // The system's reference and the drop target's own while a drag is over it; the record adds
    // none for the receiver.
    EXPECT_EQ(e.data_refs, 2);
    ++i;
  }
}

TEST_F(DropTargets, LeaveRecordHoldsOnlyTheDropWindow) {
  const Hwnd wnd = Receiver(), notify = Receiver({{1, kCopy}});
  ASSERT_EQ(facette::RegisterDropTarget(wnd, notify), 0);
  auto sys = System(wnd);
  uint32_t effect = kCopy;
  ASSERT_TRUE(sys->DragEnter(&data_, zplat::kKeyLButton, Point{5, 6}, &effect));
  ASSERT_TRUE(sys->DragLeave());
  ASSERT_EQ(journal_.Events(notify), (std::vector<uintptr_t>{1, 5}));
  // The last entry is the leave message, because the drag-image call for a leave is recorded
  // before it.
  const EMDropTargetInfo& leave = journal_.entries.back().info;
  EXPECT_EQ(leave.pDataObject, nullptr);
  EXPECT_EQ(leave.dwKeyState, 0u);
  EXPECT_EQ(leave.dwDropEffect, 0u);
  EXPECT_EQ(leave.dwReserved, 0u);
  EXPECT_EQ(leave.x, 0);
  EXPECT_EQ(leave.y, 0);
  EXPECT_EQ(leave.hWnd, wnd);
}

// What the receiver answers to the drop decides what the drag performs; -1 to event 4 brings
// event 3 with the effect offered.
TEST_F(DropTargets, DropAnswers) {
  // The two answers are the receiver's returns for events 4 and 3, events lists the messages
  // expected after the enter, and performed is the effect handed back to the source.
  struct Case {
    const char* name;
    intptr_t answer4, answer3;
    uint32_t allowed;
    std::vector<uintptr_t> events;
    uint32_t performed;
  };
  // When event 4 gives -1, event 3 only says yes or no, and a yes performs the copy answered at
  // the enter. Any other answer to event 4 is final and is limited to the allowed effects: kLink
  // against kCopy | kMove leaves 0. In the last case event 3 would say yes but is not asked,
  // because 0 already settles the drop.
  const Case cases[] = {
      {"ex unhandled, drop taken", -1, 1, kCopy | kMove, {4, 3}, kCopy},
      {"ex unhandled, drop refused", -1, 0, kCopy | kMove, {4, 3}, 0},
      {"ex copies", kCopy, 0, kCopy | kMove, {4}, kCopy},
      {"ex moves", kMove, 0, kCopy | kMove, {4}, kMove},
      {"ex answers an effect the source does not allow", kLink, 0, kCopy | kMove, {4}, 0},
      {"ex refuses", 0, 1, kCopy, {4}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    journal_.entries.clear();
    const Hwnd wnd = Receiver(), notify = Receiver({{1, kCopy}, {4, c.answer4}, {3, c.answer3}});
    ASSERT_EQ(facette::RegisterDropTarget(wnd, notify), 0);
    {
      // The Ref ends with this block, so the test holds no reference when the window is
      // unregistered below.
      auto sys = System(wnd);
      uint32_t effect = c.allowed;
      ASSERT_TRUE(sys->DragEnter(&data_, 0, Point{1, 2}, &effect));
      // The enter has replaced the value with the receiver's copy; without this line the move case
      // would be offered copy alone.
      effect = c.allowed;
      ASSERT_TRUE(sys->Drop(&data_, 0, Point{3, 4}, &effect));
      EXPECT_EQ(effect, c.performed);
    }
    std::vector<uintptr_t> events = journal_.Events(notify);
    events.erase(events.begin());  // the enter
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(facette::UnregisterDropTarget(wnd), 0);
  }
}

// A receiver may unregister the drop window while it handles an event; the drag then ends
// without touching the deleted drop target.
TEST_F(DropTargets, ReceiverUnregistersDuringAnEvent) {
  // Each pass unregisters in a different event. Event 4 stands before 3 because that is the order
  // within a drop.
  for (const uintptr_t during : {uintptr_t{1}, uintptr_t{2}, uintptr_t{4}, uintptr_t{3}, uintptr_t{5}}) {
    SCOPED_TRACE(during);
    journal_.entries.clear();
    const Hwnd wnd = Receiver();
    // A handler of its own is needed because it calls back into the registry. Other messages
    // return before any captured local is read, which matters because this window lives until
    // TearDown, after wnd and during are gone.
    const Hwnd notify = zplat::CreateWindow([&](Hwnd, uint32_t msg, uintptr_t w, intptr_t) -> intptr_t {
      if (msg != WM_EMDROPTARGET) return 0;
      if (w == during) {
        EXPECT_EQ(FACETTEA_UnregisterDropTarget(wnd), 0);
      }
      // Passing on event 4 is what lets the pass for event 3 reach its event.
      return w == 4 ? -1 : kCopy;
    });
    windows_.push_back(notify);
    ASSERT_EQ(facette::RegisterDropTarget(wnd, notify), 0);
    // As the system calls it: the registration's reference is the one that counts.
    zplat::DropTarget* sys = zplat::GetRegisteredDropTarget(wnd);
    ASSERT_NE(sys, nullptr);
    // Gives back the lookup's reference at once, so that unregistering inside the handler really
    // deletes the target. A Ref kept here would hold it alive and the test would prove nothing.
    sys->Release();
    uint32_t effect = kCopy;
    // After the event that unregisters, sys points to a deleted object. So at most one call
    // follows the enter, chosen by during, and only if the enter succeeded; when during is 1, none
    // follows.
    bool alive = sys->DragEnter(&data_, 0, Point{}, &effect);
    if (during == 2 && alive) alive = sys->DragOver(0, Point{}, &effect);
    if (during == 5 && alive) (void)sys->DragLeave();
    if ((during == 3 || during == 4) && alive) {
      effect = kCopy;
      // The call itself still reports success; that the target went away shows only in the effect,
      // which is 0 even though event 3 was answered with kCopy.
      EXPECT_TRUE(sys->Drop(&data_, 0, Point{}, &effect));
      EXPECT_EQ(effect, 0u) << "a drop whose target went away performs nothing";
    }
    EXPECT_FALSE(System(wnd));
    EXPECT_EQ(facette::DropTargetCountForTesting(), 0u);
  }
}

TEST_F(DropTargets, SecondRegistrationReplacesTheNotifyWindow) {
  const Hwnd wnd = Receiver(), first = Receiver(), second = Receiver();
  EXPECT_EQ(facette::RegisterDropTarget(wnd, first), 0);
  // The result 1 does not mean that nothing happened: the new notify window takes over, and the
  // first one receives neither the enter nor the leave.
  EXPECT_EQ(facette::RegisterDropTarget(wnd, second), 1);
  EXPECT_EQ(facette::DropTargetCountForTesting(), 1u);
  uint32_t effect = kCopy;
  ASSERT_TRUE(System(wnd)->DragEnter(&data_, 0, Point{}, &effect));
  ASSERT_TRUE(System(wnd)->DragLeave());
  EXPECT_TRUE(journal_.Events(first).empty());
  EXPECT_EQ(journal_.Events(second), (std::vector<uintptr_t>{1, 5}));
}

TEST_F(DropTargets, EventsGoToTheDropWindowWithoutALiveNotifyWindow) {
  for (const bool destroyed : {true, false}) {
    SCOPED_TRACE(destroyed ? "notify window destroyed" : "no notify window");
    journal_.entries.clear();
    const Hwnd wnd = Receiver();
    Hwnd notify = 0;
    if (destroyed) {
      notify = Receiver();
      ASSERT_EQ(facette::RegisterDropTarget(wnd, notify), 0);
      // Destroyed after a successful registration, so the fallback to the drop window has to be
      // decided when an event arrives.
      zplat::DestroyWindow(notify);
    } else {
      ASSERT_EQ(facette::RegisterDropTarget(wnd, 0), 0);
    }
    uint32_t effect = kCopy;
    ASSERT_TRUE(System(wnd)->DragEnter(&data_, 0, Point{}, &effect));
    ASSERT_TRUE(System(wnd)->DragLeave());
    EXPECT_EQ(journal_.Events(wnd), (std::vector<uintptr_t>{1, 5}));
  }
}

// A view keeps the platform's own drop handling: no message and no drag image.
TEST_F(DropTargets, ViewWindowKeepsItsOwnHandling) {
  // Stands in for a window's view and logs each call. It answers kMove where the notify window
  // would answer kCopy, so the resulting effect shows who was asked.
  struct View : zplat::DropView {
    std::vector<std::string> calls;
    uint32_t OnDragEnter(zplat::DataObject*, uint32_t, Point) override {
      calls.push_back("enter");
      return kMove;
    }
    uint32_t OnDragOver(zplat::DataObject*, uint32_t, Point) override {
      calls.push_back("over");
      return kMove;
    }
    // Logs the default effect it is given, then returns -1 so that OnDrop is called as well.
    int32_t OnDropEx(zplat::DataObject*, uint32_t drop_default, uint32_t, Point) override {
      calls.push_back("dropex " + std::to_string(drop_default));
      return -1;
    }
    bool OnDrop(zplat::DataObject*, uint32_t, Point) override {
      calls.push_back("drop");
      return true;
    }
    void OnDragLeave() override { calls.push_back("leave"); }
  } view;
  const Hwnd wnd = Receiver(), notify = Receiver({{1, kCopy}});
  ASSERT_TRUE(zplat::SetDropView(wnd, &view));
  ASSERT_EQ(FACETTEA_RegisterDropTarget(wnd, notify), 0);
  auto sys = System(wnd);
  uint32_t effect = kCopy | kMove;
  ASSERT_TRUE(sys->DragEnter(&data_, 0, Point{}, &effect));
  EXPECT_EQ(effect, kMove);
  // The effect still holds the enter's kMove, which is enough of an offer for the kMove answered
  // here.
  ASSERT_TRUE(sys->DragOver(0, Point{}, &effect));
  ASSERT_TRUE(sys->DragLeave());
  effect = kCopy | kMove;
  ASSERT_TRUE(sys->DragEnter(&data_, 0, Point{}, &effect));
  effect = kCopy | kMove;
  ASSERT_TRUE(sys->Drop(&data_, 0, Point{}, &effect));
  EXPECT_EQ(effect, kMove);
  // The 2 after dropex is kMove, the answer of the enter just before it; the drop does not ask
  // OnDragOver again.
  EXPECT_EQ(view.calls, (std::vector<std::string>{"enter", "over", "leave", "enter", "dropex 2", "drop"}));
  EXPECT_TRUE(journal_.entries.empty()) << "neither messages nor drag images";
}

TEST_F(DropTargets, DeadWindowsLeaveAtTheNextRegistration) {
  const Hwnd a = Receiver(), b = Receiver(), c = Receiver(), d = Receiver();
  for (Hwnd h : {a, b, c}) ASSERT_EQ(facette::RegisterDropTarget(h, 0), 0);
  zplat::DestroyWindow(b);
  EXPECT_EQ(facette::DropTargetCountForTesting(), 3u) << "nothing notices until the next registration";
  // Unregistering an unknown window succeeds and does not clear out dead entries, so b is still
  // counted below.
  EXPECT_EQ(facette::UnregisterDropTarget(d), 0) << "a window never registered";
  EXPECT_EQ(facette::DropTargetCountForTesting(), 3u);
  ASSERT_EQ(facette::RegisterDropTarget(d, 0), 0);
  // Three entries, less the dead b, plus the new d, make three again. The survivors keep their
  // order, so c moves from index 2 to 1 and d follows it.
  ASSERT_EQ(facette::DropTargetCountForTesting(), 3u);
  EXPECT_EQ(facette::DropTargetAtForTesting(0)->hwnd(), a);
  EXPECT_EQ(facette::DropTargetAtForTesting(1)->hwnd(), c);
  EXPECT_EQ(facette::DropTargetAtForTesting(2)->hwnd(), d);
  // A dead window's registration is gone too.
  EXPECT_EQ(zplat::RevokeDragDrop(b), zplat::DragDropStatus::kNotWindow);
}

TEST_F(DropTargets, UnregisterRevokes) {
  const Hwnd a = Receiver(), b = Receiver();
  ASSERT_EQ(facette::RegisterDropTarget(a, 0), 0);
  ASSERT_EQ(facette::RegisterDropTarget(b, 0), 0);
  EXPECT_EQ(FACETTEA_UnregisterDropTarget(a), 0);
  EXPECT_FALSE(System(a));
  EXPECT_TRUE(System(b));
  EXPECT_EQ(facette::DropTargetCountForTesting(), 1u);
  // Unregistering is idempotent: the window being absent from the registry is not an error.
  EXPECT_EQ(FACETTEA_UnregisterDropTarget(a), 0) << "a second time";
  // The window can be registered anew, by anyone.
  zplat::OleDropTarget plain;
  // Would fail if the old registration were still in place, since the system accepts one drop
  // target per window.
  EXPECT_TRUE(plain.Register(a));
}

TEST_F(DropTargets, RevokeAllAtExit) {
  const Hwnd live = Receiver(), dead = Receiver();
  ASSERT_EQ(facette::RegisterDropTarget(live, 0), 0);
  ASSERT_EQ(facette::RegisterDropTarget(dead, 0), 0);
  // A dead window among the entries must not stop the cleanup of the live one.
  zplat::DestroyWindow(dead);
  facette::RevokeAllDropTargets();
  EXPECT_EQ(facette::RegistryForTesting(), nullptr);
  EXPECT_FALSE(System(live));
  // The window still exists, so the status is kNotRegistered; a destroyed window gives kNotWindow
  // instead.
  EXPECT_EQ(zplat::RevokeDragDrop(live), zplat::DragDropStatus::kNotRegistered);
  EXPECT_EQ(facette::RegisterDropTarget(live, 0), 0) << "a new registry after the old one went";
}

// The nested interface answers drag-over and drag-leave without a drag with success and a line.
TEST_F(DropTargets, CallsWithoutADataObjectWriteTheirDebugText) {
  const Hwnd wnd = Receiver();
  ASSERT_EQ(facette::RegisterDropTarget(wnd, 0), 0);
  zvtest::DebugCapture debug;
  uint32_t effect = kCopy;
  // Success is returned although no enter came first. Nothing reaches the journal either, so these
  // calls end before the drag image and the message.
  EXPECT_TRUE(System(wnd)->DragOver(0, Point{}, &effect));
  EXPECT_TRUE(System(wnd)->DragLeave());
  EXPECT_EQ(debug.Texts(),
            (std::vector<std::string>{"CEMOleDropTargetEx::XDropTarget::DragOver m_lpDataObject = NULL\n",
                                      "CEMOleDropTargetEx::XDropTarget::DragLeave m_lpDataObject = NULL\n"}));
  EXPECT_TRUE(journal_.entries.empty());
  // The platform's own interface treats the same calls as out of order.
  const Hwnd plain_wnd = Receiver();
  zplat::OleDropTarget plain;
  ASSERT_TRUE(plain.Register(plain_wnd));
  EXPECT_FALSE(System(plain_wnd)->DragOver(0, Point{}, &effect));
  EXPECT_FALSE(System(plain_wnd)->DragLeave());
}

TEST_F(DropTargets, DragImageServiceComesBeforeEachMessage) {
  const Hwnd wnd = Receiver(), notify = Receiver({{1, kCopy}, {2, kCopy}, {4, -1}, {3, 1}});
  ASSERT_EQ(facette::RegisterDropTarget(wnd, notify), 0);
  auto sys = System(wnd);
  uint32_t effect = kCopy;
  ASSERT_TRUE(sys->DragEnter(&data_, 0, Point{7, 8}, &effect));
  ASSERT_TRUE(sys->DragOver(0, Point{9, 10}, &effect));
  ASSERT_TRUE(sys->DragLeave());
  effect = kCopy;
  ASSERT_TRUE(sys->DragEnter(&data_, 0, Point{7, 8}, &effect));
  effect = kCopy;
  ASSERT_TRUE(sys->Drop(&data_, 0, Point{11, 12}, &effect));
  // For enter, over and leave the image call comes directly before the message. A drop differs:
  // event 4 is sent first, and after its -1 the image call comes between it and event 3.
  EXPECT_EQ(journal_.Kinds(),
            (std::vector<std::string>{"img:DragEnter", "msg1", "img:DragOver", "msg2", "img:DragLeave",
                                      "msg5", "img:DragEnter", "msg1", "msg4", "img:Drop", "msg3"}));
  // Indexes follow the list above: 0 is the image call of the first enter, 2 that of the
  // drag-over, and 9 that of the drop.
  const Entry& enter = journal_.entries[0];
  EXPECT_EQ(enter.to, wnd);
  EXPECT_EQ(enter.info.pDataObject, &data_);
  EXPECT_EQ(enter.pt, (Point{7, 8}));
  // The image call is made before the receiver has answered this event, and it is given effect 0;
  // the drag-over below gets 0 too, even though the enter was answered with a copy.
  EXPECT_EQ(enter.effect, 0u);
  EXPECT_EQ(journal_.entries[2].pt, (Point{9, 10}));
  EXPECT_EQ(journal_.entries[2].effect, 0u);
  const Entry& drop = journal_.entries[9];
  EXPECT_EQ(drop.info.pDataObject, &data_);
  EXPECT_EQ(drop.pt, (Point{11, 12}));
  EXPECT_EQ(drop.effect, kCopy) << "the offered drop effect";
}

TEST_F(DropTargets, EventsGoOnWithoutTheDragImageService) {
  // Replaces the fixture's factory with one that supplies no helper, so the journal can hold
  // messages only.
  zplat::SetDropTargetHelperFactoryForTesting([] { return nullptr; });
  const Hwnd wnd = Receiver(), notify = Receiver({{1, kCopy}, {4, kCopy}});
  ASSERT_EQ(facette::RegisterDropTarget(wnd, notify), 0);
  uint32_t effect = kCopy;
  ASSERT_TRUE(System(wnd)->DragEnter(&data_, 0, Point{}, &effect));
  // No reset is needed here, as the enter's answer left kCopy in effect, the same value that was
  // offered.
  ASSERT_TRUE(System(wnd)->Drop(&data_, 0, Point{}, &effect));
  EXPECT_EQ(effect, kCopy);
  EXPECT_EQ(journal_.Kinds(), (std::vector<std::string>{"msg1", "msg4"}));
}

// A notify window of another thread answers through the sent message while the drop waits.
TEST_F(DropTargets, NotifyWindowOnAnotherThread) {
  // These are shared between the threads, hence atomic. The handler and the thread capture them by
  // reference, so the thread must be joined before they go out of scope.
  std::atomic<Hwnd> notify{0};
  std::atomic<zplat::ThreadId> ran_on{0};
  std::atomic<bool> stop{false};
  std::thread ui([&] {
    notify = zplat::CreateWindow([&](Hwnd, uint32_t msg, uintptr_t w, intptr_t) -> intptr_t {
      if (msg != WM_EMDROPTARGET) return 0;
      ran_on = zplat::CurrentThreadId();
      // Answers the enter with a link, an effect no other receiver here gives to an enter, so the
      // result can only come from this window.
      return w == 1 ? kLink : -1;
    });
    zplat::Message m;
    // The window's messages are answered on this thread, so the loop has to keep running until
    // both the enter and the leave below have returned.
    while (!stop) {
      if (zplat::GetMessage(&m, 50)) zplat::DispatchMessage(m);
    }
    // Destroyed by the thread that created it; the window is not in windows_, so TearDown does not
    // touch it.
    zplat::DestroyWindow(notify);
  });
  while (!notify) std::this_thread::yield();
  const Hwnd wnd = Receiver();
  // Only the drop window has to belong to the calling thread; a notify window from another thread
  // is accepted.
  ASSERT_EQ(facette::RegisterDropTarget(wnd, notify), 0);
  uint32_t effect = kCopy | kLink;
  ASSERT_TRUE(System(wnd)->DragEnter(&data_, 0, Point{}, &effect));
  EXPECT_EQ(effect, kLink);
  ASSERT_TRUE(System(wnd)->DragLeave());
  EXPECT_NE(ran_on.load(), zplat::CurrentThreadId());
  // Set only after the last event, because a sent message would otherwise find nobody to answer
  // it.
  stop = true;
  ui.join();
}

}  // namespace
}  // namespace facette_test
