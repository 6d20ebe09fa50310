/*
 * Tests the registry calls, which keep keys and values in .reg files under the sysroot. Many
 * results are checked twice, through the calls themselves and through ReadBack, which runs a
 * separate Python reader on the file, so a mistake made alike in writing and reading still shows.
 * The Registry fixture gives each test its own root, so a test can plant damaged files or FIFOs
 * without disturbing the others. The later tests cover writers that run at once and RegBatch,
 * whose queued changes take effect together at Commit or not at all.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "platform/module.h"
#include "platform/process.h"
#include "platform/utf.h"
#include "tools/testsupport/file_limits.h"
#include "tools/testsupport/run_tool.h"
#include "tools/testsupport/temp_dir.h"

namespace {

using zplat::RegRoot;
using zplat::RegStatus;
using zplat::RegValue;

constexpr RegRoot kLM = RegRoot::kLocalMachine;

RegValue Text(std::u16string_view s, uint32_t type = zplat::kRegSz) { return {type, zplat::RegTextData(s)}; }

// Returns the raw bytes, so that tests can compare a file before and after an operation. A file
// that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The lines that the independent reader prints for a root file (sorted), or one "FAILED" line.
std::set<std::string> ReadBack(RegRoot root) {
  // The reader script is found through ZV_SOURCE_DIR; without it the tests must be started in the
  // source folder.
  const char* src = getenv("ZV_SOURCE_DIR");
  const auto r =
      zvtest::RunTool({zvtest::PythonPath(), std::string(src ? src : ".") + "/tools/testsupport/read_reg.py",
                       zplat::RegistryFilePath(root)});
  // A failed reader must not look like an empty registry, so it gives a line that no expected set
  // contains.
  if (r.status != 0) return {"FAILED"};
  std::set<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

// GoogleTest builds a new fixture object for each test, so root_ lives exactly as long as one
// test. Tests that plant a file create the Registry folder themselves and rely on it not being
// there yet.
class Registry : public ::testing::Test {
 protected:
  zvtest::SysrootScope root_;
};

TEST_F(Registry, ValuesOfEveryKindReadBackHereAndInAnIndependentReader) {
  // One call creates the whole path: the expected lines below also list Software and
  // Software\Test, which nobody created by name.
  ASSERT_EQ(zplat::RegCreateKey(kLM, u"Software\\Test\\Kinds"), RegStatus::kOk);
  const std::u16string k = u"Software\\Test\\Kinds";
  std::vector<uint8_t> longBinary(300);
  // The cast keeps the low byte, so i=37 gives 259 and stores 3. As 7 is odd, the first 256
  // entries take every byte value once.
  for (size_t i = 0; i < longBinary.size(); ++i) longBinary[i] = static_cast<uint8_t>(i * 7);
  // The values aim at the places where the text form is delicate: quotes and backslashes,
  // characters outside the BMP, line breaks, and hex data long enough to wrap. The last two must
  // keep their type and bytes exactly, although type 7 has no named constant here and the text of
  // "NoTerminator" lacks its closing zero.
  const std::vector<std::pair<std::u16string, RegValue>> values = {
      {u"", Text(u"default")},
      {u"Quote \"and\" back\\slash", Text(u"C:\\Program Files\\\"x\"")},
      {u"Chinese", Text(u"塔芙琳 \U0001F600")},
      {u"Expand", Text(u"%SystemRoot%\\a long enough text to wrap over more than one line of hex digits",
                       zplat::kRegExpandSz)},
      {u"Lines", Text(u"one\r\ntwo")},
      {u"Empty", Text(u"")},
      {u"Number", {zplat::kRegDword, {0x78, 0x56, 0x34, 0x12}}},
      {u"Blob", {zplat::kRegBinary, longBinary}},
      {u"Multi", {7, {0x61, 0, 0, 0, 0, 0}}},
      {u"NoTerminator", {zplat::kRegSz, {0x61, 0}}},
  };
  for (const auto& [name, v] : values) ASSERT_EQ(zplat::RegSetValue(kLM, k, name, v), RegStatus::kOk);
  for (const auto& [name, v] : values) {
    RegValue got;
    ASSERT_EQ(zplat::RegGetValue(kLM, k, name, &got), RegStatus::kOk);
    EXPECT_EQ(got.type, v.type);
    EXPECT_EQ(got.data, v.data);
  }
  const std::string key = "HKEY_LOCAL_MACHINE\\Software\\Test\\Kinds";
  // A key prints as its path with a bare "|", and its unnamed value as "@". The bytes 78 56 34 12
  // are little-endian 0x12345678, printed as 305419896. The text without a closing zero has to
  // show up as raw hex(1), since a quoted string would read back with a terminator added.
  const std::set<std::string> want = {
      "HKEY_LOCAL_MACHINE\\Software|",
      "HKEY_LOCAL_MACHINE\\Software\\Test|",
      key + "|",
      key + "|@|REG_SZ|default",
      key + "|Quote \"and\" back\\slash|REG_SZ|C:\\Program Files\\\"x\"",
      key + "|Chinese|REG_SZ|塔芙琳 \U0001F600",
      key +
          "|Expand|REG_EXPAND_SZ|%SystemRoot%\\a long enough text to wrap over more than one line of hex "
          "digits",
      key + "|Lines|REG_SZ|one\\r\\ntwo",
      key + "|Empty|REG_SZ|",
      key + "|Number|REG_DWORD|305419896",
      key + "|Blob|REG_BINARY|" + zvtest::Hex(longBinary.data(), longBinary.size()),
      key + "|Multi|hex(7)|610000000000",
      key + "|NoTerminator|hex(1)|6100",
  };
  EXPECT_EQ(ReadBack(kLM), want);
}

TEST_F(Registry, ReadsAFileWrittenByAnotherWriter) {
  // Wrapped hex, comments, blank lines, a key listed before its parent and lower-case names.
  const std::string script = R"(
import sys
lines = ["Windows Registry Editor Version 5.00", "",
         "; written by hand", "[HKEY_LOCAL_MACHINE\\Software\\A\\B]",
         '@="x\\\\y"', '"Path"=hex(2):25,00,41,00,25,00,\\', "  00,00", "",
         "[hkey_local_machine\\software\\a]", '"n"=dword:0000002a', ""]
open(sys.argv[1], "wb").write(b"\xff\xfe" + "\r\n".join(lines).encode("utf-16-le"))
)";
  const std::string file = zplat::RegistryFilePath(kLM);
  // Python's open does not create folders, and no registry call has run yet that could have made
  // this one.
  ASSERT_EQ(mkdir((root_.path() + "/Registry").c_str(), 0755), 0);
  ASSERT_EQ(zvtest::RunTool({zvtest::PythonPath(), "-c", script, file}).status, 0);
  RegValue v;
  ASSERT_EQ(zplat::RegGetValue(kLM, u"SOFTWARE\\a\\b", u"", &v), RegStatus::kOk);
  // The raw C++ string passes the four backslashes on to Python, Python writes two, and reading
  // the .reg escape leaves one.
  EXPECT_EQ(v.data, zplat::RegTextData(u"x\\y"));
  ASSERT_EQ(zplat::RegGetValue(kLM, u"Software\\A\\B", u"PATH", &v), RegStatus::kOk);
  EXPECT_EQ(v.type, zplat::kRegExpandSz);
  // The two hex lines join to 25 00 41 00 25 00 00 00, which is "%A%" in UTF-16LE with its closing
  // zero.
  EXPECT_EQ(v.data, zplat::RegTextData(u"%A%"));
  ASSERT_EQ(zplat::RegGetValue(kLM, u"Software\\A", u"N", &v), RegStatus::kOk);
  // dword:0000002a is 42, stored with the lowest byte first. Its key comes after its own subkey in
  // the file and in lower case, yet must be found.
  EXPECT_EQ(v.data, (std::vector<uint8_t>{42, 0, 0, 0}));
}

TEST_F(Registry, NamesCompareWithoutCaseAndKeepTheirFirstSpelling) {
  ASSERT_EQ(zplat::RegCreateKey(kLM, u"Software\\MixedCase"), RegStatus::kOk);
  // Creating a key that exists succeeds and changes nothing. A backslash at the end, or at the
  // start as in the second RegSetValue below, is ignored.
  ASSERT_EQ(zplat::RegCreateKey(kLM, u"SOFTWARE\\mixedcase\\"), RegStatus::kOk);
  ASSERT_EQ(zplat::RegSetValue(kLM, u"software\\MIXEDCASE", u"Value", Text(u"1")), RegStatus::kOk);
  ASSERT_EQ(zplat::RegSetValue(kLM, u"\\Software\\MixedCase", u"VALUE", Text(u"2")), RegStatus::kOk);
  RegValue v;
  ASSERT_EQ(zplat::RegGetValue(kLM, u"Software\\MixedCase", u"value", &v), RegStatus::kOk);
  EXPECT_EQ(v.data, zplat::RegTextData(u"2"));
  // Four spellings of the key and two of the value must end as one entry. The names are those of
  // the first call, the data that of the last.
  EXPECT_EQ(ReadBack(kLM), (std::set<std::string>{"HKEY_LOCAL_MACHINE\\Software|",
                                                  "HKEY_LOCAL_MACHINE\\Software\\MixedCase|",
                                                  "HKEY_LOCAL_MACHINE\\Software\\MixedCase|Value|REG_SZ|2"}));
}

TEST_F(Registry, ClassesRootLivesInTheMachineFile) {
  EXPECT_EQ(zplat::RegKeyExists(RegRoot::kClassesRoot, u""), RegStatus::kOk);  // before anything exists
  // A lone backslash names the root itself, as the empty string does. The value can be set without
  // a RegCreateKey first, because the root counts as existing.
  ASSERT_EQ(zplat::RegSetValue(RegRoot::kClassesRoot, u"\\", u"top", Text(u"t")), RegStatus::kOk);
  EXPECT_EQ(zplat::RegDeleteKey(RegRoot::kClassesRoot, u""), RegStatus::kInvalid);
  ASSERT_EQ(zplat::RegCreateKey(RegRoot::kClassesRoot, u".tvq"), RegStatus::kOk);
  ASSERT_EQ(zplat::RegSetValue(RegRoot::kClassesRoot, u".tvq", u"", Text(u"Zerivud.tvq")), RegStatus::kOk);
  EXPECT_EQ(zplat::RegistryFilePath(RegRoot::kClassesRoot), zplat::RegistryFilePath(kLM));
  RegValue v;
  // The classes root is a view of Software\Classes in the machine file, so what was written
  // through one root must be readable through the other.
  ASSERT_EQ(zplat::RegGetValue(kLM, u"Software\\Classes\\.tvq", u"", &v), RegStatus::kOk);
  EXPECT_EQ(v.data, zplat::RegTextData(u"Zerivud.tvq"));
  ASSERT_EQ(zplat::RegCreateKey(RegRoot::kCurrentUser, u"Software\\X"), RegStatus::kOk);
  EXPECT_NE(zplat::RegistryFilePath(RegRoot::kCurrentUser), zplat::RegistryFilePath(kLM));
  EXPECT_EQ(zplat::RegKeyExists(kLM, u"Software\\X"), RegStatus::kNotFound);
  EXPECT_EQ(zplat::RegKeyExists(RegRoot::kCurrentUser, u"software\\x"), RegStatus::kOk);
  EXPECT_EQ(ReadBack(kLM).count("HKEY_LOCAL_MACHINE\\Software\\Classes|top|REG_SZ|t"), 1u);
}

TEST_F(Registry, MissingKeysAndValuesAndNamesThatCannotBeStored) {
  // The value starts with a recognisable type, so that the check below can tell whether a failed
  // read wrote to it.
  RegValue v{7, {1}};
  EXPECT_EQ(zplat::RegGetValue(kLM, u"Software\\None", u"", &v), RegStatus::kNotFound);
  EXPECT_EQ(v.type, 7u);  // untouched
  // Setting a value does not create its key; callers have to call RegCreateKey first.
  EXPECT_EQ(zplat::RegSetValue(kLM, u"Software\\None", u"x", Text(u"1")), RegStatus::kNotFound);
  EXPECT_EQ(zplat::RegKeyExists(kLM, u"Software\\None"), RegStatus::kNotFound);
  ASSERT_EQ(zplat::RegCreateKey(kLM, u"Software\\Some"), RegStatus::kOk);
  EXPECT_EQ(zplat::RegGetValue(kLM, u"Software\\Some", u"x", &v), RegStatus::kNotFound);
  EXPECT_EQ(zplat::RegDeleteValue(kLM, u"Software\\Some", u"x"), RegStatus::kNotFound);
  // The file is made of lines, so a line break in a name would split its entry. Such names are
  // refused before anything is written.
  EXPECT_EQ(zplat::RegCreateKey(kLM, u"Software\\Bad\nKey"), RegStatus::kInvalid);
  EXPECT_EQ(zplat::RegCreateKey(kLM, u"Software\\" + std::u16string(256, u'k')), RegStatus::kInvalid);
  // 255 characters is the longest name allowed and 256 is refused above. The limit holds for one
  // part of the path, since the whole path here is longer than 255.
  EXPECT_EQ(zplat::RegCreateKey(kLM, u"Software\\" + std::u16string(255, u'k')), RegStatus::kOk);
  EXPECT_EQ(zplat::RegSetValue(kLM, u"Software\\Some", u"bad\rname", Text(u"1")), RegStatus::kInvalid);
  EXPECT_EQ(zplat::RegDeleteKey(kLM, u"\\"), RegStatus::kInvalid);
  EXPECT_EQ(ReadBack(kLM).count("FAILED"), 0u);
}

TEST_F(Registry, AFifoInPlaceOfTheFileIsRefusedAtOnce) {
  // Nobody ever writes to this FIFO: a reader that opened it blocking would wait for ever.
  const std::string path = zplat::RegistryFilePath(kLM);
  // Creating a key first makes the folder and the file, so the FIFO can then take the file's exact
  // place.
  ASSERT_EQ(zplat::RegCreateKey(kLM, u"Software\\Some"), RegStatus::kOk);
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  RegValue v;
  // The answer is kFailed, not kNotFound: a store that cannot be read says nothing about whether
  // the key exists.
  EXPECT_EQ(zplat::RegGetValue(kLM, u"Software\\Some", u"x", &v), RegStatus::kFailed);
  EXPECT_EQ(zplat::RegSetValue(kLM, u"Software\\Some", u"x", Text(u"1")), RegStatus::kFailed);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));  // never overwritten
}

TEST_F(Registry, DeletingAKeyTakesItsSubkeysAndSparesItsNeighbours) {
  // "BC" and "B C" begin with the text of the deleted path but are not below it, so the separator
  // has to be part of the comparison. In plain character order both also sort between "B" and
  // "B\C", because a space and "C" come before the backslash; a delete that stops at the first
  // name that is no subkey would leave "B\C" behind.
  for (const char16_t* k :
       {u"Software\\A\\B", u"Software\\A\\B\\C\\D", u"Software\\A\\BC", u"Software\\A\\B C"})
    ASSERT_EQ(zplat::RegCreateKey(kLM, k), RegStatus::kOk);
  ASSERT_EQ(zplat::RegSetValue(kLM, u"Software\\A", u"keep", Text(u"1")), RegStatus::kOk);
  ASSERT_EQ(zplat::RegDeleteKey(kLM, u"software\\a\\b"), RegStatus::kOk);
  EXPECT_EQ(zplat::RegDeleteKey(kLM, u"Software\\A\\B"), RegStatus::kNotFound);
  EXPECT_EQ(zplat::RegKeyExists(kLM, u"Software\\A\\B\\C\\D"), RegStatus::kNotFound);
  EXPECT_EQ(ReadBack(kLM),
            (std::set<std::string>{"HKEY_LOCAL_MACHINE\\Software|", "HKEY_LOCAL_MACHINE\\Software\\A|",
                                   "HKEY_LOCAL_MACHINE\\Software\\A|keep|REG_SZ|1",
                                   "HKEY_LOCAL_MACHINE\\Software\\A\\BC|",
                                   "HKEY_LOCAL_MACHINE\\Software\\A\\B C|"}));
  ASSERT_EQ(zplat::RegDeleteValue(kLM, u"Software\\A", u"KEEP"), RegStatus::kOk);
  RegValue v;
  EXPECT_EQ(zplat::RegGetValue(kLM, u"Software\\A", u"keep", &v), RegStatus::kNotFound);
}

TEST_F(Registry, AFileThatCannotBeParsedIsNeverOverwritten) {
  // Each text breaks one rule of the format; the dword, for example, has nine digits where 32 bits
  // take at most eight. Reading part of such a file and writing it back would lose the rest, so
  // the calls must refuse it as a whole.
  const std::vector<std::string> bad = {
      std::string("\xff\xfe", 2) + "x",                                  // odd UTF-16 length
      "REGEDIT4\r\n\r\n\"v\"=\"1\"\r\n",                                 // value before any key
      "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software]\r\n",               // another root
      "REGEDIT4\r\n\r\n[-HKEY_LOCAL_MACHINE\\Software]\r\n",             // a deletion entry
      "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\S]\r\n\"v\"=hex:01,\\\r\n",  // cut short
      "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\S]\r\n\"v\"=dword:123456789\r\n",
      "Some other header\r\n",
  };
  const std::string file = zplat::RegistryFilePath(kLM);
  ASSERT_EQ(mkdir((root_.path() + "/Registry").c_str(), 0755), 0);
  for (const std::string& content : bad) {
    SCOPED_TRACE(content);
    // The unnamed stream is closed at the end of the statement, so the next call sees the complete
    // text.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    EXPECT_EQ(zplat::RegCreateKey(kLM, u"Software\\New"), RegStatus::kFailed);
    // A mere question also reports kFailed, so that a caller does not take a damaged file for a
    // missing key.
    EXPECT_EQ(zplat::RegKeyExists(kLM, u"Software\\New"), RegStatus::kFailed);
    EXPECT_EQ(ReadFile(file), content);
  }
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "";
  EXPECT_EQ(zplat::RegCreateKey(kLM, u"Software\\New"),
            RegStatus::kOk);  // an empty file is an empty registry
}

TEST_F(Registry, ThreadsWritingAtOnceLoseNothing) {
  constexpr int kThreads = 4, kEach = 25;
  ASSERT_EQ(zplat::RegCreateKey(kLM, u"Software\\Threads"), RegStatus::kOk);
  std::vector<std::thread> threads;
  // The threads only count their failures, and the check waits until they are joined. The counter
  // is atomic because all of them may raise it at once.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, since the loop changes it while earlier threads still run; failures
    // is shared by reference and outlives the joins.
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kEach; ++i) {
        const std::u16string name = zplat::Utf8ToUtf16("t" + std::to_string(t) + "_" + std::to_string(i));
        if (zplat::RegSetValue(kLM, u"Software\\Threads", name, Text(name)) != RegStatus::kOk) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const std::set<std::string> lines = ReadBack(kLM);
  // Two key lines, Software and Software\Threads, plus 4 * 25 values make 102. A change is a
  // rewrite of the whole file, so two threads starting from the same old content would drop one
  // value and lower the count.
  EXPECT_EQ(lines.size(), 2u + kThreads * kEach);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) {
      const std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
      EXPECT_EQ(lines.count("HKEY_LOCAL_MACHINE\\Software\\Threads|" + name + "|REG_SZ|" + name), 1u) << name;
    }
}

TEST_F(Registry, TwoProcessesWritingAtOnceLoseNothing) {
  constexpr int kEach = 60;
  // The writer is a program of its own and must lie in the same folder as the test program.
  const std::string writer = zplat::ProgramDir() + "/registry_writer";
  // Both writers are started before either is waited for, so that they overlap. They share no
  // memory, so a lock inside one process would not be enough to keep their rewrites apart.
  const pid_t a = zplat::SpawnProcess(writer, {writer, "a", std::to_string(kEach)});
  const pid_t b = zplat::SpawnProcess(writer, {writer, "b", std::to_string(kEach)});
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_EQ(zplat::WaitProcess(a), 0);
  EXPECT_EQ(zplat::WaitProcess(b), 0);
  const std::set<std::string> lines = ReadBack(kLM);
  // Software and Software\Race give two lines, and the two writers 60 values each, 122 in all.
  EXPECT_EQ(lines.size(), 2u + 2 * kEach);
  for (const char* p : {"a", "b"})
    for (int i = 0; i < kEach; ++i) {
      const std::string name = p + std::to_string(i);
      EXPECT_EQ(lines.count("HKEY_LOCAL_MACHINE\\Software\\Race|" + name + "|REG_SZ|" + name), 1u) << name;
    }
}

// A batch: every change in one rewrite of the file, seen by the independent reader.
TEST_F(Registry, ABatchAppliesEveryChangeWithOneRewrite) {
  ASSERT_EQ(zplat::RegCreateKey(kLM, u"Software\\Old\\Sub"), RegStatus::kOk);
  ASSERT_EQ(zplat::RegSetValue(kLM, u"Software\\Old\\Sub", u"", Text(u"y")), RegStatus::kOk);
  ASSERT_EQ(zplat::RegCreateKey(kLM, u"Software\\Keep"), RegStatus::kOk);
  ASSERT_EQ(zplat::RegSetValue(kLM, u"Software\\Keep", u"kept", Text(u"k")), RegStatus::kOk);
  ASSERT_EQ(zplat::RegSetValue(kLM, u"Software\\Keep", u"drop", Text(u"d")), RegStatus::kOk);
  // The counter starts after the setup, so the single calls above are not counted as rewrites.
  zvtest::ReplaceCounter rewrites(root_.path() + "/Registry", "HKEY_LOCAL_MACHINE.reg");

  zplat::RegBatch batch(kLM);
  // Changes apply in the order they were queued. The key must come before its values, because
  // setting a value of a missing key fails; Software\New exists by then as the parent of Deep.
  batch.CreateKey(u"Software\\New\\Deep");
  batch.SetValue(u"Software\\New\\Deep", u"", Text(u"default"));
  batch.SetValue(u"Software\\New", u"Path", Text(u"%ROOT%", zplat::kRegExpandSz));
  // Finds the value "kept" without regard to case and must keep that first spelling, as the
  // expected lines below show.
  batch.SetValue(u"Software\\Keep", u"KEPT", Text(u"changed"));
  batch.DeleteValue(u"Software\\Keep", u"drop");
  batch.DeleteKey(u"Software\\Old");
  batch.SetValue(u"", u"AtTheRoot", {zplat::kRegDword, {1, 0, 0, 0}});
  ASSERT_EQ(batch.Commit(), RegStatus::kOk);
  // Seven changes, one replacement of the file. Take also starts the count again, which lets the
  // later check expect 0 for the second half alone.
  EXPECT_EQ(rewrites.Take(), 1);
  const std::set<std::string> after = ReadBack(kLM);
  // The root has a line of its own here because it now holds a value. Software\Old is gone
  // together with Sub, though only the upper key was deleted.
  EXPECT_EQ(after, (std::set<std::string>{
                       "HKEY_LOCAL_MACHINE|",
                       "HKEY_LOCAL_MACHINE|AtTheRoot|REG_DWORD|1",
                       "HKEY_LOCAL_MACHINE\\Software|",
                       "HKEY_LOCAL_MACHINE\\Software\\Keep|",
                       "HKEY_LOCAL_MACHINE\\Software\\Keep|kept|REG_SZ|changed",
                       "HKEY_LOCAL_MACHINE\\Software\\New|",
                       "HKEY_LOCAL_MACHINE\\Software\\New|Path|REG_EXPAND_SZ|%ROOT%",
                       "HKEY_LOCAL_MACHINE\\Software\\New\\Deep|",
                       "HKEY_LOCAL_MACHINE\\Software\\New\\Deep|@|REG_SZ|default",
                   }));

  // The batch is empty after its commit; one that changes nothing writes nothing.
  EXPECT_EQ(batch.Commit(), RegStatus::kOk);
  // The key exists and the value already has this text, so the result equals the file and no
  // rewrite is due.
  batch.CreateKey(u"Software\\New\\Deep");
  batch.SetValue(u"Software\\Keep", u"kept", Text(u"changed"));
  EXPECT_EQ(batch.Commit(), RegStatus::kOk);
  EXPECT_EQ(rewrites.Take(), 0);
  EXPECT_EQ(ReadBack(kLM), after);
}

// A batch with one change that cannot be made changes nothing, whatever came before it.
TEST_F(Registry, ABatchWithAFailingChangeLeavesTheFileAsItWas) {
  ASSERT_EQ(zplat::RegCreateKey(kLM, u"Software\\Here"), RegStatus::kOk);
  ASSERT_EQ(zplat::RegSetValue(kLM, u"Software\\Here", u"v", Text(u"1")), RegStatus::kOk);
  const std::string file = zplat::RegistryFilePath(kLM);
  const std::string before = ReadFile(file);
  zvtest::ReplaceCounter rewrites(root_.path() + "/Registry", "HKEY_LOCAL_MACHINE.reg");
  // Each case queues one change that must fail, with the status that Commit has to return for it.
  // Names that cannot be stored give kInvalid, and things that are not there give kNotFound.
  struct Case {
    const char* what;
    std::function<void(zplat::RegBatch&)> last;
    RegStatus want;
  } cases[] = {
      {"a value of a missing key", [](auto& b) { b.SetValue(u"Software\\Missing", u"v", Text(u"x")); },
       RegStatus::kNotFound},
      {"a missing value", [](auto& b) { b.DeleteValue(u"Software\\Here", u"none"); }, RegStatus::kNotFound},
      {"a missing key", [](auto& b) { b.DeleteKey(u"Software\\Missing"); }, RegStatus::kNotFound},
      {"the root", [](auto& b) { b.DeleteKey(u""); }, RegStatus::kInvalid},
      {"a line break in a value name", [](auto& b) { b.SetValue(u"Software\\Here", u"a\nb", Text(u"x")); },
       RegStatus::kInvalid},
      {"a key name too long", [](auto& b) { b.CreateKey(std::u16string(256, u'k')); }, RegStatus::kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zplat::RegBatch batch(kLM);
    // These changes would succeed alone, the last one even undoing the value set just before. If
    // they reached the file before the failing change was met, the comparison with the old bytes
    // would show it.
    batch.CreateKey(u"Software\\Added");
    batch.SetValue(u"Software\\Here", u"v", Text(u"2"));
    batch.DeleteValue(u"Software\\Here", u"v");
    c.last(batch);
    // A valid change after the failing one must neither hide the error nor cause a write. Queuing
    // reports nothing here; the result comes from Commit.
    batch.SetValue(u"Software\\Added", u"after", Text(u"3"));
    EXPECT_EQ(batch.Commit(), c.want);
    EXPECT_EQ(ReadFile(file), before);
    EXPECT_EQ(rewrites.Take(), 0);
  }
}

// A rewrite that cannot be written (the file may not grow, as on a full disk) leaves the file
// byte for byte as it was, and no temporary file beside it.
TEST_F(Registry, ABatchThatCannotBeWrittenLeavesTheFileAsItWas) {
  ASSERT_EQ(zplat::RegCreateKey(kLM, u"Software\\Here"), RegStatus::kOk);
  const std::string file = zplat::RegistryFilePath(kLM);
  const std::string before = ReadFile(file);
  zplat::RegBatch batch(kLM);
  // Fifty entries such as "v0"="some text" take at least 16 characters each, so the new file needs
  // 800 bytes or more beyond the old one, well over the 200 allowed below.
  for (int i = 0; i < 50; ++i)
    batch.SetValue(u"Software\\Here", zplat::Utf8ToUtf16("v" + std::to_string(i)), Text(u"some text"));
  {
    // The old content would still fit, so the limit strikes partway through the new file, not at
    // its first byte. The inner block lifts it again before the checks that follow.
    zvtest::FileSizeLimit limit(before.size() + 200);
    EXPECT_EQ(batch.Commit(), RegStatus::kFailed);
  }
  EXPECT_EQ(ReadFile(file), before);
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(root_.path() + "/Registry"))
    names.insert(e.path().filename().string());
  // The lock file stays beside the data file and is expected. A third name would be a temporary
  // file that the failed write left behind.
  EXPECT_EQ(names, (std::set<std::string>{"HKEY_LOCAL_MACHINE.reg", "HKEY_LOCAL_MACHINE.reg.lock"}));
}

}  // namespace
