// The folder chooser without a display, driven through its controls: the listing of a real
// folder tree, going into folders by clicking their rows and up by the button, typed paths, the
// answers of OK, Enter, Cancel, Escape and closing, and the call without anybody to ask.
#include "platform/uikit/folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/uikit/app.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/host.h"
#include "tools/testsupport/run_tool.h"

namespace zui {
namespace {

namespace fs = std::filesystem;

// A tree of its own under the temporary folder, removed when the test ends.
struct Tree {
  std::string root;
  Tree() {
    root = fs::weakly_canonical(zvtest::TempPath("chooser")).string();
    for (const char* d : {"alpha", "Beta", "gamma/inner", ".hidden", "安装"})
      fs::create_directories(root + "/" + d);
    std::ofstream(root + "/file.txt") << "x";
    fs::create_directory_symlink(root + "/alpha", root + "/link");
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

struct Dialog {
  App app{nullptr};
  FolderChooser chooser{&app, "选择安装路径"};
  Edit* edit() { return chooser.host().FindChildAs<Edit>("chooserPath"); }
  Control* control(const char* name) { return chooser.host().FindChild(name); }
  void ClickOn(const char* name) {
    const Rect r = control(name)->rect();
    chooser.host().Click((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  }
  // Clicks the middle of the list's row `row` as the list shows it now.
  void ClickRow(int row) {
    const Rect r = control("chooserList")->rect();
    chooser.host().Click(r.left + 60,
                         r.top + row * FolderChooser::kRowHeight + FolderChooser::kRowHeight / 2);
  }
  void Type(const std::string& text) { chooser.host().OnText(text); }
  void Key(zui::Key key) { chooser.host().OnKeyDown(key); }
  void ClearEdit() {
    Key(Key::kEnd);
    for (size_t n = edit()->GetText().size(); n > 0; --n) Key(Key::kBackspace);
  }
};

TEST(FolderChooser, ListsTheSubFoldersInNameOrder) {
  Tree t;
  Dialog d;
  std::string error;
  ASSERT_TRUE(d.chooser.Build(t.root, &error)) << error;
  EXPECT_EQ(d.chooser.folder(), t.root);
  // Hidden folders and files left out; a link to a folder is a folder.
  EXPECT_EQ(d.chooser.entries(), (std::vector<std::string>{"alpha", "Beta", "gamma", "link", "安装"}));
  EXPECT_EQ(d.edit()->GetText(), t.root);
  EXPECT_EQ(d.chooser.host().title(), "选择安装路径");
  EXPECT_EQ(d.control("chooserTitle")->GetText(), "选择安装路径");
  EXPECT_EQ(d.chooser.host().focus(), d.edit());  // ready for typing
  EXPECT_FALSE(d.chooser.done());
}

TEST(FolderChooser, RowsGoInAndTheButtonGoesUp) {
  Tree t;
  Dialog d;
  ASSERT_TRUE(d.chooser.Build(t.root));
  d.ClickRow(2);  // gamma
  EXPECT_EQ(d.chooser.folder(), t.root + "/gamma");
  EXPECT_EQ(d.chooser.entries(), std::vector<std::string>{"inner"});
  EXPECT_EQ(d.edit()->GetText(), t.root + "/gamma");
  d.ClickRow(1);  // below the last row: nothing
  EXPECT_EQ(d.chooser.folder(), t.root + "/gamma");
  d.ClickOn("chooserUp");
  d.ClickRow(4);
  EXPECT_EQ(d.chooser.folder(), t.root + "/安装");
  d.ClickOn("chooserOk");
  ASSERT_TRUE(d.chooser.done());
  EXPECT_EQ(d.chooser.answer(), t.root + "/安装");
}

TEST(FolderChooser, UpStopsAtTheRoot) {
  Dialog d;
  ASSERT_TRUE(d.chooser.Build(""));
  EXPECT_EQ(d.chooser.folder(), "/");
  EXPECT_FALSE(d.control("chooserUp")->IsEnabled());
  EXPECT_FALSE(d.chooser.Up());
  EXPECT_EQ(d.chooser.folder(), "/");
  // The root's own sub-folders, as the file system lists them.
  size_t dirs = 0;
  for (const auto& e : fs::directory_iterator("/", fs::directory_options::skip_permission_denied)) {
    std::error_code ec;
    dirs += e.is_directory(ec) && e.path().filename().string()[0] != '.';
  }
  EXPECT_EQ(d.chooser.entries().size(), dirs);
}

TEST(FolderChooser, OpensAtTheNearestExistingFolder) {
  Tree t;
  struct Case {
    std::string initial;
    std::string folder;
  } cases[] = {
      {t.root + "/gamma/inner/", t.root + "/gamma/inner"},
      {t.root + "/gamma/missing/deeper", t.root + "/gamma"},
      {t.root + "/file.txt", t.root},
      {t.root + "/alpha/../Beta", t.root + "/Beta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.initial);
    Dialog d;
    ASSERT_TRUE(d.chooser.Build(c.initial));
    EXPECT_EQ(d.chooser.folder(), c.folder);
  }
}

TEST(FolderChooser, TypedPathsAnswerWhenTheyNameAFolder) {
  Tree t;
  struct Case {
    const char* typed;  // replaces the edit's text; a leading '+' appends to it instead
    bool accepted;
    std::string answer;
  } cases[] = {
      {"+/gamma/inner", true, t.root + "/gamma/inner"},
      {"+/gamma/inner/", true, t.root + "/gamma/inner"},
      {"Beta", true, t.root + "/Beta"},  // relative to the folder shown
      {"./alpha/../安装", true, t.root + "/安装"},
      {"+/missing", false, ""},
      {"+/file.txt", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    Dialog d;
    ASSERT_TRUE(d.chooser.Build(t.root));
    std::string typed = c.typed;
    if (typed.empty() || typed[0] != '+')
      d.ClearEdit();
    else
      typed.erase(0, 1);
    d.Type(typed);
    d.Key(Key::kEnter);
    EXPECT_EQ(d.chooser.done(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(d.chooser.answer(), c.answer);
    }
    EXPECT_EQ(d.chooser.folder(), t.root);  // typing alone does not move the list
  }
}

TEST(FolderChooser, CancelEscapeAndClosingAnswerNothing) {
  Tree t;
  {
    Dialog d;
    ASSERT_TRUE(d.chooser.Build(t.root));
    d.ClickOn("chooserCancel");
    EXPECT_TRUE(d.chooser.done());
    EXPECT_EQ(d.chooser.answer(), std::nullopt);
  }
  {
    Dialog d;
    ASSERT_TRUE(d.chooser.Build(t.root));
    d.Key(Key::kEscape);
    EXPECT_TRUE(d.chooser.done());
    EXPECT_EQ(d.chooser.answer(), std::nullopt);
  }
  {
    Dialog d;
    ASSERT_TRUE(d.chooser.Build(t.root));
    const Hwnd hwnd = d.chooser.host().Create();
    zplat::SendMessage(hwnd, kMsgSysCommand, kScClose, 0);  // the window manager's close
    EXPECT_TRUE(d.chooser.done());
    EXPECT_EQ(d.chooser.answer(), std::nullopt);
  }
  {
    // Tab to Cancel and press Enter on it: the focused button takes Enter.
    Dialog d;
    ASSERT_TRUE(d.chooser.Build(t.root));
    d.Key(Key::kTab);
    d.Key(Key::kTab);
    d.Key(Key::kTab);
    ASSERT_EQ(d.chooser.host().focus(), d.control("chooserCancel"));
    d.Key(Key::kEnter);
    EXPECT_TRUE(d.chooser.done());
    EXPECT_EQ(d.chooser.answer(), std::nullopt);
  }
}

TEST(FolderChooser, TheWheelScrollsTheList) {
  Tree t;
  for (int i = 0; i < 30; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "many/d%02d", i);
    fs::create_directories(t.root + "/" + name);
  }
  Dialog d;
  ASSERT_TRUE(d.chooser.Build(t.root + "/many"));
  const Rect r = d.control("chooserList")->rect();
  d.chooser.host().OnMouseWheel(r.left + 10, r.top + 10, -1);  // three rows down
  d.ClickRow(0);
  EXPECT_EQ(d.chooser.folder(), t.root + "/many/d03");
}

TEST(FolderChooser, ListsAtMostTheBound) {
  Tree t;
  const std::string many = t.root + "/many";
  fs::create_directory(many);
  for (size_t i = 0; i <= FolderChooser::kMaxEntries; ++i)
    ASSERT_EQ(mkdir((many + "/" + std::to_string(i)).c_str(), 0700), 0);
  Dialog d;
  ASSERT_TRUE(d.chooser.Build(many));
  EXPECT_EQ(d.chooser.entries().size(), FolderChooser::kMaxEntries);
}

TEST(FolderChooser, TheCallWithoutADisplayOrScriptAnswersNothing) {
  App app(nullptr);
  EXPECT_EQ(ChooseFolder(&app, 0, "选择安装路径", "/tmp"), std::nullopt);
  FolderChooserView seen;
  app.SetFolderChooserScript([&](const FolderChooserView& v) -> std::optional<std::string> {
    seen = v;
    return "/opt/x";
  });
  EXPECT_EQ(ChooseFolder(&app, 0, "选择安装路径", "/tmp"), "/opt/x");
  EXPECT_EQ(seen.title, "选择安装路径");
  EXPECT_EQ(seen.initial, "/tmp");
}

}  // namespace
}  // namespace zui
