#include "platform/dnd/xdnd.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/dnd/drop_target.h"
#include "platform/dnd/xdnd_internal.h"
#include "platform/mutex.h"
#include "platform/ref.h"
#include "platform/window.h"

namespace zplat {
namespace {

// The protocol version this side speaks, and the oldest one it accepts from a source.
constexpr long kXdndVersion = 5;
constexpr long kOldestXdndVersion = 3;
// A source offers at most this many formats in XdndTypeList that we look at; more is not a drag
// any program makes, and the bound keeps a hostile list from sizing our allocation.
constexpr long kMaxTypes = 256;
// Dropped data larger than this is refused, whether it comes in one piece or by the INCR
// transfer (in pieces, what sources do beyond their request size, say for a drop of many files).
constexpr long kMaxDataBytes = 16 * 1024 * 1024;
// XdndStatus flags: accepted, and "send a position for every move" (no quiet rectangle).
constexpr long kStatusAccept = 1;
constexpr long kStatusSendPositions = 2;

std::atomic<uint32_t> g_patience_ms{0};

uint32_t PatienceMs() {
  const uint32_t ms = g_patience_ms.load();
  return ms ? ms : kSelectionPatienceMs;
}

struct Atoms {
  Atom aware, enter, position, status, leave, drop, finished, selection, type_list;
  Atom copy, move, link, ask, incr, data;
};

const char* const kAtomNames[] = {"XdndAware",     "XdndEnter",      "XdndPosition",   "XdndStatus",
                                  "XdndLeave",     "XdndDrop",       "XdndFinished",   "XdndSelection",
                                  "XdndTypeList",  "XdndActionCopy", "XdndActionMove", "XdndActionLink",
                                  "XdndActionAsk", "INCR",           "ZV_XDND_DATA"};
static_assert(sizeof(kAtomNames) / sizeof(kAtomNames[0]) == sizeof(Atoms) / sizeof(Atom));

uint32_t EffectsOfAction(const Atoms& a, Atom action) {
  if (action == a.copy) return kDropEffectCopy;
  if (action == a.move) return kDropEffectMove;
  if (action == a.link) return kDropEffectLink;
  if (action == a.ask) return kDropEffectCopy | kDropEffectMove | kDropEffectLink;
  // A private or unknown action: the source moves the data somehow; copying is what it offers.
  return kDropEffectCopy;
}

Atom ActionOfEffect(const Atoms& a, uint32_t effect, Atom requested) {
  const bool plain = requested == a.copy || requested == a.move || requested == a.link;
  if (plain && (effect & EffectsOfAction(a, requested))) return requested;
  if (effect & kDropEffectCopy) return a.copy;
  if (effect & kDropEffectMove) return a.move;
  if (effect & kDropEffectLink) return a.link;
  return None;
}

std::atomic<bool> g_x_error{false};

int NoteXError(Display*, XErrorEvent*) {
  g_x_error = true;
  return 0;
}

// Runs X requests that name the drag source's window or atoms: another program's, which may be
// gone or wrong at any moment. Their errors are noted instead of ending the program (Xlib's
// default); false when one came. Errors of earlier requests still go to the program's handler.
// The lock keeps one trap at a time: the error handler is process-wide, Xlib's state rather than
// a field here (the flag stays atomic, as the handler may run for another thread's display).
template <typename F>
bool Trapped(Display* dpy, F&& requests) {
  static Mutex mu;
  MutexLock hold(&mu);
  XSync(dpy, False);
  g_x_error = false;
  XErrorHandler old = XSetErrorHandler(NoteXError);
  requests();
  XSync(dpy, False);
  XSetErrorHandler(old);
  return !g_x_error;
}

class XdndData;

struct Drag {
  Window source = None;
  long version = 0;
  XdndData* data = nullptr;  // one reference
  Hwnd over = 0;             // the registered window under the pointer: the tied one or a descendant
  bool entered = false;      // DragEnter went to its target
  Point last;                // in its client coordinates
  uint32_t allowed = 0;
  uint32_t answered = kDropEffectNone;
  Atom requested = None;
};

struct Tie {
  Hwnd hwnd = 0;
  Display* dpy = nullptr;
  Window xid = None;
  Atoms atoms{};
  Drag drag;  // touched only by the display's thread
};

struct Ties {
  Mutex mu;
  std::map<Hwnd, std::shared_ptr<Tie>> all GUARDED_BY(mu);
};

Ties& T() {
  static auto* t = new Ties;
  return *t;
}

std::shared_ptr<Tie> FindTie(Hwnd hwnd) {
  Ties& t = T();
  MutexLock hold(&t.mu);
  auto it = t.all.find(hwnd);
  return it == t.all.end() ? nullptr : it->second;
}

std::shared_ptr<Tie> FindTie(Display* dpy, Window xid) {
  Ties& t = T();
  MutexLock hold(&t.mu);
  for (const auto& [h, tie] : t.all) {
    if (tie->dpy == dpy && tie->xid == xid) return tie;
  }
  return nullptr;
}

// The data object of one drag: reads the source's XdndSelection into a property of the target's
// X window.
class XdndData final : public DataObject {
 public:
  XdndData(Display* dpy, Window xid, const Atoms& atoms, std::vector<Atom> types,
           std::vector<std::string> names)
      : dpy_(dpy), xid_(xid), atoms_(atoms), types_(std::move(types)), names_(std::move(names)) {}

  int32_t AddRef() override { return ++refs_; }
  int32_t Release() override {
    const int32_t n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  std::vector<std::string> Formats() override { return names_; }
  bool GetData(const std::string& format, std::string* bytes) override;

  void SetTime(Time t) { time_ = t; }
  // The drag is over: nothing more can be read.
  void End() { alive_ = false; }

 private:
  using Clock = std::chrono::steady_clock;

  ~XdndData() = default;
  // Waits for the source's answer to our request for `target`, or (target None) for a new piece
  // of an INCR transfer in `property`; false when none came before the deadline.
  bool WaitFor(Atom target, Atom property, Clock::time_point deadline, XEvent* out);
  // Reads the pieces of an INCR transfer of at least `announced` bytes into `bytes`; false when
  // the source stops before the end or the data would pass the bound.
  bool ReadIncr(Atom property, unsigned long announced, Clock::time_point deadline, std::string* bytes);

  std::atomic<int32_t> refs_{1};
  std::atomic<bool> alive_{true};
  Display* dpy_;
  Window xid_;
  Atoms atoms_;
  std::vector<Atom> types_;
  std::vector<std::string> names_;
  Time time_ = CurrentTime;
};

// The events of a transfer that a data object takes from the queue: SelectionNotify to our
// window (while it waits for an answer) or the changes of the property that carries the pieces.
// Other events stay queued for the program.
struct Awaited {
  Window window;
  Atom property;  // None: SelectionNotify
};

Bool IsAwaited(Display*, XEvent* ev, XPointer arg) {
  const auto* want = reinterpret_cast<const Awaited*>(arg);
  if (want->property == None) return ev->type == SelectionNotify && ev->xselection.requestor == want->window;
  return ev->type == PropertyNotify && ev->xproperty.window == want->window &&
         ev->xproperty.atom == want->property;
}

bool XdndData::WaitFor(Atom target, Atom property, Clock::time_point deadline, XEvent* out) {
  Awaited want{xid_, target != None ? None : property};
  for (;;) {
    XEvent ev;
    while (XCheckIfEvent(dpy_, &ev, IsAwaited, reinterpret_cast<XPointer>(&want))) {
      // Late answers to an earlier request that gave up, and our own deletions, are passed over.
      const bool answer = ev.type == SelectionNotify && ev.xselection.selection == atoms_.selection &&
                          ev.xselection.target == target;
      const bool piece = ev.type == PropertyNotify && ev.xproperty.state == PropertyNewValue;
      if (answer || piece) {
        *out = ev;
        return true;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno != EINTR) return false;
    if (r > 0 && (p.revents & (POLLERR | POLLHUP))) return false;
    XEventsQueued(dpy_, QueuedAfterReading);
  }
}

// One value of a window property, freed with the holder.
struct Property {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* value = nullptr;
  bool read = false;

  Property(Display* dpy, Window w, Atom property) {
    read = XGetWindowProperty(dpy, w, property, 0, kMaxDataBytes / 4, False, AnyPropertyType, &type, &format,
                              &count, &after, &value) == Success;
  }
  ~Property() {
    if (value) XFree(value);
  }
  Property(const Property&) = delete;
  Property& operator=(const Property&) = delete;
  // Bytes of format 8, complete.
  bool Bytes() const { return read && value && format == 8 && after == 0; }
};

bool XdndData::ReadIncr(Atom property, unsigned long announced, Clock::time_point deadline,
                        std::string* bytes) {
  if (announced > static_cast<unsigned long>(kMaxDataBytes)) return false;
  // The pieces come as new values of our property, each after we deleted the one before; the
  // deletion of the INCR note starts the transfer. Our window hears of property changes only
  // while the transfer runs, added to whatever the program selected on it.
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(dpy_, xid_, &attrs)) return false;
  const long own_mask = attrs.your_event_mask;
  if (!(own_mask & PropertyChangeMask)) XSelectInput(dpy_, xid_, own_mask | PropertyChangeMask);
  XDeleteProperty(dpy_, xid_, property);
  XFlush(dpy_);
  std::string got;
  bool ok = false;
  for (XEvent ev; WaitFor(None, property, deadline, &ev);) {
    Property piece(dpy_, xid_, property);
    // A piece that cannot be taken stays where it is: deleting it would ask for the next one.
    if (!piece.Bytes() || got.size() + piece.count > static_cast<size_t>(kMaxDataBytes)) break;
    XDeleteProperty(dpy_, xid_, property);
    XFlush(dpy_);
    if (piece.count == 0) {  // the empty piece ends the transfer
      ok = true;
      break;
    }
    got.append(reinterpret_cast<const char*>(piece.value), piece.count);
  }
  if (!(own_mask & PropertyChangeMask)) {
    XSelectInput(dpy_, xid_, own_mask);
    // The program did not ask for the property changes that came meanwhile.
    XSync(dpy_, False);
    Awaited changes{xid_, property};
    XEvent ev;
    while (XCheckIfEvent(dpy_, &ev, IsAwaited, reinterpret_cast<XPointer>(&changes))) {
    }
  }
  if (ok) *bytes = std::move(got);
  return ok;
}

bool XdndData::GetData(const std::string& format, std::string* bytes) {
  if (!alive_ || !bytes) return false;
  auto it = std::find(names_.begin(), names_.end(), format);
  if (it == names_.end()) return false;
  const Atom target = types_[static_cast<size_t>(it - names_.begin())];
  // The source gets this long for the whole transfer, its pieces included.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(PatienceMs());
  XDeleteProperty(dpy_, xid_, atoms_.data);
  XConvertSelection(dpy_, atoms_.selection, target, atoms_.data, xid_, time_);
  XFlush(dpy_);
  XEvent note;
  if (!WaitFor(target, None, deadline, &note) || note.xselection.property == None) return false;
  const Atom property = note.xselection.property;
  const Property first(dpy_, xid_, property);
  // An INCR transfer that is refused is left as it stands (the next request clears our
  // property); the source gives up on its own.
  if (first.read && first.value && first.type == atoms_.incr && first.format == 32 && first.count == 1) {
    // A lower bound of the size, as a long (format 32 comes as longs).
    const unsigned long announced = *reinterpret_cast<const unsigned long*>(first.value);
    return ReadIncr(property, announced, deadline, bytes);
  }
  XDeleteProperty(dpy_, xid_, property);
  if (!first.Bytes() || first.type == atoms_.incr) return false;
  bytes->assign(reinterpret_cast<const char*>(first.value), first.count);
  return true;
}

// The window's registered drop target, or null. No reference is held across the call into it: its
// owner may delete it from inside the call (a handler that unregisters its window), and the
// registration's own reference keeps it counted until then.
DropTarget* TargetOf(Hwnd hwnd) {
  DropTarget* target = GetRegisteredDropTarget(hwnd);
  if (target) target->Release();
  return target;
}

void SendToSource(const Tie& tie, Atom type, long l1, long l2, long l3, long l4) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.display = tie.dpy;
  ev.xclient.window = tie.drag.source;
  ev.xclient.message_type = type;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(tie.xid);
  ev.xclient.data.l[1] = l1;
  ev.xclient.data.l[2] = l2;
  ev.xclient.data.l[3] = l3;
  ev.xclient.data.l[4] = l4;
  Trapped(tie.dpy, [&] { XSendEvent(tie.dpy, tie.drag.source, False, NoEventMask, &ev); });
}

void EndDrag(Tie& tie) {
  if (tie.drag.data) {
    tie.drag.data->End();
    tie.drag.data->Release();
  }
  tie.drag = Drag{};
}

uint32_t KeyState(const Tie& tie) {
  Window root, child;
  int rx, ry, wx, wy;
  unsigned int mask = 0;
  if (!XQueryPointer(tie.dpy, tie.xid, &root, &child, &rx, &ry, &wx, &wy, &mask)) return 0;
  uint32_t keys = 0;
  if (mask & Button1Mask) keys |= kKeyLButton;
  if (mask & Button3Mask) keys |= kKeyRButton;
  if (mask & Button2Mask) keys |= kKeyMButton;
  if (mask & ShiftMask) keys |= kKeyShift;
  if (mask & ControlMask) keys |= kKeyControl;
  if (mask & Mod1Mask) keys |= kKeyAlt;
  return keys;
}

// The formats of a drag: three in the message, or the source's XdndTypeList.
void ReadTypes(const Tie& tie, const XClientMessageEvent& m, std::vector<Atom>* types) {
  if (m.data.l[1] & 1) {
    Atom type = None;
    int fmt = 0;
    unsigned long count = 0, after = 0;
    unsigned char* got = nullptr;
    if (XGetWindowProperty(tie.dpy, static_cast<Window>(m.data.l[0]), tie.atoms.type_list, 0, kMaxTypes,
                           False, XA_ATOM, &type, &fmt, &count, &after, &got) == Success &&
        got && type == XA_ATOM && fmt == 32) {
      const auto* list = reinterpret_cast<const unsigned long*>(got);  // format 32 comes as longs
      for (unsigned long i = 0; i < count; ++i) {
        if (list[i] != None) types->push_back(list[i]);
      }
    }
    if (got) XFree(got);
    return;
  }
  for (int i = 2; i <= 4; ++i) {
    if (m.data.l[i] != None) types->push_back(static_cast<Atom>(m.data.l[i]));
  }
}

// The deepest window with a drop target under the point `pt` of the tied window's client area:
// the tied window itself, a child or a child's child..., as each holds the point by its place in
// its parent. `pt` becomes the point in that window's client coordinates. 0 when none.
Hwnd DropWindowAt(Hwnd top, Point* pt) {
  Hwnd found = TargetOf(top) ? top : 0;
  Point at = *pt;
  for (Hwnd h = top;;) {
    const Hwnd child = ChildWindowFromPoint(h, at.x, at.y);
    Rect place;
    if (!child || !GetWindowPlace(child, &place)) break;
    at = Point{at.x - place.left, at.y - place.top};
    h = child;
    if (TargetOf(child)) {
      found = child;
      *pt = at;
    }
  }
  return found;
}

void OnEnter(Tie& tie, const XClientMessageEvent& m) {
  const long version = (m.data.l[1] >> 24) & 0xff;
  if (version < kOldestXdndVersion) return;
  if (tie.drag.source != None) {
    // A new drag replaces one whose end we never heard of.
    if (tie.drag.entered) {
      if (DropTarget* target = TargetOf(tie.drag.over)) (void)target->DragLeave();
    }
    EndDrag(tie);
  }
  std::vector<Atom> types;
  std::vector<std::string> names;
  const bool read = Trapped(tie.dpy, [&] {
    ReadTypes(tie, m, &types);
    for (Atom a : types) {
      char* name = XGetAtomName(tie.dpy, a);
      names.push_back(name ? name : "");
      if (name) XFree(name);
    }
  });
  if (!read) return;  // the source is gone, or named atoms that do not exist
  tie.drag.source = static_cast<Window>(m.data.l[0]);
  tie.drag.version = std::min(version, kXdndVersion);
  tie.drag.data = new XdndData(tie.dpy, tie.xid, tie.atoms, std::move(types), std::move(names));
}

void OnPosition(Tie& tie, const XClientMessageEvent& m) {
  const unsigned long packed = static_cast<unsigned long>(m.data.l[2]);
  const int root_x = static_cast<int>((packed >> 16) & 0xffff), root_y = static_cast<int>(packed & 0xffff);
  Window child;
  int x = 0, y = 0;
  XWindowAttributes attrs;
  if (XGetWindowAttributes(tie.dpy, tie.xid, &attrs)) {
    XTranslateCoordinates(tie.dpy, attrs.root, tie.xid, root_x, root_y, &x, &y, &child);
  }
  Drag& d = tie.drag;
  Point at{x, y};
  const Hwnd over = DropWindowAt(tie.hwnd, &at);
  if (d.entered && over != d.over) {
    // From one registered window to another, or off them: the one left behind hears it leave.
    d.entered = false;
    if (DropTarget* target = TargetOf(d.over)) (void)target->DragLeave();
    if (tie.drag.source == None) return;  // the drag was ended during the call
  }
  d.over = over;
  d.last = at;
  d.requested = static_cast<Atom>(m.data.l[4]);
  d.allowed = EffectsOfAction(tie.atoms, d.requested);
  d.data->SetTime(static_cast<Time>(m.data.l[3]));
  uint32_t effect = d.allowed;
  bool ok = false;
  if (DropTarget* target = TargetOf(over)) {
    const uint32_t keys = KeyState(tie);
    if (!d.entered) {
      ok = d.entered = target->DragEnter(d.data, keys, d.last, &effect);
    } else {
      ok = target->DragOver(keys, d.last, &effect);
    }
  }
  if (tie.drag.source == None) return;  // the drag was ended during the call
  d.answered = ok ? effect : kDropEffectNone;
  const Atom action = ActionOfEffect(tie.atoms, d.answered, d.requested);
  SendToSource(tie, tie.atoms.status, (action != None ? kStatusAccept : 0) | kStatusSendPositions, 0, 0,
               static_cast<long>(action));
}

void OnLeave(Tie& tie) {
  if (tie.drag.entered) {
    if (DropTarget* target = TargetOf(tie.drag.over)) (void)target->DragLeave();
  }
  EndDrag(tie);
}

void OnDrop(Tie& tie, const XClientMessageEvent& m) {
  Drag& d = tie.drag;
  d.data->SetTime(static_cast<Time>(m.data.l[2]));
  uint32_t effect = kDropEffectNone;
  DropTarget* target = TargetOf(d.over);
  if (target && d.entered) {
    if (d.answered != kDropEffectNone) {
      effect = d.allowed;
      if (!target->Drop(d.data, KeyState(tie), d.last, &effect)) effect = kDropEffectNone;
    } else {
      (void)target->DragLeave();
    }
  }
  if (tie.drag.source == None) return;
  const Atom action = ActionOfEffect(tie.atoms, effect, d.requested);
  if (d.version >= 5) {
    SendToSource(tie, tie.atoms.finished, action != None ? 1 : 0, static_cast<long>(action), 0, 0);
  } else {
    SendToSource(tie, tie.atoms.finished, 0, 0, 0, 0);
  }
  EndDrag(tie);
}

void SetAware(const Tie& tie, bool aware) {
  if (aware) {
    const long version = kXdndVersion;
    XChangeProperty(tie.dpy, tie.xid, tie.atoms.aware, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&version), 1);
  } else {
    XDeleteProperty(tie.dpy, tie.xid, tie.atoms.aware);
  }
  XFlush(tie.dpy);
}

}  // namespace

namespace dnd_internal {

void TargetChanged(Hwnd hwnd, bool registered) {
  // A window that is gone may have lost its X window too: it is left alone.
  if (!IsWindow(hwnd)) return;
  std::shared_ptr<Tie> tie;
  for (Hwnd h = hwnd; h != 0 && !tie; h = GetParent(h)) tie = FindTie(h);
  if (!tie) return;
  SetAware(*tie, registered || AnyTargetWithin(tie->hwnd));
}

}  // namespace dnd_internal

bool AttachXWindow(Hwnd hwnd, Display* dpy, unsigned long xwindow) {
  if (!dpy || xwindow == None || !IsWindow(hwnd)) return false;
  DetachXWindow(hwnd);
  auto tie = std::make_shared<Tie>();
  tie->hwnd = hwnd;
  tie->dpy = dpy;
  tie->xid = xwindow;
  XInternAtoms(dpy, const_cast<char**>(kAtomNames), sizeof(kAtomNames) / sizeof(kAtomNames[0]), False,
               reinterpret_cast<Atom*>(&tie->atoms));
  {
    Ties& t = T();
    MutexLock hold(&t.mu);
    t.all[hwnd] = tie;
  }
  // Windows of its tree registered before the tie take drops from now on.
  if (dnd_internal::AnyTargetWithin(hwnd)) SetAware(*tie, true);
  return true;
}

void DetachXWindow(Hwnd hwnd) {
  std::shared_ptr<Tie> tie;
  {
    Ties& t = T();
    MutexLock hold(&t.mu);
    auto it = t.all.find(hwnd);
    if (it == t.all.end()) return;
    tie = it->second;
    t.all.erase(it);
  }
  EndDrag(*tie);
}

void DetachDisplay(Display* dpy) {
  std::vector<std::shared_ptr<Tie>> gone;
  {
    Ties& t = T();
    MutexLock hold(&t.mu);
    for (auto it = t.all.begin(); it != t.all.end();) {
      if (it->second->dpy == dpy) {
        gone.push_back(it->second);
        it = t.all.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& tie : gone) EndDrag(*tie);
}

bool DispatchDragEvent(Display* dpy, XEvent* event) {
  if (!dpy || !event) return false;
  if (event->type == SelectionNotify) {
    // An answer that came after its reader stopped waiting.
    std::shared_ptr<Tie> tie = FindTie(dpy, event->xselection.requestor);
    if (!tie || event->xselection.selection != tie->atoms.selection) return false;
    if (event->xselection.property != None) XDeleteProperty(dpy, tie->xid, event->xselection.property);
    return true;
  }
  if (event->type != ClientMessage || event->xclient.format != 32) return false;
  std::shared_ptr<Tie> tie = FindTie(dpy, event->xclient.window);
  if (!tie) return false;
  const XClientMessageEvent& m = event->xclient;
  const Atoms& a = tie->atoms;
  const Window from = static_cast<Window>(m.data.l[0]);
  if (m.message_type == a.enter) {
    OnEnter(*tie, m);
  } else if (m.message_type == a.position || m.message_type == a.leave || m.message_type == a.drop) {
    // Only the source of the drag in progress is heard.
    if (tie->drag.source == None || from != tie->drag.source) return true;
    if (m.message_type == a.position) OnPosition(*tie, m);
    if (m.message_type == a.leave) OnLeave(*tie);
    if (m.message_type == a.drop) OnDrop(*tie, m);
  } else {
    return false;
  }
  return true;
}

void SetSelectionPatienceForTesting(uint32_t ms) { g_patience_ms = ms; }

}  // namespace zplat
