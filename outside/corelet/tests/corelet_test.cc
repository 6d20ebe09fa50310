#include <gtest/gtest.h>
#include <sys/random.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "corelet.h"
#include "outside/corelet/aes_cbc.h"
#include "platform/module.h"
#include "tools/testsupport/run_tool.h"

namespace {

std::vector<uint8_t> FromHex(const std::string& h) {
  const std::string s = zvtest::Unhex(h);
  return std::vector<uint8_t>(s.begin(), s.end());
}

TEST(CoreletAes, CipherMatchesNistCbcAes256Vectors) {
  // SP 800-38A F.2.5/F.2.6. The cipher runs with a zero IV, so the first block is given
  // already XORed with the vector's IV; every later block chains exactly as in the vector.
  const auto key = FromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const auto iv = FromHex("000102030405060708090a0b0c0d0e0f");
  auto plain = FromHex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const auto cipher = FromHex(
      "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
      "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");
  for (int i = 0; i < 16; ++i) plain[i] ^= iv[i];
  corelet::AesCbcZeroIv aes;
  ASSERT_TRUE(aes.SetKey(key.data()));
  std::vector<uint8_t> out(plain.size());
  for (int round = 0; round < 2; ++round) {  // every call starts again from the zero IV
    ASSERT_EQ(aes.Run(true, plain.data(), 64, out.data()), 64);
    EXPECT_EQ(out, cipher);
    std::vector<uint8_t> back(64);
    ASSERT_EQ(aes.Run(false, cipher.data(), 64, back.data()), 64);
    EXPECT_EQ(back, plain);
  }
}

TEST(CoreletAes, CodecMatchesTheOpensslToolOnARandomKeyText) {
  uint8_t rnd[16];
  ASSERT_EQ(getrandom(rnd, sizeof rnd, 0), 16);
  const std::string keyText = "%08X-" + zvtest::Hex(rnd, sizeof rnd) + "-ST(1700000000000000)";
  std::vector<uint8_t> data(5824);  // whole blocks
  ASSERT_EQ(getrandom(data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));

  // Key derivation by the tool itself: SHA-256 of the key text's bytes.
  auto dg = zvtest::RunTool({"openssl", "dgst", "-sha256", "-hex", "-r"}, keyText);
  ASSERT_EQ(dg.status, 0);
  const std::string keyHex = dg.out.substr(0, 64);
  auto enc = zvtest::RunTool({"openssl", "enc", "-aes-256-cbc", "-nopad", "-K", keyHex, "-iv",
                              std::string(32, '0')},
                             std::string(data.begin(), data.end()));
  ASSERT_EQ(enc.status, 0);

  IAES* aes = nullptr;
  ASSERT_EQ(PALA_CreateAESCodec(&aes), 0);
  ASSERT_EQ(aes->SetKey(keyText.data(), static_cast<int32_t>(keyText.size())), 0);
  std::vector<uint8_t> out(data.size());
  ASSERT_EQ(aes->Encrypt(0, data.data(), static_cast<int32_t>(data.size()), out.data(), 0), 5824);
  EXPECT_EQ(std::string(out.begin(), out.end()), enc.out);
  std::vector<uint8_t> back(data.size());
  ASSERT_EQ(aes->Decrypt(0, out.data(), static_cast<int32_t>(out.size()), back.data(), 0), 5824);
  EXPECT_EQ(back, data);
  EXPECT_EQ(aes->AddRef(), 2);
  EXPECT_EQ(aes->Release(), 1);
  EXPECT_EQ(aes->Release(), 0);
}

TEST(CoreletAes, RefusesUnkeyedAndUnknownModesAndLeavesTailBytes) {
  IAES* aes = nullptr;
  ASSERT_EQ(PALA_CreateAESCodec(&aes), 0);
  uint8_t in[20] = {1}, out[20];
  EXPECT_EQ(aes->Encrypt(0, in, 16, out, 0), -1);  // no key yet
  aes->SetKey("k", 1);
  EXPECT_EQ(aes->Encrypt(1, in, 16, out, 0), -1);
  std::fill(std::begin(out), std::end(out), 0xEE);
  EXPECT_EQ(aes->Encrypt(0, in, 20, out, 0), 16);  // whole blocks only
  EXPECT_EQ(out[16], 0xEE);
  EXPECT_EQ(aes->Encrypt(0, in, 15, out, 0), 0);
  aes->Release();
  EXPECT_EQ(PALA_CreateAESCodec(nullptr), -1);
}

TEST(Corelet, Base64MatchesRfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& [in, want] : cases) {
    char* out = nullptr;
    ASSERT_EQ(PALA_Base64Encode1(reinterpret_cast<const uint8_t*>(in), static_cast<int32_t>(strlen(in)), &out),
              static_cast<int32_t>(strlen(want)));
    EXPECT_STREQ(out, want);
    PALA_FreeMemory(out);
  }
}

TEST(Corelet, AddressCheckAcceptsOnlyStrictDottedQuads) {
  const std::pair<const char*, bool> cases[] = {
      {"1.2.3.4", true},      {"0.0.0.0", true},      {"255.255.255.255", true}, {"192.168.001.010", true},
      {"1", false},           {"0x7f.0.0.1", false},  {"256.1.1.1", false},      {" 1.2.3.4", false},
      {"1.2.3.4 ", false},    {"1.2.3", false},       {"1.2.3.4.5", false},      {"1..3.4", false},
      {"", false},            {"a.b.c.d", false},     {"1.2.3.-4", false},       {"1234.1.1.1", false},
      {"example.com", false}, {"1.2.3.4/8", false},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(PALA_CheckIPAddr(text) == 0, valid) << '"' << text << '"';
    const std::u16string w(text, text + strlen(text));
    EXPECT_EQ(PALA_CheckIPAddrW(w.c_str()) == 0, valid) << '"' << text << '"';
  }
  EXPECT_NE(PALA_CheckIPAddr(nullptr), 0);
  int32_t o[4];
  ASSERT_EQ(PALA_IPStr2Int(u"10.0.200.7", o), 0);
  EXPECT_EQ(o[0], 10);
  EXPECT_EQ(o[2], 200);
  EXPECT_EQ(o[3], 7);
  EXPECT_EQ(PALA_IPStr2Int(u"10.0.300.7", o), -1);
}

TEST(Corelet, IsoTimesMatchGnuDate) {
  const char* cases[] = {
      "2024-01-02T03:04:05Z",     "2024-03-10T12:34:56+05:30", "1999-12-31T23:59:59-08:00",
      "2024-02-29T00:00:00+0100", "1970-01-01T00:00:00Z",      "2038-01-19T03:14:08Z",
      "2024-07-01T10:00:00.250Z", "2100-03-01T00:00:00-00:30", "2000-02-29T12:00:00Z",
      "2024-12-31 23:59:59+08",   "2023-04-30T00:00:00Z",
  };
  for (const char* c : cases) {
    auto d = zvtest::RunTool({"date", "-u", "-d", c, "+%s"});
    ASSERT_EQ(d.status, 0) << c;
    int64_t got = 0;
    ASSERT_EQ(PALA_IsoToUnixTime(c, &got), 0) << c;
    EXPECT_EQ(got, std::stoll(d.out)) << c;
  }
  int64_t v;
  // Signs, blanks, short fields and days past the month's end are refused, not rolled over.
  for (const char* bad : {"",
                          "2024-13-01T00:00:00Z",
                          "2024-01-01T25:00:00Z",
                          "yesterday",
                          "2024-01-01T00:00:00Q",
                          "2024-02-31T00:00:00Z",
                          "2023-02-29T00:00:00Z",
                          "2024-04-31",
                          "2100-02-29",
                          "+2024-01-01",
                          " 2024-01-01",
                          "2024-1-01",
                          "2024-01-+1",
                          "2024-01-01T 1:00:00Z",
                          "2024-01-01T-1:00:00Z",
                          "2024-01-01T00:+1:00Z",
                          "2024-01-01T00:00:-1Z",
                          "2024-01-01T00:00: 1Z",
                          "2024-01-01T24:00:00Z",
                          "2024-01-01T00:60:00Z",
                          "2024-01-01T00:00:61Z",
                          "2024-01-01T00:00:00+05:",
                          "2024-01-01T00:00:00+5",
                          "2024-01-01T00:00:00+24:00",
                          "2024-01-01T00:00:00+05:60",
                          "2024-01-01T00:00:00+05:3",
                          "2024-01-01T00:00:00.Z",
                          "2024-01-00",
                          "0000-00-00",
                          "2024-01-01T00"})
    EXPECT_EQ(PALA_IsoToUnixTime(bad, &v), -1) << bad;
}

TEST(Corelet, VersionCompareByNumericFields) {
  struct {
    const char *a, *b;
    int sign;
  } cases[] = {{"1.2.3", "1.2.3", 0}, {"1.10", "1.9", 1}, {"2.0", "10.0", -1}, {"1.2", "1.2.0", 0},
               {"1.2.1", "1.2", 1}, {"", "0", 0},          {"3.0.0.1", "3.0.0.2", -1}};
  for (const auto& c : cases) {
    const int r = PALA_VersionCompare(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
  }
}

TEST(Corelet, UrlPartsWithDefaultPorts) {
  struct {
    const char* url;
    int scheme;
    const char* host;
    const char* path;
    int port;
  } cases[] = {
      {"https://up.example.org/v1/log?x=1", 4, "up.example.org", "/v1/log?x=1", 443},
      {"http://10.0.0.1:8080/a", 3, "10.0.0.1", "/a", 8080},
      {"http://host", 3, "host", "/", 80},
      {"HTTPS://Host:9443", 4, "Host", "/", 9443},
      {"http://user:pw@h/p", 3, "h", "/p", 80},
      {"https://h/p?q=1#part", 4, "h", "/p?q=1", 443},
      {"http://h:81#top", 3, "h", "/", 81},
      {"http://h?q#f?g/x", 3, "h", "/?q", 80},
      {"http://h/a#b@c:99/d", 3, "h", "/a", 80},
  };
  for (const auto& c : cases) {
    int32_t scheme = -1, port = -1;
    char host[2085], path[2085];
    ASSERT_EQ(PALA_ParseURLA(c.url, &scheme, host, sizeof host, path, sizeof path, &port), 0) << c.url;
    EXPECT_EQ(scheme, c.scheme) << c.url;
    EXPECT_STREQ(host, c.host);
    EXPECT_STREQ(path, c.path);
    EXPECT_EQ(port, c.port) << c.url;
  }
  int32_t s, p;
  char h[8], pa[64];
  EXPECT_EQ(PALA_ParseURLA("no-scheme", &s, h, sizeof h, pa, sizeof pa, &p), -1);
  EXPECT_EQ(PALA_ParseURLA("http://h:99999/", &s, h, sizeof h, pa, sizeof pa, &p), -1);
  EXPECT_EQ(PALA_ParseURLA("http://a-very-long-host/", &s, h, sizeof h, pa, sizeof pa, &p), -1);
}

TEST(Corelet, ConversionsCutToTheCapacity) {
  char16_t w[4];
  EXPECT_EQ(PALA_MB2WC("h\xc3\xa9llo", w, 4), 3);
  EXPECT_EQ(std::u16string(w), u"h\u00e9l");
  char n[4];
  EXPECT_EQ(PALA_WC2MB(u"a\u00e9\u00e9", n, 4), 3);  // the second é would not fit
  EXPECT_STREQ(n, "a\xc3\xa9");
  char* copy = nullptr;
  EXPECT_EQ(PALA_Utf8Encode(u"\u4e2d", &copy), 3);
  EXPECT_STREQ(copy, "\xe4\xb8\xad");
  PALA_FreeMemory(copy);
  EXPECT_EQ(PALA_Utf8Encode(nullptr, &copy), -1);
  EXPECT_EQ(copy, nullptr);
  char16_t* wide = nullptr;
  EXPECT_EQ(PALA_TextDecodeW1("x\xe4\xb8\xad", &wide, 0), 2);
  EXPECT_EQ(std::u16string(wide), u"x\u4e2d");
  PALA_FreeMemory(wide);
  void* block = nullptr;
  ASSERT_EQ(PALA_ReallocMemory(&block, 8), 0);
  memcpy(block, "abcdefg", 8);
  ASSERT_EQ(PALA_ReallocMemory(&block, 4096), 0);
  EXPECT_STREQ(static_cast<char*>(block), "abcdefg");
  PALA_FreeMemory(block);
}

TEST(Corelet, PathsComeFromTheProgramFolderAndTheSystemRoot) {
  char16_t buf[1024];
  ASSERT_EQ(PALA_GetAppDir(buf, 1024), 0);
  const std::string dir = zplat::ProgramDir();
  EXPECT_EQ(std::u16string(buf), std::u16string(dir.begin(), dir.end()));
  setenv("ZERIVUD_SYSROOT", "/tmp/zv-root/", 1);
  ASSERT_EQ(PALA_GetConfigFilePath(buf, 260), 0);
  EXPECT_EQ(std::u16string(buf), u"/tmp/zv-root/AppData/Roaming/Zerivud/Config.ini");
  EXPECT_EQ(PALA_GetConfigFilePath(buf, 10), -1);
  unsetenv("ZERIVUD_SYSROOT");
}

TEST(Corelet, ProxyFromTheStandardEnvironment) {
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"}) unsetenv(v);
  char16_t buf[512];
  int32_t a = -1, b = -1;
  ASSERT_EQ(PALA_GetIEProxyInfo(buf, 512, &a, &b), 0);
  EXPECT_EQ(b, 0);
  setenv("http_proxy", "http://user:secret@proxy.local:3128/", 1);
  ASSERT_EQ(PALA_GetIEProxyInfo(buf, 512, &a, &b), 0);
  EXPECT_NE(b, 0);
  EXPECT_EQ(std::u16string(buf), u"proxy.local:3128");  // credentials are not handed on
  unsetenv("http_proxy");
}

TEST(Corelet, HostLookupGivesDottedText) {
  char ip[16];
  ASSERT_EQ(PALA_GetIPByHost("localhost", ip, sizeof ip), 0);
  EXPECT_EQ(PALA_CheckIPAddr(ip), 0);
  char16_t wip[16];
  ASSERT_EQ(PALA_GetIPByHostW(u"127.0.0.1", wip, 16), 0);
  EXPECT_EQ(std::u16string(wip), u"127.0.0.1");
  EXPECT_EQ(PALA_GetIPByHost("", ip, sizeof ip), -1);
}

}  // namespace
