// Test session on a private X server: Xvfb on a free display (xvfb.h), openbox as
// a reparenting window manager, DISPLAY pointing at them for the whole process, real X clients
// started in the background, and the standard tools (xdotool, xwininfo) as the oracle of where
// windows are. One session per test process; everything started here is stopped at the end.
#pragma once

// GoogleTest before Xlib, whose None macro would break it.
// clang-format off
#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
// clang-format on
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "oculet/tests/xvfb.h"
#include "tools/testsupport/run_tool.h"

extern char** environ;

namespace oculet_test {

// How long to wait for something the X server or a client will do on its own (start, map, draw).
// Generous because CI machines are shared; it bounds a failing test, it is not a measurement.
constexpr int kPatienceMs = 20000;

// A rectangle as the target receives it: left, top, right, bottom.
struct Box {
  int32_t l = 0, t = 0, r = 0, b = 0;
  bool operator==(const Box& o) const { return l == o.l && t == o.t && r == o.r && b == o.b; }
};

inline std::string Show(const Box& x) {
  return "(" + std::to_string(x.l) + "," + std::to_string(x.t) + "," + std::to_string(x.r) + "," +
         std::to_string(x.b) + ")";
}

inline std::string Show(const std::vector<Box>& v) {
  std::string s;
  for (const Box& x : v) s += Show(x);
  return s;
}

// Where a client window is, by xwininfo: its client area and its frame extents.
struct Placement {
  Box client;
  Box window;
  // The window minus the client area, in band order: caption, left, right, bottom.
  std::vector<Box> FrameBoxes() const {
    std::vector<Box> v;
    if (client.t > window.t) v.push_back({window.l, window.t, window.r, client.t});
    if (client.l > window.l) v.push_back({window.l, client.t, client.l, client.b});
    if (window.r > client.r) v.push_back({client.r, client.t, window.r, client.b});
    if (window.b > client.b) v.push_back({window.l, client.b, window.r, window.b});
    return v;
  }
};

inline int FieldAfter(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  if (at == std::string::npos) return -1;
  return std::atoi(text.c_str() + at + label.size());
}

inline Placement Locate(uint32_t window) {
  const std::string id = std::to_string(window);
  const auto info = zvtest::RunTool({"xwininfo", "-id", id});
  const auto wm = zvtest::RunTool({"xwininfo", "-wm", "-id", id});
  Placement p;
  const int x = FieldAfter(info.out, "Absolute upper-left X:");
  const int y = FieldAfter(info.out, "Absolute upper-left Y:");
  const int w = FieldAfter(info.out, "Width:");
  const int h = FieldAfter(info.out, "Height:");
  p.client = {x, y, x + w, y + h};
  int fl = 0, fr = 0, ft = 0, fb = 0;
  const size_t at = wm.out.find("Frame extents:");
  if (at != std::string::npos)
    std::sscanf(wm.out.c_str() + at, "Frame extents: %d, %d, %d, %d", &fl, &fr, &ft, &fb);
  p.window = {x - fl, y - ft, x + w + fr, y + h + fb};
  return p;
}

// The visible client window with exactly this title; waits until it is mapped.
inline uint32_t WindowNamed(const std::string& title) {
  const auto r =
      zvtest::RunTool({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^" + title + "$"});
  return static_cast<uint32_t>(std::strtoul(r.out.c_str(), nullptr, 10));
}

inline bool Xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return zvtest::RunTool(argv).status == 0;
}

// Xvfb and openbox for the whole test process.
class XServer : public ::testing::Environment {
 public:
  void SetUp() override {
    xvfb_ = StartXvfb("1280x800x24", kPatienceMs);
    ASSERT_GT(xvfb_, 0) << "Xvfb did not start";

    // openbox keeps its caches and settings in a folder of its own.
    home_ = zvtest::TempPath("openbox");
    mkdir(home_.c_str(), 0700);
    setenv("XDG_CACHE_HOME", home_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const Window root = DefaultRootWindow(d);
    XSelectInput(d, root, PropertyChangeMask);
    XSync(d, False);
    wm_ = SpawnQuiet({"openbox", "--sm-disable"});
    ASSERT_GT(wm_, 0) << "openbox did not start";
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    const Atom extents = XInternAtom(d, "_NET_FRAME_EXTENTS", False);
    while (!Supports(d, root, check, extents)) {
      pollfd x = {ConnectionNumber(d), POLLIN, 0};
      ASSERT_GT(poll(&x, 1, kPatienceMs), 0) << "openbox did not come up";
      while (XPending(d)) {
        XEvent e;
        XNextEvent(d, &e);
      }
    }
    // Naming itself is not yet managing: a window mapped while openbox still starts up can be left
    // unmanaged. Map probes until one gets a frame.
    ASSERT_TRUE(ProbeFramed(d)) << "openbox frames no window";
    XCloseDisplay(d);
  }

  void TearDown() override {
    StopChild(wm_);
    StopChild(xvfb_);
    zvtest::RunTool({"rm", "-rf", home_});
  }

 private:
  static bool ProbeFramed(Display* d) {
    constexpr int kProbeMs = 1000;  // a frame comes within milliseconds once openbox runs
    for (int attempt = 0; attempt < kPatienceMs / kProbeMs; ++attempt) {
      const Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
      XSelectInput(d, probe, StructureNotifyMask);
      XMapWindow(d, probe);
      XFlush(d);
      bool framed = false;
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProbeMs);
      while (!framed && std::chrono::steady_clock::now() < give_up) {
        pollfd x = {ConnectionNumber(d), POLLIN, 0};
        if (!XPending(d) && poll(&x, 1, 100) <= 0) continue;
        while (XPending(d)) {
          XEvent e;
          XNextEvent(d, &e);
          if (e.type == ReparentNotify && e.xreparent.window == probe &&
              e.xreparent.parent != DefaultRootWindow(d))
            framed = true;
        }
      }
      XDestroyWindow(d, probe);
      XSync(d, False);
      if (framed) return true;
    }
    return false;
  }

  // The window manager is up once it names itself on the root and lists frame extents.
  static bool Supports(Display* d, Window root, Atom check, Atom extents) {
    Atom type;
    int format;
    unsigned long n, after;  // NOLINT(runtime/int): Xlib's types
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, root, check, 0, 1, False, XA_WINDOW, &type, &format, &n, &after, &data) !=
        Success)
      return false;
    if (data) XFree(data);
    if (n == 0) return false;
    const Atom supported = XInternAtom(d, "_NET_SUPPORTED", False);
    data = nullptr;
    if (XGetWindowProperty(d, root, supported, 0, 4096, False, XA_ATOM, &type, &format, &n, &after, &data) !=
        Success)
      return false;
    bool found = false;
    for (unsigned long i = 0; i < n && data; ++i)
      found = found || reinterpret_cast<Atom*>(data)[i] == extents;
    if (data) XFree(data);
    return found;
  }

  pid_t xvfb_ = -1;
  pid_t wm_ = -1;
  std::string home_;
};

// The receiving side: a window of our own that the hooks post to, read on the test's thread.
class Receiver {
 public:
  Receiver() {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 10, 10, 0, 0, 0);
    hook_atom_ = XInternAtom(display_, "HOOK.MESSAGE.CODE", False);
    fence_atom_ = XInternAtom(display_, "OCULET_TEST_FENCE", False);
    XSync(display_, False);
  }
  ~Receiver() {
    if (display_) XCloseDisplay(display_);
  }
  Display* display() { return display_; }
  uint32_t window() const { return static_cast<uint32_t>(window_); }

  // Reads what has come so far into received(); waits up to timeout_ms for the first event.
  // False when nothing came in time.
  bool Pump(int timeout_ms) {
    if (!XPending(display_)) {
      pollfd p = {ConnectionNumber(display_), POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return false;
    }
    while (XPending(display_)) {
      XEvent e;
      XNextEvent(display_, &e);
      if (e.type != ClientMessage) continue;
      if (e.xclient.message_type == hook_atom_ && e.xclient.format == 32) {
        const uint32_t a = static_cast<uint32_t>(e.xclient.data.l[0]);
        const uint32_t b = static_cast<uint32_t>(e.xclient.data.l[1]);
        received_.push_back({static_cast<int16_t>(a >> 16), static_cast<int16_t>(a & 0xFFFF),
                             static_cast<int16_t>(b >> 16), static_cast<int16_t>(b & 0xFFFF)});
      } else if (e.xclient.message_type == fence_atom_) {
        fences_seen_ = static_cast<uint32_t>(e.xclient.data.l[0]);
      }
    }
    return true;
  }

  // Everything posted before this call is in received() when it returns.
  void Fence() {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window_;
    e.xclient.message_type = fence_atom_;
    e.xclient.format = 32;
    e.xclient.data.l[0] = ++fences_sent_;
    XSendEvent(display_, window_, False, NoEventMask, &e);
    XFlush(display_);
    while (fences_seen_ != fences_sent_ && Pump(kPatienceMs)) {
    }
  }

  // Waits until the rectangles since `from` hold `want` back to back; true when they do.
  bool WaitForRun(size_t from, const std::vector<Box>& want) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    for (;;) {
      if (FindRun(from, want) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() > give_up || !Pump(kPatienceMs)) return false;
    }
  }

  size_t FindRun(size_t from, const std::vector<Box>& want) const {
    if (want.empty() || received_.size() < want.size()) return std::string::npos;
    for (size_t i = from; i + want.size() <= received_.size(); ++i) {
      bool all = true;
      for (size_t k = 0; k < want.size() && all; ++k) all = received_[i + k] == want[k];
      if (all) return i;
    }
    return std::string::npos;
  }

  const std::vector<Box>& received() const { return received_; }

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
  Atom hook_atom_ = 0, fence_atom_ = 0;
  uint32_t fences_sent_ = 0, fences_seen_ = 0;
  std::vector<Box> received_;
};

// A client program started for one test and stopped at its end.
class Client {
 public:
  explicit Client(const std::vector<std::string>& argv) : pid_(SpawnQuiet(argv)) {}
  ~Client() { Stop(); }
  void Stop() {
    StopChild(pid_);
    pid_ = -1;
  }
  void Kill() {
    if (pid_ > 0) kill(pid_, SIGKILL);
    Stop();
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

}  // namespace oculet_test
