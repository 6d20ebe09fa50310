// tools/demo.sh against the hosts and modules of this build: every road passes and says so in
// its summary line; a road that fails is named, the others still run, and the work folder with
// the hosts' logs is kept.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "platform/module.h"
#include "tools/testsupport/run_tool.h"

namespace {

namespace fs = std::filesystem;

std::string DemoScript() {
  const char* src = std::getenv("ZV_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tools/demo.sh";
}

bool Has(const std::string& out, const std::string& pattern) {
  return std::regex_search(out, std::regex(pattern, std::regex::multiline));
}

TEST(DemoRoads, EveryRoadPassesAndIsSummarised) {
  const zvtest::ToolResult r = zvtest::RunTool({"bash", DemoScript(), zplat::ProgramDir()});
  EXPECT_EQ(r.status, 0) << r.out;
  // The silent install: no display, every file, the registry values and the shortcuts shown,
  // and the roads after it run the installed client through its launcher.
  EXPECT_TRUE(Has(r.out, "^Installer -install_slience: exit code 0, no display used")) << r.out;
  EXPECT_TRUE(Has(r.out, "^  [0-9]+ files: Zerivud ZerivudLauncher and [0-9]+ libraries$"))
      << r.out;
  EXPECT_TRUE(Has(r.out, R"(App Paths\\Zerivud\.exe = .*/root/Program Files/Zerivud/Zerivud$)")) << r.out;
  EXPECT_TRUE(Has(r.out, R"(Uninstall\\Zerivud DisplayVersion = 7\.4\.0\.18$)")) << r.out;
  EXPECT_TRUE(Has(r.out, R"(^  Users/Public/Desktop/塔芙琳\.lnk$)")) << r.out;
  EXPECT_TRUE(Has(r.out, R"(^\(the client is started through .*/Program Files/Zerivud/ZerivudLauncher\))")) << r.out;
  // The file fetch: both files' digests are printed and agree.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("offered +3145736 bytes +sha256 ([0-9a-f]{64})")))
      << r.out;
  EXPECT_TRUE(Has(r.out, "fetched +3145736 bytes +sha256 " + m[1].str())) << r.out;
  // The media session: a direct kind on open paths, the relay once they are cut, frames intact.
  EXPECT_TRUE(Has(r.out, "^direct paths open:\n  kind [345] \\([A-Za-z ]+\\) chosen, set up in [0-9]+ ms")) << r.out;
  EXPECT_TRUE(Has(r.out, "^every direct path .*cut.*:\n  kind 6 \\(relay TCP\\) chosen, set up in [0-9]+ ms"))
      << r.out;
  EXPECT_TRUE(Has(r.out, "^  1000 frames of 1200 bytes echoed whole and in order: round trip of all [0-9]+ ms")) << r.out;
  // Service location: the down control server, the fallback, each service, the maintenance words.
  EXPECT_TRUE(Has(r.out, "^control server 127\\.0\\.0\\.2: down")) << r.out;
  EXPECT_TRUE(Has(r.out, "^control server 127\\.0\\.0\\.1: answered")) << r.out;
  EXPECT_TRUE(Has(r.out, "media relay over TCP +relay\\.example\\.net:443")) << r.out;
  EXPECT_TRUE(Has(r.out, "^maintenance: answer valid; code 0, status 1: \"Messaging servers upgrade\""))
      << r.out;
  // Analytics: the server decoded one record of each topic.
  for (const char* topic : {"pc.sysinfo", "pc.action", "pc.errorlog"})
    EXPECT_TRUE(Has(r.out, std::string("^analytics server: ") + topic + " \\{")) << r.out;
  EXPECT_TRUE(Has(r.out, "received: start 1, action 1, error log 1 \\(of 3 records")) << r.out;
  // The conference: each member on its kind, every count whole, the floor passed, the ends.
  for (const char* kind : {"owner   kind 3 \\(TCP link\\)", "near    kind 4 \\(local UDP\\)",
                           "far     kind 5 \\(traversal UDP\\)", "walled  kind 6 \\(relay TCP\\)"})
    EXPECT_TRUE(Has(r.out, std::string("^  ") + kind)) << r.out;
  EXPECT_TRUE(Has(r.out, "^    walled  from owner 100, near 100, far 100$")) << r.out;
  EXPECT_TRUE(Has(r.out, "^  near's path loses 5% of its UDP datagrams")) << r.out;
  EXPECT_TRUE(Has(r.out, "^    near    from owner 25, far 25, walled 25$")) << r.out;
  EXPECT_TRUE(Has(r.out, "far releases it: near holds it; near releases it: the floor is free$")) << r.out;
  EXPECT_TRUE(Has(r.out, "^  the owner ends the data conference: near, far and walled see it end$")) << r.out;
  // One summary line per road, in order, each passed.
  EXPECT_TRUE(Has(r.out,
                  "== summary\n0 install: +passed.*\n1 file fetch: +passed.*\n2 media session: +passed.*\n"
                  "3 service location: +passed.*\n4 analytics upload: +passed.*\n5 conference: +passed.*\n"
                  "demo: every road passed"))
      << r.out;
}

TEST(DemoRoads, AFailedRoadIsNamedAndItsFolderKept) {
  // The programs without the setup program, the rigs' servers and the analytics module: those
  // roads fail, the others still pass on the output folder's client.
  const std::string bin = zvtest::TempPath("demo-bin");
  fs::create_directories(bin);
  for (const auto& e : fs::directory_iterator(zplat::ProgramDir())) {
    const std::string name = e.path().filename().string();
    if (name == "Zerivud" || (name.rfind("lib", 0) == 0 && name != "libQuantia.so"))
      fs::copy_file(e.path(), bin + "/" + name);
  }
  const zvtest::ToolResult r = zvtest::RunTool({"env", "TMPDIR=" + bin, "bash", DemoScript(), bin});
  fs::path kept;
  for (const auto& e : fs::directory_iterator(bin))
    if (e.path().filename().string().rfind("zerivud-demo.", 0) == 0) kept = e.path();
  const bool alice_log = !kept.empty() && fs::exists(kept / "alice.log");
  const bool bob_log = !kept.empty() && fs::exists(kept / "bob.log");
  std::error_code ec;
  fs::remove_all(bin, ec);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(
      Has(r.out, "\n0 install: +FAILED.*\n1 file fetch: +passed.*\n2 media session: +FAILED.*\n"
                 "3 service location: +passed.*\n4 analytics upload: +FAILED.*\n5 conference: +FAILED"))
      << r.out;
  ASSERT_FALSE(kept.empty()) << "the failed demo's work folder was removed";
  EXPECT_TRUE(alice_log && bob_log) << "the hosts' logs are not in " << kept;
}

}  // namespace
