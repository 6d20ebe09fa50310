// setHook and unsetHook on an X server without the DAMAGE extension: the content source cannot
// start, the other two run, and unsetHook still stops them and their thread.
// x_session.h first: it brings GoogleTest in before Xlib.
// clang-format off
#include "oculet/tests/x_session.h"
// clang-format on
#include <X11/extensions/Xdamage.h>
#include <dirent.h>

#include <fstream>
#include <string>

#include "oculet/oculet.h"

namespace oculet_test {
namespace {

// One Xvfb without DAMAGE for this binary; no window manager is needed.
class BareServer : public ::testing::Environment {
 public:
  void SetUp() override {
    xvfb_ = StartXvfb("640x480x24", kPatienceMs, {"-extension", "DAMAGE"});
    ASSERT_GT(xvfb_, 0) << "Xvfb did not start";
  }
  void TearDown() override { StopChild(xvfb_); }

 private:
  pid_t xvfb_ = -1;
};

[[maybe_unused]] ::testing::Environment* const kServer = ::testing::AddGlobalTestEnvironment(new BareServer);

// Threads of this process that carry the watcher's name.
int WatcherThreads() {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "oculet") ++n;
  }
  closedir(dir);
  return n;
}

// Maps a top-level window of its own connection, so that the structure source reports it.
void MapWindowAt(Display* d, int x, int y) {
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, 60, 40, 0, 0, 0);
  XMapWindow(d, w);
  XSync(d, False);
}

TEST(NoDamage, UnsetHookRemovesTheOtherSourcesAndEndsTheWatcher) {
  Receiver rx;
  ASSERT_NE(rx.display(), nullptr);
  int event_base = 0, error_base = 0;
  ASSERT_FALSE(XDamageQueryExtension(rx.display(), &event_base, &error_base)) << "the server has DAMAGE";
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);

  EXPECT_EQ(setHook(rx.window()), 0);
  // The structure source runs: a new window is reported.
  MapWindowAt(other, 100, 50);
  EXPECT_TRUE(rx.WaitForRun(0, {Box{100, 50, 160, 90}})) << "got " << Show(rx.received());
  EXPECT_EQ(WatcherThreads(), 1);

  EXPECT_TRUE(unsetHook());
  EXPECT_EQ(WatcherThreads(), 0);
  rx.Fence();
  const size_t from = rx.received().size();
  MapWindowAt(other, 300, 200);
  rx.Fence();
  EXPECT_EQ(rx.received().size(), from) << "after unsetHook: " << Show(rx.received());
  EXPECT_FALSE(unsetHook());
  XCloseDisplay(other);
}

}  // namespace
}  // namespace oculet_test
