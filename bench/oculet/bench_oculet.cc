// A client redraws its window as fast as the X server lets it; the oculet watcher forwards a
// rectangle for each change to a target window, and a bare Xlib loop on a connection of its own
// reads the same events (damage on every top-level, expose, focus and structure) and does only
// what the server needs to keep reporting (subtract the damage). Both run at once on a private
// Xvfb, so they see the same client. Prints events per second over the whole run, each side's
// CPU share and CPU per event in its best one-second window (the machine may be busy with other
// work), and the ratios; the goal is at most 3x the bare loop's CPU per event (the watcher also
// packs and posts a message for each) while forwarding at least 80% of the bare loop's rate.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "oculet/oculet.h"
#include "oculet/tests/xvfb.h"

extern char** environ;

namespace {

constexpr int kRounds = 5;  // one-second windows; the best of each side counts
constexpr double kWindow = 1.0;
constexpr double kCpuGoal = 3.0;
constexpr double kRateGoal = 0.8;

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double TaskCpu(const std::string& tid) {
  uint64_t ns = 0;
  std::ifstream("/proc/self/task/" + tid + "/schedstat") >> ns;
  return static_cast<double>(ns) / 1e9;
}

// The id of this process's thread with that name (the watcher names its thread).
std::string NamedThread(const char* name) {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return "";
  std::string found;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string comm;
    std::getline(std::ifstream(std::string("/proc/self/task/") + e->d_name + "/comm"), comm);
    if (comm == name) found = e->d_name;
  }
  closedir(dir);
  return found;
}

// The redrawing client: one window, filled in turn with two colours, a round trip every few
// fills so that its requests never pile up in the server.
int RunClient() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  const int screen = DefaultScreen(d);
  const Window w = XCreateSimpleWindow(d, RootWindow(d, screen), 100, 100, 320, 240, 0, 0, 0);
  XMapWindow(d, w);
  GC gc = XCreateGC(d, w, 0, nullptr);
  for (uint32_t i = 0;; ++i) {
    XSetForeground(d, gc, (i & 1) ? 0xFF8000u : 0x0080FFu);
    XFillRectangle(d, w, gc, static_cast<int>(i % 200), static_cast<int>(i % 100), 100, 100);
    if (i % 8 == 0) XSync(d, False);
  }
}

struct Bare {
  std::atomic<bool> stop{false};
  std::atomic<bool> ready{false};
  std::atomic<uint64_t> events{0};
  std::string tid;  // set before ready
};

void RunBare(Bare* b) {
  Display* d = XOpenDisplay(nullptr);
  int event_base, error_base, major = 1, minor = 1;
  XDamageQueryExtension(d, &event_base, &error_base);
  XDamageQueryVersion(d, &major, &minor);
  const Window root = DefaultRootWindow(d);
  XSelectInput(d, root, SubstructureNotifyMask | ExposureMask);
  Window r, p, *children = nullptr;
  unsigned n = 0;
  XQueryTree(d, root, &r, &p, &children, &n);
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, children[i], &a) || a.c_class == InputOnly) continue;
    XSelectInput(d, children[i], ExposureMask | FocusChangeMask);
    XDamageCreate(d, children[i], XDamageReportNonEmpty);
  }
  if (children) XFree(children);
  XSync(d, False);
  b->tid = std::to_string(gettid());
  b->ready = true;
  while (!b->stop) {
    if (!XPending(d)) {
      pollfd x = {ConnectionNumber(d), POLLIN, 0};
      poll(&x, 1, 50);
      continue;
    }
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == event_base + XDamageNotify) {
      XDamageSubtract(d, reinterpret_cast<XDamageNotifyEvent&>(e).damage, None, None);
    }
    b->events.fetch_add(1, std::memory_order_relaxed);
  }
  XCloseDisplay(d);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--client") == 0) return RunClient();

  const pid_t xvfb = oculet_test::StartXvfb("1280x800x24", 20000);
  if (xvfb <= 0) {
    std::printf("bench_oculet: no Xvfb\n");
    return 1;
  }
  const std::string display = std::getenv("DISPLAY");

  // The client first, so that both readers find its window among the top-levels.
  const pid_t client = oculet_test::SpawnQuiet({"/proc/self/exe", "--client"});
  Display* rx = XOpenDisplay(nullptr);
  if (!rx) {
    std::printf("bench_oculet: cannot open %s\n", display.c_str());
    oculet_test::StopChild(client);
    oculet_test::StopChild(xvfb);
    return 1;
  }
  XSelectInput(rx, DefaultRootWindow(rx), SubstructureNotifyMask);
  for (bool mapped = false; !mapped;) {
    XEvent e;
    XNextEvent(rx, &e);
    mapped = e.type == MapNotify;
  }
  XSelectInput(rx, DefaultRootWindow(rx), NoEventMask);
  const Window target = XCreateSimpleWindow(rx, DefaultRootWindow(rx), 0, 0, 1, 1, 0, 0, 0);
  const Atom hook = XInternAtom(rx, "HOOK.MESSAGE.CODE", False);
  XSync(rx, False);

  Bare bare;
  std::thread bare_thread(RunBare, &bare);
  while (!bare.ready) std::this_thread::yield();
  if (setHook(static_cast<OculetWindow>(target)) != 1) {
    std::printf("bench_oculet: setHook failed\n");
  }
  // The watcher names its thread as soon as it runs.
  std::string watcher;
  for (const double t = Now(); watcher.empty() && Now() - t < 10; std::this_thread::yield())
    watcher = NamedThread("oculet");
  if (watcher.empty()) {
    std::printf("bench_oculet: no watcher thread\n");
    return 1;
  }
  // Both sides are measured over the same windows; the machine may be busy with other work, so
  // each side's best window counts, and the rates are those of the whole run.
  double best_bare = 1e9, best_ours = 1e9, bare_share = 0, ours_share = 0;
  uint64_t rects = 0, bare_events = 0;
  const double run_start = Now();
  for (int round = 0; round < kRounds; ++round) {
    const double t0 = Now(), bare_cpu0 = TaskCpu(bare.tid), ours_cpu0 = TaskCpu(watcher);
    const uint64_t bare0 = bare.events.load(), rects0 = rects;
    while (Now() - t0 < kWindow) {
      if (!XPending(rx)) {
        pollfd x = {ConnectionNumber(rx), POLLIN, 0};
        poll(&x, 1, 50);
        continue;
      }
      XEvent e;
      XNextEvent(rx, &e);
      if (e.type == ClientMessage && e.xclient.message_type == hook) ++rects;
    }
    const double wall = Now() - t0;
    const double bare_cpu = TaskCpu(bare.tid) - bare_cpu0, ours_cpu = TaskCpu(watcher) - ours_cpu0;
    const uint64_t bare_n = bare.events.load() - bare0, ours_n = rects - rects0;
    if (bare_n && ours_n) {
      if (bare_cpu / static_cast<double>(bare_n) < best_bare) {
        best_bare = bare_cpu / static_cast<double>(bare_n);
        bare_share = bare_cpu / wall;
      }
      if (ours_cpu / static_cast<double>(ours_n) < best_ours) {
        best_ours = ours_cpu / static_cast<double>(ours_n);
        ours_share = ours_cpu / wall;
      }
    }
  }
  const double wall = Now() - run_start;
  bare_events = bare.events.load();
  unsetHook();
  bare.stop = true;
  bare_thread.join();
  XCloseDisplay(rx);
  oculet_test::StopChild(client);
  oculet_test::StopChild(xvfb);

  const double bare_rate = static_cast<double>(bare_events) / wall;
  const double rect_rate = static_cast<double>(rects) / wall;
  const double cpu_ratio = best_ours / best_bare;
  const double rate_ratio = rect_rate / bare_rate;
  std::printf("bare Xlib loop: %7.0f events/s; best second: CPU share %5.1f%%, %6.1f us CPU per event\n",
              bare_rate, 100 * bare_share, best_bare * 1e6);
  std::printf("oculet watcher: %7.0f rects/s;  best second: CPU share %5.1f%%, %6.1f us CPU per rect\n",
              rect_rate, 100 * ours_share, best_ours * 1e6);
  const bool ok = cpu_ratio <= kCpuGoal && rate_ratio >= kRateGoal;
  std::printf("ratio: CPU per event %.2f, rate %.2f\n", cpu_ratio, rate_ratio);
  std::printf("verdict vs the bare Xlib loop (at most %.1fx its CPU per event, at least %.1fx its rate): %s\n",
              kCpuGoal, kRateGoal, ok ? "met" : "NOT met");
  return 0;
}
