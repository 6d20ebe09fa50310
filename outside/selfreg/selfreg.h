// What the component stand-ins register about themselves: HKEY_CLASSES_ROOT\CLSID\<clsid>
// with the component's name, its library path under InprocServer32 and its threading model.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/registry.h"
#include "platform/utf.h"

namespace selfreg {

inline constexpr int32_t kOk = 0;
// The registration error of the component model: a class could not be registered.
inline constexpr int32_t kClassError = static_cast<int32_t>(0x80040201u);

// anchor: any function of the calling library, to find the library's own path.
inline int32_t Register(std::u16string_view clsid, std::u16string_view name, const void* anchor) {
  Dl_info info{};
  if (!dladdr(anchor, &info) || !info.dli_fname) return kClassError;
  const std::u16string key = u"CLSID\\" + std::u16string(clsid);
  const std::u16string server = key + u"\\InprocServer32";
  auto text = [](std::u16string_view s) { return zplat::RegValue{zplat::kRegSz, zplat::RegTextData(s)}; };
  // All of it or nothing: a registration that fails leaves no half-registered class behind.
  zplat::RegBatch batch(zplat::RegRoot::kClassesRoot);
  batch.CreateKey(server);
  batch.SetValue(key, u"", text(name));
  batch.SetValue(server, u"", text(zplat::Utf8ToUtf16(info.dli_fname)));
  batch.SetValue(server, u"ThreadingModel", text(u"Apartment"));
  const bool ok = batch.Commit() == zplat::RegStatus::kOk;
  return ok ? kOk : kClassError;
}

inline int32_t Unregister(std::u16string_view clsid) {
  const zplat::RegStatus st =
      zplat::RegDeleteKey(zplat::RegRoot::kClassesRoot, u"CLSID\\" + std::u16string(clsid));
  return st == zplat::RegStatus::kOk || st == zplat::RegStatus::kNotFound ? kOk : kClassError;
}

}  // namespace selfreg
