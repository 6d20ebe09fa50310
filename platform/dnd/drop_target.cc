/*
 * Keeps the process-wide table of windows that accept drops and passes drag events on to the view
 * attached to a window. OleDropTarget registers its inner interface for a window; the drag events
 * then arrive at Base, which calls the owner's virtual handlers, and these by default forward to
 * the window's DropView. The data object is held from DragEnter until the leave or drop. Calls out
 * to targets and views are made without the table's lock.
 */
#include "platform/dnd/drop_target.h"

#include <atomic>
#include <map>
#include <vector>

#include "platform/dnd/xdnd_internal.h"
#include "platform/mutex.h"
#include "platform/window.h"

namespace zplat {
namespace {

constexpr char kViewProp[] = "zplat.DropView";

// An entry owns one reference to its target, taken in RegisterDragDrop and released when the entry
// is revoked.
struct Registrations {
  Mutex mu;
  std::map<Hwnd, DropTarget*> targets GUARDED_BY(mu);
};

Registrations& R() {
  static auto* r = new Registrations;  // outlives threads that end after the exit handlers
  return *r;
}

// The drag-image service on X11: the source draws the drag image, so nothing is left to do.
class QuietDropTargetHelper final : public DropTargetHelper {
 public:
  int32_t AddRef() override { return ++refs_; }
  int32_t Release() override {
    const int32_t n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  void DragEnter(Hwnd, DataObject*, Point, uint32_t) override {}
  void DragOver(Point, uint32_t) override {}
  void Drop(DataObject*, Point, uint32_t) override {}
  void DragLeave() override {}

 private:
  std::atomic<int32_t> refs_{1};
};

struct HelperFactory {
  Mutex mu;
  DropTargetHelperFactory make GUARDED_BY(mu);
};

HelperFactory& Helpers() {
  static auto* h = new HelperFactory;  // outlives threads that end after the exit handlers
  return *h;
}

// What the target may answer: only effects the source allows.
uint32_t Allowed(uint32_t effect, uint32_t allowed) {
  // Effects are bit masks. A target that answers copy and move to a source that allows just copy
  // ends up with copy; bits outside the three known effects are removed.
  return effect & allowed & (kDropEffectCopy | kDropEffectMove | kDropEffectLink);
}

}  // namespace

DragDropStatus RegisterDragDrop(Hwnd hwnd, DropTarget* target) {
  if (!target || !IsWindow(hwnd)) return DragDropStatus::kNotWindow;
  // A window can be registered from its own thread alone.
  if (GetWindowThreadId(hwnd) != CurrentThreadId()) return DragDropStatus::kWrongThread;
  // Targets of vanished windows are gathered here and released after the lock is gone, because a
  // Release may destroy a target whose cleanup enters this table again.
  std::vector<DropTarget*> stale;
  {
    Registrations& r = R();
    MutexLock hold(&r.mu);
    // Registrations of windows that are gone are cleared here: handles are never reused.
    for (auto it = r.targets.begin(); it != r.targets.end();) {
      if (IsWindow(it->first)) {
        ++it;
      } else {
        stale.push_back(it->second);
        it = r.targets.erase(it);
      }
    }
    if (r.targets.count(hwnd)) return DragDropStatus::kAlreadyRegistered;
    // Taken before the entry becomes visible, so the table never holds a target without a
    // reference of its own.
    target->AddRef();
    r.targets[hwnd] = target;
  }
  for (DropTarget* t : stale) t->Release();
  // Called once the table has its new state and the lock is free, since the receiver may look at
  // the table.
  dnd_internal::TargetChanged(hwnd, true);
  return DragDropStatus::kOk;
}

namespace dnd_internal {

bool AnyTargetWithin(Hwnd top) {
  // The handles are copied so that the window calls below run without the lock.
  std::vector<Hwnd> registered;
  {
    Registrations& r = R();
    MutexLock hold(&r.mu);
    for (const auto& [h, target] : r.targets) registered.push_back(h);
  }
  for (Hwnd h : registered) {
    // The walk starts at the registered window itself, so a target on top counts as well as one on
    // a descendant.
    for (Hwnd w = h; w != 0; w = GetParent(w)) {
      if (w == top) return IsWindow(h);
    }
  }
  return false;
}

}  // namespace dnd_internal

DragDropStatus RevokeDragDrop(Hwnd hwnd) {
  DropTarget* target = nullptr;
  {
    Registrations& r = R();
    MutexLock hold(&r.mu);
    auto it = r.targets.find(hwnd);
    if (it == r.targets.end())
      return IsWindow(hwnd) ? DragDropStatus::kNotRegistered : DragDropStatus::kNotWindow;
    // The entry's reference passes to this local and is released at the end, after the change has
    // been announced and outside the lock.
    target = it->second;
    r.targets.erase(it);
  }
  dnd_internal::TargetChanged(hwnd, false);
  target->Release();
  return DragDropStatus::kOk;
}

DropTarget* GetRegisteredDropTarget(Hwnd hwnd) {
  if (!IsWindow(hwnd)) return nullptr;
  Registrations& r = R();
  MutexLock hold(&r.mu);
  auto it = r.targets.find(hwnd);
  if (it == r.targets.end()) return nullptr;
  // Added under the lock, so a revoke on another thread cannot drop the last reference in between.
  // The caller must release the result.
  it->second->AddRef();
  return it->second;
}

// Called from the destructor of the owner, so it removes the entries without calling Release on an
// object that is going away. The whole table is searched because one target may be registered for
// several windows.
void ForgetDropTarget(DropTarget* target) {
  std::vector<Hwnd> cleared;
  {
    Registrations& r = R();
    MutexLock hold(&r.mu);
    for (auto it = r.targets.begin(); it != r.targets.end();) {
      if (it->second == target) {
        cleared.push_back(it->first);
        it = r.targets.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Hwnd h : cleared) dnd_internal::TargetChanged(h, false);
}

uint32_t DropView::OnDragEnter(DataObject*, uint32_t, Point) { return kDropEffectNone; }
uint32_t DropView::OnDragOver(DataObject*, uint32_t, Point) { return kDropEffectNone; }
bool DropView::OnDrop(DataObject*, uint32_t, Point) { return false; }
// -1 means not handled and makes Drop go on to OnDrop; the other defaults refuse the drag.
int32_t DropView::OnDropEx(DataObject*, uint32_t, uint32_t, Point) { return -1; }
void DropView::OnDragLeave() {}

// A null view detaches the present one. The property stores a bare address and takes no ownership,
// so a view has to be detached before it is destroyed.
bool SetDropView(Hwnd hwnd, DropView* view) {
  if (!view) {
    RemoveProp(hwnd, kViewProp);
    return IsWindow(hwnd);
  }
  return SetProp(hwnd, kViewProp, reinterpret_cast<intptr_t>(view));
}

DropView* GetDropView(Hwnd hwnd) { return reinterpret_cast<DropView*>(GetProp(hwnd, kViewProp)); }

DropTargetHelper* CreateDropTargetHelper() {
  // The factory is copied under the lock and called outside it, so it may itself use this
  // interface. The default helper starts with one reference, which belongs to the caller, and is
  // null when memory runs out.
  DropTargetHelperFactory factory;
  {
    HelperFactory& h = Helpers();
    MutexLock hold(&h.mu);
    factory = h.make;
  }
  if (factory) return factory();
  return new (std::nothrow) QuietDropTargetHelper;
}

void SetDropTargetHelperFactoryForTesting(DropTargetHelperFactory factory) {
  HelperFactory& h = Helpers();
  MutexLock hold(&h.mu);
  h.make = std::move(factory);
}

OleDropTarget::OleDropTarget() = default;

// The flag is cleared first: a handler further up the stack holds its own copy and learns from it
// that the owner is gone.
OleDropTarget::~OleDropTarget() {
  *alive_ = false;
  if (registered_) ForgetDropTarget(registered_);
  HoldData(nullptr);
}

bool OleDropTarget::Register(Hwnd hwnd) {
  DropTarget* iface = GetDropTargetInterface();
  // The fields are set after success, so a refused registration leaves the object as it was.
  if (RegisterDragDrop(hwnd, iface) != DragDropStatus::kOk) return false;
  hwnd_ = hwnd;
  registered_ = iface;
  return true;
}

void OleDropTarget::Revoke() {
  // Makes a second call do nothing. Data held from a drag in progress is let go below.
  if (!registered_) return;
  (void)RevokeDragDrop(hwnd_);
  registered_ = nullptr;
  hwnd_ = 0;
  HoldData(nullptr);
}

// The new object gains its reference before the old one loses its own, and the field already shows
// the new object when the old one's Release runs. Passing the object already held changes nothing.
void OleDropTarget::HoldData(DataObject* data) {
  if (data == data_object_) return;
  if (data) data->AddRef();
  DataObject* old = data_object_;
  data_object_ = data;
  if (old) old->Release();
}

uint32_t OleDropTarget::OnDragEnter(Hwnd wnd, DataObject* data, uint32_t key_state, Point pt) {
  // Looked up at each event, so a view attached or replaced during a drag takes effect at the next
  // one.
  DropView* view = GetDropView(wnd);
  return view ? view->OnDragEnter(data, key_state, pt) : kDropEffectNone;
}

uint32_t OleDropTarget::OnDragOver(Hwnd wnd, DataObject* data, uint32_t key_state, Point pt) {
  DropView* view = GetDropView(wnd);
  return view ? view->OnDragOver(data, key_state, pt) : kDropEffectNone;
}

bool OleDropTarget::OnDrop(Hwnd wnd, DataObject* data, uint32_t drop_effect, Point pt) {
  DropView* view = GetDropView(wnd);
  return view ? view->OnDrop(data, drop_effect, pt) : false;
}

int32_t OleDropTarget::OnDropEx(Hwnd wnd, DataObject* data, uint32_t drop_default, uint32_t drop_list,
                                Point pt) {
  DropView* view = GetDropView(wnd);
  return view ? view->OnDropEx(data, drop_default, drop_list, pt) : -1;
}

void OleDropTarget::OnDragLeave(Hwnd wnd) {
  if (DropView* view = GetDropView(wnd)) view->OnDragLeave();
}

// On entry *effect holds what the source allows, on return what the target accepts of it. False
// means that the event was not handled, and *effect is then unchanged.
bool OleDropTarget::Base::DragEnter(DataObject* data, uint32_t key_state, Point pt, uint32_t* effect) {
  OleDropTarget& o = *owner_;
  if (!o.hwnd_ || !data || !effect) return false;
  o.HoldData(data);
  // The handler may destroy the owner. This copy keeps the flag itself alive, so it can be read
  // afterwards, when neither o nor this may be touched.
  const std::shared_ptr<bool> alive = o.alive_;
  const uint32_t answer = o.OnDragEnter(o.hwnd_, data, key_state, pt);
  if (!*alive) return false;
  // Stored before masking; Drop masks it again with the effects allowed at that moment.
  o.current_effect_ = answer;
  *effect = Allowed(answer, *effect);
  return true;
}

bool OleDropTarget::Base::DragOver(uint32_t key_state, Point pt, uint32_t* effect) {
  OleDropTarget& o = *owner_;
  // Without data from an earlier DragEnter there is no drag to continue.
  if (!o.hwnd_ || !o.data_object_ || !effect) return false;
  const std::shared_ptr<bool> alive = o.alive_;
  const uint32_t answer = o.OnDragOver(o.hwnd_, o.data_object_, key_state, pt);
  if (!*alive) return false;
  o.current_effect_ = answer;
  *effect = Allowed(answer, *effect);
  return true;
}

bool OleDropTarget::Base::DragLeave() {
  OleDropTarget& o = *owner_;
  if (!o.hwnd_ || !o.data_object_) return false;
  const std::shared_ptr<bool> alive = o.alive_;
  o.OnDragLeave(o.hwnd_);
  // The leave was delivered, so the answer is true, and the destructor has already released the
  // data.
  if (!*alive) return true;
  o.HoldData(nullptr);
  o.current_effect_ = kDropEffectNone;
  return true;
}

bool OleDropTarget::Base::Drop(DataObject* data, uint32_t /*key_state*/, Point pt, uint32_t* effect) {
  OleDropTarget& o = *owner_;
  if (!o.hwnd_ || !data || !effect) return false;
  o.HoldData(data);
  const uint32_t drop_list = *effect;
  // The default is the last answer to an enter or over event, cut down to what the source now
  // allows.
  const uint32_t drop_default = Allowed(o.current_effect_, drop_list);
  const std::shared_ptr<bool> alive = o.alive_;
  int32_t done = o.OnDropEx(o.hwnd_, data, drop_default, drop_list, pt);
  // Turns a possible -1 into 0, so that OnDrop is not called on an owner that is gone.
  if (!*alive) done = 0;
  // With a last answer of copy and a source that allows copy and move, OnDrop gets copy; if it
  // returns true the result is copy, if false none. Any other value from OnDropEx is the result
  // itself and skips OnDrop.
  if (done == -1) {
    const bool taken = o.OnDrop(o.hwnd_, data, drop_default, pt);
    done = taken && *alive ? static_cast<int32_t>(drop_default) : 0;
  }
  *effect = Allowed(static_cast<uint32_t>(done), drop_list);
  // Checked again because OnDrop too may have destroyed the owner; resetting the drag state below
  // needs it alive.
  if (!*alive) return true;
  o.HoldData(nullptr);
  o.current_effect_ = kDropEffectNone;
  return true;
}

}  // namespace zplat
