// Real X clients under Xvfb and openbox; the rectangles that reach the target window are checked
// against xwininfo's geometry and frame extents.
// x_session.h first: it brings GoogleTest in before Xlib.
// clang-format off
#include "oculet/tests/x_session.h"
// clang-format on
#include <dlfcn.h>

#include <string>
#include <vector>

#include "oculet/oculet.h"
#include "oculet/x11_watcher.h"

namespace oculet_test {
namespace {

[[maybe_unused]] ::testing::Environment* const kServer = ::testing::AddGlobalTestEnvironment(new XServer);

std::vector<Box> Whole(const Placement& p) {
  std::vector<Box> v = {p.client};
  for (const Box& b : p.FrameBoxes()) v.push_back(b);
  return v;
}

class Gui : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(rx_.display(), nullptr);
    ASSERT_EQ(setHook(rx_.window()), 1);
    hooked_ = true;
  }
  void TearDown() override {
    if (hooked_) {
      EXPECT_TRUE(unsetHook());
    }
  }

  // Starts an xlogo with that title and geometry and waits for its whole window to be reported.
  uint32_t MapLogo(Client** out, const std::string& title, const std::string& geometry) {
    *out = new Client({"xlogo", "-title", title, "-geometry", geometry});
    const uint32_t id = WindowNamed(title);
    EXPECT_NE(id, 0u);
    const Placement p = Locate(id);
    EXPECT_TRUE(rx_.WaitForRun(0, Whole(p))) << "want " << Show(Whole(p)) << "\ngot " << Show(rx_.received());
    return id;
  }

  Receiver rx_;
  bool hooked_ = false;
};

TEST_F(Gui, MappedWindowGivesClientThenFrame) {
  Client* logo;
  const uint32_t id = MapLogo(&logo, "oculet-map", "200x150+100+120");
  std::unique_ptr<Client> hold(logo);
  const Placement p = Locate(id);
  // The window manager puts a caption and borders round the client: four frame boxes.
  EXPECT_EQ(p.client.r - p.client.l, 200);
  EXPECT_EQ(p.client.b - p.client.t, 150);
  EXPECT_EQ(p.FrameBoxes().size(), 4u);
}

TEST_F(Gui, MovedWindowIsReportedAtItsNewPlace) {
  Client* logo;
  const uint32_t id = MapLogo(&logo, "oculet-move", "180x120+60+80");
  std::unique_ptr<Client> hold(logo);
  for (const auto& to : std::vector<std::pair<int, int>>{{400, 300}, {20, 500}, {700, 40}}) {
    rx_.Fence();
    const size_t from = rx_.received().size();
    ASSERT_TRUE(Xdotool(
        {"windowmove", "--sync", std::to_string(id), std::to_string(to.first), std::to_string(to.second)}));
    const Placement p = Locate(id);
    EXPECT_TRUE(rx_.WaitForRun(from, Whole(p)))
        << "want " << Show(Whole(p)) << "\ngot " << Show(rx_.received());
  }
}

TEST_F(Gui, UncoveredWindowIsRepainted) {
  Client* logo;
  const uint32_t id = MapLogo(&logo, "oculet-under", "240x180+100+100");
  std::unique_ptr<Client> hold(logo);
  const Placement under = Locate(id);
  // Each time a cover goes away the window below repaints what it uncovered.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Client* cover;
    const std::string title = "oculet-cover-" + std::to_string(round);
    const uint32_t top = MapLogo(&cover, title, "120x90+150+160");
    std::unique_ptr<Client> hold_cover(cover);
    rx_.Fence();
    const size_t from = rx_.received().size();
    ASSERT_TRUE(Xdotool({"windowunmap", "--sync", std::to_string(top)}));
    EXPECT_TRUE(rx_.WaitForRun(from, {under.client})) << "got " << Show(rx_.received());
  }
}

TEST_F(Gui, RedrawnContentIsReported) {
  Client calc({"xcalc", "-title", "oculet-calc", "-geometry", "+300+200"});
  const uint32_t id = WindowNamed("oculet-calc");
  ASSERT_NE(id, 0u);
  const Placement p = Locate(id);
  ASSERT_TRUE(rx_.WaitForRun(0, Whole(p)));
  // A key sent to the calculator neither maps, moves, exposes nor focuses anything: only the
  // content changes. Every key must bring a fresh report of the client area.
  for (const char* key : {"1", "2", "3", "4", "5"}) {
    rx_.Fence();
    const size_t from = rx_.received().size();
    ASSERT_TRUE(Xdotool({"key", "--window", std::to_string(id), key}));
    EXPECT_TRUE(rx_.WaitForRun(from, {p.client})) << "after key " << key << ": " << Show(rx_.received());
  }
}

TEST_F(Gui, ActivationGivesFrameThenClient) {
  Client *a, *b;
  const uint32_t ida = MapLogo(&a, "oculet-first", "150x100+50+50");
  std::unique_ptr<Client> hold_a(a);
  const uint32_t idb = MapLogo(&b, "oculet-second", "150x100+400+50");
  std::unique_ptr<Client> hold_b(b);
  for (const uint32_t id : {ida, idb, ida}) {
    rx_.Fence();
    const size_t from = rx_.received().size();
    ASSERT_TRUE(Xdotool({"windowactivate", "--sync", std::to_string(id)}));
    const Placement p = Locate(id);
    std::vector<Box> want = p.FrameBoxes();
    want.push_back(p.client);
    EXPECT_TRUE(rx_.WaitForRun(from, want)) << "want " << Show(want) << "\ngot " << Show(rx_.received());
  }
}

TEST_F(Gui, UnsetHookEndsTheMessages) {
  Client* logo;
  const uint32_t id = MapLogo(&logo, "oculet-end", "200x150+100+120");
  std::unique_ptr<Client> hold(logo);
  ASSERT_TRUE(unsetHook());
  hooked_ = false;
  EXPECT_FALSE(unsetHook());
  rx_.Fence();  // what was posted before the hooks went away
  const size_t from = rx_.received().size();

  // The same things that were reported above, and more.
  ASSERT_TRUE(Xdotool({"windowmove", "--sync", std::to_string(id), "300", "260"}));
  Client other({"xlogo", "-title", "oculet-end-2", "-geometry", "100x100+600+100"});
  const uint32_t id2 = WindowNamed("oculet-end-2");
  ASSERT_TRUE(Xdotool({"windowactivate", "--sync", std::to_string(id2)}));
  ASSERT_TRUE(Xdotool({"windowunmap", "--sync", std::to_string(id2)}));
  ASSERT_TRUE(Xdotool({"mousemove", "--sync", "5", "5"}));
  rx_.Fence();
  EXPECT_EQ(rx_.received().size(), from) << "after unsetHook: " << Show(rx_.received());

  // Hooking again reports again.
  ASSERT_EQ(setHook(rx_.window()), 1);
  hooked_ = true;
  const size_t again = rx_.received().size();
  ASSERT_TRUE(Xdotool({"windowmove", "--sync", std::to_string(id), "120", "140"}));
  const Placement p = Locate(id);
  EXPECT_TRUE(rx_.WaitForRun(again, Whole(p)));
}

// Errors of the process's own X connections still reach its own handler.
int g_own_errors = 0;
int g_foreign_errors = 0;
Display* g_own = nullptr;
int CountError(Display* d, XErrorEvent*) {
  (d == g_own ? g_own_errors : g_foreign_errors)++;
  return 0;
}

TEST_F(Gui, WindowsDestroyedMidwayChangeNothingElse) {
  g_own = rx_.display();
  XSetErrorHandler(CountError);
  const uint64_t errors_before = oculet::X11Watcher::ErrorsCaughtForTesting();

  Client* logo;
  const uint32_t id = MapLogo(&logo, "oculet-stays", "200x150+100+120");
  std::unique_ptr<Client> hold(logo);

  // Windows that vanish while their events are still on the way to the watcher.
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  for (int round = 0; round < 5; ++round) {
    std::vector<Window> windows;
    for (int i = 0; i < 20; ++i) {
      XSetWindowAttributes a{};
      a.override_redirect = True;
      a.background_pixel = 0xFF0000u;
      const Window w =
          XCreateWindow(d, DefaultRootWindow(d), 20 + i * 9, 400 + round * 30, 60, 40, 1, CopyFromParent,
                        InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
      XMapWindow(d, w);
      XFillRectangle(d, w, DefaultGC(d, DefaultScreen(d)), 0, 0, 30, 20);
      windows.push_back(w);
    }
    for (Window w : windows) XDestroyWindow(d, w);
    XFlush(d);
  }
  XSync(d, False);
  XCloseDisplay(d);
  // And a real client killed while it is being redrawn.
  {
    Client eyes({"xeyes", "-title", "oculet-doomed", "-geometry", "120x100+500+300"});
    const uint32_t doomed = WindowNamed("oculet-doomed");
    ASSERT_NE(doomed, 0u);
    ASSERT_TRUE(Xdotool({"mousemove", "510", "310"}));
    ASSERT_TRUE(Xdotool({"mousemove", "900", "700"}));
    eyes.Kill();
  }

  // The watcher goes on: the window that stayed is reported where xwininfo finds it.
  for (const auto& to : std::vector<std::pair<int, int>>{{350, 200}, {60, 60}}) {
    rx_.Fence();
    const size_t from = rx_.received().size();
    ASSERT_TRUE(Xdotool(
        {"windowmove", "--sync", std::to_string(id), std::to_string(to.first), std::to_string(to.second)}));
    const Placement p = Locate(id);
    EXPECT_TRUE(rx_.WaitForRun(from, Whole(p)))
        << "want " << Show(Whole(p)) << "\ngot " << Show(rx_.received());
  }
  EXPECT_GT(oculet::X11Watcher::ErrorsCaughtForTesting(), errors_before)
      << "no window vanished under the watcher";
  EXPECT_EQ(g_foreign_errors, 0) << "a watcher error reached the process's handler";

  // The process's handler is still the one it set.
  Window root;
  int x, y;
  unsigned w, h, b, depth;
  EXPECT_FALSE(XGetGeometry(rx_.display(), 0x1fffff, &root, &x, &y, &w, &h, &b, &depth));
  EXPECT_EQ(g_own_errors, 1);
  XSetErrorHandler(nullptr);
}

// The shared library itself: exports by name, results as documented.
TEST(Library, ExportsThroughDlopen) {
  void* lib = dlopen(OCULET_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto set = reinterpret_cast<int32_t (*)(OculetWindow)>(dlsym(lib, "setHook"));
  auto unset = reinterpret_cast<bool (*)()>(dlsym(lib, "unsetHook"));
  ASSERT_NE(set, nullptr);
  ASSERT_NE(unset, nullptr);
  Receiver rx;
  ASSERT_NE(rx.display(), nullptr);
  EXPECT_FALSE(unset());
  EXPECT_EQ(set(rx.window()), 1);
  EXPECT_TRUE(unset());
  EXPECT_FALSE(unset());

  // No display: nothing installs.
  const std::string display = getenv("DISPLAY");
  setenv("DISPLAY", ":65000", 1);
  EXPECT_EQ(set(rx.window()), 0);
  EXPECT_FALSE(unset());
  setenv("DISPLAY", display.c_str(), 1);
  dlclose(lib);
}

}  // namespace
}  // namespace oculet_test
