// Real drags under a private X server: an independent GTK program (tools/dragsource) starts
// drags that xdotool drives, over an X window whose platform window is registered through the
// module's exports; the notify window records what reaches it and reads the dropped data.
// GoogleTest before Xlib, whose None macro would break it.
// clang-format off
#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
// clang-format on
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "facette/drop_target.h"
#include "platform/dnd/drop_target.h"
#include "platform/dnd/xdnd.h"
#include "platform/window.h"
#include "tools/testsupport/run_tool.h"
#include "tools/testsupport/xvfb_env.h"

// POSIX leaves it to the program to declare this. Source passes it on, so the GTK program opens
// the same DISPLAY as XOpenDisplay(nullptr) does here.
extern char** environ;

namespace {

using zplat::Hwnd;

// Bounds what the X server and the GTK program do on their own; not a measurement.
constexpr int kPatienceMs = 20000;

// Where the two windows are: the source on the left, the drop window on the right.
constexpr int kSourceX = 0, kSourceY = 50, kSourceSize = 200;
// The source covers x from 0 to 199 and the drop window x from 300 to 499, so the two do not
// overlap and a pointer position belongs to one of them at most.
constexpr int kTargetX = 300, kTargetY = 50, kTargetSize = 200;

// Registered during static initialisation, so the server is set up before the first test runs.
// GoogleTest owns the environment object; the pointer exists only to give the call a place.
[[maybe_unused]] ::testing::Environment* const kServer =
    ::testing::AddGlobalTestEnvironment(new zvtest::XvfbEnvironment);

// The drag source program is expected beside the test binary. A binary at /build/t/gui gives
// /build/t. readlink writes no terminating zero, so the length it returns sets the string's end.
std::string OwnFolder() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string path(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return path.substr(0, path.rfind('/'));
}

// True when xdotool exits with 0. That says the input was sent, not that its effects have reached
// the windows, so callers pump afterwards until they see the result.
bool Xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return zvtest::RunTool(argv).status == 0;
}

// Asks with a separate program, so the answer is what other X clients see. A set property prints
// as "= 5", the XDND version, and a missing one as "not found".
std::string XdndAwareOf(unsigned long xid) {
  return zvtest::RunTool({"xprop", "-id", std::to_string(xid), "-f", "XdndAware", "32c", "XdndAware"}).out;
}

// The GTK drag source, with its stdout read line by line.
class Source {
 public:
  explicit Source(const std::vector<std::string>& args) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child. The copy that the file action makes as
    // descriptor 1 loses the flag, so just that one survives.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv = {OwnFolder() + "/zv_drag_source", std::to_string(kSourceX),
                                     std::to_string(kSourceY), std::to_string(kSourceSize),
                                     std::to_string(kSourceSize)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    // These pointers refer to the strings in argv, which must not change between here and the
    // spawn.
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    // After a failed spawn the pid may hold anything; -1 keeps the destructor from signalling a
    // process that is not ours.
    if (posix_spawn(&pid_, raw[0], &fa, nullptr, raw.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // With the parent's writing end closed, the child alone holds the pipe open for writing.
    close(fds[1]);
    fd_ = fds[0];
    // Read is called in every round of PumpUntil and must return at once when the child has
    // printed nothing; a blocking read would stop the X events too.
    fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  // Waits for the child after ending it, so no zombie remains and its window cannot cover the
  // place where the next test's source appears.
  ~Source() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }
  // Takes what is there now. An unfinished line waits in partial_: after "beg" and then "in\n",
  // the single line "begin" is stored.
  void Read() {
    char buf[256];
    for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) {
      partial_.append(buf, static_cast<size_t>(n));
      for (size_t at; (at = partial_.find('\n')) != std::string::npos;) {
        lines_.push_back(partial_.substr(0, at));
        partial_.erase(0, at + 1);
      }
    }
  }
  // The first line that starts with `prefix`, or "".
  std::string Said(const std::string& prefix) const {
    for (const auto& l : lines_) {
      if (l.rfind(prefix, 0) == 0) return l;
    }
    return "";
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
};

// One recorded message. The contents of the data object are read while the message is handled;
// afterwards the pointer in info serves only for comparison with null.
struct Got {
  uintptr_t event;
  EMDropTargetInfo info;
  std::vector<std::string> formats;
  std::vector<std::string> files;
  std::string text;
  bool read = false;
};

// Sets up an X window tied to a registered platform window, with a second window that records the
// events. A test fills answers_, starts a Source, moves the pointer with BeginDrag and MoveOver,
// and then inspects got_. Everything on the receiving side happens inside PumpUntil, so a test
// that waits in another way would leave the source without replies.
class RealDrag : public ::testing::Test {
 protected:
  void SetUp() override {
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr);
    XSetWindowAttributes attrs{};
    attrs.event_mask = StructureNotifyMask;
    xid_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), kTargetX, kTargetY, kTargetSize, kTargetSize, 0,
                         CopyFromParent, InputOutput, CopyFromParent, CWEventMask, &attrs);
    XMapWindow(dpy_, xid_);
    XEvent ev;
    // The window must be on screen before a drag can find it under the pointer, hence the wait for
    // MapNotify.
    do {
      XWindowEvent(dpy_, xid_, StructureNotifyMask, &ev);
    } while (ev.type != MapNotify);
    // The drop window itself answers 0 to every message; what the tests record reaches notify_.
    wnd_ = zplat::CreateWindow([](Hwnd, uint32_t, uintptr_t, intptr_t) { return intptr_t{0}; });
    notify_ = zplat::CreateWindow([this](Hwnd, uint32_t msg, uintptr_t w, intptr_t l) -> intptr_t {
      if (msg != WM_EMDROPTARGET) return 0;
      Got g{w, *reinterpret_cast<const EMDropTargetInfo*>(l), {}, {}, {}, false};
      if (g.info.pDataObject) g.formats = g.info.pDataObject->Formats();
      // Data is fetched at the drop event alone, so a refused drag makes no data request. Text is
      // tried only when no file list could be read.
      if (w == kEMDropTargetDrop) {
        g.read = zplat::GetDroppedFiles(g.info.pDataObject, &g.files) ||
                 zplat::GetDroppedText(g.info.pDataObject, &g.text);
      }
      got_.push_back(g);
      auto it = answers_.find(w);
      return it == answers_.end() ? 0 : it->second;
    });
    ASSERT_TRUE(zplat::AttachXWindow(wnd_, dpy_, xid_));
    ASSERT_EQ(FACETTEA_RegisterDropTarget(wnd_, notify_), 0);
  }
  void TearDown() override {
    // Expects 0 also when the test has already unregistered wnd_. Unregistering and detaching come
    // before the windows are destroyed and the display is closed, since both steps still use them.
    EXPECT_EQ(FACETTEA_UnregisterDropTarget(wnd_), 0);
    zplat::DetachDisplay(dpy_);
    zplat::DestroyWindow(wnd_);
    zplat::DestroyWindow(notify_);
    XCloseDisplay(dpy_);
  }

  // Handles X events and window messages until `done` holds; false when it never did.
  bool PumpUntil(const std::function<bool()>& done, Source* source) {
    // Each round handles X events, then window messages, then the source's output, and only then
    // asks `done`. The deadline is tested after that, so a condition already met succeeds even if
    // the round ended late.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    for (;;) {
      // Sends requests still in Xlib's buffer; without this the source could wait for a reply that
      // has not left this process.
      XFlush(dpy_);
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        zplat::DispatchDragEvent(dpy_, &ev);
      }
      zplat::PumpPending();
      if (source) source->Read();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      const int fds[2] = {ConnectionNumber(dpy_), source ? source->fd() : -1};
      // Wakes on X traffic or source output, and after 100 ms at the latest, so the deadline is
      // still checked when nothing arrives. Without a source, the count of 1 leaves out the -1
      // entry.
      zplat::MsgWaitForFds(fds, source ? 2 : 1, 100);
    }
  }
  bool Has(uintptr_t event) const {
    for (const Got& g : got_) {
      if (g.event == event) return true;
    }
    return false;
  }
  size_t Count(uintptr_t event) const {
    size_t n = 0;
    for (const Got& g : got_) n += g.event == event;
    return n;
  }
  const Got* First(uintptr_t event) const {
    for (const Got& g : got_) {
      if (g.event == event) return &g;
    }
    return nullptr;
  }
  // Folds runs of the same event into one, because the number of drag-over events depends on
  // timing: 1, 2, 2, 2, 4, 3 becomes 1, 2, 4, 3.
  std::vector<uintptr_t> Events() const {
    std::vector<uintptr_t> v;
    for (const Got& g : got_) {
      if (v.empty() || v.back() != g.event) v.push_back(g.event);  // over events come in runs
    }
    return v;
  }

  // Presses button 1 in the source and moves until the source says the drag began.
  void BeginDrag(Source* source) {
    // Waits for the source's "ready" line, since a button press before its window shows would go
    // elsewhere.
    ASSERT_TRUE(PumpUntil([&] { return !source->Said("ready").empty(); }, source))
        << "the source never showed";
    const int y = kSourceY + kSourceSize / 2;
    ASSERT_TRUE(Xdotool({"mousemove", std::to_string(kSourceX + 100), std::to_string(y)}));
    ASSERT_TRUE(Xdotool({"mousedown", "1"}));
    // GTK starts a drag only after the pointer has moved some distance with the button down. The
    // steps end 40 pixels from the press at x 100 and stay inside the source window.
    for (int dx : {110, 120, 140})
      ASSERT_TRUE(Xdotool({"mousemove", std::to_string(kSourceX + dx), std::to_string(y)}));
    ASSERT_TRUE(PumpUntil([&] { return !source->Said("begin").empty(); }, source)) << "no drag began";
  }
  // Moves over the drop window (client point x, y) and waits for the event it brings.
  void MoveOver(Source* source, int x, int y, uintptr_t event) {
    // Counted before the move, so that an earlier event of the same kind does not end the wait.
    // Client point (50, 40) is (350, 90) on the screen.
    const size_t before = Count(event);
    ASSERT_TRUE(Xdotool({"mousemove", std::to_string(kTargetX + x), std::to_string(kTargetY + y)}));
    ASSERT_TRUE(PumpUntil([&] { return Count(event) > before; }, source)) << "no event " << event;
  }

  Display* dpy_ = nullptr;
  Window xid_ = 0;
  Hwnd wnd_ = 0, notify_ = 0;
  // Results by event number, looked up when the message arrives; an event without an entry is
  // answered with 0, which as a drop effect accepts nothing.
  std::map<uintptr_t, intptr_t> answers_;
  std::vector<Got> got_;
};

TEST_F(RealDrag, RegisteredWindowsAnnounceThatTheyTakeDrops) {
  EXPECT_NE(XdndAwareOf(xid_).find("= 5"), std::string::npos) << XdndAwareOf(xid_);
  EXPECT_EQ(FACETTEA_UnregisterDropTarget(wnd_), 0);
  EXPECT_NE(XdndAwareOf(xid_).find("not found"), std::string::npos) << XdndAwareOf(xid_);
  // Tied to its X window after the registration, the window announces itself then.
  zplat::DetachXWindow(wnd_);
  // Registered while no X window is tied, so the property must still be missing; it appears with
  // AttachXWindow below. This registration is also the one that TearDown removes.
  ASSERT_EQ(FACETTEA_RegisterDropTarget(wnd_, notify_), 0);
  EXPECT_NE(XdndAwareOf(xid_).find("not found"), std::string::npos);
  ASSERT_TRUE(zplat::AttachXWindow(wnd_, dpy_, xid_));
  EXPECT_NE(XdndAwareOf(xid_).find("= 5"), std::string::npos);
}

TEST_F(RealDrag, FilesDroppedFromGtk) {
  const std::string dir = zvtest::TempPath("drop");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  // The names cover a space, letters outside ASCII and a '#', which have to be escaped in a URI
  // list and decoded again on arrival. The files are not created; only their names travel.
  const std::vector<std::string> files = {dir + "/plain.txt", dir + "/with space.txt",
                                          dir + "/gr\xc3\xbc\xc3\x9f #1.png"};
  answers_ = {{kEMDropTargetDragEnter, zplat::kDropEffectCopy},
              {kEMDropTargetDragOver, zplat::kDropEffectCopy},
              {kEMDropTargetDropEx, -1},
              {kEMDropTargetDrop, 1}};
  {
    Source source(files);
    BeginDrag(&source);
    MoveOver(&source, 50, 40, kEMDropTargetDragEnter);
    MoveOver(&source, 60, 70, kEMDropTargetDragOver);
    ASSERT_TRUE(Xdotool({"mouseup", "1"}));
    ASSERT_TRUE(PumpUntil([&] { return !source.Said("end").empty(); }, &source));
    EXPECT_EQ(source.Said("end"), "end 1 copy") << "the source learns that its copy was taken";
    EXPECT_EQ(source.Said("failed"), "");
    EXPECT_EQ(source.Said("data"), "data text/uri-list");
  }
  // The folder is still empty, so rmdir is enough.
  rmdir(dir.c_str());
  // Enter, over, drop-ex, drop: number 4 comes before 3 because drop-ex is asked first.
  ASSERT_EQ(Events(), (std::vector<uintptr_t>{1, 2, 4, 3}));
  const Got& enter = *First(kEMDropTargetDragEnter);
  EXPECT_EQ(enter.info.hWnd, wnd_);
  EXPECT_NE(enter.info.pDataObject, nullptr);
  EXPECT_EQ(enter.info.dwKeyState, zplat::kKeyLButton);
  EXPECT_EQ(enter.info.dwDropEffect, 0u);
  EXPECT_EQ(enter.info.x, 50);
  EXPECT_EQ(enter.info.y, 40);
  EXPECT_EQ(enter.formats, std::vector<std::string>{"text/uri-list"});
  const Got& over = *First(kEMDropTargetDragOver);
  EXPECT_EQ(over.info.dwKeyState, zplat::kKeyLButton);
  EXPECT_EQ(over.info.x, 60);
  EXPECT_EQ(over.info.y, 70);
  const Got& drop = *First(kEMDropTargetDrop);
  EXPECT_EQ(drop.info.dwDropEffect, zplat::kDropEffectCopy);
  EXPECT_EQ(drop.info.dwKeyState, 0u);
  // The drop reports the point of the last move, as the button was released without moving again.
  EXPECT_EQ(drop.info.x, 60);
  EXPECT_EQ(drop.info.y, 70);
  EXPECT_TRUE(drop.read);
  EXPECT_EQ(drop.files, files);
}

// A child window of the tied window at (100, 100) of its client area, 80 x 80.
constexpr int kChildX = 100, kChildY = 100, kChildSize = 80;

TEST_F(RealDrag, ChildWindowGetsTheDropOverIt) {
  const Hwnd child =
      zplat::CreateWindow([](Hwnd, uint32_t, uintptr_t, intptr_t) { return intptr_t{0}; }, wnd_);
  ASSERT_TRUE(zplat::MoveWindow(child, kChildX, kChildY, kChildSize, kChildSize));
  ASSERT_EQ(FACETTEA_RegisterDropTarget(child, notify_), 0);
  // Drop-ex is answered with copy and not with -1, so the drop ends there and no event 3 follows.
  answers_ = {{kEMDropTargetDragEnter, zplat::kDropEffectCopy},
              {kEMDropTargetDragOver, zplat::kDropEffectCopy},
              {kEMDropTargetDropEx, zplat::kDropEffectCopy}};
  {
    Source source({"/tmp/for the child.txt"});
    BeginDrag(&source);
    MoveOver(&source, 50, 40, kEMDropTargetDragEnter);
    // Into the child: the parent is left, the child entered.
    MoveOver(&source, kChildX + 20, kChildY + 30, kEMDropTargetDragEnter);
    ASSERT_TRUE(Xdotool({"mouseup", "1"}));
    ASSERT_TRUE(PumpUntil([&] { return !source.Said("end").empty(); }, &source));
    EXPECT_EQ(source.Said("end"), "end 1 copy");
  }
  // Each event and its window, the drag-over events left out (a move may bring them or not).
  std::vector<std::pair<uintptr_t, Hwnd>> at;
  for (const Got& g : got_) {
    if (g.event != kEMDropTargetDragOver) at.emplace_back(g.event, g.info.hWnd);
  }
  using At = std::vector<std::pair<uintptr_t, Hwnd>>;
  // The parent gets its leave (5) before the child gets its enter (1), and the drop-ex (4) goes to
  // the child.
  EXPECT_EQ(at, (At{{1, wnd_}, {5, wnd_}, {1, child}, {4, child}}));
  const Got* drop = First(kEMDropTargetDropEx);
  ASSERT_NE(drop, nullptr);
  // Points are relative to the window that receives them: 120 - 100 = 20 and 130 - 100 = 30.
  EXPECT_EQ(drop->info.x, 20);
  EXPECT_EQ(drop->info.y, 30);
  EXPECT_EQ(FACETTEA_UnregisterDropTarget(child), 0);
  zplat::DestroyWindow(child);
}

TEST_F(RealDrag, ChildRegisteredBeforeItsTopLevelIsTiedGetsDrops) {
  // Undoes the registration from SetUp, so that the child's is the only one left in the tree.
  EXPECT_EQ(FACETTEA_UnregisterDropTarget(wnd_), 0);
  zplat::DetachXWindow(wnd_);
  const Hwnd child =
      zplat::CreateWindow([](Hwnd, uint32_t, uintptr_t, intptr_t) { return intptr_t{0}; }, wnd_);
  ASSERT_TRUE(zplat::MoveWindow(child, kChildX, kChildY, kChildSize, kChildSize));
  ASSERT_EQ(FACETTEA_RegisterDropTarget(child, notify_), 0);
  // The child is registered, but its top-level window has no X window yet that could carry the
  // property.
  EXPECT_NE(XdndAwareOf(xid_).find("not found"), std::string::npos) << XdndAwareOf(xid_);
  ASSERT_TRUE(zplat::AttachXWindow(wnd_, dpy_, xid_));
  EXPECT_NE(XdndAwareOf(xid_).find("= 5"), std::string::npos) << XdndAwareOf(xid_);
  answers_ = {{kEMDropTargetDragEnter, zplat::kDropEffectCopy},
              {kEMDropTargetDragOver, zplat::kDropEffectCopy},
              {kEMDropTargetDropEx, -1},
              {kEMDropTargetDrop, 1}};
  const std::vector<std::string> files = {"/tmp/child one.txt", "/tmp/child two.txt"};
  {
    Source source(files);
    BeginDrag(&source);
    // Client point (105, 106) of the parent is (5, 6) in the child. The pointer jumps straight
    // there, and the parent, no longer registered, would get no events in between.
    MoveOver(&source, kChildX + 5, kChildY + 6, kEMDropTargetDragEnter);
    ASSERT_TRUE(Xdotool({"mouseup", "1"}));
    ASSERT_TRUE(PumpUntil([&] { return !source.Said("end").empty(); }, &source));
    EXPECT_EQ(source.Said("end"), "end 1 copy");
  }
  EXPECT_EQ(Count(kEMDropTargetDragEnter), 1u);
  EXPECT_TRUE(Has(kEMDropTargetDropEx));
  for (const Got& g : got_) EXPECT_EQ(g.info.hWnd, child) << "event " << g.event;
  const Got* drop = First(kEMDropTargetDrop);
  ASSERT_NE(drop, nullptr);
  EXPECT_EQ(drop->info.x, 5);
  EXPECT_EQ(drop->info.y, 6);
  EXPECT_EQ(drop->files, files);
  // The last registration in the tree gone, the window stops announcing itself.
  EXPECT_EQ(FACETTEA_UnregisterDropTarget(child), 0);
  EXPECT_NE(XdndAwareOf(xid_).find("not found"), std::string::npos) << XdndAwareOf(xid_);
  zplat::DestroyWindow(child);
}

// New values of the drop window's data property, seen from a connection of its own: one for a
// transfer in one piece; the INCR note, every piece and the closing empty piece for an
// incremental one.
class PropertyWatch {
 public:
  // Event masks belong to a connection, so this selection neither changes what dpy_ of the fixture
  // receives nor takes events from its queue.
  explicit PropertyWatch(Window xid) : xid_(xid), dpy_(XOpenDisplay(nullptr)) {
    if (!dpy_) return;
    atom_ = XInternAtom(dpy_, "ZV_XDND_DATA", False);
    XSelectInput(dpy_, xid_, PropertyChangeMask);
    // Makes sure the server has the selection before the constructor returns; otherwise the first
    // changes of a following drag could be missed.
    XSync(dpy_, False);
  }
  ~PropertyWatch() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  // The sync brings in the notifications the server has sent so far. Deletions of the property
  // have another state and are not counted. The total is kept over repeated calls.
  int NewValues() {
    XSync(dpy_, False);
    XEvent ev;
    while (XCheckTypedWindowEvent(dpy_, xid_, PropertyNotify, &ev)) {
      if (ev.xproperty.atom == atom_ && ev.xproperty.state == PropertyNewValue) ++new_values_;
    }
    return new_values_;
  }

 private:
  Window xid_;
  Display* dpy_;
  Atom atom_ = 0;
  int new_values_ = 0;
};

// A drop of file names longer than the source sends in one piece (GTK sends at most 256 KiB at
// once) comes by the INCR transfer and arrives with every name.
TEST_F(RealDrag, ManyFilesComeInPiecesAndArriveWhole) {
  const std::string dir = zvtest::TempPath("drop-many");
  std::vector<std::string> files;
  size_t bytes = 0;
  // Stops at 400 KiB, well above one piece, which takes at most 137 names of over 3000 bytes each.
  // The number and the changing letter make each name different, so lost or swapped pieces would
  // show.
  for (int i = 0; bytes < 400 * 1024; ++i) {
    files.push_back(dir + "/" + std::to_string(i) + " " + std::string(3000, static_cast<char>('a' + i % 26)));
    bytes += files.back().size();
  }
  answers_ = {{kEMDropTargetDragEnter, zplat::kDropEffectCopy},
              {kEMDropTargetDragOver, zplat::kDropEffectCopy},
              {kEMDropTargetDropEx, -1},
              {kEMDropTargetDrop, 1}};
  // Has to watch before the drag starts, as it sees only changes made after its selection.
  PropertyWatch watch(xid_);
  ASSERT_TRUE(watch.ok());
  Source source(files);
  BeginDrag(&source);
  MoveOver(&source, 50, 40, kEMDropTargetDragEnter);
  ASSERT_TRUE(Xdotool({"mouseup", "1"}));
  ASSERT_TRUE(PumpUntil([&] { return !source.Said("end").empty(); }, &source));
  EXPECT_EQ(source.Said("end"), "end 1 copy");
  // The INCR note, at least one piece and the closing empty piece make 3; a transfer in one piece
  // would count 1.
  EXPECT_GE(watch.NewValues(), 3) << "the source sent the names in one piece";
  const Got* drop = First(kEMDropTargetDrop);
  ASSERT_NE(drop, nullptr);
  EXPECT_TRUE(drop->read);
  EXPECT_EQ(drop->files.size(), files.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print hundreds of kilobytes of names.
  EXPECT_TRUE(drop->files == files);
}

TEST_F(RealDrag, TextOfferedInManyFormats) {
  const std::string text = "dropped text, h\xc3\xa9llo";
  answers_ = {{kEMDropTargetDragEnter, zplat::kDropEffectCopy},
              {kEMDropTargetDragOver, zplat::kDropEffectCopy},
              {kEMDropTargetDropEx, -1},
              {kEMDropTargetDrop, 1}};
  Source source({"--text", text});
  BeginDrag(&source);
  MoveOver(&source, 20, 20, kEMDropTargetDragEnter);
  ASSERT_TRUE(Xdotool({"mouseup", "1"}));
  ASSERT_TRUE(PumpUntil([&] { return !source.Said("end").empty(); }, &source));
  EXPECT_EQ(source.Said("end"), "end 1 copy");
  // More than three formats come through the source's type list.
  EXPECT_EQ(First(kEMDropTargetDragEnter)->formats,
            (std::vector<std::string>{"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING"}));
  const Got* drop = First(kEMDropTargetDrop);
  ASSERT_NE(drop, nullptr);
  EXPECT_TRUE(drop->read);
  // The two-byte letter in the text shows that the UTF-8 bytes arrive unchanged. The handler gets
  // here through GetDroppedText, as no URI list is among the offered formats.
  EXPECT_EQ(drop->text, text);
}

TEST_F(RealDrag, DragMovedAwayLeaves) {
  answers_ = {{kEMDropTargetDragEnter, zplat::kDropEffectCopy},
              {kEMDropTargetDragOver, zplat::kDropEffectCopy}};
  Source source({"/tmp/never-dropped.txt"});
  BeginDrag(&source);
  MoveOver(&source, 30, 30, kEMDropTargetDragEnter);
  MoveOver(&source, 40, 30, kEMDropTargetDragOver);
  // Back over the source window with the button still down. The leave is awaited before the button
  // is released, so it is the move that causes it and not the end of the drag.
  ASSERT_TRUE(Xdotool({"mousemove", std::to_string(kSourceX + 50), std::to_string(kSourceY + 50)}));
  ASSERT_TRUE(PumpUntil([&] { return Has(kEMDropTargetDragLeave); }, &source));
  ASSERT_TRUE(Xdotool({"mouseup", "1"}));
  ASSERT_TRUE(PumpUntil([&] { return !source.Said("end").empty(); }, &source));
  EXPECT_NE(source.Said("failed"), "");
  EXPECT_EQ(Events(), (std::vector<uintptr_t>{1, 2, 5}));
  const EMDropTargetInfo& leave = First(kEMDropTargetDragLeave)->info;
  // A leave carries no data object, key state or point, just the window that was left.
  EXPECT_EQ(leave.pDataObject, nullptr);
  EXPECT_EQ(leave.dwKeyState, 0u);
  EXPECT_EQ(leave.x, 0);
  EXPECT_EQ(leave.y, 0);
  EXPECT_EQ(leave.hWnd, wnd_);
}

// A receiver that accepts nothing gets no drop: releasing the button over it ends the drag with
// a leave, and the source learns that nothing was taken.
TEST_F(RealDrag, RefusedDragIsNotDropped) {
  // answers_ stays empty here, so enter and over are answered with 0, no effect.
  Source source({"/tmp/refused.txt"});
  BeginDrag(&source);
  MoveOver(&source, 30, 30, kEMDropTargetDragEnter);
  MoveOver(&source, 35, 35, kEMDropTargetDragOver);
  ASSERT_TRUE(Xdotool({"mouseup", "1"}));
  // Waits for both, because the source's line comes through the pipe and the leave through the X
  // connection, and either may arrive first.
  ASSERT_TRUE(PumpUntil([&] { return !source.Said("end").empty() && Has(kEMDropTargetDragLeave); }, &source));
  EXPECT_NE(source.Said("failed"), "") << "the source learns that nothing was taken";
  EXPECT_EQ(Events(), (std::vector<uintptr_t>{1, 2, 5}));
  EXPECT_EQ(source.Said("data"), "") << "nobody asked for the data";
}

}  // namespace
