// The library's two exports; everything else is hidden.
#include "oculet/oculet.h"

#include "oculet/hooks.h"

ZV_EXPORT int32_t setHook(OculetWindow target) {
  try {
    return oculet::SetHook(target);
  } catch (...) {
    return 0;
  }
}

ZV_EXPORT bool unsetHook(void) {
  try {
    return oculet::UnsetHook();
  } catch (...) {
    return false;
  }
}
