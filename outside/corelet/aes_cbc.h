// The cipher behind IAES mode 0: AES-256-CBC with an all-zero IV and no padding, over the
// whole 16-byte blocks of the input. Safe to call from several threads.
#pragma once

#include <openssl/evp.h>

#include <cstdint>

#include "platform/mutex.h"

namespace corelet {

class AesCbcZeroIv {
 public:
  AesCbcZeroIv() = default;
  AesCbcZeroIv(const AesCbcZeroIv&) = delete;
  AesCbcZeroIv& operator=(const AesCbcZeroIv&) = delete;
  ~AesCbcZeroIv();

  bool SetKey(const uint8_t key[32]);
  // Returns the bytes written (the whole blocks of length) or -1 (no key, bad arguments).
  int32_t Run(bool encrypt, const uint8_t* in, int32_t length, uint8_t* out);

 private:
  zplat::Mutex mu_;
  EVP_CIPHER_CTX* enc_ GUARDED_BY(mu_) = nullptr;
  EVP_CIPHER_CTX* dec_ GUARDED_BY(mu_) = nullptr;
  bool keyed_ GUARDED_BY(mu_) = false;
};

}  // namespace corelet
