// Many threads call the tables the way the exports, the file server and downloads do.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kiteport/file_send_task_manager.h"
#include "kiteport/ktp_peer.h"

namespace {

constexpr int kPeers = 8;
constexpr int kSourcesPerPeer = 16;
constexpr int kRounds = 40;
constexpr int64_t kMessageTime = 1'700'000'000'000;  // ms; by-uid sources keep the time given

std::string PeerJid(int i) { return "u" + std::to_string(i) + "@d"; }
std::string Sid(int peer, int k) { return "sid-" + std::to_string(peer) + "-" + std::to_string(k); }

void WaitFor(const std::atomic<bool>& go) {
  while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
}

// Sources announced while their peers are being added must all end up with a holder.
TEST(TablesStress, NoSourceOfAKnownPeerStaysPending) {
  for (int round = 0; round < kRounds; ++round) {
    CKTPPeer::Clear();
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    // The client announces the peers (their instances started long ago: ST(1)).
    threads.emplace_back([&] {
      WaitFor(go);
      for (int i = 0; i < kPeers; ++i) {
        const std::string service = "10.0.0." + std::to_string(i + 1) + ":2701";
        ASSERT_EQ(CKTPPeer::AddPeer(PeerJid(i).c_str(), service.c_str(), "a-b-ST(1)", "0X0105"), 0);
      }
    });
    // Messages with images arrive on other threads at the same time, by JID and by user id.
    for (int half = 0; half < 2; ++half) {
      threads.emplace_back([&, half] {
        WaitFor(go);
        for (int k = half; k < kSourcesPerPeer; k += 2)
          for (int i = 0; i < kPeers; ++i) {
            const std::string sid = Sid(i, k);
            if (k % 4 < 2) {
              CKTPPeer::AddFileSource((PeerJid(i) + "/pc").c_str(), sid.c_str(), 0);
            } else {
              CKTPPeer::AddFileSourceByUID(("u" + std::to_string(i)).c_str(), sid.c_str(),
                                           kMessageTime);
            }
          }
      });
    }
    // The file server and downloads look peers up and learn others from the network.
    threads.emplace_back([&] {
      WaitFor(go);
      for (int n = 0; n < 200; ++n) {
        const int i = n % kPeers;
        (void)CKTPPeer::GetPeerForSID(Sid(i, n % kSourcesPerPeer).c_str());
        (void)CKTPPeer::GetPeerForUID(("u" + std::to_string(i)).c_str());
        (void)CKTPPeer::AddPeer(("net" + std::to_string(n) + "@d").c_str(), "10.1.1.1",
                                static_cast<uint16_t>(3000 + n), "k", "0X0105");
        (void)CKTPPeer::WasDownloaded("x");
      }
    });
    go.store(true, std::memory_order_release);
    for (auto& t : threads) t.join();

    for (int i = 0; i < kPeers; ++i)
      for (int k = 0; k < kSourcesPerPeer; ++k) {
        const std::string sid = Sid(i, k);
        ASSERT_FALSE(CKTPPeer::HasPendingSource(sid.c_str())) << "round " << round << " " << sid;
        const CKTPPeer p = CKTPPeer::GetPeerForSID(sid.c_str());
        ASSERT_TRUE(CKTPPeer::IsValid(p)) << sid;
        ASSERT_EQ(p.jid, PeerJid(i));
      }
  }
  CKTPPeer::Clear();
}

// Announcements of one JID racing with network claims: the announced record always wins.
TEST(TablesStress, AnnouncedRecordSurvivesNetworkClaims) {
  for (int round = 0; round < kRounds; ++round) {
    CKTPPeer::Clear();
    std::atomic<bool> go{false};
    std::thread claimer([&] {
      WaitFor(go);
      for (int n = 0; n < 100; ++n)
        (void)CKTPPeer::AddPeer("v@d/evil", "10.6.6.6", 6666, "forged", "0X0105");
    });
    std::thread announcer([&] {
      WaitFor(go);
      for (int n = 0; n < 20; ++n)
        ASSERT_EQ(CKTPPeer::AddPeer("v@d/pc", "10.0.0.1:2701", "real", "0X0105"), 0);
    });
    go.store(true, std::memory_order_release);
    claimer.join();
    announcer.join();
    const CKTPPeer p = CKTPPeer::GetPeerForJID("v@d");
    ASSERT_EQ(p.author, "real") << "round " << round;
    ASSERT_EQ(p.ip, "10.0.0.1");
  }
  CKTPPeer::Clear();
}

// Two threads add the same image ids at once: exactly one add of each id succeeds, and the
// task it returned is the one that is served.
TEST(TablesStress, ExactlyOneAddOfATaskSucceeds) {
  constexpr int kIds = 200;
  auto* manager = new CFileSendTaskManager();
  std::atomic<bool> go{false};
  std::vector<IFileSendTask*> won[2];
  std::vector<std::thread> threads;
  for (int side = 0; side < 2; ++side) {
    threads.emplace_back([&, side] {
      WaitFor(go);
      for (int i = 0; i < kIds; ++i) {
        const std::string id = "img" + std::to_string(i);
        const std::string path = "/served/" + std::to_string(side);
        IFileSendTask* t = (i + side) % 3 == 0
                               ? manager->AddGroupImageTask(id.c_str(), "g", path.c_str())
                               : manager->AddImageTask(id.c_str(), path.c_str());
        won[side].push_back(t);
      }
    });
  }
  // The file server looks the tasks up meanwhile.
  threads.emplace_back([&] {
    WaitFor(go);
    for (int n = 0; n < 4 * kIds; ++n) {
      CFileSendTask* t = manager->GetTask(("img" + std::to_string(n % kIds)).c_str());
      if (t != nullptr) t->Release();
    }
  });
  go.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();
  for (int i = 0; i < kIds; ++i) {
    IFileSendTask* a = won[0][static_cast<size_t>(i)];
    IFileSendTask* b = won[1][static_cast<size_t>(i)];
    ASSERT_TRUE((a == nullptr) != (b == nullptr)) << i;
    IFileSendTask* winner = a != nullptr ? a : b;
    CFileSendTask* served = manager->GetTask(("img" + std::to_string(i)).c_str());
    ASSERT_EQ(static_cast<IFileSendTask*>(served), winner) << i;
    EXPECT_EQ(served->GetFilePath(), "/served/" + std::to_string(a != nullptr ? 0 : 1));
    EXPECT_EQ(served->RefCount(), 3);  // the winner's, the map's and this lookup's
    served->Release();
    winner->Release();
  }
  manager->Release();
}

}  // namespace
