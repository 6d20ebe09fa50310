/*
 * Builds and keys the codec in a local reference, so out receives it only after both steps
 * succeeded.
 */
#include "kiteport/codec.h"

namespace kiteport {

bool KTP_MakeCodec(const std::string& key, zplat::Ref<IAES>* out) {
  out->reset();
  zplat::Ref<IAES> codec;
  if (PALA_CreateAESCodec(codec.put()) != 0 || !codec) return false;
  if (codec->SetKey(key.data(), static_cast<int32_t>(key.size())) != 0) return false;
  *out = std::move(codec);
  return true;
}

}  // namespace kiteport
