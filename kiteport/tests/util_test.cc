// Module utilities: heap, text conversion, file open, local addresses, clock, interface root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "kiteport/kiteport.h"
#include "kiteport/tvinterface.h"
#include "platform/clock.h"
#include "tools/testsupport/log_capture.h"
#include "tools/testsupport/temp_dir.h"

namespace {

// Exercises the module's helpers directly, one group of tests per helper, judging them by return
// values and, for file opens, by what LogCapture recorded. Blocks the helpers hand out go back
// through ktp_free, while opened files are closed with fclose. The address test compares the
// module's list with a second source, and the clock test swaps a process-wide time source that it
// must put back.
TEST(KtpHeap, MallocIsZeroedAndFreeIgnoresNull) {
  auto* p = static_cast<uint8_t*>(ktp_malloc(64));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(p[i], 0);
  ktp_free(p);
  ktp_free(nullptr);
  EXPECT_EQ(ktp_malloc(-1), nullptr);
}

TEST(KtpText, Conversions) {
  EXPECT_EQ(ktp_utf8_to_unicode(nullptr), nullptr);
  EXPECT_EQ(ktp_unicode_to_utf8(nullptr), nullptr);
  // Empty differs from null: it gives an allocated string holding just the terminator, which the
  // caller must free.
  char16_t* empty = ktp_utf8_to_unicode("");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty[0], 0);
  ktp_free(empty);

  // Covers UTF-8 sequences of one to four bytes: 10 bytes become 5 UTF-16 units, because the emoji
  // needs a surrogate pair.
  const char* text = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";  // a, e-acute, a CJK sign, an emoji
  char16_t* wide = ktp_utf8_to_unicode(text);
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(std::u16string(wide), std::u16string(u"a\u00E9\u4E2D\U0001F600"));
  char* narrow = ktp_unicode_to_utf8(wide);
  ASSERT_NE(narrow, nullptr);
  EXPECT_STREQ(narrow, text);
  ktp_free(wide);
  ktp_free(narrow);
}

class KtpFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ + "/f\xC3\xA9.bin";
  }
  // Must stay declared before dir_, whose initializer reads it.
  zvtest::TempDir tmp_{"ktp_file"};
  std::string dir_ = tmp_.path();
  std::string path_;
};

TEST_F(KtpFile, OpenWriteReadAndShareRules) {
  zvtest::LogCapture log;
  EXPECT_EQ(ktp_oen_file((dir_ + "/missing").c_str(), "rb"), nullptr);
  EXPECT_TRUE(log.Records().empty());  // a failed open records nothing

  FILE* w = ktp_oen_file(path_.c_str(), "wb");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(ktp_oen_file(path_.c_str(), "wb"), nullptr);  // writing is exclusive
  EXPECT_EQ(ktp_oen_file(path_.c_str(), "rb"), nullptr);
  fputs("hello", w);
  // Closing flushes the five bytes and ends the exclusive hold, so the readers below can open the
  // file.
  fclose(w);

  FILE* r1 = ktp_oen_file(path_.c_str(), "rb");
  FILE* r2 = ktp_oen_file(path_.c_str(), "rb");  // readers share
  ASSERT_NE(r1, nullptr);
  ASSERT_NE(r2, nullptr);
  // The refused "wb" must not truncate either: the read below still finds "hello".
  EXPECT_EQ(ktp_oen_file(path_.c_str(), "wb"), nullptr);  // and keep writers out
  char buf[16] = {};
  EXPECT_EQ(fread(buf, 1, sizeof buf, r1), 5u);
  EXPECT_STREQ(buf, "hello");
  fclose(r1);
  fclose(r2);

  // "wb" truncates, but only once it holds the file.
  FILE* w2 = ktp_oen_file(path_.c_str(), "wb");
  ASSERT_NE(w2, nullptr);
  fclose(w2);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);

  EXPECT_EQ(ktp_oen_file(dir_.c_str(), "rb"), nullptr);  // not a regular file
  EXPECT_EQ(ktp_oen_file(path_.c_str(), "q"), nullptr);
  EXPECT_TRUE(log.Records().empty());
}

TEST_F(KtpFile, NullArgumentsAreRecorded) {
  zvtest::LogCapture log;
  EXPECT_EQ(ktp_oen_file(nullptr, "rb"), nullptr);
  EXPECT_EQ(ktp_oen_file(path_.c_str(), nullptr), nullptr);
  auto r = log.Records();
  ASSERT_EQ(r.size(), 2u);
  for (const auto& rec : r) {
    EXPECT_EQ(rec.text, "(null) to unicode failed");
    EXPECT_EQ(rec.source, "uvutil-win");
    EXPECT_EQ(rec.function, "ktp_oen_file");
  }
}

std::set<std::string> Split(const char* block, bool* tail_ok) {
  std::set<std::string> out;
  const char* p = block;
  while (*p) {
    out.insert(p);
    p += std::strlen(p) + 1;
  }
  *tail_ok = std::all_of(p, p + 10, [](char c) { return c == 0; });
  return out;
}

// The ip tool lists the same interface addresses.
std::set<std::string> IpTool(const char* family) {
  std::set<std::string> out;
  const std::string cmd = std::string("ip -o ") + family + " addr show | awk '{print $4}'";
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char line[256];
    while (fgets(line, sizeof line, p)) {
      std::string s(line);
      s = s.substr(0, s.find('/'));
      out.insert(s);
    }
    pclose(p);
  }
  return out;
}

TEST(KtpLocalIps, FlagsSelectFamilies) {
  EXPECT_EQ(KTP_get_local_ips(0), nullptr);
  EXPECT_EQ(KTP_get_local_ips(0x100), nullptr);
  char* v4 = KTP_get_local_ips(1);
  ASSERT_NE(v4, nullptr);
  bool tail = false;
  const auto got4 = Split(v4, &tail);
  EXPECT_TRUE(tail);
  EXPECT_TRUE(got4.count("127.0.0.1"));
  // Every address is one the ip tool lists (which also lists interfaces that are down).
  const auto want4 = IpTool("-4");
  for (const auto& a : got4) EXPECT_TRUE(want4.count(a)) << a;
  ktp_free(v4);

  const auto want6 = IpTool("-6");
  char* both = KTP_get_local_ips(0x11);
  ASSERT_NE(both, nullptr);
  const auto got = Split(both, &tail);
  EXPECT_TRUE(tail);
  // Stays 0 on a host without IPv6 addresses, which passes too.
  size_t v6 = 0;
  for (const auto& a : got) {
    const bool is6 = a.find(':') != std::string::npos;
    v6 += is6;
    EXPECT_TRUE(is6 ? want6.count(a) > 0 : got4.count(a) > 0) << a;
  }
  // Each IPv4 entry was found in got4, so equal counts prove both calls gave the same IPv4 set.
  EXPECT_EQ(got.size() - v6, got4.size());
  ktp_free(both);
}

int64_t FixedWall() { return 1234567890123456; }

TEST(KtpClock, GetTimeIsWallMicros) {
  zplat::SetWallSource(&FixedWall);
  EXPECT_EQ(uv_gettime(), 1234567890123456);
  // Null brings back the real clock; otherwise later tests in this process would read the fixed
  // time.
  zplat::SetWallSource(nullptr);
  const int64_t now = uv_gettime();
  // The bound, 1.6e15, lies above the fixed 1.23e15, so passing also shows the fixed source is
  // gone.
  EXPECT_GT(now, int64_t{1600000000} * 1000000);
}

class IProbe : public TVInteface {
 public:
  virtual int32_t Value() = 0;

 protected:
  // Protected, so holders of an IProbe pointer cannot delete it and must call Release.
  ~IProbe() = default;
};

class ProbeImpl final : public TVIntefaceWrap<IProbe> {
 public:
  explicit ProbeImpl(bool* destroyed) : destroyed_(destroyed) {}
  ~ProbeImpl() override { *destroyed_ = true; }
  int32_t Value() override { return 7; }

 private:
  // Points outside the object, so it can be read after the destructor has run.
  bool* destroyed_;
};

TEST(KtpInterface, ReferenceCounting) {
  bool destroyed = false;
  auto* p = new ProbeImpl(&destroyed);
  EXPECT_EQ(p->RefCount(), 1);
  EXPECT_EQ(p->Value(), 7);
  EXPECT_EQ(p->AddRef(), static_cast<TVInteface*>(p));
  EXPECT_EQ(p->RefCount(), 2);
  EXPECT_EQ(p->Release(), 1);
  EXPECT_FALSE(destroyed);
  // The count starts at 1, so this second Release destroys the object; p must not be used
  // afterwards.
  EXPECT_EQ(p->Release(), 0);
  EXPECT_TRUE(destroyed);
}

}  // namespace
