#include <gtest/gtest.h>

#include <string>

#include "kiteport/download_task.h"
#include "kiteport/ktp_peer.h"
#include "tools/testsupport/log_capture.h"

using namespace kiteport;

namespace {

class DownloadTask : public ::testing::Test {
 protected:
  void SetUp() override { CKTPPeer::Clear(); }
  void TearDown() override { CKTPPeer::Clear(); }
};

// Texts at their offsets, cut to their fields, always terminated inside them.
TEST_F(DownloadTask, RequestFieldsAndBounds) {
  const std::string long_sid(300, 's');
  const std::string long_ip(25, '9');
  CImageDownloadTask task(long_ip.c_str(), "holder@d", long_sid.c_str(), "holder-key", "/tmp/x",
                          2702, "own-key");
  uint8_t* p = task.MakeRequest(1742, 77);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(KTP_PacketLength(p), 834u);
  EXPECT_EQ(KTP_GetCommand(p), KTP_C2S_FILE_REQUEST);
  EXPECT_EQ(KTP_GetId(p), 77u);
  EXPECT_EQ(KTP_GetText(p, 24, 20), "0X0105:0X0105");
  EXPECT_EQ(KTP_Get16(p, 44), 1742);
  EXPECT_EQ(p[46], 33);
  EXPECT_EQ(KTP_GetText(p, 47, 255), long_sid.substr(0, 254));
  EXPECT_EQ(p[47 + 254], 0);
  EXPECT_EQ(KTP_GetText(p, 557, 255), "own-key");  // the requester's own key, not the holder's
  EXPECT_EQ(KTP_GetText(p, 812, 20), long_ip.substr(0, 19));
  EXPECT_EQ(p[812 + 19], 0);
  EXPECT_EQ(KTP_Get16(p, 832), 2702);
  // No own JID: the field is all zero.
  for (int i = 302; i < 557; ++i) ASSERT_EQ(p[i], 0) << i;

  // The second call gives the same packet with only the id and the port field changed.
  const std::vector<uint8_t> before(p, p + 834);
  uint8_t* q = task.MakeRequest(9, 78);
  ASSERT_EQ(q, p);
  EXPECT_EQ(KTP_GetId(q), 78u);
  EXPECT_EQ(KTP_Get16(q, 44), 9);
  for (int i = 24; i < 834; ++i) {
    if (i == 44 || i == 45) continue;
    ASSERT_EQ(q[i], before[static_cast<size_t>(i)]) << i;
  }
}

TEST_F(DownloadTask, RequesterJidIsTheOwnJid) {
  CKTPPeer::SetMyJID("me@d1/old", "pc");
  CImageDownloadTask task("10.0.0.1", "h@d", "sid", "k", "/tmp/x", 1, "own");
  EXPECT_EQ(KTP_GetText(task.MakeRequest(1742, 1), 302, 255), "me@d1/pc");
}

TEST_F(DownloadTask, Redirect) {
  zvtest::LogCapture log;
  CImageDownloadTask task("10.0.0.1", "h@d", "sid", "first-key", "/tmp/x", 1, "own");
  EXPECT_EQ(task.Redirect(""), -1);
  EXPECT_TRUE(log.Has("Redirect to jid is empty"));
  EXPECT_EQ(task.Redirect("unknown@d/r"), -1);
  EXPECT_TRUE(log.Has("The peer is not valid, WHY. jid = unknown@d/r"));
  EXPECT_EQ(task.GetAuthor(), "first-key");
  ASSERT_EQ(CKTPPeer::AddPeer("other@d/r", "10.0.0.2", 2701, "other-key", "0X0105"), 0);
  EXPECT_EQ(task.Redirect("other@d/x"), 0);
  EXPECT_EQ(task.GetAuthor(), "other-key");
  // The request keeps the requester's facts; only the key of what is sent changes.
  EXPECT_EQ(KTP_GetText(task.MakeRequest(1742, 2), 557, 255), "own");
}

}  // namespace
