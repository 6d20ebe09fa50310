#include "oculet/x11_watcher.h"

#include <X11/Xatom.h>
#include <X11/Xlibint.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace oculet {

namespace {

// Events handled under one hold of post_mu_: enough to amortise the flush, few enough that a
// Remove waiting for the lock is not kept long during a flood of damage.
constexpr int kBatchEvents = 64;
// Depth of the search for the client inside a frame: window managers nest it two or three deep.
constexpr int kClientSearchDepth = 4;

std::atomic<uint64_t> g_errors_caught{0};

// Xlib asks this display's converter of each error code whether the error goes on to the
// process's handler; ours counts it and says no.
Bool DropError(Display*, XErrorEvent*, xError*) {
  g_errors_caught.fetch_add(1, std::memory_order_relaxed);
  return False;
}

}  // namespace

// Answers the dispatcher from the server. The content hook's event already carries the damaged
// window's position and size, which then saves the round trips.
class X11Watcher::Geometry : public WindowGeometry {
 public:
  explicit Geometry(X11Watcher* w) : w_(w) {}

  void Hint(Window window, int x, int y, unsigned width, unsigned height) {
    hint_window_ = window;
    hint_ = Rect(x, y, static_cast<int32_t>(width), static_cast<int32_t>(height));
  }
  void ClearHint() { hint_window_ = 0; }

  bool ClientRect(WindowId window, Rect* out) override {
    if (window == hint_window_) {
      *out = Rect(0, 0, hint_.right, hint_.bottom);
      return true;
    }
    Window root;
    int x, y;
    unsigned width, height, border, depth;
    if (!XGetGeometry(w_->display_, window, &root, &x, &y, &width, &height, &border, &depth)) return false;
    *out = Rect(0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height));
    return true;
  }

  bool ClientToScreen(WindowId window, int32_t* x, int32_t* y) override {
    if (window == hint_window_) {
      *x = hint_.left;
      *y = hint_.top;
      return true;
    }
    int ax, ay;
    Window child;
    if (!XTranslateCoordinates(w_->display_, window, w_->root_, 0, 0, &ax, &ay, &child)) return false;
    *x = ax;
    *y = ay;
    return true;
  }

  // The outer edge of the window's top-level (the frame), border included.
  bool WindowRect(WindowId window, Rect* out) override {
    Window outer = window;
    if (auto it = w_->top_of_.find(window); it != w_->top_of_.end()) outer = it->second;
    Window root;
    int x, y;
    unsigned width, height, border, depth;
    if (!XGetGeometry(w_->display_, outer, &root, &x, &y, &width, &height, &border, &depth)) return false;
    if (outer != w_->root_ && !w_->tops_.count(outer)) {
      Window child;
      const int b = static_cast<int>(border);
      if (!XTranslateCoordinates(w_->display_, outer, w_->root_, -b, -b, &x, &y, &child)) return false;
    }
    const int32_t span = 2 * static_cast<int32_t>(border);
    *out = Rect(x, y, x + static_cast<int32_t>(width) + span, y + static_cast<int32_t>(height) + span);
    return true;
  }

  // The root window covers every monitor and starts at (0, 0).
  void VirtualOrigin(int32_t* x, int32_t* y) override { *x = *y = 0; }

 private:
  X11Watcher* const w_;
  Window hint_window_ = 0;
  Rect hint_;  // left, top = position; right, bottom = size
};

// Sends each rectangle to the target window as a client message.
class X11Watcher::Poster : public RectSink {
 public:
  explicit Poster(X11Watcher* w) : w_(w) {}

  void Post(const Rect& r) override {
    const Window target = Shared().target.load(std::memory_order_acquire);
    if (target == 0) return;
    XEvent event{};
    XClientMessageEvent& m = event.xclient;
    m.type = ClientMessage;
    m.window = target;
    m.message_type = w_->message_atom_;
    m.format = 32;
    m.data.l[0] = static_cast<long>(PackFirst(r));   // NOLINT(runtime/int): Xlib's field type
    m.data.l[1] = static_cast<long>(PackSecond(r));  // NOLINT(runtime/int)
    XSendEvent(w_->display_, target, False, NoEventMask, &event);
  }

 private:
  X11Watcher* const w_;
};

uint64_t X11Watcher::ErrorsCaughtForTesting() { return g_errors_caught.load(std::memory_order_relaxed); }

std::unique_ptr<X11Watcher> X11Watcher::Start() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  // Every code, the extensions' included: X error codes are one byte.
  for (int code = 1; code < 256; ++code) XESetWireToError(display, code, DropError);
  int event_base = 0, error_base = 0, major = 1, minor = 1;
  const bool has_damage = XDamageQueryExtension(display, &event_base, &error_base) &&
                          XDamageQueryVersion(display, &major, &minor);
  std::unique_ptr<X11Watcher> w(new X11Watcher(display, has_damage, event_base + XDamageNotify));
  w->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (w->wake_fd_ < 0) return nullptr;

  XSelectInput(display, w->root_, SubstructureNotifyMask | ExposureMask);
  Window root, parent;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, w->root_, &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) w->Track(children[i]);
    if (children) XFree(children);
  }
  XSync(display, False);
  w->thread_ = std::thread([raw = w.get()] { raw->Run(); });
  return w;
}

X11Watcher::X11Watcher(Display* display, bool has_damage, int damage_event)
    : display_(display),
      root_(DefaultRootWindow(display)),
      has_damage_(has_damage),
      damage_event_(damage_event),
      message_atom_(XInternAtom(display, "HOOK.MESSAGE.CODE", False)),
      wm_state_atom_(XInternAtom(display, "WM_STATE", False)),
      geometry_(new Geometry(this)),
      poster_(new Poster(this)) {}

X11Watcher::~X11Watcher() {
  if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
    // The process is exiting from the watcher thread itself (a fatal connection error ends in
    // exit()): nothing to wait for.
    thread_.detach();
  } else if (thread_.joinable()) {
    stop_.store(true, std::memory_order_release);
    Wake();
    thread_.join();
  } else {
    XCloseDisplay(display_);
  }
  if (wake_fd_ >= 0) close(wake_fd_);
}

bool X11Watcher::Install(HookKind kind, uint32_t handle) {
  if (kind == kContentHook && !has_damage_) return false;
  {
    zplat::MutexLock lock(&post_mu_);
    handles_[kind] = handle;
  }
  Wake();
  return true;
}

bool X11Watcher::Remove(HookKind kind, uint32_t handle) {
  {
    zplat::MutexLock lock(&post_mu_);
    if (handle == 0 || handles_[kind] != handle) return false;
    handles_[kind] = 0;
  }
  Wake();
  return true;
}

void X11Watcher::Wake() {
  const uint64_t one = 1;
  if (write(wake_fd_, &one, sizeof one) < 0) {
    // Only a full counter fails, and then the thread has a wake-up pending anyway.
  }
}

void X11Watcher::Run() {
  pthread_setname_np(pthread_self(), "oculet");
  const int x_fd = ConnectionNumber(display_);
  while (!stop_.load(std::memory_order_acquire)) {
    if (ProcessBatch()) continue;
    pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      uint64_t n;
      if (read(wake_fd_, &n, sizeof n) < 0) {
        // Already drained by an earlier wake-up.
      }
    }
  }
  XCloseDisplay(display_);
}

bool X11Watcher::ProcessBatch() {
  zplat::MutexLock lock(&post_mu_);
  ReconcileDamage();
  // Reading without flushing: the posts of the whole batch leave in one write below.
  for (int n = 0; n < kBatchEvents && XEventsQueued(display_, QueuedAfterReading) > 0; ++n) {
    XEvent event;
    XNextEvent(display_, &event);
    Handle(event);
  }
  XFlush(display_);
  return XEventsQueued(display_, QueuedAlready) > 0;
}

void X11Watcher::Post(HookKind kind, uint32_t message, Window window) {
  if (handles_[kind] == 0 || window == 0) return;
  Dispatch(message, static_cast<WindowId>(window), 0, 0, *geometry_, *poster_);
}

void X11Watcher::Handle(XEvent& event) {
  if (event.type == damage_event_ && has_damage_) {
    const auto& d = reinterpret_cast<const XDamageNotifyEvent&>(event);
    XDamageSubtract(display_, d.damage, None, None);
    if (!top_of_.count(d.drawable)) return;
    geometry_->Hint(d.drawable, d.geometry.x, d.geometry.y, d.geometry.width, d.geometry.height);
    Post(kContentHook, kPaint, d.drawable);
    geometry_->ClearHint();
    return;
  }
  switch (event.type) {
    case Expose: {
      const XExposeEvent& e = event.xexpose;
      if (e.count != 0) return;  // only the last of a series
      if (e.window == root_ || top_of_.count(e.window)) {
        Post(kQueueHook, kPaint, e.window);
      } else if (auto it = tops_.find(e.window); it != tops_.end() && it->second.client) {
        Post(kQueueHook, kNonClientPaint, it->second.client);
      }
      return;
    }
    case FocusIn:
    case FocusOut: {
      const XFocusChangeEvent& f = event.xfocus;
      if (f.mode == NotifyGrab || f.mode == NotifyUngrab) return;
      if (f.detail == NotifyInferior || f.detail == NotifyPointer || f.detail == NotifyPointerRoot ||
          f.detail == NotifyDetailNone) {
        return;  // the window's activation did not change
      }
      if (!top_of_.count(f.window)) return;
      Post(kFocusHook, kNonClientActivate, f.window);
      Post(kFocusHook, kActivate, f.window);
      return;
    }
    case CreateNotify:
    case DestroyNotify:
    case MapNotify:
    case UnmapNotify:
    case ConfigureNotify:
    case ReparentNotify:
      HandleRootChild(event);
      return;
    default:
      return;
  }
}

// Structure events arrive through the root's substructure selection only.
void X11Watcher::HandleRootChild(XEvent& event) {
  switch (event.type) {
    case CreateNotify:
      if (event.xcreatewindow.parent == root_) Track(event.xcreatewindow.window);
      return;
    case DestroyNotify:
      if (event.xdestroywindow.event == root_) Untrack(event.xdestroywindow.window);
      return;
    case ReparentNotify: {
      const XReparentEvent& r = event.xreparent;
      if (r.event != root_) return;
      if (r.parent == root_) {
        Track(r.window);
      } else {
        Untrack(r.window);
      }
      return;
    }
    case MapNotify: {
      if (event.xmap.event != root_) return;
      auto it = tops_.find(event.xmap.window);
      if (it == tops_.end()) return;
      it->second.viewable = true;
      ResolveClient(it->second);
      Post(kQueueHook, kWholeWindow, it->second.client);
      return;
    }
    case UnmapNotify: {
      if (event.xunmap.event != root_) return;
      if (auto it = tops_.find(event.xunmap.window); it != tops_.end()) it->second.viewable = false;
      return;
    }
    case ConfigureNotify: {
      const XConfigureEvent& c = event.xconfigure;
      if (c.event != root_) return;
      auto it = tops_.find(c.window);
      if (it == tops_.end()) return;
      TopLevel& top = it->second;
      const bool changed = top.x != c.x || top.y != c.y || top.width != static_cast<unsigned>(c.width) ||
                           top.height != static_cast<unsigned>(c.height) ||
                           top.border != static_cast<unsigned>(c.border_width);
      top.x = c.x;
      top.y = c.y;
      top.width = static_cast<unsigned>(c.width);
      top.height = static_cast<unsigned>(c.height);
      top.border = static_cast<unsigned>(c.border_width);
      // A change of stacking alone shows nothing new of this window; what it uncovers elsewhere
      // arrives as Expose.
      if (changed && top.viewable && top.client) Post(kQueueHook, kWholeWindow, top.client);
      return;
    }
    default:
      return;
  }
}

void X11Watcher::Track(Window window) {
  if (tops_.count(window)) return;
  XWindowAttributes a;
  if (!XGetWindowAttributes(display_, window, &a) || a.c_class == InputOnly) return;
  TopLevel top;
  top.frame = window;
  top.x = a.x;
  top.y = a.y;
  top.width = static_cast<unsigned>(a.width);
  top.height = static_cast<unsigned>(a.height);
  top.border = static_cast<unsigned>(a.border_width);
  top.viewable = a.map_state == IsViewable;
  TopLevel& stored = tops_[window] = top;
  if (stored.viewable) ResolveClient(stored);
}

void X11Watcher::Untrack(Window window) {
  auto it = tops_.find(window);
  if (it == tops_.end()) return;
  SetDamage(it->second, false);
  ForgetClient(it->second);
  tops_.erase(it);
}

// A client can be seen as a top-level of its own (learnt late, after the window manager had
// already framed it) and as the client of its frame: only the record it points to lets it go.
bool X11Watcher::ForgetClient(const TopLevel& top) {
  auto c = top_of_.find(top.client);
  if (c == top_of_.end() || c->second != top.frame) return false;
  top_of_.erase(c);
  return true;
}

void X11Watcher::ResolveClient(TopLevel& top) {
  const Window client = FindClient(top.frame);
  if (client != top.client) {
    if (top.client) {
      SetDamage(top, false);
      if (ForgetClient(top) && top.client != top.frame) XSelectInput(display_, top.client, NoEventMask);
    }
    top.client = client;
    if (client == top.frame) {
      XSelectInput(display_, client, ExposureMask | FocusChangeMask);
    } else {
      XSelectInput(display_, top.frame, ExposureMask);
      XSelectInput(display_, client, ExposureMask | FocusChangeMask);
    }
  }
  top_of_[client] = top.frame;
  SetDamage(top, damage_on_);
}

// The window that the window manager marks with WM_STATE, searched breadth first below the
// top-level; the top-level itself when none is marked (no window manager, override-redirect).
Window X11Watcher::FindClient(Window frame) {
  std::vector<Window> level = {frame};
  for (int depth = 0; depth < kClientSearchDepth && !level.empty(); ++depth) {
    std::vector<Window> next;
    for (Window w : level) {
      if (HasWmState(w)) return w;
      Window root, parent;
      Window* children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(display_, w, &root, &parent, &children, &count)) continue;
      next.insert(next.end(), children, children + count);
      if (children) XFree(children);
    }
    level.swap(next);
  }
  return frame;
}

bool X11Watcher::HasWmState(Window window) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;  // NOLINT(runtime/int): Xlib's types
  unsigned char* data = nullptr;
  const int rc = XGetWindowProperty(display_, window, wm_state_atom_, 0, 0, False, AnyPropertyType, &type,
                                    &format, &items, &after, &data);
  if (data) XFree(data);
  return rc == Success && type != None;
}

void X11Watcher::SetDamage(TopLevel& top, bool on) {
  if (on && !top.damage && top.client) {
    top.damage = XDamageCreate(display_, top.client, XDamageReportNonEmpty);
  } else if (!on && top.damage) {
    XDamageDestroy(display_, top.damage);  // an error when the window is gone already: dropped
    top.damage = 0;
  }
}

void X11Watcher::ReconcileDamage() {
  const bool want = handles_[kContentHook] != 0;
  if (want == damage_on_) return;
  damage_on_ = want;
  for (auto& [window, top] : tops_) SetDamage(top, want);
}

}  // namespace oculet
