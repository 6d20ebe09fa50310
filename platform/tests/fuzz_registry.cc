// Registry files from outside: the parser must never crash, and what it accepts must come
// back unchanged through the writer.
#include <cstdint>
#include <cstdlib>

#include "platform/registry_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zplat::regfile::Hive hive;
  if (!zplat::regfile::Parse(data, size, u"HKEY_LOCAL_MACHINE", &hive)) return 0;
  const std::vector<uint8_t> once = zplat::regfile::Format(hive, u"HKEY_LOCAL_MACHINE");
  zplat::regfile::Hive again;
  if (!zplat::regfile::Parse(once.data(), once.size(), u"HKEY_LOCAL_MACHINE", &again)) abort();
  if (zplat::regfile::Format(again, u"HKEY_LOCAL_MACHINE") != once) abort();
  return 0;
}
