// gzip output checked by Python's gzip module, run as its own process.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "squashlet.h"
#include "tools/testsupport/run_capture.h"

namespace {

// Feeds the bytes to the child's standard input and returns its standard output. A failed child
// only records a test failure, so the caller still compares whatever came back.
std::string PythonGunzip(const std::vector<uint8_t>& gz) {
  const auto r = zvtest::RunCapture(
      {zvtest::PythonPath(), "-c", "import gzip,sys; sys.stdout.buffer.write(gzip.decompress(sys.stdin.buffer.read()))"},
      std::string(gz.begin(), gz.end()));
  EXPECT_EQ(r.status, 0);
  return r.out;
}

// The length goes in as the capacity and comes back as the bytes written; on any error the
// returned vector is empty.
std::vector<uint8_t> Compress(const std::string& in, int32_t capacity, int32_t* rc) {
  std::vector<uint8_t> out(static_cast<size_t>(capacity));
  int32_t len = capacity;
  *rc = GZIPA_CompressBuffer("/nonexistent/never-written.gz", reinterpret_cast<const uint8_t*>(in.data()),
                             static_cast<int32_t>(in.size()), out.data(), &len);
  out.resize(*rc == GZIPA_OK ? static_cast<size_t>(len) : 0);
  return out;
}

TEST(Squashlet, RoundTripsThroughPythonGzip) {
  std::mt19937 rng(7);
  std::string random(200000, '\0');
  for (char& c : random) c = static_cast<char>(rng());
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "{\"type\":\"run\",\"content\":\"\xe4\xbd\xa0\xe5\xa5\xbd " + std::to_string(i) + "\"}";
  // Sizes on both sides of where the window and the tables grow with the input.
  std::vector<std::string> inputs = {std::string("abc"), std::string(), text, random};
  // The window starts at 9 bits, so 512 bytes keep it, 513 move to 10, 16384 take 14 and 16385
  // reach the cap of 15.
  for (const size_t n : {200u, 511u, 512u, 513u, 4096u, 16383u, 16384u, 16385u, 32768u, 40000u}) {
    inputs.push_back(text.substr(0, n / 2) + random.substr(0, n - n / 2));
    inputs.push_back(text.substr(0, n));
  }
  for (const std::string& in : inputs) {
    int32_t rc = -1;
    // Random input does not shrink, so the buffer needs slack; the constant also keeps the
    // capacity above zero for the empty string.
    const auto gz = Compress(in, static_cast<int32_t>(in.size() + in.size() / 100 + 1024), &rc);
    ASSERT_EQ(rc, GZIPA_OK) << in.size();
    // A gzip member has a 10-byte header and an 8-byte trailer.
    ASSERT_GE(gz.size(), 18u);
    EXPECT_EQ(gz[0], 0x1f);
    EXPECT_EQ(gz[1], 0x8b);
    EXPECT_EQ(PythonGunzip(gz), in);
  }
}

TEST(Squashlet, RefusesWhatDoesNotFitAndBadArguments) {
  std::string in(100000, '\0');
  std::mt19937 rng(3);
  for (char& c : in) c = static_cast<char>(rng());
  int32_t rc = 0;
  Compress(in, 1000, &rc);
  EXPECT_EQ(rc, GZIPA_BUFFER_TOO_SMALL);
  uint8_t out[64];
  int32_t len = sizeof out;
  EXPECT_EQ(GZIPA_CompressBuffer(nullptr, nullptr, 5, out, &len), GZIPA_BAD_ARGUMENT);
  // The output array doubles as valid input, leaving one bad argument per call.
  EXPECT_EQ(GZIPA_CompressBuffer(nullptr, out, 5, nullptr, &len), GZIPA_BAD_ARGUMENT);
  EXPECT_EQ(GZIPA_CompressBuffer(nullptr, out, 5, out, nullptr), GZIPA_BAD_ARGUMENT);
  len = 0;
  EXPECT_EQ(GZIPA_CompressBuffer(nullptr, out, 5, out, &len), GZIPA_BAD_ARGUMENT);
  EXPECT_EQ(len, 0);
}

}  // namespace
