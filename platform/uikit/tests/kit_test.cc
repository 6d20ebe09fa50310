// The kit on small layouts of its own: reading UI definitions and layouts, style classes and
// element defaults, events, the timeline on a real message loop, and messages from other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/uikit/app.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/host.h"
#include "platform/uikit/msgbox.h"

namespace zui {
namespace {

// The skin has a name but no src, and loads without an image; a src that can't be found is
// refused, as the "missing image" case below shows. The class and the check default each set
// attributes that the layout leaves out, so a test can tell where a value came from.
constexpr char kUiDef[] = R"(<uidef>
  <font face="宋体" size="14"/>
  <skins><imglist name="nullSkin"/></skins>
  <styles><class name="link" cursor="hand" colorText="#2299ee" align="center"/></styles>
  <defaults><check focusable="0" colorText="#101010"/></defaults>
</uidef>)";

// In pos, a plain number counts from the parent's near edge, a minus from its far edge and a bar
// from its centre, so "-0" is the far edge itself. The panel becomes 10,10 to 190,90 with its
// centre at 100,50, which puts "ok" at 70,40 to 130,60.
constexpr char kLayout[] = R"(<layout title="测试" size="200,100" minsize="200,100" resizable="0">
  <window name="panel" pos="10,10,-10,-10" colorBkgnd="#336699">
    <imgbtn name="ok" pos="|-30,|-10" size="60,20" class="link" colorText="#000000" animate="1">好</imgbtn>
    <check name="tick" pos="0,0" size="20,20"/>
    <text name="label" pos="0,-20,-0,-0">文字</text>
  </window>
</layout>)";

// The host keeps a pointer to the app, so the app is declared first and destroyed last.
struct Kit {
  App app{nullptr};
  HostWnd host{&app};
  // The definitions go in before the layout, because the layout names the class "link" and an
  // unknown class is refused. An ASSERT here only leaves Load, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  void Load() {
    std::string error;
    ASSERT_TRUE(app.LoadUiDefXml(kUiDef, &error)) << error;
    ASSERT_TRUE(host.LoadLayoutXml(kLayout, &error)) << error;
  }
};

TEST(Kit, AttributesComeFromDefaultsThenClassThenElement) {
  Kit k;
  ASSERT_NO_FATAL_FAILURE(k.Load());
  Control* ok = k.host.FindChild("ok");
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->cursor(), Cursor::kHand);  // from the class
  EXPECT_EQ(ok->rect(), (Rect{70, 40, 130, 60}));
  EXPECT_EQ(ok->GetText(), "好");
  EXPECT_FALSE(k.host.FindChild("tick")->focusable());  // element default
  EXPECT_TRUE(ok->focusable());
  // The panel ends at 190,90: top is 90 - 20 = 70, and the two "-0" sides land on 190 and 90.
  EXPECT_EQ(k.host.FindChild("label")->rect(), (Rect{10, 70, 190, 90}));
  EXPECT_EQ(k.host.title(), "测试");
  EXPECT_EQ(k.app.default_font().face, "宋体");
  EXPECT_EQ(k.host.FindChild("nothing"), nullptr);
}

TEST(Kit, RefusesBrokenDefinitions) {
  struct Case {
    const char* what;
    const char* uidef;
    const char* layout;
  } cases[] = {
      {"malformed layout", nullptr, "<layout><window></layout>"},
      {"no layout root", nullptr, "<other/>"},
      {"unknown element", nullptr, "<layout><gadget/></layout>"},
      {"bad pos", nullptr, "<layout><window pos=\"1,2,3\"/></layout>"},
      {"unknown attribute", nullptr, "<layout><window colour=\"#fff\"/></layout>"},
      {"unknown skin", nullptr, "<layout><window skin=\"none\"/></layout>"},
      {"unknown class", nullptr, "<layout><window class=\"none\"/></layout>"},
      {"bad window size", nullptr, "<layout size=\"10\"/>"},
      {"bad colour", nullptr, "<layout><window colorBkgnd=\"#12\"/></layout>"},
      {"bad font", nullptr, "<layout><window font=\"size:x\"/></layout>"},
      {"malformed uidef", "<uidef>", nullptr},
      {"missing image", "<uidef><skins><imglist name=\"a\" src=\"IMGX:NONE\"/></skins></uidef>", nullptr},
      {"unnamed skin", "<uidef><skins><imglist/></skins></uidef>", nullptr},
      {"bad state count", "<uidef><skins><imglist name=\"a\" states=\"0\"/></skins></uidef>", nullptr},
      {"bad font size", "<uidef><font size=\"-3\"/></uidef>", nullptr},
  };
  // Each case fills in either uidef or layout and gets a fresh app and host, so nothing loaded by
  // one case can make another pass. The refusal must also leave an error text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    App app(nullptr);
    HostWnd host(&app);
    std::string error;
    if (c.uidef) {
      EXPECT_FALSE(app.LoadUiDefXml(c.uidef, &error));
    }
    if (c.layout) {
      EXPECT_FALSE(host.LoadLayoutXml(c.layout, &error));
    }
    EXPECT_FALSE(error.empty());
  }
  App app(nullptr);
  HostWnd host(&app);
  EXPECT_FALSE(host.LoadLayout("LAYOUT:XML_NONE"));
  EXPECT_FALSE(app.LoadUiDef("UIDEF", "XML_NONE"));
}

TEST(Kit, PngDecoderRefusesWhatIsNotAPng) {
  // Only the first four signature bytes are right; the rest of the array is zero.
  const uint8_t junk[32] = {0x89, 'P', 'N', 'G'};
  EXPECT_EQ(DecodePng(junk), nullptr);
  EXPECT_EQ(DecodePng({}), nullptr);
  // A valid signature and header claiming 100000 x 1 pixels: refused before decoding.
  uint8_t big[40] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13,
                     'I',  'H', 'D', 'R', 0,    1,    0x86, 0xA0, 0, 0, 0, 1};
  // The width is stored big-endian: 00 01 86 A0 is 65536 + 34464 = 100000.
  EXPECT_EQ(DecodePng(big), nullptr);
}

TEST(Kit, CustomClassesAndTheClassTest) {
  App app(nullptr);
  struct Gauge : Control {
    Gauge() : Control("gauge") {}
  };
  // Registering comes before the layout is loaded, since an element without a registered class is
  // refused.
  app.RegisterClass("gauge", [] { return std::make_unique<Gauge>(); });
  HostWnd host(&app);
  ASSERT_TRUE(host.LoadLayoutXml("<layout size=\"50,50\"><gauge name=\"g\"/></layout>"));
  Control* g = host.FindChild("g");
  ASSERT_NE(g, nullptr);
  EXPECT_TRUE(g->IsClass("gauge"));
  // A custom control also answers to the class of its base, Control.
  EXPECT_TRUE(g->IsClass("window"));
  EXPECT_FALSE(g->IsClass("imgbtn"));
  // Without a pos the control fills its parent, here the whole 50 by 50 window.
  EXPECT_EQ(g->rect(), (Rect{0, 0, 50, 50}));
}

// Removes itself from inside its own callback, so the host's walk over the handlers has to survive
// a removal. The host pointer must be set before registering.
struct Ticker : ITimelineHandler {
  HostWnd* host = nullptr;
  int frames = 0;
  int stop_after = 3;
  void OnNextFrame() override {
    if (++frames == stop_after) {
      host->UnregisterTimelineHandler(this);
      zplat::PostQuitMessage(7);
    }
  }
};

TEST(Kit, TimelineRunsOnTheMessageLoop) {
  Kit k;
  ASSERT_NO_FATAL_FAILURE(k.Load());
  k.host.Create();
  Ticker t;
  t.host = &k.host;
  k.host.RegisterTimelineHandler(&t);
  // A second registration of the same handler is ignored; otherwise each frame would count twice.
  k.host.RegisterTimelineHandler(&t);
  EXPECT_EQ(k.host.timeline_size(), 1u);
  // Run returns the code given to PostQuitMessage on the third frame.
  EXPECT_EQ(k.app.Run(), 7);
  EXPECT_EQ(t.frames, 3);
  EXPECT_EQ(k.host.timeline_size(), 0u);
}

TEST(Kit, MessagesFromAnotherThreadReachTheHook) {
  Kit k;
  ASSERT_NO_FATAL_FAILURE(k.Load());
  const Hwnd hwnd = k.host.Create();
  const uint32_t kAsk = zplat::RegisterWindowMessage("zvtest.kit.ask");
  const std::thread::id ui = std::this_thread::get_id();
  std::atomic<bool> on_ui{false};
  k.host.SetMessageHook([&](uint32_t message, uintptr_t wParam, intptr_t, intptr_t* result) {
    if (message != kAsk) return false;
    on_ui = std::this_thread::get_id() == ui;
    *result = static_cast<intptr_t>(wParam) * 2;
    return true;
  });
  // Destroying the window ends Run with 0; this is how the close posted by the other thread
  // finishes the test.
  k.host.set_quit_on_destroy(true);
  intptr_t answer = 0;
  std::thread other([&] {
    // SendMessage blocks until the hook has answered on the window's thread, so that thread must
    // be in Run and may join only afterwards. The close is posted after the answer, while the
    // window is still there for the question.
    answer = zplat::SendMessage(hwnd, kAsk, 21, 0);
    zplat::PostMessage(hwnd, zplat::kMsgClose, 0, 0);
  });
  EXPECT_EQ(k.app.Run(), 0);
  other.join();
  EXPECT_EQ(answer, 42);
  EXPECT_TRUE(on_ui);
  EXPECT_FALSE(zplat::IsWindow(hwnd));
  EXPECT_EQ(k.host.hwnd(), 0u);
}

TEST(Kit, SystemCommandsCloseUnlessTheHookSwallowsThem) {
  Kit k;
  ASSERT_NO_FATAL_FAILURE(k.Load());
  const Hwnd hwnd = k.host.Create();
  bool busy = true;
  // The hook swallows a message only by returning true; busy is captured by reference, so clearing
  // it takes effect with the next message.
  k.host.SetMessageHook([&](uint32_t message, uintptr_t wParam, intptr_t, intptr_t* result) {
    *result = 0;
    return busy && message == kMsgSysCommand && wParam == kScClose;
  });
  // Sent from the window's own thread, these are handled before SendMessage returns, so no loop
  // has to run before the checks.
  zplat::SendMessage(hwnd, kMsgSysCommand, kScMaximize, 0);
  zplat::SendMessage(hwnd, kMsgSysCommand, kScMinimize, 0);
  zplat::SendMessage(hwnd, kMsgSysCommand, kScClose, 0);
  EXPECT_TRUE(zplat::IsWindow(hwnd));
  busy = false;
  zplat::SendMessage(hwnd, kMsgSysCommand, kScClose, 0);
  EXPECT_FALSE(zplat::IsWindow(hwnd));
}

TEST(Kit, AnimatedButtonsFadeOverEightFrames) {
  Kit k;
  ASSERT_NO_FATAL_FAILURE(k.Load());
  k.host.Create();
  auto* ok = k.host.FindChildAs<ImageButton>("ok");
  // The point 100,50 lies inside "ok", so the hover starts the fade. Frames are then run by hand,
  // which makes the count exact: still fading after seven, done and off the timeline after the
  // eighth.
  k.host.OnMouseMove(100, 50);
  EXPECT_TRUE(ok->animating());
  for (int i = 0; i < 7; ++i) k.host.RunTimelineFrame();
  EXPECT_TRUE(ok->animating());
  k.host.RunTimelineFrame();
  EXPECT_FALSE(ok->animating());
  EXPECT_EQ(k.host.timeline_size(), 0u);
  k.host.OnMouseMove(5, 5);  // leaving fades back
  EXPECT_TRUE(ok->animating());
  // Resetting the returned pointer destroys the button while it is registered; an entry left
  // behind would dangle at the next frame.
  k.host.FindChild("panel")->DetachChild(ok).reset();  // gone mid-fade: out of the timeline
  EXPECT_EQ(k.host.timeline_size(), 0u);
}

TEST(Kit, DetachedControlsAreForgotten) {
  Kit k;
  ASSERT_NO_FATAL_FAILURE(k.Load());
  std::vector<std::string> clicks;
  k.host.Subscribe(EventKind::kClick, "panel", [&](Control& c) { clicks.push_back(c.name()); });
  k.host.Subscribe(EventKind::kClick, "ok", [&](Control& c) { clicks.push_back(c.name()); });
  k.host.OnMouseDown(100, 50);  // pressed on "ok"
  Control* panel = k.host.FindChild("panel");
  // The host still remembers the press on this button, so destroying it must clear that too, or
  // the release would reach a dead control.
  panel->DetachChild(k.host.FindChild("ok")).reset();
  k.host.OnMouseUp(100, 50);  // no click for a control that is gone
  EXPECT_TRUE(clicks.empty());
  k.host.Click(100, 50);  // the panel is under the point now
  EXPECT_EQ(clicks, std::vector<std::string>{"panel"});
}

TEST(Kit, MessageBoxWithoutTemplateReports) {
  App app(nullptr);
  // No definitions are loaded and no display is opened, so the question comes back as IDYES
  // without waiting for anyone.
  EXPECT_EQ(MessageBox(&app, 0, "text", "caption", MB_YESNO), IDYES);
}

}  // namespace
}  // namespace zui
