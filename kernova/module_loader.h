// The managed module loader behind the UTILA_ loader exports: modules that export
// MODA_IsCanFree are listed with a reference count and unloaded later by a thread timer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "module_contract.h"
#include "platform/module.h"

namespace kernova {

// One managed module, owned by the list.
struct UTILModuleEntry {
  zplat::ModuleHandle module = nullptr;
  std::u16string name;     // the loader's own copy of the name given to UTILA_LoadLibrary
  int32_t references = 1;  // loads minus frees through the loader; may go below 0
  MODA_IsCanFreeFn canFree = nullptr;
};

// The deferred-unload timer's period.
constexpr uint32_t kUnloadPeriodMs = 10000;

// The texts and caption of the loader's error reports.
inline constexpr char16_t kLoadFailedText[] = u"加载动态库 %s 失败：%s";
inline constexpr char16_t kNoReleaseText[] = u"未找到动态库 %s 的 MODA_Release 接口。";
inline constexpr char16_t kUnloadFailedText[] = u"卸载动态库 %s 失败。";
inline constexpr char kErrorCaption[] = "错误";

// Tests: a copy of the list ({} when there is none) and whether a list exists.
struct ModuleEntryView {
  zplat::ModuleHandle module;
  std::u16string name;
  int32_t references;
};
std::vector<ModuleEntryView> ModuleListSnapshot();
bool ModuleListExists();
uintptr_t UnloadTimerId();
// One run of the timer's work, as the timer does it.
void UnloadTimerTick();

}  // namespace kernova
