// The setup program carries the client: the archive in its resources holds exactly the
// client's programs and libraries of the output folder, byte for byte.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "installer/tests/zip_test_util.h"
#include "platform/module.h"
#include "platform/res/embedded.h"
#include "platform/res/resources.h"
#include "tools/testsupport/temp_dir.h"

namespace {

std::string OutputFolder() {
  const std::string self = ziptest::fs::read_symlink("/proc/self/exe").string();
  return self.substr(0, self.rfind('/'));
}

TEST(Payload, TheInstallerCarriesTheClientsFiles) {
  zvtest::TempDir dir;
  const std::string out = OutputFolder();
  const std::string section = dir.File("note.bin");
  // binutils reads the section independently of our loader.
  ASSERT_EQ(zvtest::RunTool(
                {"objcopy", "-O", "binary", "--only-section=.note.zv.resources", out + "/Installer", section})
                .status,
            0);
  const std::vector<uint8_t> note = ziptest::ReadBytes(section);
  ASSERT_GE(note.size(), 24u);
  auto u32 = [&](size_t at) {
    return note[at] | note[at + 1] << 8 | note[at + 2] << 16 | uint32_t(note[at + 3]) << 24;
  };
  const uint32_t namesz = u32(0), descsz = u32(4), type = u32(8);
  EXPECT_EQ(type, zplat::res::kResourceNoteType);
  const size_t desc_at = 12 + ((namesz + 3) & ~3u);
  ASSERT_LE(desc_at + descsz, note.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(note.data() + 12)), zplat::res::kResourceNoteName);

  zplat::res::ResourceSet set;
  std::string error;
  ASSERT_TRUE(set.Parse({note.data() + desc_at, descsz}, &error)) << error;
  const std::span<const uint8_t> zip = set.Data(zplat::res::Id(u"ZIPRES"), zplat::res::Id(115));
  ASSERT_FALSE(zip.empty());
  const std::string archive = dir.File("payload.zip");
  ziptest::WriteAll(archive, std::string(zip.begin(), zip.end()));

  // Python's zipfile lists the archive and checks every file against the output folder.
  const auto run =
      zvtest::RunTool({zvtest::PythonPath(), "-c",
                       "import zipfile, sys\n"
                       "z = zipfile.ZipFile(sys.argv[1])\n"
                       "for i in z.infolist():\n"
                       "    same = z.read(i) == open(sys.argv[2] + '/' + i.filename, 'rb').read()\n"
                       "    print(i.filename, 'same' if same else 'DIFFERENT')\n",
                       archive, out});
  ASSERT_EQ(run.status, 0) << run.out;
  std::set<std::string> listed;
  std::istringstream lines(run.out);
  for (std::string name, verdict; lines >> name >> verdict;) {
    EXPECT_EQ(verdict, "same") << name;
    listed.insert(name);
  }
  std::set<std::string> want;
  std::istringstream names(ziptest::ReadAll(ZV_PAYLOAD_NAMES));
  for (std::string name; std::getline(names, name);)
    if (!name.empty()) want.insert(name);
  EXPECT_EQ(listed, want);
  // The client program and the libraries every module needs are always among them.
  for (const char* must : {"Zerivud", "libzplat.so", "libKernova.so"})
    EXPECT_TRUE(listed.count(must)) << must;
  EXPECT_FALSE(listed.count("Installer"));
}

}  // namespace
