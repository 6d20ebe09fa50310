// The compression library: gzip in memory on zlib.
#include "squashlet.h"

#include <zlib.h>

#include <climits>

int32_t GZIPA_CompressBuffer(const char* /*tempPath*/, const uint8_t* data, int32_t length,
                             uint8_t* out, int32_t* outLength) {
  if (!out || !outLength || *outLength <= 0 || length < 0 || (!data && length > 0)) {
    return GZIPA_BAD_ARGUMENT;
  }
  // A window and tables no larger than the input needs: the output is the same kind of gzip,
  // and a short text (a few hundred bytes is usual) no longer costs the quarter megabyte of
  // fresh memory that the largest ones take, which the allocator hands back and faults in
  // again at every call.
  int window = 9;  // the smallest window zlib writes a gzip wrapper for
  while (window < 15 && (1 << window) < length) ++window;
  const int memLevel = window - 7 < 1 ? 1 : window - 7;  // 8 with the full window
  z_stream zs{};
  // windowBits + 16 asks zlib for the gzip wrapper instead of the zlib one.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window + 16, memLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
    return GZIPA_FAILED;
  }
  static const uint8_t kEmpty = 0;
  zs.next_in = const_cast<Bytef*>(length > 0 ? data : &kEmpty);
  zs.avail_in = static_cast<uInt>(length);
  zs.next_out = out;
  zs.avail_out = static_cast<uInt>(*outLength);
  const int rc = deflate(&zs, Z_FINISH);
  const uLong written = zs.total_out;
  deflateEnd(&zs);
  if (rc == Z_STREAM_END) {
    *outLength = static_cast<int32_t>(written);
    return GZIPA_OK;
  }
  return rc == Z_OK || rc == Z_BUF_ERROR ? GZIPA_BUFFER_TOO_SMALL : GZIPA_FAILED;
}
