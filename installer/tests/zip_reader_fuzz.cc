// Any bytes as the setup program's archive: listing and extracting must end in a result code,
// never a crash, and write only below the folder given.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "installer/zip_reader.h"
#include "platform/utf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  installer::ZipArchive zip;
  if (zip.Open({data, size}) != installer::ZR_OK) return 0;
  char tmpl[] = "/tmp/zipfuzz-XXXXXX";
  if (!mkdtemp(tmpl)) return 0;
  if (zip.SetBaseDir(zplat::Utf8ToUtf16(tmpl)) == installer::ZR_OK) {
    installer::ZipEntry entry;
    if (zip.GetItem(-1, &entry) == installer::ZR_OK) {
      const int32_t count = entry.index;
      for (int32_t i = 0; i < count && i < 64; ++i) {
        if (zip.GetItem(i, &entry) != installer::ZR_OK) break;
        if (entry.uncompressed_size > (1u << 20)) continue;  // keeps the runs small
        if (zip.UnzipItem(i) != installer::ZR_OK) break;
      }
    }
  }
  zip.Close();
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return 0;
}
