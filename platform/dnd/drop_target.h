// Drop targets of platform windows: what the drag-and-drop system calls while something is dragged
// over a registered window, the registration itself, the window-side wrapper that UI code derives
// from (OleDropTarget), the view windows that keep their own drop handling, and the drag-image
// service.
//
// Every call runs on the thread that owns the window: registration must come from it, and the
// X11 side (platform/dnd/xdnd.h) delivers the drag events on the thread that pumps the display,
// which owns the windows it shows. Nothing here locks except the registration table.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/api.h"
#include "platform/dnd/data_object.h"
#include "platform/msgqueue.h"

namespace zplat {

// Drop effects, as bits (the values the client's handlers know).
enum : uint32_t {
  kDropEffectNone = 0,
  kDropEffectCopy = 1,
  kDropEffectMove = 2,
  kDropEffectLink = 4,
};

// Key and mouse-button state bits of a drag event.
enum : uint32_t {
  kKeyLButton = 0x01,
  kKeyRButton = 0x02,
  kKeyShift = 0x04,
  kKeyControl = 0x08,
  kKeyMButton = 0x10,
  kKeyAlt = 0x20,
};

struct Point {
  int32_t x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

// What the drag-and-drop system calls on a registered window. `pt` is the cursor in the
// registered window's client coordinates. `effect` comes in as the effects the source allows and
// goes out as the one the target would perform. Each call returns true for success; false means
// the call came out of order (a drag event without a drag in progress).
class DropTarget {
 public:
  virtual int32_t AddRef() = 0;
  virtual int32_t Release() = 0;
  [[nodiscard]] virtual bool DragEnter(DataObject* data, uint32_t key_state, Point pt, uint32_t* effect) = 0;
  [[nodiscard]] virtual bool DragOver(uint32_t key_state, Point pt, uint32_t* effect) = 0;
  [[nodiscard]] virtual bool DragLeave() = 0;
  [[nodiscard]] virtual bool Drop(DataObject* data, uint32_t key_state, Point pt, uint32_t* effect) = 0;

 protected:
  ~DropTarget() = default;
};

enum class DragDropStatus {
  kOk,
  kNotWindow,          // the handle is not a window (or no target was given)
  kWrongThread,        // the window belongs to another thread
  kAlreadyRegistered,  // RegisterDragDrop: the window has a drop target already
  kNotRegistered,      // RevokeDragDrop: the window has none
};

// Makes `target` the window's drop target and takes a reference to it. When the window shows on
// an X display (platform/dnd/xdnd.h) the display learns at once that the window accepts drops.
[[nodiscard]] ZPLAT_API DragDropStatus RegisterDragDrop(Hwnd hwnd, DropTarget* target);
// Takes the window's drop target away and drops the reference. Also allowed for a window that is
// gone (its registration is cleared).
ZPLAT_API DragDropStatus RevokeDragDrop(Hwnd hwnd);
// The drop target registered for a live window, with a reference for the caller; null for none.
// The reference keeps the interface counted, not its owner alive: hold it only across calls that
// cannot delete the owner.
ZPLAT_API DropTarget* GetRegisteredDropTarget(Hwnd hwnd);
// Clears every registration that names `target` without releasing it (its owner is deleting it).
ZPLAT_API void ForgetDropTarget(DropTarget* target);

// A view window handles drops itself: a drop target's default handling passes each event to it.
// The defaults accept nothing.
class ZPLAT_API DropView {
 public:
  virtual ~DropView() = default;
  virtual uint32_t OnDragEnter(DataObject* data, uint32_t key_state, Point pt);
  virtual uint32_t OnDragOver(DataObject* data, uint32_t key_state, Point pt);
  virtual bool OnDrop(DataObject* data, uint32_t drop_effect, Point pt);
  // -1: not handled here, the drop goes to OnDrop.
  virtual int32_t OnDropEx(DataObject* data, uint32_t drop_default, uint32_t drop_list, Point pt);
  virtual void OnDragLeave();
};

// Marks the window as a view handled by `view` (null: not a view any more). The view must outlive
// the mark. False for a handle that is not a window.
ZPLAT_API bool SetDropView(Hwnd hwnd, DropView* view);
// The window's view, or null when it is not a view window.
ZPLAT_API DropView* GetDropView(Hwnd hwnd);

// The drag-image service: draws the dragged picture over a drop target while it is dragged.
// On X11 the drag source draws its own drag image, so the service does nothing; it stays an
// interface so that drop targets call it where the image needs it.
class DropTargetHelper {
 public:
  virtual int32_t AddRef() = 0;
  virtual int32_t Release() = 0;
  virtual void DragEnter(Hwnd target, DataObject* data, Point pt, uint32_t effect) = 0;
  virtual void DragOver(Point pt, uint32_t effect) = 0;
  virtual void Drop(DataObject* data, Point pt, uint32_t effect) = 0;
  virtual void DragLeave() = 0;

 protected:
  ~DropTargetHelper() = default;
};

// A new drag-image service (reference count 1), or null when it cannot be made.
ZPLAT_API DropTargetHelper* CreateDropTargetHelper();
// Replaces what CreateDropTargetHelper makes (tests); an empty function restores the default.
using DropTargetHelperFactory = std::function<DropTargetHelper*()>;
ZPLAT_API void SetDropTargetHelperFactoryForTesting(DropTargetHelperFactory factory);

// The window-side drop target that UI code derives from: Register hands the system an interface
// that calls the On... handlers with the drag's data object, keeps the data object while a drag is
// over the window, and turns a drop into OnDropEx, then OnDrop when OnDropEx returns -1.
// The default handlers pass the events to the window's view and accept nothing elsewhere.
// Not copyable; lives on the window's thread.
class ZPLAT_API OleDropTarget {
 public:
  OleDropTarget();
  // Clears a registration that was not revoked, without touching the window.
  virtual ~OleDropTarget();
  OleDropTarget(const OleDropTarget&) = delete;
  OleDropTarget& operator=(const OleDropTarget&) = delete;

  // False when the system refuses (not a window, another thread's window, already a target).
  [[nodiscard]] bool Register(Hwnd hwnd);
  // Takes the registration away (nothing when there is none).
  void Revoke();
  // The registered window (0 before Register and after Revoke).
  Hwnd hwnd() const { return hwnd_; }

  virtual uint32_t OnDragEnter(Hwnd wnd, DataObject* data, uint32_t key_state, Point pt);
  virtual uint32_t OnDragOver(Hwnd wnd, DataObject* data, uint32_t key_state, Point pt);
  virtual bool OnDrop(Hwnd wnd, DataObject* data, uint32_t drop_effect, Point pt);
  virtual int32_t OnDropEx(Hwnd wnd, DataObject* data, uint32_t drop_default, uint32_t drop_list, Point pt);
  virtual void OnDragLeave(Hwnd wnd);

  // The drag's data object while a drag is over the window, else null.
  DataObject* data_object() const { return data_object_; }

 protected:
  // The interface handed to the system by Register. A derived class may hand out its own, which
  // passes the calls on to base_interface().
  virtual DropTarget* GetDropTargetInterface() { return &base_; }
  DropTarget* base_interface() { return &base_; }

 private:
  // The default interface: calls the handlers above. Its count does not own the object: the
  // object's owner deletes it.
  class Base : public DropTarget {
   public:
    explicit Base(OleDropTarget* owner) : owner_(owner) {}
    int32_t AddRef() override { return ++refs_; }
    int32_t Release() override { return --refs_; }
    bool DragEnter(DataObject* data, uint32_t key_state, Point pt, uint32_t* effect) override;
    bool DragOver(uint32_t key_state, Point pt, uint32_t* effect) override;
    bool DragLeave() override;
    bool Drop(DataObject* data, uint32_t key_state, Point pt, uint32_t* effect) override;

   private:
    OleDropTarget* owner_;
    int32_t refs_ = 0;
  };

  void HoldData(DataObject* data);

  // False once the object is destroyed: a handler may delete its drop target (unregister its
  // window) during an event, and the call must not touch the object when the handler returns.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Base base_{this};
  Hwnd hwnd_ = 0;
  DropTarget* registered_ = nullptr;           // the interface given to the system
  DataObject* data_object_ = nullptr;          // one reference while a drag is over the window
  uint32_t current_effect_ = kDropEffectNone;  // the handlers' last answer in this drag
};

}  // namespace zplat
