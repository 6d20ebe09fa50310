/*
 * Turns drag callbacks into WM_EMDROPTARGET messages and hands the receiver's answer back as the
 * callback's result. Each callback first asks whether the window has a drop view; if so, the
 * platform's base class handles the event and no message is sent. The extended target tells the
 * drag-image service about an event before it sends the message. Calls from the system enter
 * through XDropTarget, which passes them to the base interface and stops drag-over and drag-leave
 * when there is no data object.
 */
#include "facette/ole_drop_target.h"

#include "facette/drop_target.h"
#include "platform/report.h"
#include "platform/window.h"

namespace facette {

CEMOleDropTarget::~CEMOleDropTarget() = default;

intptr_t CEMOleDropTarget::Forward(uintptr_t event, zplat::Hwnd wnd, zplat::DataObject* data,
                                   uint32_t key_state, uint32_t effect, const zplat::Point* pt) {
  // The structure lives on this stack frame and is valid only while SendMessage runs. A receiver
  // that wants to keep the values must copy them.
  EMDropTargetInfo info{};
  info.pDataObject = data;
  info.dwKeyState = key_state;
  info.dwDropEffect = effect;
  info.dwReserved = 0;
  // Drag-leave has no point, so x and y stay 0 from the initialisation.
  if (pt) {
    info.x = pt->x;
    info.y = pt->y;
  }
  info.hWnd = wnd;
  // Checked for each event, because the notify window may be destroyed while the target stays
  // registered. The structure's hWnd names the drop window in either case.
  const zplat::Hwnd to = zplat::IsWindow(notify_wnd_) ? notify_wnd_ : wnd;
  return zplat::SendMessage(to, WM_EMDROPTARGET, event, reinterpret_cast<intptr_t>(&info));
}

uint32_t CEMOleDropTarget::OnDragEnter(zplat::Hwnd wnd, zplat::DataObject* data, uint32_t key_state,
                                       zplat::Point pt) {
  if (zplat::GetDropView(wnd)) return OleDropTarget::OnDragEnter(wnd, data, key_state, pt);
  // The receiver's answer is the drop effect. The effect field is sent as 0 here, as it is for
  // drag-over.
  return static_cast<uint32_t>(Forward(kEMDropTargetDragEnter, wnd, data, key_state, 0, &pt));
}

uint32_t CEMOleDropTarget::OnDragOver(zplat::Hwnd wnd, zplat::DataObject* data, uint32_t key_state,
                                      zplat::Point pt) {
  if (zplat::GetDropView(wnd)) return OleDropTarget::OnDragOver(wnd, data, key_state, pt);
  return static_cast<uint32_t>(Forward(kEMDropTargetDragOver, wnd, data, key_state, 0, &pt));
}

bool CEMOleDropTarget::OnDrop(zplat::Hwnd wnd, zplat::DataObject* data, uint32_t drop_effect,
                              zplat::Point pt) {
  if (zplat::GetDropView(wnd)) return OleDropTarget::OnDrop(wnd, data, drop_effect, pt);
  // The event that carries a drop effect to the receiver. The key state is not among this
  // callback's arguments and goes out as 0.
  return Forward(kEMDropTargetDrop, wnd, data, 0, drop_effect, &pt) != 0;
}

int32_t CEMOleDropTarget::OnDropEx(zplat::Hwnd wnd, zplat::DataObject* data, uint32_t drop_default,
                                   uint32_t drop_list, zplat::Point pt) {
  if (zplat::GetDropView(wnd)) return OleDropTarget::OnDropEx(wnd, data, drop_default, drop_list, pt);
  // Sent before the plain drop event. An answer of -1 asks for that drop event to follow; a drop
  // effect such as copy settles the drop here.
  return static_cast<int32_t>(Forward(kEMDropTargetDropEx, wnd, data, 0, 0, &pt));
}

void CEMOleDropTarget::OnDragLeave(zplat::Hwnd wnd) {
  if (zplat::GetDropView(wnd)) {
    OleDropTarget::OnDragLeave(wnd);
    return;
  }
  Forward(kEMDropTargetDragLeave, wnd, nullptr, 0, 0, nullptr);
}

CEMOleDropTargetEx::CEMOleDropTargetEx() : helper_(zplat::CreateDropTargetHelper()) {}

CEMOleDropTargetEx::~CEMOleDropTargetEx() {
  // Gives back the one reference held since construction.
  if (helper_) helper_->Release();
}

uint32_t CEMOleDropTargetEx::OnDragEnter(zplat::Hwnd wnd, zplat::DataObject* data, uint32_t key_state,
                                         zplat::Point pt) {
  // The base class would make the same test, but it has to come before the helper call too, or the
  // image service would be told of drags that a view handles.
  if (zplat::GetDropView(wnd)) return OleDropTarget::OnDragEnter(wnd, data, key_state, pt);
  // Effect 0 is passed because the receiver is asked only in the next call.
  if (helper_) helper_->DragEnter(wnd, data, pt, 0);
  return CEMOleDropTarget::OnDragEnter(wnd, data, key_state, pt);
}

uint32_t CEMOleDropTargetEx::OnDragOver(zplat::Hwnd wnd, zplat::DataObject* data, uint32_t key_state,
                                        zplat::Point pt) {
  if (zplat::GetDropView(wnd)) return OleDropTarget::OnDragOver(wnd, data, key_state, pt);
  if (helper_) helper_->DragOver(pt, 0);
  return CEMOleDropTarget::OnDragOver(wnd, data, key_state, pt);
}

bool CEMOleDropTargetEx::OnDrop(zplat::Hwnd wnd, zplat::DataObject* data, uint32_t drop_effect,
                                zplat::Point pt) {
  if (zplat::GetDropView(wnd)) return OleDropTarget::OnDrop(wnd, data, drop_effect, pt);
  // By now the effect is decided, so the image service gets the real one, unlike in enter and
  // over.
  if (helper_) helper_->Drop(data, pt, drop_effect);
  return CEMOleDropTarget::OnDrop(wnd, data, drop_effect, pt);
}

void CEMOleDropTargetEx::OnDragLeave(zplat::Hwnd wnd) {
  if (zplat::GetDropView(wnd)) {
    OleDropTarget::OnDragLeave(wnd);
    return;
  }
  if (helper_) helper_->DragLeave();
  CEMOleDropTarget::OnDragLeave(wnd);
}

// References taken through this object are counted by the base interface; the object has no count
// of its own and lives as a member of its owner.
int32_t CEMOleDropTargetEx::XDropTarget::AddRef() { return owner_->base_interface()->AddRef(); }

int32_t CEMOleDropTargetEx::XDropTarget::Release() { return owner_->base_interface()->Release(); }

bool CEMOleDropTargetEx::XDropTarget::DragEnter(zplat::DataObject* data, uint32_t key_state, zplat::Point pt,
                                                uint32_t* effect) {
  return owner_->base_interface()->DragEnter(data, key_state, pt, effect);
}

bool CEMOleDropTargetEx::XDropTarget::DragOver(uint32_t key_state, zplat::Point pt, uint32_t* effect) {
  // Reports success without calling the base interface or the receiver, and leaves *effect as the
  // caller passed it.
  if (!owner_->data_object()) {
    zplat::DebugOutput("CEMOleDropTargetEx::XDropTarget::DragOver m_lpDataObject = NULL\n");
    return true;
  }
  return owner_->base_interface()->DragOver(key_state, pt, effect);
}

bool CEMOleDropTargetEx::XDropTarget::DragLeave() {
  if (!owner_->data_object()) {
    zplat::DebugOutput("CEMOleDropTargetEx::XDropTarget::DragLeave m_lpDataObject = NULL\n");
    return true;
  }
  return owner_->base_interface()->DragLeave();
}

bool CEMOleDropTargetEx::XDropTarget::Drop(zplat::DataObject* data, uint32_t key_state, zplat::Point pt,
                                           uint32_t* effect) {
  return owner_->base_interface()->Drop(data, key_state, pt, effect);
}

}  // namespace facette
