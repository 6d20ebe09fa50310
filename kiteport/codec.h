// The IAES codec of the outside utility library, made and keyed in one step.
#pragma once

#include <cstddef>
#include <string>

#include "corelet.h"
#include "platform/ref.h"

namespace kiteport {

// A new codec keyed with the bytes of key. false when the library gives no codec or refuses the
// key; out then holds nothing.
[[nodiscard]] bool KTP_MakeCodec(const std::string& key, zplat::Ref<IAES>* out);

}  // namespace kiteport
