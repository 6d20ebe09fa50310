// Stand-in for the Pixcaster component: only its self-registration entry points.
#include <cstdint>

#include "outside/selfreg/selfreg.h"
#include "zv_export.h"

namespace {
constexpr std::u16string_view kClsid = u"{5B8E21C4-7D3A-4F6B-9C02-1E4D6A8F3B71}";
}

ZV_EXPORT int32_t DllRegisterServer() {
  return selfreg::Register(kClsid, u"Pixcaster", reinterpret_cast<const void*>(&DllRegisterServer));
}

ZV_EXPORT int32_t DllUnregisterServer() { return selfreg::Unregister(kClsid); }
