/*
 * Keeps one process-wide table of windows and turns messages, paint requests and timer ticks into
 * calls of a window's procedure. These calls go through CallProc, which takes a share of the
 * procedure under the lock and runs it after letting go, so a procedure may call back into the
 * functions here. Posting and sending look up the owner thread and leave delivery to its queue;
 * the functions in internal are the way back from there. Handles are looked up again at each step,
 * because a window may go away whenever the lock is free.
 */
#include "platform/window.h"

#include <strings.h>

#include <algorithm>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/msgqueue_internal.h"
#include "platform/mutex.h"

namespace zplat {
namespace {

// Orders names without regard to case, so "Foo" and "FOO" are one key in both the property maps
// and the table of message names.
struct NoCase {
  bool operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};

struct Window {
  ThreadId owner = 0;
  Hwnd parent = 0;
  // Shared so that a running procedure stays alive when its own window is erased during the call.
  std::shared_ptr<WindowProc> proc;
  std::map<std::string, intptr_t, NoCase> props;
  int32_t x = 0, y = 0;  // the place in the parent's client area
  // Left and top stay 0, so right and bottom are also the width and the height.
  Rect client;
  Rect update;  // empty: nothing to paint
  std::map<uintptr_t, uintptr_t> timers;  // window timer id -> thread timer id
  // Set once by DestroyWindow. From then on Find no longer gives the window, while the entry stays
  // until kMsgDestroy has been handled.
  bool destroying = false;
};

// Every window, under one lock; the lock is never held while a procedure runs.
struct Windows {
  Mutex mu;
  std::unordered_map<Hwnd, Window> all GUARDED_BY(mu);
  Hwnd next GUARDED_BY(mu) = 0x10000;  // handles look like the platform's: never small, never reused
  std::map<std::string, uint32_t, NoCase> names GUARDED_BY(mu);
  uint32_t next_message GUARDED_BY(mu) = kFirstRegisteredMessage;
};

Windows& W() {
  static auto* w = new Windows;  // outlives threads that end after the program's exit handlers
  return *w;
}

// The result may be used only while the lock is held, since the entry can be erased afterwards.
// Code that runs inside kMsgDestroy already sees its window as gone: IsWindow is false and GetProp
// gives 0.
Window* Find(Windows& w, Hwnd h) REQUIRES(w.mu) {
  auto it = w.all.find(h);
  return it == w.all.end() || it->second.destroying ? nullptr : &it->second;
}

// The bounding box of both: (10,10,20,20) and (30,0,40,5) give (10,0,40,20). An empty operand is
// skipped, as its zeros would otherwise stretch the box to the origin.
Rect Union(const Rect& a, const Rect& b) {
  if (a.Empty()) return b;
  if (b.Empty()) return a;
  return Rect{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
              std::max(a.bottom, b.bottom)};
}

// Rectangles that do not meet would give inverted edges; these become the all-zero rectangle.
Rect Intersect(const Rect& a, const Rect& b) {
  Rect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
         std::min(a.bottom, b.bottom)};
  return r.Empty() ? Rect{} : r;
}

// Runs the procedure on the calling thread, so getting to the owner thread first is up to the
// caller.
intptr_t CallProc(Hwnd h, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  std::shared_ptr<WindowProc> proc;
  {
    Windows& w = W();
    MutexLock lk(&w.mu);
    auto it = w.all.find(h);
    // kMsgDestroy still reaches a window that is being destroyed.
    if (it == w.all.end() || (it->second.destroying && message != kMsgDestroy)) return 0;
    proc = it->second.proc;
  }
  return proc && *proc ? (*proc)(h, message, wParam, lParam) : 0;
}

}  // namespace

namespace internal {

// Must test the same condition as TakePaintMessage, or the queue would be told of a paint message
// that it cannot take.
bool HasPaintMessage(ThreadId self) {
  Windows& w = W();
  MutexLock lk(&w.mu);
  return std::any_of(w.all.begin(), w.all.end(), [self](const auto& e) {
    return e.second.owner == self && !e.second.destroying && !e.second.update.Empty();
  });
}

bool TakePaintMessage(ThreadId self, Message* msg) {
  Windows& w = W();
  MutexLock lk(&w.mu);
  // The table is unordered, so the order in which several windows get painted is not fixed.
  for (const auto& [h, win] : w.all) {
    if (win.owner == self && !win.destroying && !win.update.Empty()) {
      // The update area stays until the window validates it, as the platform's does.
      *msg = Message{kMsgPaint, 0, 0, 0, h};
      return true;
    }
  }
  return false;
}

void DispatchToWindow(const Message& msg) {
  // A message queued for a window that has since been destroyed ends here, because CallProc no
  // longer finds a window to call.
  const intptr_t r = CallProc(msg.hwnd, msg.message, msg.wParam, msg.lParam);
  (void)r;
  if (msg.message == kMsgPaint) {
    // A procedure that did not validate would get kMsgPaint for ever: the default handling
    // validates after it.
    ValidateWindow(msg.hwnd);
  }
}

// The entries are erased without kMsgDestroy: the thread that would have handled it has ended.
void DropWindowsOf(ThreadId ended) {
  Windows& w = W();
  MutexLock lk(&w.mu);
  for (auto it = w.all.begin(); it != w.all.end();) {
    it = it->second.owner == ended ? w.all.erase(it) : std::next(it);
  }
}

}  // namespace internal

Hwnd CreateWindow(WindowProc proc, Hwnd parent) {
  // Done before the window is in the table, so no other thread can find it before this call has
  // finished.
  internal::EnsureQueue();
  Windows& w = W();
  MutexLock lk(&w.mu);
  const Hwnd h = w.next;
  w.next += 4;
  Window& win = w.all[h];
  win.owner = CurrentThreadId();
  win.parent = parent;
  win.proc = std::make_shared<WindowProc>(std::move(proc));
  return h;
}

bool DestroyWindow(Hwnd hwnd) {
  std::vector<Hwnd> children;
  {
    Windows& w = W();
    MutexLock lk(&w.mu);
    if (!Find(w, hwnd)) return false;
    for (const auto& [h, win] : w.all) {
      // Collected first, because each recursive call takes the lock itself and erases from this
      // table.
      if (win.parent == hwnd && !win.destroying) children.push_back(h);
    }
  }
  for (Hwnd child : children) DestroyWindow(child);
  std::vector<uintptr_t> timers;
  {
    Windows& w = W();
    MutexLock lk(&w.mu);
    Window* win = Find(w, hwnd);
    if (!win) return false;  // destroyed meanwhile by a child's procedure
    // Marked under the lock, so a second call for the same handle, from a procedure or from
    // another thread, returns false and kMsgDestroy is sent once.
    win->destroying = true;
    for (const auto& [id, timer] : win->timers) timers.push_back(timer);
  }
  for (uintptr_t t : timers) KillThreadTimer(t);
  CallProc(hwnd, kMsgDestroy, 0, 0);
  Windows& w = W();
  MutexLock lk(&w.mu);
  w.all.erase(hwnd);
  return true;
}

bool IsWindow(Hwnd hwnd) {
  Windows& w = W();
  MutexLock lk(&w.mu);
  return Find(w, hwnd) != nullptr;
}

Hwnd GetParent(Hwnd hwnd) {
  Windows& w = W();
  MutexLock lk(&w.mu);
  const Window* win = Find(w, hwnd);
  return win ? win->parent : 0;
}

ThreadId GetWindowThreadId(Hwnd hwnd) {
  Windows& w = W();
  MutexLock lk(&w.mu);
  const Window* win = Find(w, hwnd);
  return win ? win->owner : 0;
}

bool PostMessage(Hwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  const ThreadId owner = GetWindowThreadId(hwnd);
  // The window may still go away between the lookup and the delivery; dispatching then finds
  // nothing to call.
  return owner != 0 && internal::PostToThread(owner, Message{message, wParam, lParam, 0, hwnd});
}

intptr_t SendMessage(Hwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  const ThreadId owner = GetWindowThreadId(hwnd);
  if (owner == 0) return 0;
  intptr_t result = 0;
  // The handle is looked up again when the call runs on the owner, so a window destroyed during
  // the wait gives 0.
  internal::SendToThread(owner, [=] { return CallProc(hwnd, message, wParam, lParam); }, &result);
  return result;
}

uint32_t RegisterWindowMessage(const std::string& name) {
  if (name.empty()) return 0;
  Windows& w = W();
  MutexLock lk(&w.mu);
  auto it = w.names.find(name);
  if (it != w.names.end()) return it->second;
  // Checked after the lookup, so names that are already registered keep their ids when all 16384
  // are used up.
  if (w.next_message > kLastRegisteredMessage) return 0;
  const uint32_t id = w.next_message++;
  w.names.emplace(name, id);
  return id;
}

bool SetProp(Hwnd hwnd, const std::string& name, intptr_t value) {
  Windows& w = W();
  MutexLock lk(&w.mu);
  Window* win = Find(w, hwnd);
  if (!win) return false;
  win->props[name] = value;
  return true;
}

intptr_t GetProp(Hwnd hwnd, const std::string& name) {
  Windows& w = W();
  MutexLock lk(&w.mu);
  const Window* win = Find(w, hwnd);
  if (!win) return 0;
  auto it = win->props.find(name);
  return it == win->props.end() ? 0 : it->second;
}

intptr_t RemoveProp(Hwnd hwnd, const std::string& name) {
  Windows& w = W();
  MutexLock lk(&w.mu);
  Window* win = Find(w, hwnd);
  if (!win) return 0;
  auto it = win->props.find(name);
  if (it == win->props.end()) return 0;
  const intptr_t value = it->second;
  win->props.erase(it);
  return value;
}

bool SetClientSize(Hwnd hwnd, int32_t width, int32_t height) {
  Windows& w = W();
  MutexLock lk(&w.mu);
  Window* win = Find(w, hwnd);
  if (!win) return false;
  win->client = Rect{0, 0, std::max(width, 0), std::max(height, 0)};
  // Shrinking cuts the pending area to the new size. Growing adds nothing to it, so the new part
  // needs its own InvalidateRect.
  win->update = Intersect(win->update, win->client);
  return true;
}

bool GetClientRect(Hwnd hwnd, Rect* rect) {
  Windows& w = W();
  MutexLock lk(&w.mu);
  const Window* win = Find(w, hwnd);
  if (!win || !rect) return false;
  *rect = win->client;
  return true;
}

bool MoveWindow(Hwnd hwnd, int32_t x, int32_t y, int32_t width, int32_t height) {
  {
    Windows& w = W();
    MutexLock lk(&w.mu);
    Window* win = Find(w, hwnd);
    if (!win) return false;
    win->x = x;
    win->y = y;
  }
  // The lock is let go first because SetClientSize takes it itself.
  return SetClientSize(hwnd, width, height);
}

bool GetWindowPlace(Hwnd hwnd, Rect* rect) {
  Windows& w = W();
  MutexLock lk(&w.mu);
  const Window* win = Find(w, hwnd);
  if (!win || !rect) return false;
  *rect = Rect{win->x, win->y, win->x + win->client.right, win->y + win->client.bottom};
  return true;
}

Hwnd ChildWindowFromPoint(Hwnd parent, int32_t x, int32_t y) {
  Windows& w = W();
  MutexLock lk(&w.mu);
  if (!Find(w, parent)) return 0;
  Hwnd found = 0;  // handles grow with creation: the smallest is the first created
  for (const auto& [h, win] : w.all) {
    // The table has no order, so the smallest matching handle is kept while the search goes
    // through all entries.
    if (win.parent != parent || win.destroying || (found && h > found)) continue;
    // 64 bits, because the difference of two 32-bit coordinates can overflow: 2000000000 -
    // (-2000000000) does not fit. A child at x = 10 with width 100 holds 10 to 109.
    const int64_t dx = int64_t{x} - win.x, dy = int64_t{y} - win.y;
    if (dx >= 0 && dy >= 0 && dx < win.client.right && dy < win.client.bottom) found = h;
  }
  return found;
}

bool InvalidateRect(Hwnd hwnd, const Rect* rect) {
  ThreadId owner;
  {
    Windows& w = W();
    MutexLock lk(&w.mu);
    Window* win = Find(w, hwnd);
    if (!win) return false;
    // In a client area of 100 x 100, (90,90,150,150) adds (90,90,100,100).
    const Rect added = rect ? Intersect(*rect, win->client) : win->client;
    if (added.Empty()) return true;
    win->update = Union(win->update, added);
    owner = win->owner;
  }
  // No message is posted: the stored area is what makes HasPaintMessage true, and the wake-up lets
  // a waiting owner look again.
  internal::WakeThread(owner);
  return true;
}

bool GetUpdateRect(Hwnd hwnd, Rect* rect) {
  Windows& w = W();
  MutexLock lk(&w.mu);
  const Window* win = Find(w, hwnd);
  if (!win || win->update.Empty()) return false;
  if (rect) *rect = win->update;
  return true;
}

bool ValidateWindow(Hwnd hwnd, Rect* rect) {
  Windows& w = W();
  MutexLock lk(&w.mu);
  Window* win = Find(w, hwnd);
  if (!win) return false;
  if (rect) *rect = win->update;
  win->update = Rect{};
  return true;
}

bool SetTimer(Hwnd hwnd, uintptr_t id, uint32_t elapseMs) {
  const ThreadId owner = GetWindowThreadId(hwnd);
  if (owner == 0) return false;
  // Without this the earlier thread timer of the same id would go on ticking with nothing left
  // that names it.
  KillTimer(hwnd, id);
  const uintptr_t timer = internal::SetTimerOn(
      owner, elapseMs, [hwnd, id](uintptr_t, uint32_t) { CallProc(hwnd, kMsgTimer, id, 0); });
  if (timer == 0) return false;
  {
    Windows& w = W();
    MutexLock lk(&w.mu);
    // DestroyWindow stops just the timers it finds in this map, so one that comes too late for it
    // has to be stopped here.
    if (Window* win = Find(w, hwnd)) {
      win->timers[id] = timer;
      return true;
    }
  }
  KillThreadTimer(timer);  // the window went away meanwhile
  return false;
}

bool KillTimer(Hwnd hwnd, uintptr_t id) {
  uintptr_t timer = 0;
  {
    Windows& w = W();
    MutexLock lk(&w.mu);
    Window* win = Find(w, hwnd);
    if (!win) return false;
    auto it = win->timers.find(id);
    if (it == win->timers.end()) return false;
    timer = it->second;
    // Taken out under the lock, so two callers cannot both stop the same thread timer.
    win->timers.erase(it);
  }
  return KillThreadTimer(timer);
}

}  // namespace zplat
