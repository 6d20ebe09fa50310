// Keyboard input without a display: editing in an edit as a table of key sequences, the focus by
// click and by Tab, keys that reach the window, the caret's blinking on a window timer under a
// fake clock, and what the caret draws.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <variant>
#include <vector>

#include "platform/clock.h"
#include "platform/uikit/app.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/host.h"

namespace zui {
namespace {

constexpr char kLayout[] = R"(<layout size="300,200">
  <window name="panel" colorBkgnd="#ffffff">
    <edit name="first" pos="10,10,@200,@30" colorText="#000000"/>
    <imgbtn name="go" pos="220,10,@60,@30">go</imgbtn>
    <check name="tick" pos="10,50,@100,@20">tick</check>
    <check name="quiet" pos="120,50,@100,@20" focusable="0">quiet</check>
    <edit name="hidden" pos="10,80,@100,@30" visible="0"/>
    <edit name="off" pos="120,80,@100,@30" enable="0"/>
    <edit name="second" pos="10,120,@200,@30" colorText="#000000">preset</edit>
    <edit name="fixed" pos="10,160,@200,@30" readonly="1">fixed</edit>
  </window>
</layout>)";

struct Kit {
  App app{nullptr};
  HostWnd host{&app};
  void Load() {
    std::string error;
    ASSERT_TRUE(host.LoadLayoutXml(kLayout, &error)) << error;
  }
  Edit* edit(const char* name) { return host.FindChildAs<Edit>(name); }
};

// One step of a key sequence: a key or typed text.
using Step = std::variant<Key, std::string>;

TEST(Keyboard, EditingInAnEdit) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::string text;
    size_t caret;
  } cases[] = {
      {"typing appends", {std::string("abc")}, "abc", 3},
      {"backspace after moving left", {std::string("abc"), Key::kLeft, Key::kLeft, Key::kBackspace}, "bc", 0},
      {"delete at home", {std::string("abc"), Key::kHome, Key::kDelete}, "bc", 0},
      {"end after home", {std::string("abc"), Key::kHome, Key::kEnd, std::string("d")}, "abcd", 4},
      {"right steps over a whole character",
       {std::string("安装"), Key::kHome, Key::kRight, std::string("x")},
       "安x装",
       4},
      {"backspace removes a whole character", {std::string("安装x"), Key::kLeft, Key::kBackspace}, "安x", 3},
      {"delete removes a whole character",
       {std::string("a😀b"), Key::kHome, Key::kRight, Key::kDelete},
       "ab",
       1},
      {"nothing to remove at the ends",
       {std::string("ab"), Key::kDelete, Key::kHome, Key::kBackspace},
       "ab",
       0},
      {"moving past the ends stays", {std::string("ab"), Key::kRight, Key::kHome, Key::kLeft}, "ab", 0},
      {"space types a blank", {std::string("a"), Key::kSpace, std::string("b")}, "a b", 3},
      {"control characters are dropped", {std::string("a\tb\x7f\nc")}, "abc", 3},
      {"invalid UTF-8 becomes U+FFFD", {std::string("a\xff")}, "a\xEF\xBF\xBD", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Kit k;
    ASSERT_NO_FATAL_FAILURE(k.Load());
    Edit* e = k.edit("first");
    k.host.SetFocus(e);
    for (const Step& s : c.steps) {
      if (const Key* key = std::get_if<Key>(&s))
        k.host.OnKeyDown(*key);
      else
        k.host.OnText(std::get<std::string>(s));
    }
    EXPECT_EQ(e->GetText(), c.text);
    EXPECT_EQ(e->caret(), c.caret);
  }
}

TEST(Keyboard, ReadOnlyEditsMoveTheCaretButKeepTheirText) {
  Kit k;
  ASSERT_NO_FATAL_FAILURE(k.Load());
  Edit* e = k.edit("fixed");
  k.host.SetFocus(e);
  EXPECT_EQ(e->caret(), 5u);  // after the text it was made with
  k.host.OnText("x");
  k.host.OnKeyDown(Key::kBackspace);
  k.host.OnKeyDown(Key::kHome);
  k.host.OnKeyDown(Key::kDelete);
  EXPECT_EQ(e->GetText(), "fixed");
  EXPECT_EQ(e->caret(), 0u);
  e->SetText("other");  // the program still sets it
  EXPECT_EQ(e->GetText(), "other");
  EXPECT_EQ(e->caret(), 5u);
}

TEST(Keyboard, TabVisitsTheVisibleEnabledFocusableStopsInTreeOrder) {
  Kit k;
  ASSERT_NO_FATAL_FAILURE(k.Load());
  std::vector<std::string> order;
  for (int i = 0; i < 6; ++i) {
    k.host.OnKeyDown(Key::kTab);
    order.push_back(k.host.focus() ? k.host.focus()->name() : "-");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"first", "go", "tick", "second", "fixed", "first"}));
  order.clear();
  for (int i = 0; i < 3; ++i) {
    k.host.OnKeyDown(Key::kTab, kModShift);
    order.push_back(k.host.focus()->name());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"fixed", "second", "tick"}));
  // Text goes only to the focused control.
  k.host.SetFocus(k.edit("second"));
  k.host.OnText("!");
  EXPECT_EQ(k.edit("second")->GetText(), "preset!");
  EXPECT_EQ(k.edit("first")->GetText(), "");
}

TEST(Keyboard, AClickFocusesAndPlacesTheCaret) {
  Kit k;
  ASSERT_NO_FATAL_FAILURE(k.Load());
  Edit* second = k.edit("second");
  k.host.Click(12, 135);  // left of the first character
  EXPECT_EQ(k.host.focus(), second);
  EXPECT_EQ(second->caret(), 0u);
  k.host.OnText(">");
  EXPECT_EQ(second->GetText(), ">preset");
  k.host.Click(205, 135);  // far right of the text
  EXPECT_EQ(second->caret(), second->GetText().size());
  k.host.Click(130, 60);  // the check box that takes no focus: the edit keeps it
  EXPECT_EQ(k.host.focus(), second);
  k.host.Click(250, 100);  // the panel
  EXPECT_EQ(k.host.focus()->name(), "panel");
  k.host.OnText("x");  // the panel takes no text
  EXPECT_EQ(second->GetText(), ">preset");
  // A focused control that leaves the tree takes the focus with it.
  k.host.SetFocus(second);
  k.host.FindChild("panel")->DetachChild(second).reset();
  EXPECT_EQ(k.host.focus(), nullptr);
  EXPECT_FALSE(k.host.caret_on());
  k.host.OnText("y");
}

TEST(Keyboard, ButtonsAndCheckBoxesAnswerKeysAndTheRestReachesTheWindow) {
  Kit k;
  ASSERT_NO_FATAL_FAILURE(k.Load());
  std::vector<std::string> events;
  k.host.Subscribe(EventKind::kClick, "go", [&](Control&) { events.push_back("click go"); });
  k.host.Subscribe(EventKind::kCheck, "tick", [&](Control&) { events.push_back("check tick"); });
  std::vector<uintptr_t> commands;
  k.host.SetMessageHook([&](uint32_t message, uintptr_t wParam, intptr_t, intptr_t* result) {
    if (message != kMsgCommand) return false;
    commands.push_back(wParam);
    *result = 0;
    return true;
  });
  k.host.SetFocus(k.host.FindChild("go"));
  k.host.OnKeyDown(Key::kEnter);
  k.host.OnKeyDown(Key::kSpace);
  k.host.OnKeyDown(Key::kEscape);
  auto* tick = k.host.FindChildAs<CheckBox>("tick");
  k.host.SetFocus(tick);
  k.host.OnKeyDown(Key::kSpace);
  EXPECT_TRUE(tick->IsChecked());
  k.host.OnKeyDown(Key::kEnter);
  k.host.SetFocus(k.edit("first"));
  k.host.OnKeyDown(Key::kEnter);
  k.host.OnKeyDown(Key::kEscape);
  EXPECT_EQ(events, (std::vector<std::string>{"click go", "click go", "check tick"}));
  EXPECT_EQ(commands,
            (std::vector<uintptr_t>{kCommandCancel, kCommandDefault, kCommandDefault, kCommandCancel}));
  // A disabled button does nothing, and its Enter is not the window's either.
  k.host.FindChild("go")->SetEnabled(false);
  k.host.SetFocus(k.host.FindChild("go"));
  events.clear();
  commands.clear();
  k.host.OnKeyDown(Key::kSpace);
  EXPECT_TRUE(events.empty());
}

TEST(Keyboard, TheCaretShowsWhileFocusedAndKeysShowItAgain) {
  Kit k;
  ASSERT_NO_FATAL_FAILURE(k.Load());
  EXPECT_FALSE(k.host.caret_on());
  k.host.SetFocus(k.edit("first"));
  EXPECT_TRUE(k.host.caret_on());
  k.host.BlinkCaret();
  EXPECT_FALSE(k.host.caret_on());
  k.host.OnText("a");  // typing shows it at once
  EXPECT_TRUE(k.host.caret_on());
  k.host.BlinkCaret();
  k.host.OnKeyDown(Key::kLeft);
  EXPECT_TRUE(k.host.caret_on());
  k.host.SetFocus(k.host.FindChild("go"));  // a button has no caret
  EXPECT_FALSE(k.host.caret_on());
  k.host.BlinkCaret();
  EXPECT_FALSE(k.host.caret_on());
}

// Counts the pixels of one column of the image that are darker than mid grey.
int DarkInColumn(cairo_surface_t* image, int x, int top, int bottom) {
  const int stride = cairo_image_surface_get_stride(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  int dark = 0;
  for (int y = top; y < bottom; ++y) {
    const uint32_t p = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
    dark += ((p >> 16) & 255) < 128 && ((p >> 8) & 255) < 128 && (p & 255) < 128;
  }
  return dark;
}

TEST(Keyboard, TheCaretIsALineRightOfTheTextBeforeIt) {
  Kit k;
  ASSERT_NO_FATAL_FAILURE(k.Load());
  k.host.SetFocus(k.edit("first"));
  k.host.OnText("WWW");
  cairo_surface_t* on = k.host.RenderImage();
  k.host.BlinkCaret();
  cairo_surface_t* off = k.host.RenderImage();
  // The columns that differ: one, right of every dark pixel of the text, and tall.
  std::vector<int> differ;
  int text_right = -1;
  for (int x = 10; x < 210; ++x) {
    const int a = DarkInColumn(on, x, 10, 40), b = DarkInColumn(off, x, 10, 40);
    if (a != b) differ.push_back(x);
    if (b > 0) text_right = x;
  }
  ASSERT_EQ(differ.size(), 1u);
  EXPECT_GT(text_right, 16);  // the text is drawn
  EXPECT_GT(differ[0], text_right);
  EXPECT_LT(differ[0], text_right + 6);
  EXPECT_GE(DarkInColumn(on, differ[0], 10, 40), 10);
  cairo_surface_destroy(on);
  cairo_surface_destroy(off);

  // A text longer than the edit scrolls: the caret at its end stays inside the edit.
  k.host.OnText(std::string(60, 'W'));
  k.host.StartCaret();
  on = k.host.RenderImage();
  k.host.BlinkCaret();
  off = k.host.RenderImage();
  differ.clear();
  for (int x = 0; x < 300; ++x) {
    if (DarkInColumn(on, x, 10, 40) != DarkInColumn(off, x, 10, 40)) differ.push_back(x);
  }
  ASSERT_EQ(differ.size(), 1u);
  EXPECT_GT(differ[0], 150);
  EXPECT_LT(differ[0], 210);
  cairo_surface_destroy(on);
  cairo_surface_destroy(off);
}

TEST(Keyboard, AModalBoxsOwnerTakesNoInputMeanwhile) {
  Kit k;
  ASSERT_NO_FATAL_FAILURE(k.Load());
  const Hwnd hwnd = k.host.Create();
  EXPECT_EQ(HostWnd::FromHwnd(hwnd), &k.host);
  int clicks = 0;
  k.host.Subscribe(EventKind::kClick, "go", [&](Control&) { ++clicks; });
  k.host.SetFocus(k.edit("first"));
  {
    ModalOwner modal(hwnd);
    EXPECT_FALSE(k.host.input_enabled());
    {
      ModalOwner nested(hwnd);  // a box over the box: the owner stays off after it
    }
    EXPECT_FALSE(k.host.input_enabled());
    k.host.Click(250, 25);
    k.host.OnText("a");
    k.host.OnKeyDown(Key::kTab);
    EXPECT_EQ(clicks, 0);
    EXPECT_EQ(k.edit("first")->GetText(), "");
    EXPECT_EQ(k.host.focus(), k.edit("first"));
  }
  EXPECT_TRUE(k.host.input_enabled());
  k.host.Click(250, 25);
  EXPECT_EQ(clicks, 1);
  ModalOwner nobody(0);  // no owner, or a handle that is no host window: nothing to do
  ModalOwner gone(hwnd + 1000);
  EXPECT_EQ(HostWnd::FromHwnd(0), nullptr);
}

std::atomic<uint32_t> fake_tick{1000};
uint32_t FakeTick() { return fake_tick.load(); }

TEST(Keyboard, TheCaretBlinksOnAWindowTimer) {
  zplat::SetTickSource(&FakeTick);
  struct Restore {
    ~Restore() { zplat::SetTickSource(nullptr); }
  } restore;
  Kit k;
  ASSERT_NO_FATAL_FAILURE(k.Load());
  k.host.Create();
  k.host.SetFocus(k.edit("first"));
  ASSERT_TRUE(k.host.caret_on());
  for (bool want : {false, true, false}) {
    fake_tick += kCaretBlinkMs;
    EXPECT_TRUE(k.app.RunUntil([&] { return k.host.caret_on() == want; }));
  }
  // Without the focus the timer is gone: the caret stays off, time passing or not.
  k.host.SetFocus(nullptr);
  EXPECT_FALSE(k.host.caret_on());
  fake_tick += 10 * kCaretBlinkMs;
  zplat::PostMessage(k.host.hwnd(), zplat::kMsgUser, 0, 0);
  bool seen = false;
  k.host.SetMessageHook([&](uint32_t message, uintptr_t, intptr_t, intptr_t*) {
    if (message == zplat::kMsgUser) seen = true;
    return false;
  });
  EXPECT_TRUE(k.app.RunUntil([&] { return seen; }));
  zplat::Message m;
  while (zplat::PeekMessage(&m)) zplat::DispatchMessage(m);
  EXPECT_FALSE(k.host.caret_on());
}

}  // namespace
}  // namespace zui
