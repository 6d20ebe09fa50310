/*
 * Runs the address lookups against a real Address.ini in a temporary system root. The fixture
 * points ZERIVUD_SYSROOT at that root before each test, a test writes the settings it needs, and
 * the library finds them through its normal path. A test that never calls Write therefore covers
 * the missing file. The tests also pin down what the outputs hold after a failure.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "address.h"
#include "corelet.h"
#include "platform/profile.h"
#include "platform/utf.h"
#include "tools/testsupport/run_tool.h"

namespace {

class AddressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = zvtest::TempPath("sysroot");
    std::filesystem::create_directories(root_ + "/AppData/Roaming/Zerivud");
    setenv("ZERIVUD_SYSROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    // The error code overload keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  void Write(const std::string& text) {
    // The stream is a temporary, so the file is flushed and closed when the statement ends, before
    // the library reads it. Each call replaces the whole file.
    std::ofstream(root_ + "/AppData/Roaming/Zerivud/Address.ini", std::ios::binary) << text;
  }
  std::string root_;
};

std::string Narrow(const char16_t* s) { return zplat::Utf16ToUtf8(zplat::U16View(s)); }

TEST_F(AddressTest, ServiceUrlsInOrder) {
  // Covers blanks around the commas, an empty piece between two commas, and keys whose case
  // differs from the names asked for below.
  Write("[HttpService]\ncontrol = http://c1:8080/, https://c2/base ,, http://c3/\n"
        "Maintenance=http://m.example/\n");
  ADDRS_HttpServiceInfo* list = nullptr;
  int32_t count = -1;
  ASSERT_EQ(ADDRA_GetHttpServiceUrls(u"CONTROL", &list, &count), 0);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(Narrow(list[0].url), "http://c1:8080/");
  EXPECT_EQ(Narrow(list[1].url), "https://c2/base");
  EXPECT_EQ(Narrow(list[2].url), "http://c3/");
  // The URL sits at byte 512 of each 2560-byte record.
  EXPECT_EQ(reinterpret_cast<char*>(&list[1]) - reinterpret_cast<char*>(&list[0]), 2560);
  EXPECT_EQ(reinterpret_cast<char*>(list[1].url) - reinterpret_cast<char*>(&list[1]), 512);
  PALA_FreeMemory(list);

  char16_t url[1024];
  ASSERT_EQ(ADDRA_GetHttpServiceUrl(u"maintenance", url, 1024), 0);
  EXPECT_EQ(Narrow(url), "http://m.example/");
  // Room for seven characters and the terminator; the cut still counts as success.
  char16_t small[8];
  ASSERT_EQ(ADDRA_GetHttpServiceUrl(u"maintenance", small, 8), 0);
  EXPECT_EQ(Narrow(small), "http://");  // cut to the capacity, terminated
  EXPECT_EQ(ADDRA_GetHttpServiceUrl(u"none", url, 1024), -1);
  EXPECT_EQ(url[0], 0);
  // list still holds the freed pointer here, so the null check below proves that the call resets
  // it.
  EXPECT_EQ(ADDRA_GetHttpServiceUrls(u"none", &list, &count), -1);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(ADDRA_GetHttpServiceUrls(nullptr, &list, &count), -1);
}

TEST_F(AddressTest, NoFileMeansNothingKnown) {
  ADDRS_HttpServiceInfo* list = nullptr;
  // Starts at 5 so that the 0 below must come from the call.
  int32_t count = 5;
  EXPECT_EQ(ADDRA_GetHttpServiceUrls(u"control", &list, &count), -1);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(ADDRA_HostMapEnabled(), 0);
  char16_t out[128] = u"x";
  EXPECT_EQ(ADDRA_GetMappedHost(u"a.example", out, 128), -1);
  EXPECT_EQ(out[0], 0);
}

TEST_F(AddressTest, HostSubstitution) {
  Write("[HostMap]\nenabled=1\n[MappedHosts]\nCtl.Example=127.0.0.1\n");
  EXPECT_NE(ADDRA_HostMapEnabled(), 0);
  char16_t out[128];
  ASSERT_EQ(ADDRA_GetMappedHost(u"ctl.example", out, 128), 0);
  EXPECT_EQ(Narrow(out), "127.0.0.1");
  EXPECT_EQ(ADDRA_GetMappedHost(u"other.example", out, 128), -1);
  EXPECT_EQ(out[0], 0);
  ASSERT_EQ(ADDRA_ConfirmMappedHost(1), 0);
  const std::string path = root_ + "/AppData/Roaming/Zerivud/Address.ini";
  EXPECT_EQ(zplat::GetProfileInt(path, "HostMapState", "confirmed", 0), 1);
  // The rest of the settings survive the rewrite.
  ASSERT_EQ(ADDRA_GetMappedHost(u"ctl.example", out, 128), 0);
  // This drops the other sections as well; the next check shows that the earlier enabled=1 is not
  // remembered.
  Write("[HostMap]\nenabled=0\n");
  EXPECT_EQ(ADDRA_HostMapEnabled(), 0);
}

}  // namespace
