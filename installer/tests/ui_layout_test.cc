// The setup window's layout, skins and message box, headless.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "installer/tests/ui_fixture.h"
#include "platform/report.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/msgbox.h"

namespace {

using zui::Rect;
using zvtest::PixelAt;
using zvtest::SetupWindow;

// Tests the setup window without a display: where its controls lie, which states they start in,
// how they react to input and what they draw. Apart from the font test, every test builds its own
// SetupWindow and must Load it before touching host or app. Input goes straight into the host's
// mouse, wheel, key and timeline methods, and the outcome is read back from the controls or from a
// rendered image. The rectangle table feeds one test, but the click points and pixel areas further
// down are literal numbers chosen to fall inside or outside the same rectangles, so a layout
// change has to be carried to both. Message boxes are answered by a script or, without one, end in
// the report sink.
struct Expected {
  const char* name;
  // Both rectangles are left, top, right, bottom in window coordinates. Between the heights a
  // bottom-anchored edge moves by 446 - 408 = 38, as mainLayout's bottom does from 401 to 439,
  // while a top-anchored one stays. The parameter panel grows by the same 38, so its top stays at
  // 269 (401 - 132 and 439 - 170) and the install button does not move.
  Rect at408;
  Rect at446;
};

// Every named control of the main window, at the normal and at the custom-mode height. The
// window is 648 wide; the shadow margin leaves 5,3 .. 643,401 (439) to mainLayout; the caption is
// 40 high; the parameter panel is the bottom 132 (170) of the start page.
const Expected kControls[] = {
    {"mainLayout", {5, 3, 643, 401}, {5, 3, 643, 439}},
    {"skinswitchMain", {5, 3, 643, 401}, {5, 3, 643, 439}},
    {"btn_close", {608, 3, 643, 33}, {608, 3, 643, 33}},
    {"btn_min", {581, 3, 608, 33}, {581, 3, 608, 33}},
    {"tab_main", {5, 43, 643, 401}, {5, 43, 643, 439}},
    {"tabPageMain", {5, 43, 643, 401}, {5, 43, 643, 439}},
    {"wndIntallParams", {5, 269, 643, 401}, {5, 269, 643, 439}},
    {"btnInstall", {216, 291, 433, 340}, {216, 291, 433, 340}},
    {"wndInstallPath", {5, 311, 643, 371}, {5, 349, 643, 409}},
    {"editInstallPath", {75, 313, 475, 349}, {75, 351, 475, 387}},
    {"btnSelPath", {485, 313, 585, 349}, {485, 351, 585, 387}},
    {"checkAcceptProtocol", {25, 373, 155, 393}, {25, 411, 155, 431}},
    {"btnReadProtocol", {155, 373, 235, 393}, {155, 411, 235, 431}},
    {"checkCustomInstall", {523, 373, 623, 393}, {523, 411, 623, 431}},
    {"tabPageInstallState", {5, 43, 643, 401}, {5, 43, 643, 439}},
    {"progInstall", {45, 193, 603, 209}, {45, 193, 603, 209}},
    {"textStateInfo", {45, 219, 603, 243}, {45, 219, 603, 243}},
    {"tabPageFinished", {5, 43, 643, 401}, {5, 43, 643, 439}},
    {"btnFinished", {216, 213, 433, 262}, {216, 213, 433, 262}},
    {"checkRunMainExe", {194, 283, 314, 303}, {194, 283, 314, 303}},
    {"checkStartWithSystem", {334, 283, 474, 303}, {334, 283, 474, 303}},
    {"tabPageProtocol", {5, 43, 643, 401}, {5, 43, 643, 439}},
    {"editProtocol", {25, 53, 623, 341}, {25, 53, 623, 379}},
    {"btnProtocolOK", {284, 351, 364, 381}, {284, 389, 364, 419}},
};

// Rectangles are compared as text so that a failure shows the four numbers, such as "5,3,643,401".
std::string Str(const Rect& r) {
  return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
         std::to_string(r.bottom);
}

// Goes normal, custom and normal again: the last pass shows that nothing of the custom mode sticks
// in the layout.
TEST(SetupLayout, RectanglesAtBothHeights) {
  SetupWindow w;
  // Load uses ASSERT macros, which only return from Load itself. Without this wrapper the test
  // would carry on after a failed load and use a null host.
  ASSERT_NO_FATAL_FAILURE(w.Load());
  EXPECT_EQ(w.host->size(), (zui::Size{648, 408}));
  EXPECT_EQ(w.host->min_size(), (zui::Size{648, 408}));
  for (const auto& c : kControls) {
    // The null check is needed in this first pass only; the later loops look up the same names and
    // rely on it.
    zui::Control* ctl = w.host->FindChild(c.name);
    ASSERT_NE(ctl, nullptr) << c.name;
    EXPECT_EQ(Str(ctl->rect()), Str(c.at408)) << c.name;
  }
  // A hidden control still gets its rectangle: the folder row was compared above although it is
  // not visible at this height.
  EXPECT_FALSE(w.host->FindChild("wndInstallPath")->IsVisible());

  // Changes size and minimum size together, so both are expected to be 446 high afterwards.
  w.CustomMode(true);
  EXPECT_EQ(w.host->size(), (zui::Size{648, 446}));
  EXPECT_EQ(w.host->min_size(), (zui::Size{648, 446}));
  for (const auto& c : kControls) EXPECT_EQ(Str(w.host->FindChild(c.name)->rect()), Str(c.at446)) << c.name;
  EXPECT_TRUE(w.host->FindChild("wndInstallPath")->IsVisible());

  w.CustomMode(false);
  for (const auto& c : kControls) EXPECT_EQ(Str(w.host->FindChild(c.name)->rect()), Str(c.at408)) << c.name;
}

TEST(SetupLayout, WindowAttributesAndControlStates) {
  SetupWindow w;
  ASSERT_NO_FATAL_FAILURE(w.Load());
  EXPECT_EQ(w.host->title(), "安装塔芙琳");
  EXPECT_FALSE(w.host->resizable());
  EXPECT_TRUE(w.host->translucent());
  EXPECT_EQ(w.host->icon(true), "ICON_LOGO:32");
  EXPECT_EQ(w.host->icon(false), "ICON_LOGO:16");

  auto* tab = w.host->FindChildAs<zui::TabCtrl>("tab_main");
  ASSERT_NE(tab, nullptr);
  EXPECT_EQ(tab->page_count(), 4);
  EXPECT_EQ(tab->GetCurSel(), 0);
  EXPECT_TRUE(w.host->FindChild("skinswitchMain")->IsClass("skinswitch"));
  // IsClass holds for the control's own class and for the "window" class, but not for an unrelated
  // one such as "tabctrl".
  EXPECT_TRUE(w.host->FindChild("skinswitchMain")->IsClass("window"));
  EXPECT_FALSE(w.host->FindChild("skinswitchMain")->IsClass("tabctrl"));

  auto* accept = w.host->FindChildAs<zui::CheckBox>("checkAcceptProtocol");
  auto* custom = w.host->FindChildAs<zui::CheckBox>("checkCustomInstall");
  ASSERT_TRUE(accept && custom);
  EXPECT_TRUE(accept->IsChecked());
  EXPECT_FALSE(custom->IsChecked());
  EXPECT_FALSE(accept->focusable());  // check boxes take no focus (element defaults)
  EXPECT_EQ(accept->skin()->name(), "checkboxCommon");
  EXPECT_EQ(custom->skin()->name(), "checkboxCustomInstall");
  EXPECT_EQ(w.host->FindChild("btnReadProtocol")->cursor(), zui::Cursor::kHand);  // style class

  auto* edit = w.host->FindChildAs<zui::Edit>("editInstallPath");
  ASSERT_NE(edit, nullptr);
  EXPECT_TRUE(edit->readonly());
  auto* prog = w.host->FindChildAs<zui::Progress>("progInstall");
  ASSERT_NE(prog, nullptr);
  EXPECT_EQ(prog->value(), 1);
  // Values are clamped to 0..100 rather than refused: 150 becomes 100 and -3 becomes 0.
  prog->SetValue(150);
  EXPECT_EQ(prog->value(), 100);
  prog->SetValue(-3);
  EXPECT_EQ(prog->value(), 0);
  EXPECT_EQ(w.host->FindChild("textStateInfo")->GetText(), "正在安装...");
  EXPECT_EQ(w.host->FindChild("btnInstall")->GetText(), "极速安装");
  EXPECT_NE(w.host->FindChild("editProtocol")->GetText().find("许可"), std::string::npos);

  // Every skin the UI definition names, the empty one included.
  for (const char* skin :
       {"_skin.shadow", "_skin.bg", "bgShow", "bgShow1", "bgShow2", "bgShow3", "bg_install_success",
        "_skin.btn.close", "_skin.btn.min", "btnFastInstall", "btnSelPath", "checkboxCustomInstall",
        "checkboxCommon", "editBorder", "progressBg", "progressFore", "nullSkin"}) {
    EXPECT_NE(w.app->skins().Find(skin), nullptr) << skin;
  }
  // An empty skin is still a registered one: Find returns an object that reports empty(), not
  // null.
  EXPECT_TRUE(w.app->skins().Find("nullSkin")->empty());
  EXPECT_EQ(w.app->skins().Find("_skin.btn.close")->states(), 4);
  EXPECT_EQ(w.app->skins().Find("_skin.btn.min")->states(), 3);
  EXPECT_EQ(w.app->skins().Find("checkboxCommon")->states(), 8);
  EXPECT_EQ(w.app->default_font().face, "宋体");
  EXPECT_EQ(w.app->default_font().size, 15);
}

TEST(SetupLayout, ChineseFontNamesFindGlyphs) {
  zui::FontSpec song{"宋体", 15};
  EXPECT_TRUE(zui::HasAllGlyphs("安装塔芙琳极速安装我已阅读并接受", song));
  // The four bytes are the UTF-8 form of a private-use code point, to which Unicode assigns no
  // character. If this check passed too, the one above would prove nothing.
  EXPECT_FALSE(zui::HasAllGlyphs("\xF3\xBF\xBF\xBD", song)) << "the check must be able to fail (U+FFFFD)";
}

// Clicks reach the control under the point; events go by name; disabled controls take none.
TEST(SetupLayout, ClicksRouteByHitTest) {
  SetupWindow w;
  ASSERT_NO_FATAL_FAILURE(w.Load());
  std::vector<std::string> clicks;
  for (const char* name : {"btnInstall", "btnReadProtocol", "checkAcceptProtocol", "btn_close", "btn_min",
                           "checkCustomInstall", "btnSelPath"}) {
    // The handlers only record names, so a test can tell which control was hit and that no other
    // one reported a click.
    w.host->Subscribe(zui::EventKind::kClick, name,
                      [&clicks](zui::Control& c) { clicks.push_back(c.name()); });
  }
  // Counted apart from the clicks: one click on the box must raise both a click event and a check
  // event.
  int checks = 0;
  w.host->Subscribe(zui::EventKind::kCheck, "checkAcceptProtocol", [&checks](zui::Control&) { ++checks; });

  struct Case {
    // Window coordinates inside the rectangles for the 408 height. For example 300,300 lies in
    // btnInstall (216..433 by 291..340), and 500,330 would lie in btnSelPath (485..585 by
    // 313..349) if that row were shown.
    int x, y;
    const char* want;  // nullptr: no event
  } cases[] = {
      {300, 300, "btnInstall"}, {190, 380, "btnReadProtocol"}, {30, 380, "checkAcceptProtocol"},
      {620, 10, "btn_close"},   {590, 10, "btn_min"},          {600, 383, "checkCustomInstall"},
      {300, 150, nullptr},      {500, 330, nullptr},  // the hidden folder row is not hit
  };
  for (const auto& c : cases) {
    clicks.clear();
    w.host->Click(c.x, c.y);
    // The message may read clicks.front() because gtest evaluates it only after the check has
    // failed, when the vector has an entry.
    if (c.want)
      EXPECT_EQ(clicks, std::vector<std::string>{c.want}) << c.x << "," << c.y;
    else
      EXPECT_TRUE(clicks.empty()) << c.x << "," << c.y << " hit " << clicks.front();
  }
  EXPECT_EQ(checks, 1);
  // The box starts checked, so the single click in the table has cleared it.
  EXPECT_FALSE(w.host->FindChildAs<zui::CheckBox>("checkAcceptProtocol")->IsChecked());

  // A press on one control and a release on another is no click.
  clicks.clear();
  w.host->OnMouseDown(300, 300);
  w.host->OnMouseUp(190, 380);
  EXPECT_TRUE(clicks.empty());

  // The same point hit btnInstall in the table above, so the disabled state alone accounts for the
  // missing click.
  w.host->FindChild("btnInstall")->SetEnabled(false);
  w.host->Click(300, 300);
  EXPECT_TRUE(clicks.empty());

  // In custom mode the folder row takes clicks.
  w.CustomMode(true);
  // The row has moved down by 38, so btnSelPath now covers 351..387 and y = 370 hits it. The list
  // is still empty from the checks before, which is why the result holds one name.
  w.host->Click(530, 370);
  EXPECT_EQ(clicks, std::vector<std::string>{"btnSelPath"});
}

TEST(SetupLayout, TabSwitchSlidesOverTheTimeline) {
  SetupWindow w;
  ASSERT_NO_FATAL_FAILURE(w.Load());
  w.host->Create();
  auto* tab = w.host->FindChildAs<zui::TabCtrl>("tab_main");
  ASSERT_TRUE(tab->SetCurSel("tabPageProtocol"));
  EXPECT_EQ(tab->GetCurSel(), 3);
  // The tab is registered for timeline frames only while it slides; the check after the loop
  // expects it to be gone again.
  EXPECT_TRUE(w.host->IsTimelineHandlerRegistered(tab));
  int frames = 0;
  // The limit of 100 turns a slide that never ends into a failed frame count instead of a hung
  // test.
  while (tab->animating() && frames < 100) {
    w.host->RunTimelineFrame();
    ++frames;
  }
  EXPECT_EQ(frames, 13);
  EXPECT_FALSE(w.host->IsTimelineHandlerRegistered(tab));
  EXPECT_TRUE(w.host->FindChild("tabPageProtocol")->IsVisible());
  EXPECT_FALSE(w.host->FindChild("tabPageMain")->IsVisible());
  // Four pages have the indexes 0 to 3, so 4 is just past the end. An unknown index or name is
  // refused with false.
  EXPECT_FALSE(tab->SetCurSel(4));
  EXPECT_FALSE(tab->SetCurSel("noSuchPage"));
}

TEST(SetupLayout, AgreementScrollsWithTheWheelWithinItsText) {
  SetupWindow w;
  ASSERT_NO_FATAL_FAILURE(w.Load());
  auto* tab = w.host->FindChildAs<zui::TabCtrl>("tab_main");
  ASSERT_TRUE(tab->SetCurSel("tabPageProtocol"));
  while (tab->animating()) w.host->RunTimelineFrame();  // no input while the pages slide
  auto* edit = w.host->FindChildAs<zui::RichEdit>("editProtocol");
  // The box is 341 - 53 = 288 high, which leaves a view of 276. The furthest scroll position is
  // the content height less this view.
  const int view = edit->rect().bottom - edit->rect().top - 12;  // less the padding
  ASSERT_GT(edit->ContentHeight(), view) << "the agreement must be longer than its box";
  w.host->OnMouseWheel(300, 200, -1);
  // One notch is 40 pixels, and a negative delta moves towards the end of the text. The hundred
  // notches that follow overshoot on purpose to reach the clamp at either end.
  EXPECT_EQ(edit->scroll(), 40);
  for (int i = 0; i < 100; ++i) w.host->OnMouseWheel(300, 200, -1);
  EXPECT_EQ(edit->scroll(), edit->ContentHeight() - view);
  for (int i = 0; i < 100; ++i) w.host->OnMouseWheel(300, 200, 1);
  EXPECT_EQ(edit->scroll(), 0);
  w.host->OnMouseWheel(300, 370, -1);  // over the OK button: nothing scrolls
  EXPECT_EQ(edit->scroll(), 0);
}

// Without a wheel: the keys scroll the agreement (also while its OK button has the focus, as it
// has when the page opens), and so does its scroll bar, dragged or pressed beside the thumb.
TEST(SetupLayout, AgreementScrollsWithTheKeysAndItsScrollBar) {
  SetupWindow w;
  ASSERT_NO_FATAL_FAILURE(w.Load());
  auto* tab = w.host->FindChildAs<zui::TabCtrl>("tab_main");
  ASSERT_TRUE(tab->SetCurSel("tabPageProtocol"));
  while (tab->animating()) w.host->RunTimelineFrame();
  auto* edit = w.host->FindChildAs<zui::RichEdit>("editProtocol");
  const int view = edit->rect().bottom - edit->rect().top - 12;  // less the padding
  // The agreement itself scrolls to its end with one page.
  ASSERT_GT(edit->ContentHeight(), view);
  w.host->OnKeyDown(zui::Key::kPageDown);
  // A page is one view, cut to what is left: with a content height of 400, say, only 400 - 276 =
  // 124 could be scrolled.
  EXPECT_EQ(edit->scroll(), std::min(view, edit->ContentHeight() - view));
  w.host->OnKeyDown(zui::Key::kHome);
  // A text of several pages, to see how far each key goes.
  const std::string agreement = edit->GetText();
  edit->SetText(agreement + "\n" + agreement + "\n" + agreement + "\n" + agreement + "\n" + agreement);
  const int limit = edit->ContentHeight() - view;
  // Leaves room for a page and a line without touching the end; otherwise clamping would hide how
  // far each key goes. The paging by the track further down needs the same room.
  ASSERT_GT(limit, 2 * view);

  // Each pass ends with Home, so the second one also starts from 0.
  for (zui::Control* focus : {w.host->FindChild("btnProtocolOK"), static_cast<zui::Control*>(edit)}) {
    SCOPED_TRACE(focus->name());
    w.host->SetFocus(focus);
    w.host->OnKeyDown(zui::Key::kPageDown);
    EXPECT_EQ(edit->scroll(), view);
    w.host->OnKeyDown(zui::Key::kDown);
    // The line step depends on the font, so it is measured here and only bounded. With a step of
    // 20 the position would go 276, 296 and, after two Up keys, 256.
    const int line = edit->scroll() - view;
    EXPECT_GT(line, 10);
    EXPECT_LT(line, 40);
    w.host->OnKeyDown(zui::Key::kUp);
    w.host->OnKeyDown(zui::Key::kUp);
    EXPECT_EQ(edit->scroll(), view - line);
    w.host->OnKeyDown(zui::Key::kPageUp);
    EXPECT_EQ(edit->scroll(), 0);
    w.host->OnKeyDown(zui::Key::kEnd);
    EXPECT_EQ(edit->scroll(), limit);
    w.host->OnKeyDown(zui::Key::kPageDown);
    EXPECT_EQ(edit->scroll(), limit);
    w.host->OnKeyDown(zui::Key::kHome);
    EXPECT_EQ(edit->scroll(), 0);
    EXPECT_EQ(w.host->focus(), focus);
  }

  // The thumb follows the mouse from where it was taken, within the track.
  auto bar = edit->scroll_bar();
  ASSERT_TRUE(bar);
  const zui::Rect track = bar->track, thumb = bar->thumb;
  EXPECT_EQ(track.top, edit->rect().top + 6);
  EXPECT_EQ(track.bottom, edit->rect().bottom - 6);
  EXPECT_EQ(thumb.top, track.top);
  // The thumb takes the share of the track that the view takes of the content, but at least 20
  // pixels. The track is as high as the view, hence view * view. With a limit of 1000 that is 276
  // * 276 / 1276 = 59, which leaves a travel of 217.
  EXPECT_EQ(thumb.bottom - thumb.top, std::max(20, view * view / (limit + view)));
  const int travel = (track.bottom - track.top) - (thumb.bottom - thumb.top);
  const int x = (thumb.left + thumb.right) / 2, y = thumb.top + 5;
  // Takes the thumb 5 pixels below its top. That offset must be kept while dragging, or the thumb
  // would jump on the first move.
  w.host->OnMouseDown(x, y);
  w.host->OnMouseMove(x, y + travel / 2);
  // Adding travel / 2 before dividing rounds to the nearest position. With a limit of 1000 and a
  // travel of 217, moving 108 pixels gives (108000 + 108) / 217 = 498, where plain division would
  // give 497.
  EXPECT_EQ(edit->scroll(), (travel / 2 * limit + travel / 2) / travel);
  EXPECT_EQ(edit->scroll_bar()->thumb.top, track.top + travel / 2);
  w.host->OnMouseMove(x + 200, y + travel + 50);  // beyond the end and away from the bar
  EXPECT_EQ(edit->scroll(), limit);
  EXPECT_EQ(edit->scroll_bar()->thumb.bottom, track.bottom);
  // The button is still down, so the drag goes on from beyond the end and is clamped at the start
  // as well.
  w.host->OnMouseMove(x, y - 100);
  EXPECT_EQ(edit->scroll(), 0);
  w.host->OnMouseMove(x, y + 10);
  // A position away from both ends, so that a move after the release, or a page up or down, would
  // show.
  const int held = edit->scroll();
  EXPECT_GT(held, 0);
  w.host->OnMouseUp(x, y + 10);
  w.host->OnMouseMove(x, y + travel);  // released: the thumb stays
  EXPECT_EQ(edit->scroll(), held);

  // A press on the track beside the thumb pages towards it; one on the text does not scroll.
  w.host->Click(x, track.bottom - 2);
  EXPECT_EQ(edit->scroll(), held + view);
  w.host->Click(x, track.top + 1);
  EXPECT_EQ(edit->scroll(), held);
  // The same height as the press that paged down, but 50 pixels from the left edge, over the text.
  w.host->Click(edit->rect().left + 50, track.bottom - 2);
  EXPECT_EQ(edit->scroll(), held);
}

TEST(SetupLayout, RenderShowsBackgroundAndText) {
  SetupWindow w;
  ASSERT_NO_FATAL_FAILURE(w.Load());
  cairo_surface_t* img = w.host->RenderImage();
  ASSERT_EQ(cairo_image_surface_get_width(img), 648);
  ASSERT_EQ(cairo_image_surface_get_height(img), 408);
  // The sky-blue background of mainLayout, opaque.
  const auto bg = PixelAt(img, 20, 150);
  EXPECT_EQ(bg.a, 255);
  EXPECT_GT(bg.b, 200);
  // Requiring blue well above red rules out white and grey, which would also pass the test for a
  // bright blue channel.
  EXPECT_GT(bg.b, bg.r + 80);
  // The white title in the caption: "塔芙琳" at 12,8 of mainLayout.
  int title = 0;
  // mainLayout starts at 5,3, so a title at 12,8 inside it begins at 17,11 in the image. More than
  // 40 of these 53 * 19 = 1007 pixels must be nearly white.
  for (int y = 11; y < 30; ++y) {
    for (int x = 17; x < 70; ++x) {
      const auto p = PixelAt(img, x, y);
      title += p.r > 230 && p.g > 230 && p.b > 230;
    }
  }
  EXPECT_GT(title, 40);
  // Outside mainLayout only the translucent shadow.
  EXPECT_LT(PixelAt(img, 1, 200).a, 128);
  // The white text on the blue install button.
  int white = 0, blue = 0;
  // The area is the install button's rectangle, 217 * 49 = 10633 pixels, so the blue bound asks
  // for nearly half of it. The limit on red keeps white text out of the blue count.
  for (int y = 291; y < 340; ++y) {
    for (int x = 216; x < 433; ++x) {
      const auto p = PixelAt(img, x, y);
      if (p.r > 230 && p.g > 230 && p.b > 230) ++white;
      if (p.b > 200 && p.r < 100) ++blue;
    }
  }
  EXPECT_GT(white, 100);
  EXPECT_GT(blue, 5000);
  // Gives back the image that RenderImage handed over; the pixel reads above need it alive.
  cairo_surface_destroy(img);
}

TEST(SetupMessageBox, BuiltFromTheTemplateAndAnsweredByScript) {
  SetupWindow w;
  ASSERT_NO_FATAL_FAILURE(w.Load());
  struct Case {
    uint32_t type;
    std::vector<std::string> texts;
    // Index into texts of the button that the script chooses; the cases cover the first, second
    // and third position.
    int answer_index;
  } cases[] = {
      {zui::MB_OK, {"确定"}, 0},
      {zui::MB_OKCANCEL, {"确定", "取消"}, 1},
      {zui::MB_ABORTRETRYIGNORE, {"中止", "重试", "忽略"}, 2},
      {zui::MB_YESNOCANCEL, {"是", "否", "取消"}, 0},
      {zui::MB_YESNO, {"是", "否"}, 1},
      {zui::MB_RETRYCANCEL, {"重试", "取消"}, 0},
  };
  static const char* kNames[] = {"button1st", "button2nd", "button3rd"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // Keeps what the script saw for the checks after the call. If the script never ran, its button
    // list stays empty and the size check fails before anything is indexed.
    zui::MessageBoxView seen;
    int clicked = 0;
    w.app->SetMessageBoxScript([&](const zui::MessageBoxView& box) {
      seen = box;
      // Press the chosen button as a user would: at its centre.
      auto* tabs = box.box->FindChildAs<zui::TabCtrl>("btnSwitch");
      // The template holds one tab page for each button count, so n buttons select page n - 1: two
      // buttons give page 1.
      EXPECT_EQ(tabs->GetCurSel(), static_cast<int>(c.texts.size()) - 1);
      // Looks the button up within the selected page, since the pages for other button counts
      // belong to the same box.
      zui::Control* b = tabs->page(tabs->GetCurSel())->FindChild(kNames[c.answer_index]);
      EXPECT_EQ(b->GetText(), c.texts[c.answer_index]);
      EXPECT_EQ(box.box->FindChild("msgtitle")->GetText(), "提示");
      EXPECT_EQ(box.box->FindChild("msgtext")->GetText(), "是否退出安装？");
      EXPECT_GE(box.box->size().cx, 300);
      EXPECT_GE(box.box->size().cy, 132);
      // The first member is the button's id. Returning it from the script answers the box, and
      // MessageBox must pass the same id on to its caller.
      clicked = box.buttons[c.answer_index].first;
      return clicked;
    });
    const int answer =
        zui::MessageBox(w.app.get(), 0, "是否退出安装？", "提示", c.type | zui::MB_ICONQUESTION);
    ASSERT_EQ(seen.buttons.size(), c.texts.size());
    for (size_t i = 0; i < c.texts.size(); ++i) EXPECT_EQ(seen.buttons[i].second, c.texts[i]);
    EXPECT_EQ(answer, clicked);
  }
}

TEST(SetupMessageBox, WithoutDisplayOrScriptTheReportSinkGetsTheText) {
  SetupWindow w;
  ASSERT_NO_FATAL_FAILURE(w.Load());
  std::vector<std::pair<std::string, std::string>> reports;
  auto old = zplat::SetReportSink(
      [&](const std::string& cap, const std::string& text) { reports.emplace_back(cap, text); });
  // Nobody can answer here, so the text goes to the sink and the call returns IDOK, also for a box
  // that offers Cancel.
  EXPECT_EQ(zui::MessageBox(w.app.get(), 0, "安装程序已经在运行!", "塔芙琳", zui::MB_OK), zui::IDOK);
  EXPECT_EQ(zui::MessageBox(w.app.get(), 0, "是否退出安装？", "塔芙琳", zui::MB_OKCANCEL), zui::IDOK);
  // Put back before the ASSERT below, which may leave the test early: the installed sink refers to
  // the local reports vector.
  zplat::SetReportSink(old);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], (std::pair<std::string, std::string>{"塔芙琳", "安装程序已经在运行!"}));
}

}  // namespace
