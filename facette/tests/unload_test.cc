// The library's exit revokes every drop target still registered: loaded and unloaded here as the
// client would, with windows registered through its export and never unregistered.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "facette/drop_target.h"
#include "platform/dnd/drop_target.h"
#include "platform/window.h"

namespace {

using zplat::Hwnd;
using RegisterFn = int32_t (*)(Hwnd, Hwnd);

TEST(FacetteUnload, RevokesEveryDropTarget) {
  void* lib = dlopen(FACETTE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto reg = reinterpret_cast<RegisterFn>(dlsym(lib, "FACETTEA_RegisterDropTarget"));
  ASSERT_NE(reg, nullptr);
  auto proc = [](Hwnd, uint32_t, uintptr_t, intptr_t) { return intptr_t{0}; };
  const Hwnd live = zplat::CreateWindow(proc), dead = zplat::CreateWindow(proc);
  ASSERT_EQ(reg(live, 0), 0);
  ASSERT_EQ(reg(dead, 0), 0);
  zplat::DestroyWindow(dead);
  zplat::DropTarget* held = zplat::GetRegisteredDropTarget(live);
  ASSERT_NE(held, nullptr);
  held->Release();
  ASSERT_EQ(dlclose(lib), 0);
  EXPECT_EQ(zplat::GetRegisteredDropTarget(live), nullptr) << "the window takes no drops after the unload";
  EXPECT_EQ(zplat::RevokeDragDrop(live), zplat::DragDropStatus::kNotRegistered);
  zplat::DestroyWindow(live);
}

}  // namespace
