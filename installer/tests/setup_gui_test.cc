// The setup window on its own Xvfb, as a user meets it: its sizes as xwininfo sees them, its
// pages as screenshots after clicks from xdotool, the property by which the old uninstaller
// finds it, and that uninstaller (a test program) answering through the display.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <thread>

#include "installer/setup_main_wnd.h"
#include "installer/skin_switch.h"
#include "installer/tests/zip_test_util.h"
#include "platform/known_folders.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/res/resources.h"
#include "platform/sync.h"
#include "platform/uikit/app.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/msgbox.h"
#include "platform/uikit/xwindow.h"
#include "platform/utf.h"
#include "tools/testsupport/run_tool.h"
#include "tools/testsupport/temp_dir.h"
#include "tools/testsupport/xvfb.h"

// Last: Xlib defines macros that other headers must not see.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;
using installer::CSetupMainWnd;
using zvtest::RunTool;

// Bounds against a hung window thread, not timing expectations.
constexpr auto kBound = std::chrono::seconds(60);
constexpr int kBoundPolls = 60000;  // of 1 ms

// Asked of the window's thread by the test thread: the page shown (-1 while it slides), the
// window's height, whether the marker message came through the display.
constexpr uint32_t kQueryPage = zplat::kMsgUser + 9000;
constexpr uint32_t kQueryHeight = zplat::kMsgUser + 9001;
constexpr uint32_t kQueryMarker = zplat::kMsgUser + 9002;
constexpr uint32_t kMarker = zplat::kMsgUser + 9003;

struct Shot {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;  // 0xRRGGBB
  uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
  // Pixels of the rectangle that pass the test.
  int Count(int x0, int y0, int x1, int y1, const std::function<bool(uint32_t)>& test) const {
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) n += test(At(x, y));
    return n;
  }
};
bool White(uint32_t p) { return (p >> 16) > 230 && ((p >> 8) & 255) > 230 && (p & 255) > 230; }
bool Dark(uint32_t p) { return (p >> 16) < 110 && ((p >> 8) & 255) < 110 && (p & 255) < 110; }

uint32_t Be32(const std::string& d, size_t at) {
  return (uint32_t(uint8_t(d[at])) << 24) | (uint32_t(uint8_t(d[at + 1])) << 16) |
         (uint32_t(uint8_t(d[at + 2])) << 8) | uint8_t(d[at + 3]);
}

// A screenshot of one window through xwd (24-bit TrueColor, 32 bits per pixel).
bool Screenshot(const std::string& id, Shot* shot) {
  const std::string path = zvtest::TempPath("shot.xwd");
  if (RunTool({"xwd", "-id", id, "-silent", "-out", path}).status != 0) return false;
  std::ifstream in(path, std::ios::binary);
  const std::string d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  if (d.size() < 100) return false;
  const uint32_t header = Be32(d, 0), width = Be32(d, 16), height = Be32(d, 20), byte_order = Be32(d, 28);
  const uint32_t bpp = Be32(d, 44), stride = Be32(d, 48), ncolors = Be32(d, 76);
  if (bpp != 32 || width == 0 || height == 0 || width > 4096 || height > 4096) return false;
  const size_t start = header + size_t{ncolors} * 12;
  if (d.size() < start + size_t{stride} * height) return false;
  *shot = Shot{static_cast<int>(width), static_cast<int>(height), {}};
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const size_t at = start + size_t{y} * stride + x * 4;
      const uint32_t v = byte_order == 0 ? (uint32_t(uint8_t(d[at + 2])) << 16) |
                                               (uint32_t(uint8_t(d[at + 1])) << 8) | uint8_t(d[at])
                                         : Be32(d, at);
      shot->pixels.push_back(v & 0xFFFFFF);
    }
  }
  return true;
}

// A screenshot once the window shows what `drawn` looks for (drawing follows a change by a
// moment); the last one taken when it never does within the bound.
Shot ShotWhen(const std::string& id, const std::function<bool(const Shot&)>& drawn) {
  Shot shot;
  for (int i = 0; i < 600; ++i) {
    if (Screenshot(id, &shot) && drawn(shot)) break;
    usleep(100000);
  }
  return shot;
}

const std::string& TestArchive() {
  static const std::string bytes = [] {
    zvtest::TempDir dir;
    const std::string out = dir.File("client.zip");
    RunTool({zvtest::PythonPath(), "-c",
             "import sys, zipfile\n"
             "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
             "i = zipfile.ZipInfo('Zerivud', (2026, 12, 1, 10, 0, 0))\n"
             "i.create_system = 3\n"
             "i.external_attr = 0o100755 << 16\n"
             "z.writestr(i, '#!/bin/sh\\npwd > \"$0.started\"\\n')\n"
             "z.writestr('setup_logo.ico', b'\\0\\0\\1\\0')\n"
             "z.close()\n",
             out});
    return ziptest::ReadAll(out);
  }();
  return bytes;
}

// The window on a thread of its own with a display, as the setup program runs it.
class SetupOnDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.Start(&display_));
    setenv("DISPLAY", display_.c_str(), 1);
  }
  void TearDown() override {
    if (hwnd_) zplat::PostMessage(hwnd_, zplat::kMsgClose, 0, 0);
    worker_go_.Set();
    if (ui_.joinable()) ui_.join();
  }

  // Starts the window; *id gets its X window.
  void Start(std::string* id) {
    std::promise<std::pair<unsigned long, zplat::Hwnd>> ready;
    ui_ = std::thread([this, &ready] {
      zplat::res::ResourceSet resources;
      std::string error;
      if (!resources.OpenModule(nullptr, &error)) return ready.set_value({0, 0});
      zui::App app(&resources);
      CSkinSwitch::Register(&app);
      if (!app.OpenDisplay() || !app.LoadUiDef("UIDEF", "XML_INIT")) return ready.set_value({0, 0});
      app.SetMessageBoxTemplate("LAYOUT", "XML_MSGBOX");
      app.SetMessageBoxScript([this](const zui::MessageBoxView& box) {
        boxes_++;
        (void)box;
        return zui::IDOK;
      });
      CSetupMainWnd w(&app);
      if (!w.Init(&error)) return ready.set_value({0, 0});
      installer::CUnzipFileThread::Steps steps;
      steps.sleep = [](uint32_t) {};
      steps.archive = [] {
        return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(TestArchive().data()),
                                        TestArchive().size());
      };
      steps.kill_client_processes = [this](std::u16string_view) { worker_go_.Wait(zplat::kInfinite); };
      w.worker_ForTesting().SetSteps(std::move(steps));
      w.AcceptOutsideMessage(kMarker);
      w.SetMessageHook([this, &w](uint32_t message, uintptr_t, intptr_t, intptr_t* result) {
        auto* tab = w.FindChildAs<zui::TabCtrl>("tab_main");
        if (message == kQueryPage)
          *result = tab->animating() ? -1 : tab->GetCurSel();
        else if (message == kQueryHeight)
          *result = w.size().cy;
        else if (message == kQueryMarker)
          *result = marker_;
        else if (message == kMarker)
          marker_ = true;
        else
          return false;
        return true;
      });
      w.set_quit_on_destroy(true);
      w.Create(0);
      zplat::SendMessage(w.hwnd(), installer::kMsgInitDialog, 0, 0);
      w.CenterOnScreen();
      w.Show(true);
      ready.set_value({w.xwindow()->id(), w.hwnd()});
      app.Run();
      outcome_ = w.outcome();
    });
    auto f = ready.get_future();
    ASSERT_EQ(f.wait_for(kBound), std::future_status::ready);
    const auto [xid, hwnd] = f.get();
    ASSERT_NE(xid, 0u);
    hwnd_ = hwnd;
    *id = std::to_string(xid);
  }

  intptr_t Ask(uint32_t query) { return zplat::SendMessage(hwnd_, query, 0, 0); }
  // Waits until the window shows `page` at rest.
  bool WaitForPage(int page) {
    for (int i = 0; i < kBoundPolls; ++i) {
      if (Ask(kQueryPage) == page) return true;
      usleep(1000);
    }
    return false;
  }
  bool WaitForHeight(int height, const std::string& id) {
    for (int i = 0; i < kBoundPolls; ++i) {
      const auto info = RunTool({"xwininfo", "-id", id});
      if (info.out.find("Height: " + std::to_string(height) + "\n") != std::string::npos) return true;
      usleep(1000);
    }
    return false;
  }
  static void Click(const std::string& id, int x, int y) {
    ASSERT_EQ(
        RunTool({"xdotool", "mousemove", "--window", id, std::to_string(x), std::to_string(y), "click", "1"})
            .status,
        0);
  }
  // Sends a window message through the display, as another program would.
  void SendOutside(const std::string& id, long message) {
    Display* dpy = XOpenDisplay(display_.c_str());
    ASSERT_NE(dpy, nullptr);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = std::stoul(id);
    ev.xclient.message_type = XInternAtom(dpy, "ZV_WINDOW_MESSAGE", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = message;
    XSendEvent(dpy, ev.xclient.window, False, NoEventMask, &ev);
    XSync(dpy, False);
    XCloseDisplay(dpy);
  }
  void Join() {
    ASSERT_TRUE(ui_.joinable());
    ui_.join();
    hwnd_ = 0;
  }

  zvtest::SysrootScope root_;
  zvtest::XvfbServer xvfb_;
  std::string display_;
  std::thread ui_;
  zplat::Hwnd hwnd_ = 0;
  zplat::Event worker_go_{true, false};
  std::atomic<int> boxes_{0};
  bool marker_ = false;  // the window's thread only
  installer::SetupOutcome outcome_ = installer::SetupOutcome::kOpen;
};

TEST_F(SetupOnDisplay, PagesSizesAndTheInstallRoad) {
  std::string id;
  ASSERT_NO_FATAL_FAILURE(Start(&id));
  // Page 0 at 648 x 408, with the property the old uninstaller looks for.
  auto info = RunTool({"xwininfo", "-id", id});
  EXPECT_NE(info.out.find("Width: 648\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Height: 408\n"), std::string::npos) << info.out;
  const auto prop = RunTool({"xprop", "-id", id, "install_prop"});
  EXPECT_EQ(prop.out, "install_prop(CARDINAL) = 100\n");
  auto start_drawn = [](const Shot& s) { return s.Count(20, 280, 620, 300, White) > 10000; };
  const Shot start = ShotWhen(id, [&](const Shot& s) { return s.height == 408 && start_drawn(s); });
  ASSERT_EQ(start.height, 408);
  EXPECT_TRUE(start_drawn(start));  // the white panel of the start page

  // Messages from other programs: only those the window opened to them arrive.
  SendOutside(id, installer::UM_INSTALL_FINISHED);
  SendOutside(id, kMarker);
  for (int i = 0; i < kBoundPolls && !Ask(kQueryMarker); ++i) usleep(1000);
  ASSERT_TRUE(Ask(kQueryMarker));
  EXPECT_EQ(Ask(kQueryPage), 0);

  // The agreement page and back.
  Click(id, 195, 383);  // btnReadProtocol
  ASSERT_TRUE(WaitForPage(3));
  auto agreement_drawn = [](const Shot& s) {
    return s.Count(30, 60, 618, 330, White) > 50000 && s.Count(30, 60, 618, 330, Dark) > 300;
  };
  const Shot agreement = ShotWhen(id, [&](const Shot& s) { return s.height == 408 && agreement_drawn(s); });
  ASSERT_EQ(agreement.height, 408);
  EXPECT_TRUE(agreement_drawn(agreement));  // the agreement's white page and its text
  Click(id, 324, 366);                      // btnProtocolOK
  ASSERT_TRUE(WaitForPage(0));

  // Custom mode: 648 x 446 with the folder row.
  Click(id, 573, 383);  // checkCustomInstall
  ASSERT_TRUE(WaitForHeight(446, id));
  EXPECT_EQ(Ask(kQueryHeight), 446);
  auto custom_drawn = [](const Shot& s) { return s.Count(80, 320, 470, 380, Dark) > 20; };
  const Shot custom = ShotWhen(id, [&](const Shot& s) { return s.height == 446 && custom_drawn(s); });
  ASSERT_EQ(custom.height, 446);
  EXPECT_TRUE(custom_drawn(custom));  // the folder's text in the edit

  // Install: the progress page at 648 x 408 while the worker is held.
  Click(id, 324, 315);  // btnInstall
  ASSERT_TRUE(WaitForPage(1));
  ASSERT_TRUE(WaitForHeight(408, id));
  auto progress_drawn = [](const Shot& s) {
    return s.Count(20, 280, 620, 300, White) < 1000 && s.Count(45, 219, 200, 243, White) > 40;
  };
  const Shot progress = ShotWhen(id, [&](const Shot& s) { return s.height == 408 && progress_drawn(s); });
  ASSERT_EQ(progress.height, 408);
  EXPECT_TRUE(progress_drawn(progress));  // no start panel any more, "正在安装..." instead
  // The close button is disabled while installing: a click there does nothing.
  Click(id, 625, 18);
  worker_go_.Set();
  ASSERT_TRUE(WaitForPage(2));
  auto finish_drawn = [](const Shot& s) {
    return s.Count(216, 213, 433, 262, White) > 100 && s.Count(194, 283, 474, 303, White) > 40;
  };
  const Shot finish = ShotWhen(id, [&](const Shot& s) { return s.height == 408 && finish_drawn(s); });
  ASSERT_EQ(finish.height, 408);
  EXPECT_TRUE(finish_drawn(finish));  // "安装完成" on its button and the two finish options

  Click(id, 324, 237);  // btnFinished
  ASSERT_NO_FATAL_FAILURE(Join());
  EXPECT_EQ(boxes_.load(), 0);
  EXPECT_EQ(outcome_, installer::SetupOutcome::kInstalled);
  const std::string folder = zplat::KnownFolderPath(zplat::KnownFolder::kProgramFiles) + "/Zerivud";
  for (int i = 0; i < kBoundPolls && !fs::exists(folder + "/Zerivud.started"); ++i) usleep(1000);
  EXPECT_TRUE(fs::exists(folder + "/Zerivud.started"));
}

TEST_F(SetupOnDisplay, TheOldUninstallerAnswersThroughTheDisplay) {
  // An installed old version whose uninstaller replies twice and then stays until told to go.
  const std::string old = root_.path() + "/old/Zerivud/";
  fs::create_directories(old);
  fs::copy_file(zplat::ProgramDir() + "/old_uninstaller", old + "uninst");
  ziptest::WriteAll(old + "old.txt", "old\n");
  auto set = [](const std::u16string& key, const std::u16string& name, const std::string& value) {
    ASSERT_EQ(zplat::RegCreateKey(zplat::RegRoot::kLocalMachine, key), zplat::RegStatus::kOk);
    zplat::RegValue v;
    v.data = zplat::RegTextData(zplat::Utf8ToUtf16(value));
    ASSERT_EQ(zplat::RegSetValue(zplat::RegRoot::kLocalMachine, key, name, v), zplat::RegStatus::kOk);
  };
  set(u"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Zerivud.exe", u"", old + "Zerivud");
  set(u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Zerivud", u"DisplayVersion", "7.3.2.1");
  const std::string go = root_.path() + "/go";
  setenv("ZV_OLD_UNINST", "reply-twice", 1);
  setenv("ZV_OLD_UNINST_GO", go.c_str(), 1);
  worker_go_.Set();

  std::string id;
  ASSERT_NO_FATAL_FAILURE(Start(&id));
  Click(id, 324, 315);  // btnInstall
  // Only its message can end the wait: it is still running, and the limit is two minutes away.
  ASSERT_TRUE(WaitForPage(2));
  EXPECT_FALSE(fs::exists(go));
  EXPECT_EQ(ziptest::ReadAll(old + "uninst.args"), "-uninstall_slience\n");
  EXPECT_FALSE(fs::exists(old + "old.txt"));
  EXPECT_TRUE(fs::exists(old + "Zerivud"));
  ziptest::WriteAll(go, "");
  unsetenv("ZV_OLD_UNINST");
  unsetenv("ZV_OLD_UNINST_GO");
  // The second copy of the message started nothing: no failure box, the finish page stays.
  EXPECT_EQ(Ask(kQueryPage), 2);
  EXPECT_EQ(boxes_.load(), 0);
}

}  // namespace
