// Drop targets without a display: file lists from text/uri-list, the registration table, and the
// platform drop target's handling of a drag (view windows, effects the source allows, calls out
// of order).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/dnd/data_object.h"
#include "platform/dnd/drop_target.h"
#include "platform/ref.h"
#include "platform/window.h"

namespace {

using zplat::Hwnd;
using zplat::Point;

// Each row stands alone, and a refused line drops out without ending its list: in the row with
// `bad%2` and `bad%zz` the third line still gives `/okA`, because `%41` is `A`. The host has to
// match as a whole name, in either case, so `LOCALHOST` passes and `localhostx` does not.
TEST(UriList, LocalPaths) {
  struct Case {
    const char* list;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"file:///tmp/a.txt\r\n", {"/tmp/a.txt"}},
      {"file:///tmp/a.txt\r\nfile:///tmp/b.txt", {"/tmp/a.txt", "/tmp/b.txt"}},
      {"file:///tmp/with%20space/%C3%BC.png\n", {"/tmp/with space/\xc3\xbc.png"}},
      {"file://localhost/etc/hosts\r\n", {"/etc/hosts"}},
      {"FILE://LOCALHOST/x\r\n", {"/x"}},
      {"file:/short/form\r\n", {"/short/form"}},
      {"# a comment\r\nfile:///kept\r\n\r\n", {"/kept"}},
      {"  file:///trimmed  \r\n", {"/trimmed"}},
      {"http://example.com/x\r\nfile:///y\r\n", {"/y"}},
      {"file://otherhost/z\r\n", {}},
      {"file://localhostx/z\r\n", {}},
      {"file:///bad%2\r\nfile:///bad%zz\r\nfile:///ok%41\r\n", {"/okA"}},
      {"file:///nul%00byte\r\n", {}},
      {"file:relative\r\nfile://\r\nfile:\r\n", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    // All rows share one expectation, so the trace is what tells which list failed.
    SCOPED_TRACE(c.list);
    EXPECT_EQ(zplat::PathsFromUriList(c.list), c.paths);
  }
}

// A data object with a fixed set of formats, held in order as name and bytes. Its count starts at
// 1 for the test that owns it, and Release only counts down and never deletes, so it can live on
// the stack and its count can still be read after a drag has let go of it.
class Data final : public zplat::DataObject {
 public:
  using Formats_ = std::vector<std::pair<std::string, std::string>>;
  explicit Data(Formats_ formats = {}) : formats_(std::move(formats)) {}
  int32_t AddRef() override { return ++refs_; }
  int32_t Release() override { return --refs_; }
  std::vector<std::string> Formats() override {
    std::vector<std::string> v;
    for (auto& f : formats_) v.push_back(f.first);
    return v;
  }
  // The first entry with the name wins. When none matches, `*bytes` keeps what it had.
  bool GetData(const std::string& format, std::string* bytes) override {
    for (auto& f : formats_) {
      if (f.first == format) {
        *bytes = f.second;
        return true;
      }
    }
    return false;
  }
  int32_t refs() const { return refs_; }

 private:
  std::vector<std::pair<std::string, std::string>> formats_;
  std::atomic<int32_t> refs_{1};
};

TEST(DroppedData, FilesAndTextByFormat) {
  Data files(Data::Formats_{{zplat::kFormatUriList, "file:///a\r\nfile:///b%20c\r\n"}});
  std::vector<std::string> paths;
  ASSERT_TRUE(zplat::GetDroppedFiles(&files, &paths));
  EXPECT_EQ(paths, (std::vector<std::string>{"/a", "/b c"}));
  std::string text;
  EXPECT_FALSE(zplat::GetDroppedText(&files, &text));
  EXPECT_FALSE(zplat::GetDroppedFiles(nullptr, &paths));

  // The plain form is listed first on purpose: getting "utf8" shows that the choice does not
  // follow the order of the formats.
  Data texts(Data::Formats_{{zplat::kFormatPlainText, "plain"}, {zplat::kFormatUtf8String, "utf8"}});
  ASSERT_TRUE(zplat::GetDroppedText(&texts, &text));
  EXPECT_EQ(text, "utf8") << "a UTF-8 form is preferred";
  EXPECT_FALSE(zplat::GetDroppedFiles(&texts, &paths));
}

// The window belongs to the thread that calls this, which the foreign-thread check in Statuses
// relies on.
Hwnd NewWindow() {
  return zplat::CreateWindow([](Hwnd, uint32_t, uintptr_t, intptr_t) { return intptr_t{0}; });
}

TEST(Registration, Statuses) {
  zplat::OleDropTarget a, b;
  const Hwnd wnd = NewWindow();
  ASSERT_TRUE(a.Register(wnd));
  EXPECT_EQ(a.hwnd(), wnd);
  EXPECT_FALSE(b.Register(wnd)) << "one drop target per window";
  EXPECT_EQ(zplat::RevokeDragDrop(NewWindow()), zplat::DragDropStatus::kNotRegistered);
  // The target passed here is a real one, since a null target would give the same status and hide
  // what the zero handle does.
  EXPECT_EQ(zplat::RegisterDragDrop(0, zplat::GetRegisteredDropTarget(wnd)),
            zplat::DragDropStatus::kNotWindow);
  zplat::GetRegisteredDropTarget(wnd)->Release();  // the one taken just above

  // The second thread makes a window, publishes its handle through `foreign` and then spins, so
  // the window's owner is still running when this thread tries to register it. `done` must be set
  // before the join, or the join would never return.
  std::atomic<Hwnd> foreign{0};
  std::atomic<bool> done{false};
  std::thread owner([&] {
    foreign = NewWindow();
    while (!done) std::this_thread::yield();
  });
  while (!foreign) std::this_thread::yield();
  EXPECT_FALSE(b.Register(foreign)) << "only the window's own thread registers it";
  done = true;
  owner.join();

  a.Revoke();
  EXPECT_EQ(a.hwnd(), 0u);
  EXPECT_EQ(zplat::GetRegisteredDropTarget(wnd), nullptr);
  ASSERT_TRUE(b.Register(wnd));
  // A window that goes keeps no registration, and its drop target can be deleted at any time.
  zplat::DestroyWindow(wnd);
  EXPECT_EQ(zplat::GetRegisteredDropTarget(wnd), nullptr);
  // The lookup just above already finds nothing, yet revoking gives kOk and not kNotRegistered:
  // the entry of a destroyed window can still be cleared.
  EXPECT_EQ(zplat::RevokeDragDrop(wnd), zplat::DragDropStatus::kOk);
}

// What the platform drop target does with its handlers' answers.
TEST(OleDropTarget, AnswersAreCutToWhatTheSourceAllows) {
  // Gives a settable answer to enter and over, and logs the drop calls with their effects.
  // OnDropEx returns -1 so that the drop goes on to OnDrop and both show up in `calls`.
  struct Target : zplat::OleDropTarget {
    uint32_t answer = 0;
    std::vector<std::string> calls;
    uint32_t OnDragEnter(Hwnd, zplat::DataObject*, uint32_t, Point) override { return answer; }
    uint32_t OnDragOver(Hwnd, zplat::DataObject*, uint32_t, Point) override { return answer; }
    int32_t OnDropEx(Hwnd, zplat::DataObject*, uint32_t drop_default, uint32_t drop_list, Point) override {
      calls.push_back("ex " + std::to_string(drop_default) + " " + std::to_string(drop_list));
      return -1;
    }
    bool OnDrop(Hwnd, zplat::DataObject*, uint32_t effect, Point) override {
      calls.push_back("drop " + std::to_string(effect));
      return true;
    }
  } target;
  const Hwnd wnd = NewWindow();
  ASSERT_TRUE(target.Register(wnd));
  Data data;
  zplat::Ref<zplat::DropTarget> sys(zplat::GetRegisteredDropTarget(wnd));
  struct Case {
    uint32_t answer, allowed, expected;
  };
  // The expected effect is the answer masked by the allowed bits: 2 & 3 = 2, 2 & 1 = 0, and in the
  // last row the high bit is cut off, leaving 1.
  for (const Case& c :
       {Case{zplat::kDropEffectMove, zplat::kDropEffectCopy | zplat::kDropEffectMove, zplat::kDropEffectMove},
        Case{zplat::kDropEffectMove, zplat::kDropEffectCopy, 0},
        Case{zplat::kDropEffectCopy | 0x80000000u, zplat::kDropEffectCopy, zplat::kDropEffectCopy}}) {
    target.answer = c.answer;
    uint32_t effect = c.allowed;
    ASSERT_TRUE(sys->DragEnter(&data, 0, Point{}, &effect));
    EXPECT_EQ(effect, c.expected);
    EXPECT_EQ(target.data_object(), &data);
    // One reference is the test's own, the other is held by the target until the drag leaves.
    EXPECT_EQ(data.refs(), 2);
    ASSERT_TRUE(sys->DragLeave());
    EXPECT_EQ(target.data_object(), nullptr);
    EXPECT_EQ(data.refs(), 1);
  }
  target.answer = zplat::kDropEffectMove;
  uint32_t effect = zplat::kDropEffectCopy | zplat::kDropEffectMove;
  ASSERT_TRUE(sys->DragEnter(&data, 0, Point{}, &effect));
  // DragEnter has overwritten `effect` with its answer, 2. Without this reset the drop would be
  // offered move alone, and the log below would not show a list of 3.
  effect = zplat::kDropEffectCopy | zplat::kDropEffectMove;
  ASSERT_TRUE(sys->Drop(&data, 0, Point{}, &effect));
  EXPECT_EQ(effect, zplat::kDropEffectMove);
  // The default effect is 2, the move answered on enter, and the list is 3, copy and move as the
  // source allows. OnDrop then gets the default, 2.
  EXPECT_EQ(target.calls, (std::vector<std::string>{"ex 2 3", "drop 2"}));
  EXPECT_EQ(data.refs(), 1);
  // Out of order: no drag in progress.
  EXPECT_FALSE(sys->DragOver(0, Point{}, &effect));
  EXPECT_FALSE(sys->DragLeave());
  zplat::DestroyWindow(wnd);
}

TEST(OleDropTarget, WithoutAViewNothingIsAccepted) {
  zplat::OleDropTarget target;
  const Hwnd wnd = NewWindow();
  ASSERT_TRUE(target.Register(wnd));
  Data data;
  zplat::Ref<zplat::DropTarget> sys(zplat::GetRegisteredDropTarget(wnd));
  uint32_t effect = zplat::kDropEffectCopy;
  ASSERT_TRUE(sys->DragEnter(&data, 0, Point{}, &effect));
  EXPECT_EQ(effect, 0u);
  // Set again before each call, so that the 0 read afterwards comes from the call and is not left
  // over from the one before.
  effect = zplat::kDropEffectCopy;
  ASSERT_TRUE(sys->Drop(&data, 0, Point{}, &effect));
  EXPECT_EQ(effect, 0u);
  // The view's defaults accept nothing either.
  zplat::DropView view;
  ASSERT_TRUE(zplat::SetDropView(wnd, &view));
  EXPECT_EQ(zplat::GetDropView(wnd), &view);
  effect = zplat::kDropEffectCopy;
  ASSERT_TRUE(sys->DragEnter(&data, 0, Point{}, &effect));
  EXPECT_EQ(effect, 0u);
  ASSERT_TRUE(sys->DragLeave());
  // `view` is destroyed before `target` and must outlive its mark, so the mark is taken off first.
  ASSERT_TRUE(zplat::SetDropView(wnd, nullptr));
  EXPECT_EQ(zplat::GetDropView(wnd), nullptr);
  zplat::DestroyWindow(wnd);
}

TEST(DropTargetHelper, TheDefaultServiceDoesNothingButCounts) {
  zplat::DropTargetHelper* helper = zplat::CreateDropTargetHelper();
  ASSERT_NE(helper, nullptr);
  helper->DragEnter(0, nullptr, Point{}, 0);
  helper->DragOver(Point{}, 0);
  helper->Drop(nullptr, Point{}, 0);
  helper->DragLeave();
  EXPECT_EQ(helper->AddRef(), 2);
  EXPECT_EQ(helper->Release(), 1);
  // This gives up the reference that came with creation, so `helper` must not be used after it.
  EXPECT_EQ(helper->Release(), 0);
}

}  // namespace
