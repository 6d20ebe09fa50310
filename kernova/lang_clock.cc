#include "kernova/lang_clock.h"

#include <atomic>
#include <cstdlib>
#include <string_view>

#include "kernova/kernova.h"
#include "platform/clock.h"
#include "platform/export_guard.h"
#include "platform/module.h"
#include "platform/mutex.h"
#include "platform/utf.h"

namespace kernova {
namespace {

// The values are set by the client, as a rule from one thread; one lock still keeps every
// reader consistent (the stamp with its anchor above all).
zplat::Mutex g_langMu;
std::u16string g_lang GUARDED_BY(g_langMu);                // empty: not chosen yet
zplat::ModuleHandle g_res GUARDED_BY(g_langMu) = nullptr;  // loaded once, then kept

zplat::Mutex g_stampMu;
int64_t g_stamp GUARDED_BY(g_stampMu) = 0;    // 0: not set
uint32_t g_anchor GUARDED_BY(g_stampMu) = 0;  // tick when the stamp was set

std::atomic<int64_t> g_loginTime{0};
std::atomic<int64_t> g_loginReadyTime{0};

std::u16string LowerAscii(std::u16string s) {
  for (char16_t& c : s) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return s;
}

// The current code, choosing the default when none is set.
const std::u16string& CurrentLangLocked() REQUIRES(g_langMu) {
  if (g_lang.empty()) g_lang = SystemDefaultLang();
  return g_lang;
}

// The file of each language's resource module; never built from the caller's text.
const char* ResourceFileFor(const std::u16string& lang) {
  const std::u16string code = LowerAscii(lang);
  if (code == u"chs") return "LocCHS.dll";
  if (code == u"cht") return "LocCHT.dll";
  if (code == u"en") return "LocEN.dll";
  return nullptr;
}

// With a stamp set: the stamp run on by the ticks since its anchor (an unsigned 32-bit
// difference, right across one wrap of the tick). Without: the wall clock, in whole seconds.
int64_t StampNow(bool* fromStamp) {
  {
    zplat::MutexLock lk(&g_stampMu);
    if (g_stamp != 0) {
      *fromStamp = true;
      return g_stamp + static_cast<int64_t>(static_cast<uint32_t>(zplat::GetTickCount() - g_anchor));
    }
  }
  *fromStamp = false;
  return zplat::WallMicros() / 1000000;
}

}  // namespace

std::u16string SystemDefaultLang() {
  const char* locale = nullptr;
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) {
      locale = v;
      break;
    }
  }
  // language[_territory][.codeset][@modifier]; only Chinese (Taiwan) chooses Traditional
  // Chinese, every other system Simplified Chinese (the client sets "en" itself).
  std::string_view s(locale ? locale : "");
  s = s.substr(0, s.find_first_of(".@"));
  return s == "zh_TW" ? u"cht" : u"chs";
}

void ResetLanguageForTest() {
  zplat::MutexLock lk(&g_langMu);
  g_lang.clear();
  if (g_res) zplat::FreeModule(g_res);
  g_res = nullptr;
}

}  // namespace kernova

int32_t UTILA_GetCurrentLang(char16_t* dst, int32_t cch) {
  if (!dst || cch <= 0) return 1;
  return zplat::GuardExport<int32_t>("UTILA_GetCurrentLang", 1, [&]() -> int32_t {
    zplat::MutexLock lk(&kernova::g_langMu);
    const std::u16string& code = kernova::CurrentLangLocked();
    // The code and its terminator must fit; a short buffer is refused, never overrun.
    if (code.size() >= static_cast<size_t>(cch)) return 1;
    code.copy(dst, code.size());
    dst[code.size()] = u'\0';
    return 0;
  });
}

UTILA_Module UTILA_GetCurrentRes(void) {
  return zplat::GuardExport<UTILA_Module>("UTILA_GetCurrentRes", nullptr, [&]() -> UTILA_Module {
    zplat::MutexLock lk(&kernova::g_langMu);
    if (kernova::g_res) return kernova::g_res;
    const char* file = kernova::ResourceFileFor(kernova::CurrentLangLocked());
    if (!file) {
      kernova::g_lang = u"chs";
      file = "LocCHS.dll";
    }
    // By file name alone: the platform finds the modules beside the client program.
    zplat::ModuleHandle res = zplat::LoadModule(file);
    if (!res) {
      kernova::g_lang = u"chs";
      res = zplat::LoadModule("LocCHS.dll");
    }
    kernova::g_res = res;  // NULL when even the fallback failed: the next call tries again
    return res;
  });
}

int64_t UTILA_GetCurrentStamp(void) {
  bool fromStamp = false;
  const int64_t v = kernova::StampNow(&fromStamp);
  return fromStamp ? v : v * 1000;
}

int64_t UTILA_GetCurrentTime(void) {
  bool fromStamp = false;
  const int64_t v = kernova::StampNow(&fromStamp);
  return fromStamp ? v / 1000 : v;
}

int64_t UTILA_GetLoginReadyTime(void) {
  const int64_t t = kernova::g_loginReadyTime.load(std::memory_order_acquire);
  return t != 0 ? t : UTILA_GetCurrentTime();
}

int64_t UTILA_GetLoginTime(void) {
  const int64_t t = kernova::g_loginTime.load(std::memory_order_acquire);
  return t != 0 ? t : UTILA_GetCurrentTime();
}

void UTILA_Init(void) {}

void UTILA_Release(void) { UTILA_FreeAllLibrary(); }

void UTILA_SetCurrentLang(const char16_t* code) {
  if (!code) return;
  zplat::GuardExport("UTILA_SetCurrentLang", [&] {
    std::u16string text(zplat::U16View(code).substr(0, kernova::kMaxLangCodeUnits));
    // Never keep half a surrogate pair at the cut.
    if (!text.empty() && text.back() >= 0xD800 && text.back() <= 0xDBFF) text.pop_back();
    zplat::MutexLock lk(&kernova::g_langMu);
    kernova::g_lang = std::move(text);
  });
}

void UTILA_SetCurrentStamp(int64_t ms) {
  zplat::MutexLock lk(&kernova::g_stampMu);
  kernova::g_stamp = ms;
  kernova::g_anchor = zplat::GetTickCount();
}

void UTILA_SetLoginReadyTime(int64_t time) { kernova::g_loginReadyTime.store(time, std::memory_order_release); }

void UTILA_SetLoginTime(int64_t time) { kernova::g_loginTime.store(time, std::memory_order_release); }
