// The download client against the module's own file server on loopback, directly and through
// a lossy relay. Runs in its own network namespace (the server binds the fixed port range).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "kiteport/crc.h"
#include "kiteport/file_server.h"
#include "kiteport/kiteport.h"
#include "kiteport/ktp_peer.h"
#include "kiteport/udp_client.h"
#include "tools/testsupport/run_capture.h"
#include "tools/testsupport/temp_dir.h"
#include "tools/udprelay/udp_relay.h"

using namespace kiteport;

namespace {

const char kServerAuthor[] = "1111AAAA-2222BBBB-ST(1000)";
const char kClientAuthor[] = "3333CCCC-4444DDDD-ST(2000)";
constexpr uint16_t kClientServerPort = 2999;  // the downloader's own server port, not bound

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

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

class Receiver : public TVIntefaceWrap<IDownloadReceiver> {
 public:
  int32_t OnSegment(const uint8_t*, int32_t length, int32_t received, int32_t size) override {
    lengths.push_back(length);
    received_counts.push_back(received);
    file_size = size;
    return 0;
  }
  std::vector<int32_t> lengths, received_counts;
  int32_t file_size = 0;
};

class DownloadE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    KTP_InitCRCTable();
    tkp_initialize();
  }
  void SetUp() override {
    CKTPPeer::Clear();
    CKTPPeer::SetMyJID("downloader@lan", "pc");
    server_ = CreateUDPSrv();
    server_->SetAuthor(kServerAuthor);
    port_ = server_->Start(2701, 2999);
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    server_->Stop();
    server_->Release();
    CKTPPeer::Clear();
  }
  // Offers a file of size bytes under sid; returns its path.
  std::string Offer(const std::string& sid, size_t size, uint32_t seed) {
    const std::string path = dir_ + "/offered-" + sid;
    WriteFile(path, Pattern(size, seed));
    IFileSendTask* t = server_->GetTaskManager()->AddImageTask(sid.c_str(), path.c_str());
    EXPECT_NE(t, nullptr);
    if (t) t->Release();
    return path;
  }
  int Download(const std::string& sid, const std::string& path, uint16_t port,
               Receiver* receiver = nullptr) {
    UDPClient* c = CreateUDPClient("127.0.0.1", port, "127.0.0.1", kClientServerPort, kClientAuthor);
    if (receiver) c->SetReceiver(receiver);
    int r = c->DownloadImage(sid.c_str(), "holder@lan/pc", kServerAuthor, path.c_str());
    if (r == 0) r = c->Run();
    c->Release();
    return r;
  }
  zvtest::TempDir tmp_{"ktp_e2e"};
  std::string dir_ = tmp_.path();
  CUDPSrv* server_ = nullptr;
  uint16_t port_ = 0;
};

TEST_F(DownloadE2E, FilesOfEverySizeArriveWhole) {
  // The smallest file, one block, one block and a byte, one segment, several megabytes.
  const size_t sizes[] = {1, 5760, 5761, 128128, 5 * 1024 * 1024 + 3};
  uint32_t seed = 1;
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string sid = "img-" + std::to_string(size);
    const std::string offered = Offer(sid, size, seed++);
    const std::string fetched = dir_ + "/fetched-" + sid;
    auto* rx = new Receiver();
    ASSERT_EQ(Download(sid, fetched, port_, rx), 0);
    EXPECT_EQ(Sha256(fetched), Sha256(offered));
    ASSERT_EQ(rx->lengths.size(), (size + 128127) / 128128);
    int32_t total = 0;
    for (size_t i = 0; i < rx->lengths.size(); ++i) {
      total += rx->lengths[i];
      EXPECT_EQ(rx->received_counts[i], total);
      if (i + 1 < rx->lengths.size()) {
        EXPECT_EQ(rx->lengths[i], 128128);
      }
    }
    EXPECT_EQ(total, static_cast<int32_t>(size));
    EXPECT_EQ(rx->file_size, static_cast<int32_t>(size));
    rx->Release();
  }
}

TEST_F(DownloadE2E, UnknownFileIsNeverAnswered) {
  const std::string fetched = dir_ + "/none";
  EXPECT_EQ(Download("no-such-image", fetched, port_), -2);
  EXPECT_FALSE(Exists(fetched));
}

// A download onto a full disk fails and leaves nothing behind.
TEST_F(DownloadE2E, FullDiskFailsCleanly) {
  const std::string disk = dir_ + "/small-disk";
  mkdir(disk.c_str(), 0700);
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=200k") != 0)
    GTEST_SKIP() << "cannot mount a small file system here";
  const std::string offered = Offer("big", 1024 * 1024, 7);
  const std::string fetched = disk + "/big.png";
  EXPECT_EQ(Download("big", fetched, port_), -2);
  EXPECT_FALSE(Exists(fetched));
  umount(disk.c_str());
}

// Through a relay that loses, repeats, reorders and delays datagrams, or lets only small ones
// through: every download either brings the right bytes or fails, and none hangs.
TEST_F(DownloadE2E, LossyPathsNeverYieldWrongBytes) {
  struct Case {
    const char* name;
    zvtools::RelayOptions options;
    bool must_complete;
  } cases[] = {
      {"clean", {1, 0, 0, 0, 0, 0}, true},
      {"1% loss", {2, 0.01, 0, 0, 0, 0}, true},
      {"5% loss, repeats, reordering", {3, 0.05, 0.05, 0.1, 0, 1}, true},
      {"small MTU", {4, 0, 0, 0, 3000, 0}, true},
      {"small MTU and loss", {5, 0.02, 0.02, 0.05, 1500, 0}, true},
  };
  const std::string offered = Offer("lossy", 400000, 11);
  const std::string want = Sha256(offered);
  int completed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zvtools::UdpRelay relay("127.0.0.1", port_, c.options);
    ASSERT_TRUE(relay.Start());
    const std::string fetched = dir_ + "/lossy-" + std::to_string(c.options.seed);
    const int r = Download("lossy", fetched, relay.port());
    relay.Stop();
    if (r == 0) {
      ++completed;
      EXPECT_EQ(Sha256(fetched), want);
    } else {
      EXPECT_FALSE(Exists(fetched));
    }
    if (c.must_complete) {
      EXPECT_EQ(r, 0);
    }
    if (c.options.max_size != 0) {
      EXPECT_GT(relay.stats().oversize, 0u);
    }
  }
  EXPECT_EQ(completed, 5);
}

// 16 MB through a relay that loses 1% and 5% of the datagrams in both directions: every lost
// block and acknowledgement is made good within its segment, so the download completes with the
// same bytes, without the sender giving up after a series of MTU reductions.
TEST_F(DownloadE2E, SixteenMegabytesCompleteThroughLoss) {
  const std::string offered = Offer("big-lossy", 16 * 1024 * 1024, 21);
  const std::string want = Sha256(offered);
  for (double loss : {0.01, 0.05}) {
    SCOPED_TRACE(loss);
    zvtools::RelayOptions options;
    options.seed = static_cast<uint64_t>(loss * 1000) + 7;
    options.drop = loss;
    zvtools::UdpRelay relay("127.0.0.1", port_, options);
    ASSERT_TRUE(relay.Start());
    const std::string fetched = dir_ + "/big-lossy-" + std::to_string(options.seed);
    const int r = Download("big-lossy", fetched, relay.port());
    relay.Stop();
    EXPECT_GT(relay.stats().dropped, 0u);
    ASSERT_EQ(r, 0);
    EXPECT_EQ(Sha256(fetched), want);
    std::remove(fetched.c_str());
  }
}

}  // namespace
