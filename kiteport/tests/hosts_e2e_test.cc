// Two and more host processes on loopback, each with its own Kiteport: an image is announced,
// fetched and compared; redirects after the owner's connection limit; fail-over when a holder
// went away; a download into a folder that cannot be written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kiteport/tests/host_process.h"
#include "tools/testsupport/run_capture.h"
#include "tools/testsupport/temp_dir.h"

namespace {

using ktptest::HostProcess;

// The hash of a file by the coreutils tool; a failed tool fails the test rather than making two
// missing hashes equal.
std::string Sha256(const std::string& path) {
  const std::string hash = zvtest::Sha256Sum(path);
  EXPECT_EQ(hash.size(), 64u) << "sha256sum failed on " << path;
  return hash;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// One client host: its JID, its server's port and author string, its log.
struct Host {
  std::string jid, log;
  std::unique_ptr<HostProcess> process;
  std::string port, author;

  std::string Ask(const std::string& command) { return process->Ask(command); }
  std::string Fetch(const std::string& sid, const std::string& path) {
    return HostProcess::Fields(Ask("fetch " + sid + " " + path))["rc"];
  }
};

class Hosts : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = dir_ + "/image.png";
    std::system(("head -c 700000 /dev/urandom > '" + image_ + "'").c_str());
  }
  void TearDown() override { hosts_.clear(); }
  Host& Start(const std::string& name) {
    auto h = std::make_unique<Host>();
    h->jid = name + "@lan";
    h->log = dir_ + "/" + name + ".log";
    h->process = std::make_unique<HostProcess>(h->log);
    EXPECT_TRUE(h->process->running());
    auto f = HostProcess::Fields(h->Ask("start"));
    h->port = f["port"];
    h->author = f["author"];
    EXPECT_NE(h->port, "0");
    EXPECT_EQ(h->Ask("localip 127.0.0.1"), "ok");
    EXPECT_EQ(h->Ask("myjid " + h->jid + " pc"), "ok");
    hosts_.push_back(std::move(h));
    return *hosts_.back();
  }
  // What a client learns through its messages: the holder as a peer, and that it holds sid.
  static void Learn(Host& who, const Host& holder, const std::string& sid) {
    EXPECT_EQ(who.Ask("peer " + holder.jid + "/pc 127.0.0.1:" + holder.port + " " + holder.author),
              "rc=0");
    EXPECT_EQ(who.Ask("source " + holder.jid + "/pc " + sid), "ok");
  }
  // who's client announces other as a contact: only such peers are named in redirects.
  static void Know(Host& who, const Host& other) {
    EXPECT_EQ(who.Ask("peer " + other.jid + "/pc 127.0.0.1:" + other.port + " " + other.author), "rc=0");
  }
  zvtest::TempDir tmp_{"ktp_hosts"};
  std::string dir_ = tmp_.path();
  std::string image_;
  std::vector<std::unique_ptr<Host>> hosts_;
};

TEST_F(Hosts, AnnounceFetchCompare) {
  Host& alice = Start("alice");
  Host& bob = Start("bob");
  ASSERT_EQ(alice.Ask("serve img1 " + image_), "rc=0");
  Learn(bob, alice, "img1");
  const std::string fetched = dir_ + "/bob.png";
  auto answer = HostProcess::Fields(bob.Ask("fetch img1 " + fetched));
  ASSERT_EQ(answer["rc"], "0");
  EXPECT_EQ(answer["bytes"], "700000");
  EXPECT_EQ(answer["segments"], "6");
  EXPECT_EQ(Sha256(fetched), Sha256(image_));
  // Bob may now offer what he fetched over the LAN; a file he never fetched he may not.
  EXPECT_EQ(bob.Ask("succeeded img1 " + fetched), "rc=0");
  EXPECT_EQ(bob.Ask("succeeded img2 " + fetched), "rc=-1");
}

// The owner has served its limit of five; a sixth requester is sent to one who fetched it.
TEST_F(Hosts, RedirectAfterTheOwnersConnectionLimit) {
  Host& owner = Start("owner");
  Host& bob = Start("bob");
  Host& carol = Start("carol");
  ASSERT_EQ(owner.Ask("serve img " + image_), "rc=0");
  Learn(bob, owner, "img");
  Know(owner, bob);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(bob.Fetch("img", dir_ + "/bob" + std::to_string(i)), "0");
  ASSERT_EQ(bob.Ask("succeeded img " + dir_ + "/bob0"), "rc=0");

  Learn(carol, owner, "img");
  const std::string fetched = dir_ + "/carol.png";
  ASSERT_EQ(carol.Fetch("img", fetched), "0");
  EXPECT_EQ(Sha256(fetched), Sha256(image_));
  const std::string carol_log = ReadText(carol.log);
  EXPECT_NE(carol_log.find("Succeeded receive file from 127.0.0.1:" + bob.port), std::string::npos);
  EXPECT_EQ(carol_log.find("Succeeded receive file from 127.0.0.1:" + owner.port), std::string::npos);
}

// A holder named in the redirect went away: the download moves on to the next one.
TEST_F(Hosts, FailOverWhenAHolderWentAway) {
  Host& owner = Start("owner");
  Host& gone = Start("gone");
  Host& stays = Start("stays");
  Host& carol = Start("carol");
  ASSERT_EQ(owner.Ask("serve img " + image_), "rc=0");
  Learn(gone, owner, "img");
  Learn(stays, owner, "img");
  Know(owner, gone);
  Know(owner, stays);
  // Alternate, so the first redirect names both: gone, stays, gone.
  for (int i = 0; i < 5; ++i) {
    Host& h = i % 2 == 0 ? gone : stays;
    ASSERT_EQ(h.Fetch("img", dir_ + "/" + h.jid + std::to_string(i)), "0");
  }
  ASSERT_EQ(gone.Ask("succeeded img " + dir_ + "/" + gone.jid + "0"), "rc=0");
  ASSERT_EQ(stays.Ask("succeeded img " + dir_ + "/" + stays.jid + "1"), "rc=0");
  const std::string gone_port = gone.port;
  EXPECT_EQ(gone.process->Quit(), 0);

  Learn(carol, owner, "img");
  const std::string fetched = dir_ + "/carol.png";
  ASSERT_EQ(carol.Fetch("img", fetched), "0");
  EXPECT_EQ(Sha256(fetched), Sha256(image_));
  const std::string log = ReadText(carol.log);
  EXPECT_NE(log.find("Try to connect 127.0.0.1:" + gone_port), std::string::npos);
  EXPECT_NE(log.find("Succeeded receive file from 127.0.0.1:" + stays.port), std::string::npos);
}

TEST_F(Hosts, FolderThatCannotBeWritten) {
  Host& alice = Start("alice");
  Host& bob = Start("bob");
  ASSERT_EQ(alice.Ask("serve img1 " + image_), "rc=0");
  Learn(bob, alice, "img1");
  const std::string target = dir_ + "/no/such/folder/bob.png";
  EXPECT_EQ(bob.Fetch("img1", target), "-2");
  EXPECT_FALSE(Exists(target));
  EXPECT_NE(ReadText(bob.log).find("Failed open file " + target), std::string::npos);
  // Not fetched, so not offered again.
  EXPECT_EQ(bob.Ask("succeeded img1 " + target), "rc=-1");
}

}  // namespace
