/*
 * Checks the byte writer against Python's struct module, the reader past its end, and the bounds
 * of the stores at fixed offsets.
 */
#include <gtest/gtest.h>

#include "platform/bytes.h"
#include "tools/testsupport/run_tool.h"

namespace {

TEST(Bytes, WriterLayoutMatchesPythonStruct) {
  std::vector<uint8_t> buf;
  zplat::ByteWriter w(buf);
  w.u8(0xAB);
  w.u16le(0x1234);
  w.u32le(0xDEADBEEF);
  w.u64le(0x0102030405060708ull);
  w.u16be(0x1234);
  w.u32be(0xDEADBEEF);
  w.u64be(0x0102030405060708ull);
  w.zeros(3);
  // Both '<' and '>' pack without padding, so the hex text lines up with the writes above; the
  // final '000000' stands for zeros(3).
  auto r = zvtest::RunPython(
      "import struct; print(struct.pack('<BHIQ', 0xAB, 0x1234, 0xDEADBEEF, 0x0102030405060708).hex()"
      " + struct.pack('>HIQ', 0x1234, 0xDEADBEEF, 0x0102030405060708).hex() + '000000')");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(zvtest::Hex(buf.data(), buf.size()) + "\n", r.out);
}

TEST(Bytes, ReaderRoundTripsAndFailsPastTheEnd) {
  std::vector<uint8_t> buf;
  zplat::ByteWriter w(buf);
  w.u32le(7);
  w.u16be(0x0102);
  w.u8(9);
  zplat::ByteReader r(buf.data(), buf.size());
  EXPECT_EQ(r.u32le(), 7u);
  EXPECT_EQ(r.u16be(), 0x0102);
  EXPECT_EQ(r.remaining(), 1u);
  EXPECT_EQ(r.u16le(), 0);  // only one byte left
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.u8(), 0);     // stays failed
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(Bytes, StoresRefuseOutOfRangeOffsets) {
  uint8_t b[4] = {};
  EXPECT_TRUE(zplat::StoreBE(b, 4, 0, 0x01020304, 4));
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[3], 4);
  EXPECT_TRUE(zplat::StoreLE(b, 4, 2, 0xAABB, 2));
  EXPECT_EQ(b[2], 0xBB);
  // Two bytes at offset 3 would end at 5 in a 4-byte array. The last check shows that the refused
  // store left b[3] alone.
  EXPECT_FALSE(zplat::StoreLE(b, 4, 3, 0, 2));
  EXPECT_FALSE(zplat::StoreLE(b, 4, 5, 0, 1));
  EXPECT_EQ(b[3], 0xAA);
}

}  // namespace
