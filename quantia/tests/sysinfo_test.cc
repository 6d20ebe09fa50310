// Machine facts: their text shapes, and the values of this machine against its own sources.
#include <gtest/gtest.h>

#include <net/if_arp.h>

#include <string>

#include "quantia/sys_info.h"
#include "quantia/tests/test_env.h"

namespace {

using quantia::CSysInfo;

// The name is kept from its first blank on, so "Windows 7 Professional" loses its first word and
// the version numbers follow. A name without a blank leaves only the numbers, while a null name
// gives the word Linux.
TEST(SysInfo, OsTextShapes) {
  char buf[256];
  const std::string win7 = "Windows 7 Professional";
  CSysInfo::FormatOSVersion(&win7, 6, 1, 7601, buf);
  EXPECT_STREQ(buf, " 7 Professional 6.1.7601");
  const std::string noBlank = "Linux";
  CSysInfo::FormatOSVersion(&noBlank, 6, 1, 0, buf);
  EXPECT_STREQ(buf, " 6.1.0");
  CSysInfo::FormatOSVersion(nullptr, 6, 1, 0, buf);
  EXPECT_STREQ(buf, "Linux 6.1.0");
  // The full text would be 407 characters; it is cut to 255 so that the terminating zero still
  // fits in the buffer.
  const std::string longName = "x " + std::string(400, 'y');
  CSysInfo::FormatOSVersion(&longName, 1, 2, 3, buf);
  EXPECT_EQ(std::string(buf).size(), 255u);
}

// Units are powers of 1024 and the switch to GB comes at exactly 1024 MB: 1023.5 MB stays in MB,
// and 1024 MB becomes 1.00 GB.
TEST(SysInfo, MemoryShapes) {
  struct Case {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {8ull << 30, "8.00 GB"},
      {static_cast<uint64_t>(1023.5 * 1048576), "1023.50 MB"},
      {1024ull << 20, "1.00 GB"},
      {0, "0.00 MB"},
      {(3ull << 30) + (512ull << 20), "3.50 GB"},
  };
  for (const auto& c : cases) {
    char buf[64];
    CSysInfo::FormatMemory(c.bytes, buf);
    EXPECT_STREQ(buf, c.text) << c.bytes;
  }
}

// Each case runs both steps, from the Linux hardware type to a type code and from there to its
// text. A wireless Ethernet device and ARPHRD_NONE give an empty text, whereas InfiniBand gives
// OTHER.
TEST(SysInfo, AdapterKinds) {
  struct Case {
    int arphrd;
    bool wireless;
    const char* text;
  } cases[] = {
      {ARPHRD_ETHER, false, "ETHERNET"}, {ARPHRD_ETHER, true, ""},     {ARPHRD_PPP, false, "PPP"},
      {ARPHRD_LOOPBACK, false, "LOOPBACK"}, {ARPHRD_SLIP, false, "SLIP"}, {ARPHRD_FDDI, false, "FDDI"},
      {ARPHRD_IEEE802_TR, false, "TOKENRING"}, {ARPHRD_NONE, false, ""}, {ARPHRD_INFINIBAND, false, "OTHER"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(CSysInfo::AdapterTypeText(CSysInfo::AdapterTypeFromLinux(c.arphrd, c.wireless)), c.text)
        << c.arphrd;
  }
  EXPECT_STREQ(CSysInfo::AdapterTypeText(71), "");
}

TEST(SysInfo, ResolutionUsesTheMultiplicationSign) {
  char buf[128];
  CSysInfo::FormatResolution(1920, 1080, buf);
  // The literal is split because a hex escape takes in all hex digits that follow, so 1080 would
  // become part of it.
  EXPECT_STREQ(buf, "1920\xc3\x97" "1080");
}

TEST(SysInfo, ThisMachinesFactsMatchItsOwnSources) {
  // Python applies the same rules on its own: the name from the first os-release file that opens,
  // cut at its first blank, then the kernel release with absent parts as 0, so 6.8 reads as 6.8.0.
  const auto py = zvtest::RunCapture(
      {zvtest::PythonPath(), "-c",
       "import os,platform,re\n"
       "name=''\n"
       "for p in ('/etc/os-release','/usr/lib/os-release'):\n"
       "  try:\n"
       "    kv=dict(l.rstrip('\\n').split('=',1) for l in open(p) if '=' in l)\n"
       "    name=(kv.get('PRETTY_NAME') or kv.get('NAME') or '').strip().strip('\"').strip(\"'\")\n"
       "    break\n"
       "  except OSError: pass\n"
       "m=re.match(r'(\\d+)(?:\\.(\\d+))?(?:\\.(\\d+))?',os.uname().release)\n"
       "nums='%d.%d.%d'%tuple(int(x or 0) for x in m.groups())\n"
       "print((name[name.find(' '):] if ' ' in name else '')+' '+nums if name else 'Linux '+nums)\n"
       "cpu=''\n"
       "for l in open('/proc/cpuinfo'):\n"
       "  if l.startswith('model name'): cpu=l.split(':',1)[1].strip(); break\n"
       "print(cpu)\n"});
  ASSERT_EQ(py.status, 0);
  const std::string osText = py.out.substr(0, py.out.find('\n'));
  // The output is two lines; the 2 takes off both newlines, leaving just the processor name.
  const std::string cpu = py.out.substr(osText.size() + 1, py.out.size() - osText.size() - 2);
  char buf[256];
  CSysInfo::GetOSVersion(buf);
  EXPECT_EQ(std::string(buf), osText);
  CSysInfo::GetCpuName(buf);
  // Python strips its name, so blanks around this one are removed before the two are compared for
  // emptiness.
  std::string mine(buf);
  while (!mine.empty() && mine.front() == ' ') mine.erase(0, 1);
  while (!mine.empty() && mine.back() == ' ') mine.pop_back();
  // The processor's own brand text; a virtual machine's kernel may show another model name, so
  // only its presence is compared.
  EXPECT_EQ(mine.empty(), cpu.empty()) << mine << " / " << cpu;
  EXPECT_EQ(CSysInfo::IsUacEnabled(), 0);
}

TEST(SysInfo, FailedFactsStayEmptyAndAreTriedAgain) {
  CSysInfo& info = CSysInfo::Instance();
  info.ResetForTest();
  // No display: the resolution stays empty, and a later display would be read.
  unsetenv("DISPLAY");
  EXPECT_EQ(info.Resolution(), "");
  // The last two facts, adapter and resolution, are left empty.
  info.SetFactsForTest({"os", "cpu", "mem", "", ""});
  EXPECT_EQ(info.OSVersion(), "os");
  EXPECT_EQ(info.MemorySize(), "mem");
  info.ResetForTest();
  // After the reset the injected "mem" is gone and the size is read from the machine.
  EXPECT_NE(info.MemorySize(), "");
}

}  // namespace
