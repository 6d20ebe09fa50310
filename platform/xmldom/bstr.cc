/*
 * Keeps each string in one malloc block of byte count, units and terminator, and hands out a
 * pointer to the units. Reading the length and freeing step back by kPrefix, so they may be given
 * only null or a pointer that was allocated here.
 */
#include "platform/xmldom/bstr.h"

#include <cstdlib>
#include <cstring>

#include "platform/xmldom/bstr_internal.h"

namespace zplat {
namespace {

constexpr size_t kPrefix = sizeof(uint32_t);
// The byte count must fit the 32-bit prefix.
constexpr uint32_t kMaxUnits = (UINT32_MAX - kPrefix - sizeof(char16_t)) / sizeof(char16_t);

// The count leaves out the terminator: three units store 6.
void SetLen(BSTR s, uint32_t units) {
  const uint32_t bytes = units * static_cast<uint32_t>(sizeof(char16_t));
  std::memcpy(reinterpret_cast<char*>(s) - kPrefix, &bytes, kPrefix);
}

}  // namespace

BSTR SysAllocStringLen(const char16_t* s, uint32_t len) {
  if (len > kMaxUnits) return nullptr;
  auto* block = static_cast<char*>(std::malloc(kPrefix + (static_cast<size_t>(len) + 1) * sizeof(char16_t)));
  if (!block) return nullptr;
  auto* str = reinterpret_cast<BSTR>(block + kPrefix);
  if (s) {
    std::memcpy(str, s, len * sizeof(char16_t));
  } else {
    std::memset(str, 0, len * sizeof(char16_t));
  }
  str[len] = 0;
  SetLen(str, len);
  return str;
}

BSTR SysAllocString(const char16_t* s) {
  if (!s) return nullptr;
  size_t n = 0;
  while (s[n]) ++n;
  if (n > kMaxUnits) return nullptr;
  return SysAllocStringLen(s, static_cast<uint32_t>(n));
}

void SysFreeString(BSTR s) {
  if (s) std::free(reinterpret_cast<char*>(s) - kPrefix);
}

uint32_t SysStringLen(BSTR s) {
  if (!s) return 0;
  uint32_t bytes;
  std::memcpy(&bytes, reinterpret_cast<char*>(s) - kPrefix, kPrefix);
  return bytes / sizeof(char16_t);
}

// Only the terminator and the count change; the block keeps its size, and s must not be null.
void SysTrimStringLen(BSTR s, uint32_t len) {
  s[len] = 0;
  SetLen(s, len);
}

}  // namespace zplat
