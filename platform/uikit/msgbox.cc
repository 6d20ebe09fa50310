/*
 * Builds a message box from the app's layout template, waits for a click, a key or a close, and
 * returns the id of the answer. The type's low four bits give an ordered list of button ids, and
 * that one list drives the tab page shown, the button texts, the click handlers and the default
 * answer. A script set on the app gets the finished box before any window exists; otherwise the
 * window is created and a loop runs until the shared `answer` is no longer 0. When the box cannot
 * be built or shown, the text is reported and the first id returned.
 */
#include "platform/uikit/msgbox.h"

#include <algorithm>

#include "platform/report.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/host.h"

namespace zui {
namespace {

// Where the template places the text, and what the window adds around it.
constexpr int32_t kTextLeft = 70;
constexpr int32_t kTextTop = 44;
constexpr int32_t kTextMaxWidth = 300;
constexpr int32_t kRightPad = 30;
constexpr int32_t kButtonStrip = 70;  // space below the text: the buttons and the gap above them

// The result holds one to three ids and is never empty, so `ids.front()` and the page index
// `ids.size() - 1` are valid without a check. Type 0x34 masks to 4 and gives Yes, No; an unlisted
// value such as 9 gives a lone OK.
std::vector<int> ButtonIds(uint32_t type) {
  switch (type & 0xF) {
    case MB_OKCANCEL:
      return {IDOK, IDCANCEL};
    case MB_ABORTRETRYIGNORE:
      return {IDABORT, IDRETRY, IDIGNORE};
    case MB_YESNOCANCEL:
      return {IDYES, IDNO, IDCANCEL};
    case MB_YESNO:
      return {IDYES, IDNO};
    case MB_RETRYCANCEL:
      return {IDRETRY, IDCANCEL};
    default:
      return {IDOK};
  }
}

const char* TextKey(int id) {
  switch (id) {
    case IDOK:
      return "ok";
    case IDCANCEL:
      return "cancel";
    case IDABORT:
      return "abort";
    case IDRETRY:
      return "retry";
    case IDIGNORE:
      return "ignore";
    case IDYES:
      return "yes";
    default:
      return "no";
  }
}

}  // namespace

int MessageBox(App* app, zplat::Hwnd owner, const std::string& text, const std::string& caption,
               uint32_t type) {
  const std::vector<int> ids = ButtonIds(type);
  const auto fallback = [&] {
    zplat::ReportError(caption, text);
    return ids.front();
  };
  HostWnd box(app);
  const auto& tmpl = app->message_box_template();
  if (tmpl.first.empty() || !box.LoadLayout(tmpl.first + ":" + tmpl.second)) return fallback();

  MessageBoxView view{&box, caption, text, {}};
  for (int id : ids) view.buttons.emplace_back(id, box.String(TextKey(id)));

  if (Control* title = box.FindChild("msgtitle")) title->SetText(caption);
  if (Img* icon = box.FindChildAs<Img>("msgicon")) {
    // Type 0x30 gives kind 3 and so image state 2. Kind 0 or one above 4 hides the icon, and the
    // second test keeps the table index in range.
    const uint32_t kind = (type & 0xF0) >> 4;  // 1 error, 2 question, 3 warning, 4 information
    static constexpr int kIconState[5] = {0, 3, 1, 2, 0};
    icon->SetVisible(kind >= 1 && kind <= 4);
    if (kind <= 4) icon->set_index(kIconState[kind]);
  }
  Size text_size;
  if (Control* body = box.FindChild("msgtext")) {
    FontSpec font = app->default_font();
    text_size = MeasureText(text, font, kTextMaxWidth);
    body->SetText(text);
    body->SetAttribute("size", std::to_string(text_size.cx) + "," + std::to_string(text_size.cy));
  }
  TabCtrl* tabs = box.FindChildAs<TabCtrl>("btnSwitch");
  static const char* kNames[3] = {"button1st", "button2nd", "button3rd"};
  // Two buttons select page 1, three select page 2. The buttons are then looked up inside that
  // page because the same three names serve whichever page is chosen.
  if (!tabs || !tabs->SetCurSel(static_cast<int>(ids.size()) - 1)) return fallback();
  Control* page = tabs->page(static_cast<int>(ids.size()) - 1);
  int answer = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    Control* b = page->FindChild(kNames[i]);
    if (!b) return fallback();
    if (i == 0) box.SetFocus(b);
    b->SetText(view.buttons[i].second);
    const int id = ids[i];
    // `id` is copied because it ends with each pass of the loop, while `answer` is the one
    // variable that the clicks, the message hook and the wait share.
    box.Subscribe(EventKind::kClick, kNames[i], [&answer, id](Control&) { answer = id; });
  }
  const Size min = box.min_size();
  // The box grows past its minimum only when the text needs it: a 300 x 40 text asks for 70 + 300
  // + 30 = 400 by 44 + 40 + 70 = 154.
  box.Resize(std::max(min.cx, kTextLeft + text_size.cx + kRightPad),
             std::max(min.cy, kTextTop + text_size.cy + kButtonStrip));

  if (app->message_box_script()) return app->message_box_script()(view);
  if (!app->x()) return fallback();

  const int on_close = std::find(ids.begin(), ids.end(), IDCANCEL) != ids.end() ? IDCANCEL : ids.front();
  // Enter answers the first button (the focused one takes Enter itself), Escape as closing does.
  const int on_enter = ids.front();
  box.SetMessageHook(
      [&answer, on_close, on_enter](uint32_t message, uintptr_t wParam, intptr_t, intptr_t* result) {
        *result = 0;
        if (message == kMsgCommand && wParam == kCommandDefault) {
          answer = on_enter;
          return true;
        }
        if (message == zplat::kMsgClose || (message == kMsgCommand && wParam == kCommandCancel)) {
          answer = on_close;
          return true;
        }
        return false;
      });
  box.Create(owner);
  box.CenterOnScreen();
  box.Show(true);
  // Declared after `box`, so it is destroyed first: its hold on the owner ends before the box goes
  // away.
  ModalOwner modal(owner);
  // 0 can mean "not answered yet" because the ids start at 1. The window handle is tested too, so
  // that a box destroyed without an answer still ends the wait.
  if (!app->RunUntil([&] { return answer != 0 || !box.hwnd(); })) return on_close;
  return answer != 0 ? answer : on_close;
}

}  // namespace zui
