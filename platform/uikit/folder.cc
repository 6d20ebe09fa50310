/*
 * Lets the user pick an existing folder in a modal window made from an XML layout, with a list
 * control added to it in code. Row clicks, the Up button and the opening path end in List, which
 * sets the current folder and refreshes the rows, the path edit and the Up button together. The
 * list control does not copy the names: it reads the chooser's own vector through a pointer.
 * Accept and Cancel only record the outcome and set done_, which RunModal's message loop watches.
 * Build has to succeed before RunModal, since it creates the controls and hooks the window's
 * messages.
 */
#include "platform/uikit/folder.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <system_error>

#include "platform/uikit/app.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/host.h"

namespace zui {

namespace fs = std::filesystem;

namespace {

// The chooser's window. Plain colours only: it must look right whatever skins the program has.
constexpr char kLayout[] = R"(<layout size="420,400" minsize="420,400" resizable="0">
  <window name="chooserFrame" colorBkgnd="#ffffff">
    <caption name="chooserCaption" pos="0,0,-0,36" colorBkgnd="#2299ee">
      <text name="chooserTitle" pos="12,0,-12,-0" colorText="#ffffff" font="bold:1"/>
    </caption>
    <window name="chooserPathBorder" pos="12,48,-12,@32" colorBkgnd="#a0a0a0">
      <edit name="chooserPath" pos="1,1,-1,-1" colorBkgnd="#ffffff" colorText="#333333"/>
    </window>
    <window name="chooserListBorder" pos="12,90,-12,-56" colorBkgnd="#a0a0a0"/>
    <imgbtn name="chooserUp" pos="12,-44,@90,@32" colorBkgnd="#e6e6e6" colorText="#333333"
            colorTextDisable="#aaaaaa">上一级</imgbtn>
    <imgbtn name="chooserOk" pos="-204,-44,@90,@32" colorBkgnd="#2299ee" colorText="#ffffff">确定</imgbtn>
    <imgbtn name="chooserCancel" pos="-102,-44,@90,@32" colorBkgnd="#e6e6e6" colorText="#333333">取消</imgbtn>
  </window>
</layout>)";

// One row of the list: the folder mark's size and the space around the name.
constexpr int32_t kRowHeight = FolderChooser::kRowHeight;
constexpr int32_t kMarkWidth = 16;
constexpr int32_t kMarkHeight = 12;
constexpr int32_t kRowPadding = 8;
// Rows one wheel step scrolls.
constexpr int32_t kWheelRows = 3;

// Names in the order a person expects: letters without regard to case, then byte order.
bool NameLess(const std::string& a, const std::string& b) {
  // Letters are folded only for ASCII, and bytes are compared unsigned, so UTF-8 names sort after
  // ASCII ones. When one name is a prefix of the other, the shorter comes first: "ab" before
  // "ABC". Names that differ only in case fall back to raw bytes, "Abc" before "abc", which keeps
  // the order strict for std::sort.
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto ca = static_cast<unsigned char>(a[i] >= 'A' && a[i] <= 'Z' ? a[i] + 32 : a[i]);
    const auto cb = static_cast<unsigned char>(b[i] >= 'A' && b[i] <= 'Z' ? b[i] + 32 : b[i]);
    if (ca != cb) return ca < cb;
  }
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// Absolute and normalised, without a trailing slash but for the root.
std::string Normalise(const fs::path& base, std::string_view text) {
  fs::path p(text);
  if (p.is_relative()) p = base / p;
  // Purely textual: "/usr/lib" joined with ".." becomes "/usr/" and then "/usr", without following
  // symbolic links. The size test keeps the root's only slash.
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool IsFolder(const std::string& path) {
  // The error_code overload does not throw; a path that cannot be examined counts as no folder.
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

// The list of sub-folders: one row each, a click goes into the folder of the row.
class FolderList : public Control {
 public:
  FolderList() : Control("folderlist") {}

  // Keeps the pointer, so the vector must outlive its use here. The scroll position goes back to
  // the top because it belonged to the previous folder's rows.
  void SetEntries(const std::vector<std::string>* entries) {
    entries_ = entries;
    scroll_ = 0;
    Invalidate();
  }
  std::function<void(size_t row)> on_open;

  bool OnMouseWheel(int32_t delta) override {
    const int32_t content = static_cast<int32_t>(entries_ ? entries_->size() : 0) * kRowHeight;
    // With 20 rows in a box 252 high the content is 520 and the limit 268; a delta of 1 then moves
    // up by 3 * 26 = 78 pixels. The lower bound of 0 keeps clamp's range valid when the rows fit.
    const int32_t limit = std::max(0, content - (rect_.bottom - rect_.top));
    scroll_ = std::clamp(scroll_ - delta * kWheelRows * kRowHeight, 0, limit);
    Invalidate();
    return true;
  }

  void OnClicked() override {
    if (!host_ || !entries_) return;
    // Turns the window position into one within the whole list: 30 pixels below the top, scrolled
    // by 78, is 108, which is row 4. A click below the last row is ignored.
    const int32_t y = host_->mouse_pos().y - rect_.top + scroll_;
    if (y < 0) return;
    const size_t row = static_cast<size_t>(y / kRowHeight);
    if (row < entries_->size() && on_open) on_open(row);
  }

 protected:
  void OnPaint(cairo_t* cr) override {
    Control::OnPaint(cr);
    if (!entries_) return;
    const int32_t height = rect_.bottom - rect_.top;
    // Starts at the first row that is at least partly in view: scrolled by 30, that is row 1,
    // drawn from 4 pixels above the box. The break below stops at the first row under the box, so
    // a long list costs no more than its visible rows.
    for (size_t i = static_cast<size_t>(scroll_ / kRowHeight); i < entries_->size(); ++i) {
      const int32_t top = rect_.top + static_cast<int32_t>(i) * kRowHeight - scroll_;
      if (top >= rect_.top + height) break;
      cairo_set_source_rgb(cr, 0.91, 0.72, 0.29);
      cairo_rectangle(cr, rect_.left + kRowPadding, top + (kRowHeight - kMarkHeight) / 2, kMarkWidth,
                      kMarkHeight);
      cairo_fill(cr);
      const int32_t text_left = rect_.left + 2 * kRowPadding + kMarkWidth;
      DrawText(cr, (*entries_)[i], CurrentTextStyle(),
               Rect{text_left, top, rect_.right - kRowPadding, top + kRowHeight});
    }
  }

 private:
  // Not owned; null until the first SetEntries.
  const std::vector<std::string>* entries_ = nullptr;
  int32_t scroll_ = 0;
};

FolderChooser::FolderChooser(App* app, std::string title)
    : app_(app), title_(std::move(title)), host_(std::make_unique<HostWnd>(app)) {}

FolderChooser::~FolderChooser() {
  // The window and its hook go first: they call into this object.
  host_.reset();
}

bool FolderChooser::Build(const std::string& initial, std::string* error) {
  if (!host_->LoadLayoutXml(kLayout, error)) return false;
  host_->SetAttribute("title", title_);
  if (Control* t = host_->FindChild("chooserTitle")) t->SetText(title_);
  Control* border = host_->FindChild("chooserListBorder");
  if (!border) {
    if (error) *error = "folder chooser: no list area";
    return false;
  }
  auto list = std::make_unique<FolderList>();
  list->set_app(app_);
  const FontSpec& font = app_->default_font();
  list->SetAttribute("font", "size:" + std::to_string(font.size > 0 ? font.size : 12));
  if (!font.face.empty()) list->SetAttribute("font", "face:" + font.face);
  list->SetAttribute("name", "chooserList");
  list->SetAttribute("colorBkgnd", "#ffffff");
  list->SetAttribute("colorText", "#333333");
  list->SetAttribute("pos", "1,1,-1,-1");
  list->SetAttribute("focusable", "0");
  // GoTo receives a view into entries_, which List clears. Resolve has made its own string from it
  // before that happens.
  list->on_open = [this](size_t row) {
    if (row < entries_.size()) GoTo(entries_[row]);
  };
  // The control tree owns the list; list_ only refers to it. The Relayout that follows gives the
  // new child its rectangle.
  list_ = static_cast<FolderList*>(border->AddChild(std::move(list)));
  host_->Relayout();

  host_->Subscribe(EventKind::kClick, "chooserUp", [this](Control&) { Up(); });
  host_->Subscribe(EventKind::kClick, "chooserOk", [this](Control&) { Accept(); });
  host_->Subscribe(EventKind::kClick, "chooserCancel", [this](Control&) { Cancel(); });
  // Returning true for the close message keeps the host from destroying the window itself, so
  // closing ends the loop through done_ just as the Cancel button does.
  host_->SetMessageHook([this](uint32_t message, uintptr_t wParam, intptr_t, intptr_t* result) {
    *result = 0;
    if (message == kMsgCommand && wParam == kCommandDefault) {
      Accept();
      return true;
    }
    if ((message == kMsgCommand && wParam == kCommandCancel) || message == zplat::kMsgClose) {
      Cancel();
      return true;
    }
    return false;
  });

  // The nearest folder that exists, up to the root.
  fs::path at(Normalise("/", initial.empty() ? std::string_view("/") : std::string_view(initial)));
  while (!IsFolder(at.string()) && at.has_parent_path() && at.parent_path() != at) at = at.parent_path();
  // Has to come after list_ is set, as List fills the controls. For "/opt/app/new" with only
  // "/opt" existing, the walk above has gone up two levels.
  List(at.string());
  host_->SetFocus(host_->FindChild("chooserPath"));
  return true;
}

std::optional<std::string> FolderChooser::Resolve(std::string_view path) const {
  // Without this test an empty path would be joined to the current folder and resolve to that
  // folder.
  if (path.empty()) return std::nullopt;
  std::string p = Normalise(folder_.empty() ? std::string("/") : folder_, path);
  if (!IsFolder(p)) return std::nullopt;
  return p;
}

void FolderChooser::List(std::string folder) {
  folder_ = std::move(folder);
  entries_.clear();
  std::error_code ec;
  fs::directory_iterator it(folder_, fs::directory_options::skip_permission_denied, ec);
  // The cap counts the sub-folders kept, not the entries read. An error ends the walk with what
  // was found so far; a folder that cannot be opened still becomes the current one, with an empty
  // list.
  for (; !ec && it != fs::directory_iterator() && entries_.size() < kMaxEntries; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    // A separate error code, so one entry that cannot be examined is skipped without ending the
    // walk.
    std::error_code type_ec;
    if (it->is_directory(type_ec)) entries_.push_back(std::move(name));
  }
  std::sort(entries_.begin(), entries_.end(), NameLess);
  if (list_) list_->SetEntries(&entries_);
  if (Control* edit = host_->FindChild("chooserPath")) edit->SetText(folder_);
  if (Control* up = host_->FindChild("chooserUp")) up->SetEnabled(folder_ != "/");
}

bool FolderChooser::GoTo(std::string_view path) {
  auto p = Resolve(path);
  if (!p) return false;
  List(std::move(*p));
  return true;
}

bool FolderChooser::Up() {
  if (folder_ == "/") return false;
  return GoTo("..");
}

bool FolderChooser::Accept() {
  const Control* edit = host_->FindChild("chooserPath");
  // Takes the edit's text rather than folder_, so a typed path needs no visit first. On refusal
  // done_ stays false and the loop runs on.
  auto p = Resolve(edit ? edit->GetText() : folder_);
  if (!p) return false;
  answer_ = std::move(p);
  done_ = true;
  return true;
}

void FolderChooser::Cancel() {
  answer_.reset();
  done_ = true;
}

std::optional<std::string> FolderChooser::RunModal(zplat::Hwnd owner) {
  host_->Create(owner);
  host_->CenterOnScreen();
  host_->Show(true);
  // Its destructor gives the owner its input back on each way out of this function.
  ModalOwner modal(owner);
  // The loop also ends when the window has gone without an answer, which then counts as nothing
  // chosen.
  if (!app_->RunUntil([this] { return done_ || !host_->hwnd(); })) return std::nullopt;
  return done_ ? answer_ : std::nullopt;
}

std::optional<std::string> ChooseFolder(App* app, zplat::Hwnd owner, const std::string& title,
                                        const std::string& initial) {
  // Asked before the display check, so a script also answers when there is no display.
  if (app->folder_chooser_script()) return app->folder_chooser_script()(FolderChooserView{title, initial});
  if (!app->x()) return std::nullopt;
  FolderChooser chooser(app, title);
  if (!chooser.Build(initial)) return std::nullopt;
  return chooser.RunModal(owner);
}

}  // namespace zui
