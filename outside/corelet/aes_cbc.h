// The cipher behind IAES mode 0: AES-256-CBC with an all-zero IV and no padding, over the
// whole 16-byte blocks of the input. Returns the bytes written or -1.
#pragma once

#include <cstdint>

namespace corelet {
int32_t AesCbcZeroIv(const uint8_t key[32], bool encrypt, const uint8_t* in, int32_t length, uint8_t* out);
}
