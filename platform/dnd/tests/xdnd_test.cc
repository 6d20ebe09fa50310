// The XDND side of drag and drop, against a drag source written out message by message on a
// second X connection: the answers it gets, the messages that must be ignored, the formats of a
// drag, reading the data through the selection, and a source that never delivers.
// GoogleTest before Xlib, whose None macro would break it.
// clang-format off
#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
// clang-format on
#include "platform/dnd/xdnd.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dnd/drop_target.h"
#include "platform/msgqueue.h"
#include "platform/window.h"
#include "tools/testsupport/xvfb_env.h"

namespace {

using zplat::Hwnd;
using zplat::Point;

// Bounds waits for the X server; not a measurement.
constexpr int kPatienceMs = 20000;
constexpr int kTargetX = 100, kTargetY = 80;

[[maybe_unused]] ::testing::Environment* const kServer =
    ::testing::AddGlobalTestEnvironment(new zvtest::XvfbEnvironment);

// A drop target that records each call and answers with `answer`; at the drop it reads `read`.
class Recorder final : public zplat::DropTarget {
 public:
  int32_t AddRef() override { return ++refs_; }
  int32_t Release() override { return --refs_; }
  bool DragEnter(zplat::DataObject* data, uint32_t keys, Point pt, uint32_t* effect) override {
    calls.push_back("enter " + std::to_string(pt.x) + "," + std::to_string(pt.y) + " allowed " +
                    std::to_string(*effect));
    formats = data->Formats();
    data->AddRef();
    if (held) held->Release();
    held = data;
    (void)keys;
    *effect &= answer;
    return true;
  }
  bool DragOver(uint32_t, Point pt, uint32_t* effect) override {
    calls.push_back("over " + std::to_string(pt.x) + "," + std::to_string(pt.y));
    *effect &= answer;
    return true;
  }
  bool DragLeave() override {
    calls.push_back("leave");
    return true;
  }
  bool Drop(zplat::DataObject* data, uint32_t, Point, uint32_t* effect) override {
    calls.push_back("drop");
    if (!read.empty()) got_data = data->GetData(read, &bytes);
    *effect &= answer;
    return true;
  }
  ~Recorder() {
    if (held) held->Release();
  }

  uint32_t answer = zplat::kDropEffectCopy;
  std::string read;
  std::vector<std::string> calls, formats;
  bool got_data = false;
  std::string bytes;
  zplat::DataObject* held = nullptr;

 private:
  int32_t refs_ = 0;
};

Atom A(Display* d, const char* name) { return XInternAtom(d, name, False); }

// The hand-written drag source: its own connection and window.
class RawSource {
 public:
  RawSource() {
    dpy_ = XOpenDisplay(nullptr);
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 10, 10, 0, 0, 0);
    XSync(dpy_, False);
  }
  ~RawSource() {
    stop_ = true;
    if (server_.joinable()) server_.join();
    XCloseDisplay(dpy_);
  }
  Display* dpy() const { return dpy_; }
  Window win() const { return win_; }

  void Send(Window to, const char* type, long l1, long l2, long l3, long l4, Window from = 0) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = to;
    ev.xclient.message_type = A(dpy_, type);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(from ? from : win_);
    ev.xclient.data.l[1] = l1;
    ev.xclient.data.l[2] = l2;
    ev.xclient.data.l[3] = l3;
    ev.xclient.data.l[4] = l4;
    XSendEvent(dpy_, to, False, NoEventMask, &ev);
    XSync(dpy_, False);
  }
  void Enter(Window to, const std::vector<std::string>& types, long version = 5) {
    std::vector<Atom> atoms;
    for (const auto& t : types) atoms.push_back(A(dpy_, t.c_str()));
    if (atoms.size() > 3) {
      XChangeProperty(dpy_, win_, A(dpy_, "XdndTypeList"), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
      Send(to, "XdndEnter", (version << 24) | 1, 0, 0, 0);
      return;
    }
    atoms.resize(3, None);
    Send(to, "XdndEnter", version << 24, static_cast<long>(atoms[0]), static_cast<long>(atoms[1]),
         static_cast<long>(atoms[2]));
  }
  void Position(Window to, int root_x, int root_y, const char* action) {
    Send(to, "XdndPosition", 0, (root_x << 16) | root_y, CurrentTime, static_cast<long>(A(dpy_, action)));
  }
  // The next client message of that type that reaches the source, as its five longs.
  bool Await(const char* type, std::vector<long>* out) {
    const Atom want = A(dpy_, type);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (std::chrono::steady_clock::now() < deadline) {
      XEvent ev;
      while (XCheckTypedWindowEvent(dpy_, win_, ClientMessage, &ev)) {
        if (ev.xclient.message_type == want) {
          out->assign(ev.xclient.data.l, ev.xclient.data.l + 5);
          return true;
        }
      }
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      poll(&p, 1, 100);
      XEventsQueued(dpy_, QueuedAfterReading);
    }
    return false;
  }
  // Nothing for the source (what arrived so far is checked after a round trip to the target).
  bool Quiet() {
    XSync(dpy_, False);
    XEvent ev;
    return !XCheckTypedWindowEvent(dpy_, win_, ClientMessage, &ev);
  }
  // How the source hands over its data.
  struct Serving {
    bool answer = true;    // false: never answers
    size_t piece = 0;      // above 0: by the INCR transfer, in pieces of this size
    long announced = -1;   // the size the INCR note gives; -1: the data's
    int stall_after = -1;  // 0 or more: stops answering after this many pieces
  };
  // Owns the XdndSelection and serves it on a thread of its own as `how` says.
  void OwnSelection(bool answer, std::string data) { Serve(Serving{answer}, std::move(data)); }
  void Serve(Serving how, std::string data) {
    XSetSelectionOwner(dpy_, A(dpy_, "XdndSelection"), win_, CurrentTime);
    XSync(dpy_, False);
    if (!how.answer) return;
    server_ = std::thread([this, how, data] {
      while (!stop_) {
        XEvent ev;
        if (!Next(win_, SelectionRequest, &ev)) continue;
        const XSelectionRequestEvent& r = ev.xselectionrequest;
        // Counted before the answer goes out: the target may have read it before this thread
        // would get to count it afterwards.
        ++served;
        if (how.piece > 0) {
          XSelectInput(dpy_, r.requestor, PropertyChangeMask);
          const long size = how.announced >= 0 ? how.announced : static_cast<long>(data.size());
          XChangeProperty(dpy_, r.requestor, r.property, A(dpy_, "INCR"), 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&size), 1);
        } else {
          XChangeProperty(dpy_, r.requestor, r.property, r.target, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
        }
        XEvent note{};
        note.xselection.type = SelectionNotify;
        note.xselection.requestor = r.requestor;
        note.xselection.selection = r.selection;
        note.xselection.target = r.target;
        note.xselection.property = r.property;
        note.xselection.time = r.time;
        XSendEvent(dpy_, r.requestor, False, NoEventMask, &note);
        XSync(dpy_, False);
        if (how.piece > 0) SendPieces(how, data, r);
      }
    });
  }
  std::atomic<int> served{0};
  std::atomic<int> pieces{0};  // pieces of INCR transfers written, the closing empty one included

 private:
  // The next event of that type for the window, or false after a short wait or when stopping.
  bool Next(Window w, int type, XEvent* ev) {
    if (XCheckTypedWindowEvent(dpy_, w, type, ev)) return true;
    pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
    poll(&p, 1, 20);
    XEventsQueued(dpy_, QueuedAfterReading);
    return false;
  }
  // Each deletion of the property by the requestor asks for the next piece; an empty piece ends.
  void SendPieces(const Serving& how, const std::string& data, const XSelectionRequestEvent& r) {
    size_t at = 0;
    for (int sent = 0; !stop_ && sent != how.stall_after;) {
      XEvent ev;
      if (!Next(r.requestor, PropertyNotify, &ev)) continue;
      if (ev.xproperty.atom != r.property || ev.xproperty.state != PropertyDelete) continue;
      const size_t n = std::min(how.piece, data.size() - at);
      // Counted before it is written: the requestor may have the last piece, and the test may
      // read the count, before this thread runs again.
      ++pieces;
      XChangeProperty(dpy_, r.requestor, r.property, r.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data.data() + at), static_cast<int>(n));
      XSync(dpy_, False);
      at += n;
      ++sent;
      if (n == 0) break;
    }
    XSelectInput(dpy_, r.requestor, NoEventMask);
    XSync(dpy_, False);
  }

  Display* dpy_;
  Window win_;
  std::thread server_;
  std::atomic<bool> stop_{false};
};

class Xdnd : public ::testing::Test {
 protected:
  void SetUp() override {
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr);
    xid_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), kTargetX, kTargetY, 100, 100, 0, 0, 0);
    XSync(dpy_, False);
    wnd_ = zplat::CreateWindow([](Hwnd, uint32_t, uintptr_t, intptr_t) { return intptr_t{0}; });
    ASSERT_TRUE(zplat::AttachXWindow(wnd_, dpy_, xid_));
    ASSERT_EQ(zplat::RegisterDragDrop(wnd_, &target_), zplat::DragDropStatus::kOk);
  }
  void TearDown() override {
    (void)zplat::RevokeDragDrop(wnd_);
    zplat::DetachDisplay(dpy_);
    zplat::DestroyWindow(wnd_);
    XCloseDisplay(dpy_);
    zplat::SetSelectionPatienceForTesting(0);
  }
  // Handles every event that reached the target (after a round trip, so all sent so far are in).
  void Pump() {
    XSync(dpy_, False);
    while (XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      zplat::DispatchDragEvent(dpy_, &ev);
    }
  }

  Display* dpy_ = nullptr;
  Window xid_ = 0;
  Hwnd wnd_ = 0;
  Recorder target_;
};

TEST_F(Xdnd, StatusCarriesTheTargetsAnswer) {
  RawSource src;
  src.Enter(xid_, {"text/uri-list"});
  struct Case {
    const char* requested;
    uint32_t answer;
    bool accepted;
    const char* action;
  };
  const Case cases[] = {
      {"XdndActionCopy", zplat::kDropEffectCopy, true, "XdndActionCopy"},
      {"XdndActionMove", zplat::kDropEffectCopy | zplat::kDropEffectMove, true, "XdndActionMove"},
      {"XdndActionMove", zplat::kDropEffectCopy, false, nullptr},
      {"XdndActionAsk", zplat::kDropEffectLink, true, "XdndActionLink"},
      {"XdndActionPrivate", zplat::kDropEffectCopy, true, "XdndActionCopy"},
      {"XdndActionCopy", zplat::kDropEffectNone, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.requested) + " answered " + std::to_string(c.answer));
    target_.answer = c.answer;
    src.Position(xid_, kTargetX + 10, kTargetY + 20, c.requested);
    Pump();
    std::vector<long> status;
    ASSERT_TRUE(src.Await("XdndStatus", &status));
    EXPECT_EQ(static_cast<Window>(status[0]), xid_);
    EXPECT_EQ(status[1] & 1, c.accepted ? 1 : 0);
    EXPECT_EQ(status[1] & 2, 2) << "a position for every move";
    EXPECT_EQ(static_cast<Atom>(status[4]), c.action ? A(dpy_, c.action) : None);
  }
  ASSERT_GE(target_.calls.size(), 2u);
  EXPECT_EQ(target_.calls[0], "enter 10,20 allowed 1");
  EXPECT_EQ(target_.calls[1], "over 10,20");
}

TEST_F(Xdnd, MessagesOutsideTheSourcesDragAreIgnored) {
  RawSource src, other;
  src.Position(xid_, kTargetX + 1, kTargetY + 1, "XdndActionCopy");  // before any enter
  src.Send(xid_, "XdndDrop", 0, CurrentTime, 0, 0);
  Pump();
  EXPECT_TRUE(target_.calls.empty());
  EXPECT_TRUE(src.Quiet());
  src.Enter(xid_, {"text/plain"});
  other.Position(xid_, kTargetX + 1, kTargetY + 1, "XdndActionCopy");
  src.Send(xid_, "XdndLeave", 0, 0, 0, 0, other.win());  // names another window as its source
  Pump();
  EXPECT_TRUE(target_.calls.empty());
  EXPECT_TRUE(other.Quiet());
  src.Position(xid_, kTargetX + 2, kTargetY + 3, "XdndActionCopy");
  src.Send(xid_, "XdndLeave", 0, 0, 0, 0);
  Pump();
  EXPECT_EQ(target_.calls, (std::vector<std::string>{"enter 2,3 allowed 1", "leave"}));
}

TEST_F(Xdnd, OldVersionsAndUnknownAtomsAreIgnored) {
  RawSource src;
  src.Enter(xid_, {"text/plain"}, 2);
  src.Position(xid_, kTargetX, kTargetY, "XdndActionCopy");
  // An atom that does not exist: the drag is refused, the program goes on.
  src.Send(xid_, "XdndEnter", 5L << 24, 0x1fffffff, 0, 0);
  src.Position(xid_, kTargetX, kTargetY, "XdndActionCopy");
  Pump();
  EXPECT_TRUE(target_.calls.empty());
  EXPECT_TRUE(src.Quiet());
  src.Enter(xid_, {"text/plain"});
  src.Position(xid_, kTargetX, kTargetY, "XdndActionCopy");
  Pump();
  EXPECT_EQ(target_.calls, (std::vector<std::string>{"enter 0,0 allowed 1"}));
}

TEST_F(Xdnd, ManyFormatsComeFromTheTypeList) {
  RawSource src;
  const std::vector<std::string> types = {"text/uri-list", "text/plain", "UTF8_STRING", "STRING",
                                          "image/png"};
  src.Enter(xid_, types);
  src.Position(xid_, kTargetX, kTargetY, "XdndActionCopy");
  Pump();
  EXPECT_EQ(target_.formats, types);
}

TEST_F(Xdnd, DropReadsTheDataAndFinishes) {
  RawSource src;
  const std::string list = "file:///tmp/one\r\nfile:///tmp/two\r\n";
  src.OwnSelection(true, list);
  target_.read = "text/uri-list";
  src.Enter(xid_, {"text/uri-list"});
  src.Position(xid_, kTargetX + 5, kTargetY + 5, "XdndActionCopy");
  src.Send(xid_, "XdndDrop", 0, CurrentTime, 0, 0);
  Pump();
  std::vector<long> finished;
  ASSERT_TRUE(src.Await("XdndFinished", &finished));
  EXPECT_EQ(static_cast<Window>(finished[0]), xid_);
  EXPECT_EQ(finished[1] & 1, 1);
  EXPECT_EQ(static_cast<Atom>(finished[2]), A(dpy_, "XdndActionCopy"));
  EXPECT_TRUE(target_.got_data);
  EXPECT_EQ(target_.bytes, list);
  std::vector<std::string> paths;
  // The drag is over: its data object, still held, gives nothing more.
  EXPECT_FALSE(target_.held->GetData("text/uri-list", &target_.bytes));
  EXPECT_FALSE(zplat::GetDroppedFiles(target_.held, &paths));
  EXPECT_EQ(src.served.load(), 1);
}

TEST_F(Xdnd, SourceThatNeverDeliversGivesNoData) {
  zplat::SetSelectionPatienceForTesting(200);
  RawSource src;
  src.OwnSelection(false, "");
  target_.read = "text/uri-list";
  src.Enter(xid_, {"text/uri-list"});
  src.Position(xid_, kTargetX, kTargetY, "XdndActionCopy");
  src.Send(xid_, "XdndDrop", 0, CurrentTime, 0, 0);
  Pump();
  EXPECT_EQ(target_.calls.back(), "drop");
  EXPECT_FALSE(target_.got_data);
  std::vector<long> finished;
  ASSERT_TRUE(src.Await("XdndFinished", &finished)) << "the drag still ends";
  // Formats the drag does not offer are not asked for at all.
  std::string bytes;
  EXPECT_FALSE(target_.held->GetData("image/png", &bytes));
}

TEST_F(Xdnd, TheDeepestRegisteredWindowUnderThePointerTakesTheDrag) {
  auto proc = [](Hwnd, uint32_t, uintptr_t, intptr_t) { return intptr_t{0}; };
  // wnd_ (registered) > child (registered, at 10,10) > middle (not, at 5,5) > deep (registered, at 2,2).
  const Hwnd child = zplat::CreateWindow(proc, wnd_);
  const Hwnd middle = zplat::CreateWindow(proc, child);
  const Hwnd deep = zplat::CreateWindow(proc, middle);
  ASSERT_TRUE(zplat::MoveWindow(child, 10, 10, 60, 60));
  ASSERT_TRUE(zplat::MoveWindow(middle, 5, 5, 20, 20));
  ASSERT_TRUE(zplat::MoveWindow(deep, 2, 2, 5, 5));
  Recorder child_target, deep_target;
  ASSERT_EQ(zplat::RegisterDragDrop(child, &child_target), zplat::DragDropStatus::kOk);
  ASSERT_EQ(zplat::RegisterDragDrop(deep, &deep_target), zplat::DragDropStatus::kOk);
  RawSource src;
  src.Enter(xid_, {"text/uri-list"});
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{3, 3}, {30, 40}, {16, 16}, {18, 18}}) {
    src.Position(xid_, kTargetX + x, kTargetY + y, "XdndActionCopy");
  }
  src.Send(xid_, "XdndDrop", 0, CurrentTime, 0, 0);
  Pump();
  using Calls = std::vector<std::string>;
  EXPECT_EQ(target_.calls, (Calls{"enter 3,3 allowed 1", "leave"}));
  // (16, 16) is in `middle`, outside `deep`: the child keeps the drag.
  EXPECT_EQ(child_target.calls, (Calls{"enter 20,30 allowed 1", "over 6,6", "leave"}));
  EXPECT_EQ(deep_target.calls, (Calls{"enter 1,1 allowed 1", "drop"}));
  std::vector<long> finished;
  ASSERT_TRUE(src.Await("XdndFinished", &finished));
  EXPECT_EQ(finished[1] & 1, 1);
  (void)zplat::RevokeDragDrop(deep);
  (void)zplat::RevokeDragDrop(child);
  zplat::DestroyWindow(child);
}

// Drops the data served as `how` says and reports whether the target read it.
class IncrDrop : public Xdnd {
 protected:
  bool DropServed(RawSource* src, RawSource::Serving how, const std::string& data) {
    src->Serve(how, data);
    target_.read = "text/uri-list";
    src->Enter(xid_, {"text/uri-list"});
    src->Position(xid_, kTargetX + 5, kTargetY + 5, "XdndActionCopy");
    src->Send(xid_, "XdndDrop", 0, CurrentTime, 0, 0);
    Pump();
    std::vector<long> finished;
    EXPECT_TRUE(src->Await("XdndFinished", &finished)) << "the drag still ends";
    EXPECT_EQ(target_.calls.back(), "drop");
    return target_.got_data;
  }
};

std::string Filler(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST_F(IncrDrop, PiecesArriveWhole) {
  RawSource src;
  const std::string data = Filler(100000);
  // The note gives a lower bound of the size only.
  ASSERT_TRUE(DropServed(&src, {.piece = 30000, .announced = 1000}, data));
  EXPECT_EQ(target_.bytes.size(), data.size());
  EXPECT_TRUE(target_.bytes == data);
  EXPECT_EQ(src.pieces.load(), 5);  // four pieces and the empty one
  // The property changes of the transfer are not left to the program, which did not ask for them.
  XSync(dpy_, False);
  XEvent ev;
  EXPECT_FALSE(XCheckTypedWindowEvent(dpy_, xid_, PropertyNotify, &ev));
}

TEST_F(IncrDrop, AnnouncedOverTheCapIsRefusedAtOnce) {
  RawSource src;
  EXPECT_FALSE(DropServed(&src, {.piece = 100, .announced = 16 * 1024 * 1024 + 1}, Filler(300)));
  EXPECT_EQ(src.pieces.load(), 0) << "no piece was asked for";
}

TEST_F(IncrDrop, PiecesOverTheCapAreRefused) {
  RawSource src;
  EXPECT_FALSE(DropServed(&src, {.piece = 4 * 1024 * 1024, .announced = 1}, Filler(16 * 1024 * 1024 + 1)));
  // Nothing more is asked for after the piece that passed the bound.
  EXPECT_EQ(src.pieces.load(), 5);
}

TEST_F(IncrDrop, SourceThatStopsMidwayGivesNoData) {
  zplat::SetSelectionPatienceForTesting(300);
  RawSource src;
  EXPECT_FALSE(DropServed(&src, {.piece = 1000, .stall_after = 2}, Filler(5000)));
  EXPECT_EQ(src.pieces.load(), 2);
}

TEST_F(Xdnd, RefusedDragEndsWithALeave) {
  RawSource src;
  target_.answer = zplat::kDropEffectNone;
  src.Enter(xid_, {"text/uri-list"});
  src.Position(xid_, kTargetX, kTargetY, "XdndActionCopy");
  src.Send(xid_, "XdndDrop", 0, CurrentTime, 0, 0);
  Pump();
  EXPECT_EQ(target_.calls, (std::vector<std::string>{"enter 0,0 allowed 1", "leave"}));
  std::vector<long> finished;
  ASSERT_TRUE(src.Await("XdndFinished", &finished));
  EXPECT_EQ(finished[1] & 1, 0);
  EXPECT_EQ(static_cast<Atom>(finished[2]), None);
}

TEST_F(Xdnd, UntiedWindowHearsNoMore) {
  RawSource src;
  src.Enter(xid_, {"text/uri-list"});
  src.Position(xid_, kTargetX, kTargetY, "XdndActionCopy");
  Pump();
  zplat::DetachXWindow(wnd_);
  std::string bytes;
  EXPECT_FALSE(target_.held->GetData("text/uri-list", &bytes));
  src.Position(xid_, kTargetX, kTargetY, "XdndActionCopy");
  src.Send(xid_, "XdndDrop", 0, CurrentTime, 0, 0);
  Pump();
  EXPECT_EQ(target_.calls, (std::vector<std::string>{"enter 0,0 allowed 1"}));
}

}  // namespace
