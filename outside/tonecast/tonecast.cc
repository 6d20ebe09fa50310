// Stand-in for the Tonecast component: only its self-registration entry points.
#include <cstdint>

#include "outside/selfreg/selfreg.h"
#include "zv_export.h"

namespace {
constexpr std::u16string_view kClsid = u"{A3C7F019-2E64-4B8D-8A15-6F0B9D2C4E58}";
}

ZV_EXPORT int32_t DllRegisterServer() {
  return selfreg::Register(kClsid, u"Tonecast", reinterpret_cast<const void*>(&DllRegisterServer));
}

ZV_EXPORT int32_t DllUnregisterServer() { return selfreg::Unregister(kClsid); }
