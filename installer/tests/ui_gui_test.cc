// The setup window on a real X server: its size, title and hints as the standard X tools see
// them, a click from xdotool reaching the control under it, and a screenshot of what it drew.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>
#include <vector>

#include "installer/tests/ui_fixture.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/msgbox.h"
#include "platform/uikit/xwindow.h"
#include "tools/testsupport/run_tool.h"
#include "tools/testsupport/xvfb.h"

// Last: Xlib defines macros that other headers must not see.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace zplat {
// Rectangles in failure messages as gtest prints them.
void PrintTo(const Rect& r, std::ostream* os) {
  *os << "(" << r.left << "," << r.top << ")-(" << r.right << "," << r.bottom << ")";
}
}  // namespace zplat

namespace {

using zvtest::RunTool;

// A bound against a hung window thread, not a timing expectation.
constexpr auto kBound = std::chrono::seconds(60);

struct Shot {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;  // 0xRRGGBB
  uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

uint32_t Be32(const std::string& d, size_t at) {
  return (uint32_t(uint8_t(d[at])) << 24) | (uint32_t(uint8_t(d[at + 1])) << 16) |
         (uint32_t(uint8_t(d[at + 2])) << 8) | uint8_t(d[at + 3]);
}

// Reads an xwd dump of a 24-bit TrueColor window (32 bits per pixel, either byte order).
bool ReadXwd(const std::string& path, Shot* shot) {
  std::ifstream in(path, std::ios::binary);
  const std::string d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (d.size() < 100) return false;
  const uint32_t header = Be32(d, 0), width = Be32(d, 16), height = Be32(d, 20), byte_order = Be32(d, 28);
  const uint32_t bpp = Be32(d, 44), stride = Be32(d, 48), ncolors = Be32(d, 76);
  if (bpp != 32 || width == 0 || height == 0 || width > 4096 || height > 4096) return false;
  const size_t start = header + size_t{ncolors} * 12;
  if (d.size() < start + size_t{stride} * height) return false;
  shot->width = static_cast<int>(width);
  shot->height = static_cast<int>(height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const size_t at = start + size_t{y} * stride + x * 4;
      uint32_t v = byte_order == 0
                       ? (uint32_t(uint8_t(d[at + 3])) << 24) | (uint32_t(uint8_t(d[at + 2])) << 16) |
                             (uint32_t(uint8_t(d[at + 1])) << 8) | uint8_t(d[at])
                       : Be32(d, at);
      shot->pixels.push_back(v & 0xFFFFFF);
    }
  }
  return true;
}

// Closes the window of a window thread, once it has told its handle, and joins the thread,
// unless the test did so itself (t null).
struct JoinWindowThread {
  std::thread* t;
  zplat::Hwnd hwnd = 0;
  ~JoinWindowThread() {
    if (hwnd) zplat::PostMessage(hwnd, zplat::kMsgClose, 0, 0);
    if (t) t->join();
  }
};

TEST(SetupWindowGui, OnARealDisplay) {
  zvtest::XvfbServer xvfb;
  std::string display;
  ASSERT_TRUE(xvfb.Start(&display));
  setenv("DISPLAY", display.c_str(), 1);
  setenv("LC_ALL", "C.UTF-8", 1);  // xprop prints UTF-8 titles as they are

  struct Ready {
    unsigned long xid = 0;
    zplat::Hwnd hwnd = 0;
  };
  std::promise<Ready> ready;
  std::promise<std::string> clicked;
  std::thread ui([&] {
    zvtest::SetupWindow w;
    w.Load(true);
    if (!w.host) {
      ready.set_value({});
      return;
    }
    bool once = false;
    for (const char* name :
         {"btnInstall", "btnReadProtocol", "checkAcceptProtocol", "checkCustomInstall", "btn_min"}) {
      w.host->Subscribe(zui::EventKind::kClick, name, [&](zui::Control& c) {
        if (!once) clicked.set_value(c.name());
        once = true;
      });
    }
    w.host->set_quit_on_destroy(true);
    w.host->Create();
    w.host->Show(true);
    ready.set_value({w.host->xwindow()->id(), w.host->hwnd()});
    w.app->Run();
  });
  JoinWindowThread join{&ui};

  auto ready_future = ready.get_future();
  ASSERT_EQ(ready_future.wait_for(kBound), std::future_status::ready);
  const Ready r = ready_future.get();
  ASSERT_NE(r.xid, 0u);
  join.hwnd = r.hwnd;
  const std::string id = std::to_string(r.xid);

  const auto info = RunTool({"xwininfo", "-id", id});
  ASSERT_EQ(info.status, 0);
  EXPECT_NE(info.out.find("Width: 648\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Height: 408\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Map State: IsViewable"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Depth: 24\n"), std::string::npos) << "opaque without a compositor: " << info.out;

  const auto props = RunTool({"xprop", "-id", id});
  ASSERT_EQ(props.status, 0);
  EXPECT_NE(props.out.find("WM_NAME(UTF8_STRING) = \"安装塔芙琳\""), std::string::npos) << props.out;
  EXPECT_NE(props.out.find("_NET_WM_NAME(UTF8_STRING) = \"安装塔芙琳\""), std::string::npos) << props.out;
  EXPECT_NE(props.out.find("program specified minimum size: 648 by 408"), std::string::npos) << props.out;
  EXPECT_NE(props.out.find("program specified maximum size: 648 by 408"), std::string::npos) << props.out;
  EXPECT_NE(props.out.find("Icon (32 x 32)"), std::string::npos);
  EXPECT_NE(props.out.find("Icon (16 x 16)"), std::string::npos);

  // The licence link of the bottom row, between the check box and the empty panel.
  const auto click = RunTool({"xdotool", "mousemove", "--window", id, "178", "383", "click", "1"});
  ASSERT_EQ(click.status, 0);
  auto clicked_future = clicked.get_future();
  ASSERT_EQ(clicked_future.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(clicked_future.get(), "btnReadProtocol");

  const std::string path = zvtest::TempPath("shot.xwd");
  ASSERT_EQ(RunTool({"xwd", "-id", id, "-silent", "-out", path}).status, 0);
  Shot shot;
  ASSERT_TRUE(ReadXwd(path, &shot));
  std::remove(path.c_str());
  ASSERT_EQ(shot.width, 648);
  ASSERT_EQ(shot.height, 408);
  // The sky-blue background of the window.
  const uint32_t bg = shot.At(20, 150);
  EXPECT_GT(bg & 0xFF, 200u);
  EXPECT_GT(bg & 0xFF, (bg >> 16) + 80);
  // The white title in the caption.
  int title = 0;
  for (int y = 11; y < 30; ++y) {
    for (int x = 17; x < 70; ++x) {
      const uint32_t p = shot.At(x, y);
      title += (p >> 16) > 230 && ((p >> 8) & 255) > 230 && (p & 255) > 230;
    }
  }
  EXPECT_GT(title, 40);
  // White text on the blue install button.
  int white = 0, blue = 0;
  for (int y = 291; y < 340; ++y) {
    for (int x = 216; x < 433; ++x) {
      const uint32_t p = shot.At(x, y);
      if ((p >> 16) > 230 && ((p >> 8) & 255) > 230 && (p & 255) > 230) ++white;
      if ((p & 255) > 200 && (p >> 16) < 100) ++blue;
    }
  }
  EXPECT_GT(white, 100);
  EXPECT_GT(blue, 5000);

  // The window manager's close request (as Alt+F4 sends it) ends the window and its loop.
  Display* dpy = XOpenDisplay(display.c_str());
  ASSERT_NE(dpy, nullptr);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = r.xid;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, r.xid, False, NoEventMask, &ev);
  XCloseDisplay(dpy);
  ui.join();
  join.hwnd = 0;
  join.t = nullptr;
  EXPECT_FALSE(zplat::IsWindow(r.hwnd));
  EXPECT_NE(RunTool({"xwininfo", "-id", id}).status, 0);  // the X window is gone
}

// A message box on the display: modal until a button is clicked, answering that button.
TEST(SetupWindowGui, MessageBoxAnswersTheClickedButton) {
  zvtest::XvfbServer xvfb;
  std::string display;
  ASSERT_TRUE(xvfb.Start(&display));
  setenv("DISPLAY", display.c_str(), 1);

  std::promise<int> answer;
  std::thread ui([&] {
    zvtest::SetupWindow w;
    w.Load(true);
    answer.set_value(w.host ? zui::MessageBox(w.app.get(), 0, "是否退出安装？", "塔芙琳", zui::MB_OKCANCEL)
                            : -1);
  });
  struct Join {
    std::thread* t;
    ~Join() { t->join(); }
  } join{&ui};

  // The box's window, once it is mapped (xdotool waits for it; timeout bounds a hung test).
  const auto found =
      RunTool({"timeout", "60", "xdotool", "search", "--sync", "--onlyvisible", "--name", "^塔芙琳$"});
  ASSERT_EQ(found.status, 0);
  const std::string id = found.out.substr(0, found.out.find('\n'));
  const auto info = RunTool({"xwininfo", "-id", id});
  ASSERT_EQ(info.status, 0);
  const size_t at = info.out.find("Height: ");
  ASSERT_NE(at, std::string::npos);
  const int height = std::stoi(info.out.substr(at + 8));
  EXPECT_NE(info.out.find("Width: 300\n"), std::string::npos) << info.out;
  EXPECT_GE(height, 132);
  // OK and Cancel sit at the right of the 50-pixel strip at the bottom; Cancel is the second.
  const auto click =
      RunTool({"xdotool", "mousemove", "--window", id, "240", std::to_string(height - 27), "click", "1"});
  ASSERT_EQ(click.status, 0);
  auto future = answer.get_future();
  ASSERT_EQ(future.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(future.get(), zui::IDCANCEL);
}

// With a compositing manager on the screen the translucent window gets a visual with alpha; it
// is centred on the work area that the window manager publishes.
TEST(SetupWindowGui, TranslucentWhereACompositorRunsCentredOnTheWorkArea) {
  zvtest::XvfbServer xvfb;
  std::string display;
  ASSERT_TRUE(xvfb.Start(&display));
  setenv("DISPLAY", display.c_str(), 1);
  // Play the compositor: own the screen's compositing-manager selection.
  Display* dpy = XOpenDisplay(display.c_str());
  ASSERT_NE(dpy, nullptr);
  const Window owner = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(dpy, XInternAtom(dpy, "_NET_WM_CM_S0", False), owner, CurrentTime);
  XSync(dpy, False);

  zvtest::SetupWindow w;
  ASSERT_NO_FATAL_FAILURE(w.Load(true));
  // A work area of 800 x 600 at 100,50, as a window manager with panels would publish it.
  long area[4] = {100, 50, 800, 600};
  XChangeProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_WORKAREA", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(area), 4);
  XSync(dpy, False);

  w.host->Create();
  w.host->CenterOnScreen();
  w.host->Show(true);
  w.app->x()->Flush();
  const auto info = RunTool({"xwininfo", "-id", std::to_string(w.host->xwindow()->id())});
  EXPECT_NE(info.out.find("Depth: 32\n"), std::string::npos) << info.out;
  // Centred on the work area: 100 + (800 - 648) / 2 = 176, 50 + (600 - 408) / 2 = 146.
  EXPECT_NE(info.out.find("Absolute upper-left X:  176\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Absolute upper-left Y:  146\n"), std::string::npos) << info.out;
  EXPECT_TRUE(w.host->xwindow()->translucent());
  w.host->Destroy();
  XCloseDisplay(dpy);
}

// The agreement page on a real display: Page Down from xdotool moves the text (the page's OK
// button has the focus, as when the page opens), Home brings it back, and dragging the scroll
// bar's thumb moves it again; seen in screenshots of the text's box.
TEST(SetupWindowGui, TheAgreementScrollsWithTheKeysAndTheScrollBar) {
  zvtest::XvfbServer xvfb;
  std::string display;
  ASSERT_TRUE(xvfb.Start(&display));
  setenv("DISPLAY", display.c_str(), 1);

  struct Ready {
    unsigned long xid = 0;
    zplat::Hwnd hwnd = 0;
    zui::Rect text, thumb;
  };
  std::promise<Ready> ready;
  std::thread ui([&] {
    zvtest::SetupWindow w;
    w.Load(true);
    if (!w.host) {
      ready.set_value({});
      return;
    }
    auto* tab = w.host->FindChildAs<zui::TabCtrl>("tab_main");
    tab->SetCurSel("tabPageProtocol");
    while (tab->animating()) w.host->RunTimelineFrame();
    w.host->set_quit_on_destroy(true);
    w.host->Create();
    w.host->Show(true);
    w.host->SetFocus(w.host->FindChild("btnProtocolOK"));
    auto* edit = w.host->FindChildAs<zui::RichEdit>("editProtocol");
    const auto bar = edit->scroll_bar();
    ready.set_value({w.host->xwindow()->id(), w.host->hwnd(), edit->rect(), bar ? bar->thumb : zui::Rect{}});
    w.app->Run();
  });
  JoinWindowThread join{&ui};
  auto ready_future = ready.get_future();
  ASSERT_EQ(ready_future.wait_for(kBound), std::future_status::ready);
  const Ready r = ready_future.get();
  ASSERT_NE(r.xid, 0u);
  join.hwnd = r.hwnd;
  ASSERT_FALSE(r.thumb.Empty()) << "the agreement has a scroll bar";
  const std::string id = std::to_string(r.xid);

  // The text's box as the window shows it, once it has been drawn.
  auto text_box = [&] {
    const std::string path = zvtest::TempPath("agreement.xwd");
    Shot shot;
    const bool ok = RunTool({"xwd", "-id", id, "-silent", "-out", path}).status == 0 && ReadXwd(path, &shot);
    std::remove(path.c_str());
    std::vector<uint32_t> box;
    if (!ok) return box;
    for (int y = r.text.top; y < r.text.bottom; ++y)
      for (int x = r.text.left; x < r.text.right; ++x) box.push_back(shot.At(x, y));
    return box;
  };
  // Waits for the box to differ from (or equal) `than`; kBound bounds a hung window thread.
  auto next_box = [&](const std::vector<uint32_t>& than, bool differ) {
    const auto end = std::chrono::steady_clock::now() + kBound;
    std::vector<uint32_t> box = text_box();
    while ((box.empty() || (box != than) != differ) && std::chrono::steady_clock::now() < end) {
      usleep(50 * 1000);
      box = text_box();
    }
    return box;
  };
  ASSERT_EQ(RunTool({"xdotool", "mousemove", "--window", id, "300", "200"}).status, 0);
  std::vector<uint32_t> top = next_box({}, true);
  ASSERT_FALSE(top.empty());
  // The first shot may precede the first frame: take it again until two agree.
  for (std::vector<uint32_t> again = text_box(); again != top; again = text_box()) top = again;

  ASSERT_EQ(RunTool({"xdotool", "key", "Next"}).status, 0);
  EXPECT_NE(next_box(top, true), top) << "Page Down did not move the text";
  ASSERT_EQ(RunTool({"xdotool", "key", "Home"}).status, 0);
  EXPECT_EQ(next_box(top, false), top) << "Home did not bring the text back";

  const int x = (r.thumb.left + r.thumb.right) / 2, y = r.thumb.top + 5;
  ASSERT_EQ(RunTool({"xdotool", "mousemove", "--window", id, std::to_string(x), std::to_string(y), "mousedown",
                     "1", "mousemove", "--window", id, std::to_string(x), std::to_string(y + 60), "mouseup", "1"})
                .status,
            0);
  EXPECT_NE(next_box(top, true), top) << "dragging the thumb did not move the text";
}

// The heads that xdpyinfo reads from the Xinerama extension ("head #1: 800x600 @ 800,0").
std::vector<zplat::Rect> Heads() {
  const auto r = RunTool({"xdpyinfo", "-ext", "XINERAMA"});
  std::vector<zplat::Rect> heads;
  for (size_t at = r.out.find("head #"); at != std::string::npos; at = r.out.find("head #", at + 1)) {
    int n = 0, w = 0, h = 0, x = 0, y = 0;
    if (std::sscanf(r.out.c_str() + at, "head #%d: %dx%d @ %d,%d", &n, &w, &h, &x, &y) == 5)
      heads.push_back({x, y, x + w, y + h});
  }
  return heads;
}

// A window's rectangle as xwininfo sees it.
zplat::Rect OnScreen(unsigned long xid) {
  const auto info = RunTool({"xwininfo", "-id", std::to_string(xid)});
  auto field = [&](const char* name) {
    const size_t at = info.out.find(name);
    return at == std::string::npos ? -1 : std::stoi(info.out.substr(at + std::strlen(name)));
  };
  const int x = field("Absolute upper-left X:"), y = field("Absolute upper-left Y:");
  return {x, y, x + field("Width:"), y + field("Height:")};
}

bool Within(const zplat::Rect& r, const zplat::Rect& area) {
  return r.left >= area.left && r.top >= area.top && r.right <= area.right && r.bottom <= area.bottom;
}

// On two monitors side by side (a nested Xephyr of two screens joined by Xinerama: one X screen
// 1600 wide, two heads) every window lies within one monitor: the owner's for an owned one (as a
// message box is), else the active window's, else the one under the pointer.
TEST(SetupWindowGui, CentredOnOneOfTwoMonitors) {
  zvtest::XvfbServer outer;
  std::string outer_display;
  ASSERT_TRUE(outer.Start(&outer_display, 1700, 700));
  setenv("DISPLAY", outer_display.c_str(), 1);
  zvtest::XvfbServer nested;
  std::string display;
  ASSERT_TRUE(nested.StartTwoMonitors(&display, 800, 600)) << "Xephyr did not start";
  setenv("DISPLAY", display.c_str(), 1);
  const std::vector<zplat::Rect> heads = Heads();
  ASSERT_EQ(heads.size(), 2u);
  ASSERT_EQ(heads[1], (zplat::Rect{800, 0, 1600, 600}));

  zvtest::SetupWindow w;
  ASSERT_NO_FATAL_FAILURE(w.Load(true));
  ASSERT_EQ(RunTool({"xdotool", "mousemove", "1200", "300"}).status, 0);
  w.host->Create();
  w.host->CenterOnScreen();
  w.host->Show(true);
  w.app->x()->Flush();
  const zplat::Rect main = OnScreen(w.host->xwindow()->id());
  EXPECT_EQ(main, (zplat::Rect{876, 96, 1524, 504}));  // 800 + (800 - 648) / 2, (600 - 408) / 2
  EXPECT_TRUE(Within(main, heads[1]));

  // Another window of the same layout, centred as it opens: where it lies.
  auto open_centred = [&](zplat::Hwnd owner) {
    zui::HostWnd other(w.app.get());
    std::string error;
    EXPECT_TRUE(other.LoadLayout("LAYOUT:XML_MAINWND", &error)) << error;
    other.Create(owner);
    other.CenterOnScreen();
    other.Show(true);
    w.app->x()->Flush();
    const zplat::Rect at = OnScreen(other.xwindow()->id());
    other.Destroy();
    return at;
  };
  // Owned: on the owner's monitor, wherever the pointer is.
  ASSERT_EQ(RunTool({"xdotool", "mousemove", "100", "100"}).status, 0);
  EXPECT_EQ(open_centred(w.host->hwnd()), main);
  // Without an owner, on the monitor under the pointer.
  const zplat::Rect left = open_centred(0);
  EXPECT_EQ(left, (zplat::Rect{76, 96, 724, 504}));
  EXPECT_TRUE(Within(left, heads[0]));

  // Without an owner, on the monitor of the active window that a window manager publishes.
  Display* dpy = XOpenDisplay(display.c_str());
  ASSERT_NE(dpy, nullptr);
  const Window active = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 1000, 100, 200, 200, 0, 0, 0);
  XChangeProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&active), 1);
  XSync(dpy, False);
  EXPECT_EQ(open_centred(0), main);
  // An active window that is gone by then counts as none.
  XDestroyWindow(dpy, active);
  XSync(dpy, False);
  EXPECT_EQ(open_centred(0), left);
  XCloseDisplay(dpy);
  w.host->Destroy();
}

}  // namespace
