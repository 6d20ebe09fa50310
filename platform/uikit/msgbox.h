// Message boxes of the kit, built from the app's message-box template (a layout): a title text
// "msgtitle", an image "msgicon" (states: information, question, warning, error), a multi-line
// text "msgtext" and a tab control "btnSwitch" whose pages 0..2 hold one to three buttons
// "button1st", "button2nd", "button3rd". The button texts come from the template's
// <strings ok= cancel= abort= retry= yes= no= ignore=/>.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/window.h"

namespace zui {

class App;
class HostWnd;

// Buttons (the low four bits of the type) and icons.
constexpr uint32_t MB_OK = 0x0, MB_OKCANCEL = 0x1, MB_ABORTRETRYIGNORE = 0x2, MB_YESNOCANCEL = 0x3,
                   MB_YESNO = 0x4, MB_RETRYCANCEL = 0x5;
constexpr uint32_t MB_ICONERROR = 0x10, MB_ICONQUESTION = 0x20, MB_ICONWARNING = 0x30,
                   MB_ICONINFORMATION = 0x40;
// Answers.
constexpr int IDOK = 1, IDCANCEL = 2, IDABORT = 3, IDRETRY = 4, IDIGNORE = 5, IDYES = 6, IDNO = 7;

// What a message-box script sees: the built box (laid out, not shown) and its buttons in order.
struct MessageBoxView {
  HostWnd* box = nullptr;
  std::string caption;
  std::string text;
  std::vector<std::pair<int, std::string>> buttons;  // answer, text
};

// Shows a modal box and returns the answer: the id of the button pressed (the owner, when it
// is a host window, takes no input meanwhile); closing the window
// answers IDCANCEL when there is a Cancel button, else the first button's id. The first button
// has the focus: Enter and Space press the focused button, Tab moves between the buttons, Enter
// elsewhere answers the first button's id and Escape answers as closing does. With the app's
// script set, the script answers instead. Without a display and a script, or when the template
// cannot be built, the text goes to the platform's report sink and the first button's id is
// the answer.
int MessageBox(App* app, zplat::Hwnd owner, const std::string& text, const std::string& caption,
               uint32_t type);

}  // namespace zui
