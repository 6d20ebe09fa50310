// Keyboard input and the folder chooser on a real X server: xdotool types into the edits of a
// window and into the chooser, clicks the chooser's rows, and the texts and answers are read back.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/uikit/app.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/folder.h"
#include "platform/uikit/host.h"
#include "platform/uikit/xwindow.h"
#include "tools/testsupport/run_tool.h"
#include "tools/testsupport/xvfb.h"

// Last: Xlib defines macros that other headers must not see.
#include <X11/Xlib.h>

namespace zui {
namespace {

namespace fs = std::filesystem;
using zvtest::RunTool;

// A bound against a hung window thread, not a timing expectation.
constexpr auto kBound = std::chrono::seconds(60);

// Ends a test's window thread however the test leaves: closes its window and joins it.
struct CloseAndJoin {
  std::thread* thread;
  zplat::Hwnd hwnd;
  ~CloseAndJoin() {
    zplat::PostMessage(hwnd, zplat::kMsgClose, 0, 0);
    thread->join();
  }
};

constexpr char kLayout[] = R"(<layout title="键盘测试" size="300,120" resizable="0">
  <window name="panel" colorBkgnd="#ffffff">
    <edit name="first" pos="10,10,-10,@36" colorBkgnd="#eeeeee" colorText="#000000"/>
    <edit name="second" pos="10,60,-10,@36" colorBkgnd="#eeeeee" colorText="#000000"/>
  </window>
</layout>)";

// The id of the visible window whose title is exactly `title` (xdotool waits for it).
std::string FindWindow(const std::string& title) {
  const auto found =
      RunTool({"timeout", "60", "xdotool", "search", "--sync", "--onlyvisible", "--name", "^" + title + "$"});
  if (found.status != 0) return {};
  return found.out.substr(0, found.out.find('\n'));
}

// The window manager's close request, as the close button of a frame sends it.
void AskToClose(const std::string& display, const std::string& id) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return;
  const Window w = std::stoul(id);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  XSendEvent(dpy, w, False, NoEventMask, &ev);
  XCloseDisplay(dpy);
}

// Binds the characters' key symbols to unused key codes, as a keyboard that has them would:
// xdotool then types them with those keys instead of borrowing a key code for each character
// and giving it back at once (which a window still reading its events may not see in time).
bool AddKeys(const std::string& display, const std::vector<KeySym>& syms) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(dpy, &min, &max);
  KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min), max - min + 1, &per);
  size_t next = 0;
  for (int code = max; code >= min && next < syms.size(); --code) {
    bool unused = true;
    for (int i = 0; i < per; ++i) unused = unused && map[(code - min) * per + i] == NoSymbol;
    if (!unused) continue;
    KeySym both[2] = {syms[next], syms[next]};
    XChangeKeyboardMapping(dpy, code, 2, both, 1);
    ++next;
  }
  XFree(map);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return next == syms.size();
}

// A private X server for one test. It keeps a connection of its own open: Xvfb starts afresh
// whenever its last client leaves, which would lose the settings below and refuse connections
// made meanwhile (a window made right after another one closed).
struct OwnDisplay {
  zvtest::XvfbServer xvfb;
  std::string name;
  Display* keep = nullptr;
  ~OwnDisplay() {
    if (keep) XCloseDisplay(keep);
  }
  bool Start() {
    if (!xvfb.Start(&name)) return false;
    setenv("DISPLAY", name.c_str(), 1);
    keep = XOpenDisplay(name.c_str());
    if (!keep) return false;
    // A key held longer than the repeat delay (xdotool descheduled between press and release
    // on a busy machine) would repeat: off, so every key arrives exactly once.
    XAutoRepeatOff(keep);
    XSync(keep, False);
    return true;
  }
};

TEST(KitGui, TypedKeysReachTheFocusedEdit) {
  OwnDisplay d;
  ASSERT_TRUE(d.Start());
  std::promise<std::string> texts;
  std::promise<zplat::Hwnd> ready;
  std::thread ui([&] {
    App app(nullptr);
    HostWnd host(&app);
    if (!app.OpenDisplay() || !host.LoadLayoutXml(kLayout)) {
      ready.set_value(0);
      return;
    }
    bool done = false;
    host.SetMessageHook([&](uint32_t message, uintptr_t wParam, intptr_t, intptr_t* result) {
      if (message != kMsgCommand || wParam != kCommandDefault) return false;
      // Enter arrives after every key typed before it.
      texts.set_value(host.FindChild("first")->GetText() + "|" + host.FindChild("second")->GetText());
      done = true;
      *result = 0;
      return true;
    });
    host.Create();
    host.Show(true);
    ready.set_value(host.hwnd());
    app.RunUntil([&] { return done || !host.hwnd(); });
  });
  auto ready_future = ready.get_future();
  ASSERT_EQ(ready_future.wait_for(kBound), std::future_status::ready);
  const zplat::Hwnd hwnd = ready_future.get();
  const CloseAndJoin join{&ui, hwnd};
  ASSERT_NE(hwnd, 0u);

  const std::string id = FindWindow("键盘测试");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(AddKeys(d.name, {0x1005b89, 0x10088c5}));  // 安 and 装
  // Click into the first edit, type, edit with the keys, Tab to the second, type, Enter.
  ASSERT_EQ(RunTool({"xdotool", "mousemove", "--window", id, "40", "28", "click", "1"}).status, 0);
  ASSERT_EQ(RunTool({"xdotool", "type", "--delay", "20", "ab安装"}).status, 0);
  ASSERT_EQ(RunTool({"xdotool", "key", "--delay", "20", "BackSpace", "Left", "Left", "Home", "Delete", "End"})
                .status,
            0);
  ASSERT_EQ(RunTool({"xdotool", "type", "--delay", "20", "Z"}).status, 0);
  ASSERT_EQ(RunTool({"xdotool", "key", "Tab"}).status, 0);
  ASSERT_EQ(RunTool({"xdotool", "type", "--delay", "20", "C:\\two 2"}).status, 0);
  ASSERT_EQ(RunTool({"xdotool", "key", "Return"}).status, 0);
  auto future = texts.get_future();
  ASSERT_EQ(future.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(future.get(), "b安Z|C:\\two 2");
}

// A folder tree of its own under the temporary folder.
struct Tree {
  std::string root;
  Tree() {
    root = fs::weakly_canonical(zvtest::TempPath("chooser")).string();
    for (const char* d : {"alpha", "beta", "gamma/inner"}) fs::create_directories(root + "/" + d);
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Runs ChooseFolder on a thread of its own; the answer arrives through the future.
struct ChooserThread {
  std::promise<std::optional<std::string>> answer;
  std::thread ui;
  ChooserThread(const std::string& initial) {
    ui = std::thread([this, initial] {
      App app(nullptr);
      if (!app.OpenDisplay()) {
        answer.set_value("no display");
        return;
      }
      answer.set_value(ChooseFolder(&app, 0, "选择安装路径", initial));
    });
  }
  ~ChooserThread() { ui.join(); }
};

TEST(KitGui, TheFolderChooserGoesIntoAClickedRowAndTakesATypedPath) {
  OwnDisplay d;
  ASSERT_TRUE(d.Start());
  Tree t;
  auto chooser = std::make_unique<ChooserThread>(t.root);
  auto future = chooser->answer.get_future();
  const std::string id = FindWindow("选择安装路径");
  struct Close {
    std::string display, id;
    ~Close() {
      if (!id.empty()) AskToClose(display, id);
    }
  } close{d.name, id};
  ASSERT_FALSE(id.empty());
  const auto info = RunTool({"xwininfo", "-id", id});
  EXPECT_NE(info.out.find("Width: 420\n"), std::string::npos) << info.out;
  // The list starts at 13,91 inside its border; rows are 26 high: the third row is "gamma".
  ASSERT_EQ(RunTool({"xdotool", "mousemove", "--window", id, "100", "156", "click", "1"}).status, 0);
  // The edit now holds the gamma folder; add a sub-folder to it and answer with Enter.
  ASSERT_EQ(RunTool({"xdotool", "mousemove", "--window", id, "200", "64", "click", "1"}).status, 0);
  ASSERT_EQ(RunTool({"xdotool", "key", "End"}).status, 0);
  ASSERT_EQ(RunTool({"xdotool", "type", "--delay", "20", "/inner"}).status, 0);
  ASSERT_EQ(RunTool({"xdotool", "key", "Return"}).status, 0);
  ASSERT_EQ(future.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(future.get(), t.root + "/gamma/inner");
  close.id.clear();
  chooser.reset();
  EXPECT_NE(RunTool({"xwininfo", "-id", id}).status, 0);  // the chooser's window is gone
}

TEST(KitGui, TheFolderChooserAnswersNothingOnEscapeOrClose) {
  OwnDisplay d;
  ASSERT_TRUE(d.Start());
  Tree t;
  for (const bool by_escape : {true, false}) {
    SCOPED_TRACE(by_escape ? "Escape" : "close");
    auto chooser = std::make_unique<ChooserThread>(t.root + "/beta");
    auto future = chooser->answer.get_future();
    const std::string id = FindWindow("选择安装路径");
    ASSERT_FALSE(id.empty());
    if (by_escape) {
      ASSERT_EQ(RunTool({"xdotool", "mousemove", "--window", id, "200", "64", "key", "Escape"}).status, 0);
    } else {
      AskToClose(d.name, id);
    }
    ASSERT_EQ(future.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(future.get(), std::nullopt);
  }
}

}  // namespace
}  // namespace zui

namespace zui {
namespace {

// While the chooser shows, its owner takes no clicks; afterwards it does again.
TEST(KitGui, TheChoosersOwnerTakesNoInputWhileItShows) {
  OwnDisplay d;
  ASSERT_TRUE(d.Start());
  Tree t;
  constexpr char kOwner[] = R"(<layout title="主窗口" size="300,120" resizable="0">
    <imgbtn name="browse" pos="10,10,@120,@40" colorBkgnd="#2299ee">browse</imgbtn>
  </layout>)";
  std::promise<zplat::Hwnd> ready;
  std::promise<int> clicked;
  std::promise<std::optional<std::string>> answer;
  const uint32_t kChoose = zplat::RegisterWindowMessage("zvtest.kit.choose");
  std::thread ui([&] {
    App app(nullptr);
    HostWnd host(&app);
    if (!app.OpenDisplay() || !host.LoadLayoutXml(kOwner)) {
      ready.set_value(0);
      return;
    }
    int clicks = 0;
    host.Subscribe(EventKind::kClick, "browse", [&](Control&) { clicked.set_value(++clicks); });
    host.SetMessageHook([&](uint32_t message, uintptr_t, intptr_t, intptr_t* result) {
      if (message != kChoose) return false;
      answer.set_value(ChooseFolder(&app, host.hwnd(), "选择安装路径", t.root));
      *result = 0;
      return true;
    });
    host.Create();
    host.Show(true);
    ready.set_value(host.hwnd());
    app.RunUntil([&] { return clicks > 0 || !host.hwnd(); });
  });
  auto ready_future = ready.get_future();
  ASSERT_EQ(ready_future.wait_for(kBound), std::future_status::ready);
  const zplat::Hwnd hwnd = ready_future.get();
  const CloseAndJoin join{&ui, hwnd};
  ASSERT_NE(hwnd, 0u);
  const std::string owner = FindWindow("主窗口");
  ASSERT_FALSE(owner.empty());
  zplat::PostMessage(hwnd, kChoose, 0, 0);
  const std::string chooser = FindWindow("选择安装路径");
  ASSERT_FALSE(chooser.empty());
  // A click on the owner's button and its close request, both while the chooser shows.
  ASSERT_EQ(RunTool({"xdotool", "mousemove", "--window", owner, "60", "30", "click", "1"}).status, 0);
  AskToClose(d.name, owner);
  ASSERT_EQ(RunTool({"xdotool", "mousemove", "--window", chooser, "200", "64", "key", "Escape"}).status, 0);
  auto answer_future = answer.get_future();
  ASSERT_EQ(answer_future.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(answer_future.get(), std::nullopt);
  // The owner is still there and takes this click: the first one it counts.
  ASSERT_EQ(RunTool({"xdotool", "mousemove", "--window", owner, "60", "30", "click", "1"}).status, 0);
  auto clicked_future = clicked.get_future();
  ASSERT_EQ(clicked_future.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(clicked_future.get(), 1);
}

}  // namespace
}  // namespace zui
