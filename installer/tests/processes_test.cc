// Runs alone in its own PID namespace: every process it sees is one it started.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>

#include "installer/client_processes.h"
#include "installer/install_registry.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/utf.h"
#include "tools/testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::u16string U(const std::string& s) { return zplat::Utf8ToUtf16(s); }

// Keeps a record of every started process so that a test can tell how each one ended: the code
// being tested uses SIGKILL, the fixture SIGTERM. Each test has to finish with Killed, which also
// reaps the children.
class ClientProcesses : public ::testing::Test {
 protected:
  // Starts a copy of the sleeping test program as folder/name.
  pid_t Start(const std::string& folder, const std::string& name) {
    fs::create_directories(folder);
    const std::string path = folder + "/" + name;
    // A second start of the same path reuses the file; copy_file would throw because it exists.
    if (!fs::exists(path)) fs::copy_file(zplat::ProgramDir() + "/zv_sleeper", path);
    const pid_t pid = zplat::SpawnProcess(path, {path});
    EXPECT_GT(pid, 0) << path;
    started_[pid] = path;
    return pid;
  }
  // Waits for every started process, ending the survivors with SIGTERM first; returns the
  // paths of those that had been killed by someone else (SIGKILL), in start order.
  std::multiset<std::string> Killed(const std::vector<pid_t>& survivors) {
    // A decoy that was wrongly killed has not been waited for yet, so this signal changes nothing
    // and its SIGKILL status still shows.
    for (pid_t p : survivors) kill(p, SIGTERM);
    std::multiset<std::string> killed;
    for (const auto& [pid, path] : started_) {
      const int status = zplat::WaitProcess(pid);
      // A death by signal is reported as 128 plus its number: 137 for SIGKILL, 143 for SIGTERM.
      if (status == 128 + SIGKILL)
        killed.insert(path);
      else
        EXPECT_EQ(status, 128 + SIGTERM) << path;
    }
    started_.clear();
    return killed;
  }

  zvtest::SysrootScope root_;
  zvtest::TempDir dir_;
  std::map<pid_t, std::string> started_;
};

TEST_F(ClientProcesses, CountsWholeNamesWithoutRegardToCase) {
  const std::string client = dir_.File("Zerivud");
  const std::vector<pid_t> all = {Start(client, "Zerivud"), Start(client, "Zerivud"), Start(client, "D"),
                                  Start(client, "INST"), Start(dir_.File("other"), "ZERIVUD")};
  // Three of the five match: two in the client folder and ZERIVUD in the other. The .exe ending is
  // not part of the file names on disk.
  EXPECT_EQ(installer::FindProcess(u"Zerivud.exe", false), 3);
  EXPECT_EQ(installer::FindProcess(u"zerivud.EXE", false), 3);
  EXPECT_EQ(installer::FindProcess(u"Zerivud.exe", false, {U(client + "/")}), 2);
  EXPECT_EQ(installer::FindProcess(u"D.exe", false), 1);
  // A mere prefix does not match.
  EXPECT_EQ(installer::FindProcess(u"Zerivu.exe", false), 0);
  EXPECT_EQ(installer::FindProcess(u"Nobody.exe", true), 0);
  EXPECT_EQ(Killed(all), std::multiset<std::string>{});
}

TEST_F(ClientProcesses, KillingEndsTheClientsProgramsAndSparesDecoys) {
  const std::string client = dir_.File("Program Files/Zerivud");
  const std::string other = dir_.File("Other Product");
  Start(client, "Zerivud");
  Start(client, "TVHP");
  Start(client, "uninst");
  Start(client, "qzu");
  Start(client, "qzr");
  Start(dir_.File("elsewhere"), "TVExternal");
  // The same uninst that is ended in the client folder lives on here, and Zerivud.bak and TVH
  // differ from the client's names by an added ending or a missing letter.
  const std::vector<pid_t> decoys = {Start(other, "uninst"), Start(other, "D"), Start(other, "INST"),
                                     Start(other, "Zerivud.bak"), Start(other, "TVH")};
  // TVExternal is ended although it runs elsewhere, unlike uninst, which counts only inside the
  // given folder.
  installer::KillClientProcesses(U(client + "/"));
  const std::multiset<std::string> want = {client + "/Zerivud", client + "/TVHP",
                                           client + "/uninst",  client + "/qzu",
                                           client + "/qzr",     dir_.File("elsewhere/TVExternal")};
  EXPECT_EQ(Killed(decoys), want);
}

TEST_F(ClientProcesses, TheInstalledClientsUninstallerIsFoundThroughItsProgramEntry) {
  const std::string installed = dir_.File("Old/Zerivud");
  // The written entry is the only hint to the folder, as the kill call below passes none.
  ASSERT_TRUE(installer::WriteInstallRegistry(U(installed + "/")));
  Start(installed, "uninst");
  const std::vector<pid_t> decoys = {Start(dir_.File("Other"), "uninst")};
  installer::KillClientProcesses();
  EXPECT_EQ(Killed(decoys), std::multiset<std::string>{installed + "/uninst"});
}

TEST_F(ClientProcesses, WithoutAKnownFolderNoUninstallerIsEnded) {
  // The folder's name alone is not enough: nothing in the fresh system root points to it, so
  // uninst survives.
  const std::vector<pid_t> decoys = {Start(dir_.File("Zerivud"), "uninst")};
  installer::KillClientProcesses();
  EXPECT_EQ(Killed(decoys), std::multiset<std::string>{});
}

}  // namespace
