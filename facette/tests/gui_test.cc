// A player of the loaded module drawing into a real X11 window on a private Xvfb: the window's
// paint handler draws the player into a memory surface and puts it on the X window; two
// screenshots taken one frame change apart show the two frames.
// clang-format off
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "facette/gif_player_api.h"
#include "platform/utf.h"
#include "platform/window.h"
#include "tools/testsupport/gif_tools.h"
#include "tools/testsupport/temp_dir.h"
#include "tools/testsupport/xvfb.h"

namespace {

constexpr int kWidth = 64, kHeight = 48;
// A bound for what the server, the timer and the tools will do on their own; not a measurement.
constexpr auto kPatience = std::chrono::seconds(30);

// Pumps the thread's messages until `done` holds or the patience runs out.
bool PumpUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    zplat::Message m;
    if (zplat::GetMessage(&m, 50)) zplat::DispatchMessage(m);
  }
  return true;
}

// The colour at the window's centre in a screenshot taken with ImageMagick's import.
uint32_t CentreOfScreenshot(Window win, const std::string& file) {
  const std::string import = zvtest::FindProgram({"import-im6.q16", "import-im6", "import"});
  const zvtest::ToolResult r =
      zvtest::RunTool({import, "-window", std::to_string(win), "-depth", "8", "rgb:" + file});
  if (r.status != 0) return 0xFFFFFFFFu;
  const std::vector<uint8_t> px = zvtest::ReadBytes(file);
  const size_t at = (static_cast<size_t>(kHeight / 2) * kWidth + kWidth / 2) * 3;
  if (px.size() < at + 3) return 0xFFFFFFFFu;
  return (uint32_t{px[at]} << 16) | (uint32_t{px[at + 1]} << 8) | px[at + 2];
}

TEST(FacetteGui, APlayerShowsItsFramesInAnXWindow) {
  if (zvtest::ImageMagick().empty() || zvtest::FindProgram({"gifsicle"}).empty()) {
    GTEST_SKIP() << "ImageMagick or gifsicle missing (tools/deps.sh installs them)";
  }
  zvtest::XvfbServer xvfb;
  std::string display;
  ASSERT_TRUE(xvfb.Start(&display));
  setenv("DISPLAY", display.c_str(), 1);
  Display* dpy = XOpenDisplay(display.c_str());
  ASSERT_NE(dpy, nullptr);
  const Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, kWidth, kHeight, 0, 0, 0);
  XMapWindow(dpy, win);
  XSync(dpy, False);

  // Two 32 x 32 frames, red then blue, 200 ms each.
  zvtest::TempDir dir("facette-gui");
  ASSERT_TRUE(zvtest::Magick({"-size", "32x32", "xc:red", dir.File("red.gif")}));
  ASSERT_TRUE(zvtest::Magick({"-size", "32x32", "xc:blue", dir.File("blue.gif")}));
  ASSERT_TRUE(
      zvtest::Gifsicle({"-d", "20", dir.File("red.gif"), dir.File("blue.gif"), "-o", dir.File("rb.gif")}));
  IGIFPlayer* player = nullptr;
  ASSERT_EQ(FACETTEA_CreateGIFPlayer(&player), 0);
  ASSERT_NE(player, nullptr);
  ASSERT_EQ(player->LoadFile(zplat::Utf8ToUtf16(dir.File("rb.gif")).c_str()), 1);

  int paints = 0;
  const zplat::Hwnd hwnd =
      zplat::CreateWindow([&](zplat::Hwnd h, uint32_t msg, uintptr_t, intptr_t) -> intptr_t {
        if (msg != zplat::kMsgPaint) return 0;
        zplat::ValidateWindow(h);
        zplat::Hdc dc = zplat::CreateCompatibleDC(nullptr);
        zplat::Hbitmap bmp = zplat::CreateBitmap32(kWidth, kHeight);
        zplat::Hbitmap old = zplat::SelectBitmap(dc, bmp);
        zplat::FillRect(dc, zplat::Rect{0, 0, kWidth, kHeight}, zplat::Rgb(255, 255, 255));
        player->Draw(dc);
        zplat::SurfaceView v;
        zplat::GetBitmapSurface(bmp, &v);
        XImage* image = XCreateImage(dpy, DefaultVisual(dpy, DefaultScreen(dpy)), 24, ZPixmap, 0,
                                     reinterpret_cast<char*>(v.bits), kWidth, kHeight, 32, v.stride * 4);
        XPutImage(dpy, win, DefaultGC(dpy, DefaultScreen(dpy)), image, 0, 0, 0, 0, kWidth, kHeight);
        image->data = nullptr;  // the bitmap's memory stays the bitmap's
        XDestroyImage(image);
        XSync(dpy, False);
        zplat::SelectBitmap(dc, old);
        zplat::DeleteBitmap(bmp);
        zplat::DeleteDC(dc);
        ++paints;
        return 0;
      });
  zplat::SetClientSize(hwnd, kWidth, kHeight);
  const zplat::Rect all{0, 0, kWidth, kHeight};
  player->SetRect(&all);
  ASSERT_EQ(player->Play(hwnd), 1);
  zplat::InvalidateRect(hwnd, nullptr);

  ASSERT_TRUE(PumpUntil([&] { return paints >= 1; }));
  const uint32_t first = CentreOfScreenshot(win, dir.File("a.rgb"));
  // The player asks for a repaint only when its frame changes: the next paint is the next frame.
  const int seen = paints;
  ASSERT_TRUE(PumpUntil([&] { return paints > seen; }));
  const uint32_t second = CentreOfScreenshot(win, dir.File("b.rgb"));
  EXPECT_TRUE(first == 0xFF0000u || first == 0x0000FFu) << std::hex << first;
  EXPECT_TRUE(second == 0xFF0000u || second == 0x0000FFu) << std::hex << second;
  EXPECT_NE(first, second);

  player->Stop();
  player->Release();
  zplat::DestroyWindow(hwnd);
  XDestroyWindow(dpy, win);
  XCloseDisplay(dpy);
}

}  // namespace
