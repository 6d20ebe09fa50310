// The running program's own resources, found with a null handle or the program's dlopen handle.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/res/embedded.h"
#include "platform/res/resources.h"

namespace {

using namespace zplat::res;

TEST(ProgramResources, FoundWithoutAModuleHandle) {
  // A file that cannot be opened leaves this vector empty, which the next check reports.
  std::ifstream in(PROGRAM_RES, std::ios::binary);
  const std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(file.empty());
  std::string error;
  const auto image = EmbeddedImage(nullptr, &error);
  // The sizes must match before the byte comparison, because std::equal reads as many bytes from
  // the file as the image has.
  ASSERT_EQ(file.size(), image.size()) << error;
  EXPECT_TRUE(std::equal(image.begin(), image.end(), file.begin()));

  ResourceSet set;
  ASSERT_TRUE(set.OpenModule(nullptr, &error)) << error;
  EXPECT_EQ(u"zh-cn", set.LoadString(105, 2052));
  EXPECT_EQ(3u, set.Data(Id(u"ZipRes"), Id(u"Data")).size());

  // dlopen with a null name returns a handle for the main program, so this second set must list as
  // many entries as the null-handle one.
  void* self = dlopen(nullptr, RTLD_NOW);
  ASSERT_NE(nullptr, self);
  ResourceSet again;
  ASSERT_TRUE(again.OpenModule(self, &error)) << error;
  EXPECT_EQ(set.entries().size(), again.entries().size());
  dlclose(self);
}

}  // namespace
