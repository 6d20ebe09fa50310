/*
 * Writes .lnk files with WriteShellLink and reads them back with two independent readers, the
 * lnkinfo tool and a short Python script that unpacks the fixed header. Strings are checked
 * through lnkinfo and numbers through Python. The second test covers refused input first, then
 * reuses the same link path and the same ShellLink for a link that sits exactly on the limits.
 */
#include "platform/shell_link.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "platform/utf.h"
#include "tools/testsupport/run_tool.h"
#include "tools/testsupport/temp_dir.h"

namespace {

TEST(ShellLink, LnkinfoReadsEveryField) {
  zvtest::TempDir dir;
  const std::string target = dir.File("Zerivud");
  // Seven bytes, the size that both readers must report below.
  std::ofstream(target) << "program";
  const std::string link = dir.File("塔芙琳.lnk");
  zplat::ShellLink l;
  l.target = zplat::Utf8ToUtf16(target);
  l.working_dir = zplat::Utf8ToUtf16(dir.path());
  l.description = u"塔芙琳";
  l.icon_location = zplat::Utf8ToUtf16(dir.File("setup_logo.ico"));
  ASSERT_TRUE(zplat::WriteShellLink(link, l));
  const auto r = zvtest::RunTool({"lnkinfo", link});
  ASSERT_EQ(r.status, 0) << r.out;
  // The tabs and spacing are lnkinfo's own layout, so these expectations depend on how that tool
  // prints its labels.
  EXPECT_NE(r.out.find("Local path\t\t\t: " + target + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Working directory\t\t: " + dir.path() + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Description\t\t\t: 塔芙琳\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Icon location\t\t\t: " + dir.path() + "/setup_logo.ico\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("File size\t\t\t: 7 bytes"), std::string::npos) << r.out;

  // The header's numbers by Python's struct (this lnkinfo prints the file size in place of the
  // show command and the hot key): size, class, flags, attributes, icon index, show, hot key.
  const auto header =
      zvtest::RunTool({zvtest::PythonPath(), "-c",
                       "import struct, sys\n"
                       "d = open(sys.argv[1], 'rb').read()\n"
                       "n, clsid, flags, attr, c, a, w, size, icon, show, hot = "
                       "struct.unpack_from('<I16sII3QIiIH', d)\n"
                       "print(n, clsid.hex(), hex(flags), hex(attr), size, icon, show, hot, d[-4:].hex(),"
                       " a > 116444736000000000 and w > 116444736000000000)\n",
                       link});
  // Flags 0xd6 are 0x80 Unicode, 0x40 icon location, 0x10 working directory, 0x04 description and
  // 0x02 link info. The last four bytes are the zero block that ends the file, and True means the
  // access and write times lie after 1970, counted in 100 ns steps from 1601.
  EXPECT_EQ(header.out, "76 0114020000000000c000000000000046 0xd6 0x20 7 0 5 0 00000000 True\n");
}

TEST(ShellLink, RefusesWhatTheFormatCannotHoldAndLeavesNoFile) {
  zvtest::TempDir dir;
  const std::string link = dir.File("x.lnk");
  zplat::ShellLink l;
  EXPECT_FALSE(zplat::WriteShellLink(link, l));  // no target
  l.target = u"/opt/x";
  // The format stores a string's length in 16 bits, so 65536 characters are one too many; the
  // 65535 used further down are the most that fit.
  l.description = std::u16string(65536, u'd');
  EXPECT_FALSE(zplat::WriteShellLink(link, l));
  EXPECT_FALSE(
      zplat::WriteShellLink(dir.File("missing/x.lnk"), zplat::ShellLink{u"/opt/x", u"", u"", u"", 0, 5}));
  // Both refused calls on this path must have left nothing behind, so the later success starts
  // from no file.
  EXPECT_EQ(access(link.c_str(), F_OK), -1);

  // A target that does not exist: a link all the same, with zero attributes, times and size.
  l.description = std::u16string(65535, u'd');
  l.icon_location = u"/opt/x.ico";
  l.icon_index = -128;
  ASSERT_TRUE(zplat::WriteShellLink(link, l));
  const auto header = zvtest::RunTool({zvtest::PythonPath(), "-c",
                                       "import struct, sys\n"
                                       "d = open(sys.argv[1], 'rb').read()\n"
                                       "print(struct.unpack_from('<4xII3QIi', d, 16))\n",
                                       link});
  // 198 is 0xc6, the flags of the first test without 0x10, because no working directory is set
  // here. The icon index is unpacked as signed, so -128 must come back unchanged.
  EXPECT_EQ(header.out, "(198, 0, 0, 0, 0, 0, -128)\n");
  const auto r = zvtest::RunTool({"lnkinfo", link});
  EXPECT_NE(r.out.find("Local path\t\t\t: /opt/x\n"), std::string::npos) << r.out;
  // The icon location is stored after the description, so finding it shows that the
  // 65535-character length was written correctly.
  EXPECT_NE(r.out.find("Icon location\t\t\t: /opt/x.ico\n"), std::string::npos) << r.out;
}
}  // namespace
