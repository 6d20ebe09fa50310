// The drop targets behind FACETTEA_RegisterDropTarget. CEMOleDropTarget turns each drag event of
// its window into a WM_EMDROPTARGET message (include/facette/drop_target.h) to the notify window;
// CEMOleDropTargetEx adds the drag-image service and hands the system its own XDropTarget, which
// tolerates drag-over and drag-leave calls that come without a drag in progress.
//
// Everything runs on the thread that owns the window; nothing locks.
#pragma once

#include <cstdint>

#include "platform/dnd/drop_target.h"

namespace facette {

class CEMOleDropTarget : public zplat::OleDropTarget {
 public:
  CEMOleDropTarget() = default;
  ~CEMOleDropTarget() override;

  // Where the events go while it is a window (may be 0 or stale: then to the drop window).
  zplat::Hwnd notify_wnd() const { return notify_wnd_; }
  void set_notify_wnd(zplat::Hwnd wnd) { notify_wnd_ = wnd; }

  uint32_t OnDragEnter(zplat::Hwnd wnd, zplat::DataObject* data, uint32_t key_state,
                       zplat::Point pt) override;
  uint32_t OnDragOver(zplat::Hwnd wnd, zplat::DataObject* data, uint32_t key_state, zplat::Point pt) override;
  bool OnDrop(zplat::Hwnd wnd, zplat::DataObject* data, uint32_t drop_effect, zplat::Point pt) override;
  int32_t OnDropEx(zplat::Hwnd wnd, zplat::DataObject* data, uint32_t drop_default, uint32_t drop_list,
                   zplat::Point pt) override;
  void OnDragLeave(zplat::Hwnd wnd) override;

 protected:
  // Sends one event to the notify window (or `wnd`) and returns the message's result.
  intptr_t Forward(uintptr_t event, zplat::Hwnd wnd, zplat::DataObject* data, uint32_t key_state,
                   uint32_t effect, const zplat::Point* pt);

 private:
  zplat::Hwnd notify_wnd_ = 0;
};

class CEMOleDropTargetEx : public CEMOleDropTarget {
 public:
  // Creates the drag-image service; without it the events go on without drag images.
  CEMOleDropTargetEx();
  ~CEMOleDropTargetEx() override;

  uint32_t OnDragEnter(zplat::Hwnd wnd, zplat::DataObject* data, uint32_t key_state,
                       zplat::Point pt) override;
  uint32_t OnDragOver(zplat::Hwnd wnd, zplat::DataObject* data, uint32_t key_state, zplat::Point pt) override;
  bool OnDrop(zplat::Hwnd wnd, zplat::DataObject* data, uint32_t drop_effect, zplat::Point pt) override;
  void OnDragLeave(zplat::Hwnd wnd) override;

  // The interface the system calls: the base drop target's, except that drag-over and drag-leave
  // without a data object are answered with success and a debug line, and go no further.
  class XDropTarget : public zplat::DropTarget {
   public:
    explicit XDropTarget(CEMOleDropTargetEx* owner) : owner_(owner) {}
    int32_t AddRef() override;
    int32_t Release() override;
    bool DragEnter(zplat::DataObject* data, uint32_t key_state, zplat::Point pt, uint32_t* effect) override;
    bool DragOver(uint32_t key_state, zplat::Point pt, uint32_t* effect) override;
    bool DragLeave() override;
    bool Drop(zplat::DataObject* data, uint32_t key_state, zplat::Point pt, uint32_t* effect) override;

   private:
    CEMOleDropTargetEx* owner_;
  };

  zplat::DropTargetHelper* drop_target_helper() const { return helper_; }

 protected:
  zplat::DropTarget* GetDropTargetInterface() override { return &x_drop_target_; }

 private:
  zplat::DropTargetHelper* helper_ = nullptr;  // one reference; null when it could not be made
  XDropTarget x_drop_target_{this};
};

}  // namespace facette
