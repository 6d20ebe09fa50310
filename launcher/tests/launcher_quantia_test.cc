// The launcher together with the real analytics module: a failed start lands in the cache.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/module.h"
#include "tools/testsupport/run_tool.h"

namespace fs = std::filesystem;

namespace {

TEST(LauncherWithQuantia, FailedStartIsCachedAsOneCheckLogRecord) {
  const fs::path dir = zvtest::TempPath("launcher-quantia");
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  // The installed layout: the launcher and every library beside it, no client program.
  for (const auto& e : fs::directory_iterator(zplat::ProgramDir())) {
    const std::string name = e.path().filename().string();
    if (name == "ZerivudLauncher" || (name.rfind("lib", 0) == 0 && e.path().extension() == ".so"))
      fs::copy_file(e.path(), bin / name);
  }
  const fs::path root = dir / "root";
  auto run = zvtest::RunTool({"env", "ZERIVUD_SYSROOT=" + root.string(), (bin / "ZerivudLauncher").string(), "-start"});
  ASSERT_EQ(run.status, 0);

  const fs::path db = root / "AppData/Roaming/Zerivud/Tablevane/quantia.db";
  ASSERT_TRUE(fs::exists(db)) << db;
  auto rows = zvtest::RunTool({"sqlite3", "-json", db.string(), "SELECT topic, content FROM quantia_cache"});
  ASSERT_EQ(rows.status, 0);
  // Decode independently: the row list from the sqlite3 tool, the record inside with json.
  auto check = zvtest::RunPython(
      "import json,sys\n"
      "rows=json.load(sys.stdin)\n"
      "assert len(rows)==1, rows\n"
      "r=json.loads(rows[0]['content'])\n"
      "print(rows[0]['topic'], r['location'], r['function'], repr(r['content']))\n",
      rows.out);
  EXPECT_EQ(check.status, 0) << rows.out;
  EXPECT_EQ(check.out, "pc.checklog launcher start_main_exe ''\n");
  fs::remove_all(dir);
}

}  // namespace
