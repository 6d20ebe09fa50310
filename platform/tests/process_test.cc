#include <gtest/gtest.h>

#include "platform/process.h"
#include "tools/testsupport/run_tool.h"

namespace {

TEST(Process, PassesEveryArgumentUnchangedWithoutAShell) {
  const std::string out = zvtest::TempPath("argv");
  const std::string py = "import sys,os,json; open(sys.argv[1],'w').write(json.dumps(["
                         "sys.argv[2:], os.getcwd(), os.getsid(0)==os.getpid()]))";
  const std::vector<std::string> args = {"python3", "-c", py, out, "-start", "a b", "\"q\"", "$(x)",
                                         "; ls", "名前", ""};
  zplat::SpawnOptions opts;
  opts.newSession = true;
  opts.workingDir = "/";
  const pid_t pid = zplat::SpawnProcess("/usr/bin/env", [&] {
    std::vector<std::string> v = {"env"};
    v.insert(v.end(), args.begin(), args.end());
    return v;
  }(), opts);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(zplat::WaitProcess(pid), 0);
  // Decode independently with Python and compare with what we passed.
  auto check = zvtest::RunTool({"python3", "-c",
                                "import json,sys; a=json.loads(open(sys.argv[1]).read()); "
                                "sys.stdout.write('\\x01'.join(a[0])+'\\n'+a[1]+'\\n'+str(a[2]))",
                                out});
  ASSERT_EQ(check.status, 0);
  std::string expected;
  for (size_t i = 4; i < args.size(); ++i) expected += (i > 4 ? "\x01" : "") + args[i];
  EXPECT_EQ(check.out, expected + "\n/\nTrue");
  std::remove(out.c_str());
}

TEST(Process, MissingProgramReportsAnError) {
  EXPECT_LT(zplat::SpawnProcess("/nonexistent/program", {"program"}), 0);
}

TEST(Process, ExitStatusComesBack) {
  const pid_t pid = zplat::SpawnProcess("/bin/false", {"false"});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(zplat::WaitProcess(pid), 1);
}

}  // namespace
