// The event sources on X11: one thread with its own X connection watches the root window and
// every top-level window and posts the rectangles of what changed to the target window.
//
// What each source listens to and the message each event stands for:
//   content hook  DamageNotify on a client window          -> paint (its client area)
//   queue hook    Expose on a client window or the root     -> paint
//                 Expose on a frame around a client         -> non-client paint (the frame)
//                 MapNotify, ConfigureNotify (moved/sized)  -> whole window (client, then frame)
//   focus hook    FocusIn/FocusOut on a client window       -> non-client activate, then activate
// A top-level is a child of the root (the frame, under a reparenting window manager); its client
// is the window inside it that carries WM_STATE, or the top-level itself.
//
// Threads: Start, Install and Remove run on the caller's thread; everything that touches the X
// connection after Start runs on the watcher thread. post_mu_ is held by the watcher while it
// handles a batch of events and flushes its posts, and by Install/Remove while they change the
// handles, so once Remove returns no message of that kind goes out any more.
//
// X errors on this connection (a window that vanished between its event and our query) are
// counted and dropped by a hook on this display only; the process's own error handler is not
// replaced. A window that cannot be read is reported as the all-zero rectangle.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <unordered_map>

#include "oculet/dispatcher.h"
#include "oculet/hooks.h"
#include "platform/mutex.h"

namespace oculet {

class X11Watcher : public EventSources {
 public:
  // Opens the display named by DISPLAY, selects the root's events, learns the existing top-level
  // windows and starts the thread. Null when the display cannot be opened.
  static std::unique_ptr<X11Watcher> Start();
  // Stops the thread and closes the connection (which frees every damage object and selection).
  ~X11Watcher() override;

  // The content hook needs the DAMAGE extension; the others always install.
  bool Install(HookKind kind, uint32_t handle) override;
  bool Remove(HookKind kind, uint32_t handle) override;

  // X errors dropped by every watcher in this process so far.
  static uint64_t ErrorsCaughtForTesting();

 private:
  struct TopLevel {
    Window frame = 0;
    Window client = 0;  // 0 until resolved at map time
    Damage damage = 0;
    bool viewable = false;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0;
  };

  class Geometry;
  class Poster;

  X11Watcher(Display* display, bool has_damage, int damage_event);
  void Run();
  void Wake();
  bool ProcessBatch() EXCLUDES(post_mu_);  // true when more events are already queued
  void Handle(XEvent& event) REQUIRES(post_mu_);
  void HandleRootChild(XEvent& event) REQUIRES(post_mu_);
  void Post(HookKind kind, uint32_t message, Window window) REQUIRES(post_mu_);

  void Track(Window window);
  void Untrack(Window window);
  void ResolveClient(TopLevel& top);
  bool ForgetClient(const TopLevel& top);  // true when the client pointed to this top-level
  Window FindClient(Window frame);
  bool HasWmState(Window window);
  void SetDamage(TopLevel& top, bool on);
  void ReconcileDamage() REQUIRES(post_mu_);

  Display* const display_;
  const Window root_;
  const bool has_damage_;
  const int damage_event_;  // DamageNotify's event type
  const Atom message_atom_;
  const Atom wm_state_atom_;
  int wake_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;

  zplat::Mutex post_mu_;
  uint32_t handles_[kHookCount] GUARDED_BY(post_mu_) = {};

  // Watcher thread only.
  bool damage_on_ = false;
  std::unordered_map<Window, TopLevel> tops_;  // by top-level window
  std::unordered_map<Window, Window> top_of_;  // client -> its top-level
  std::unique_ptr<Geometry> geometry_;
  std::unique_ptr<Poster> poster_;
};

}  // namespace oculet
