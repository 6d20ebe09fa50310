// Event-loop wrappers on a real loop over 127.0.0.1, fed by a plain socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kiteport/packet_accept.h"
#include "kiteport/protocol.h"
#include "kiteport/tests/wire_test_util.h"
#include "kiteport/udp_sender.h"
#include "kiteport/uv_loop.h"
#include "kiteport/uv_timer.h"
#include "kiteport/uv_udp.h"
#include "tools/testsupport/log_capture.h"

using namespace kiteport;

namespace {

const std::string kKey = "owner-author-string";

struct Owner {
  static constexpr const char kKtpClassName[] = "TestOwner";

  Owner() { uv_loop_init(&loop); }

  void udp_receive(const uint8_t* data, size_t size, const sockaddr*, unsigned) {
    if (data) {
      datagrams.emplace_back(data, data + size);
      // As the real owners do for a packet of a running transfer.
      if (accept_for_polling) udp->KeepPolling();
    } else {
      ++nulls;
    }
    if (static_cast<int>(datagrams.size()) + nulls >= stop_after) uv_stop(&loop);
  }
  bool accept_for_polling = true;
  void On_UV_Timer(CUVTimer<Owner>* t) {
    ++fires;
    if (fires >= stop_fires) {
      t->Stop();
      uv_stop(&loop);
    }
  }
  void OnSendComplete(UDPSender<Owner>*, void* context, int status) {
    completions.push_back(status);
    contexts.push_back(context);
  }

  uint16_t BoundPort() {
    sockaddr_storage ss;
    int len = sizeof ss;
    uv_udp_getsockname(udp->GetHandle(), reinterpret_cast<sockaddr*>(&ss), &len);
    return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  void OpenSocket() {
    udp = new CUVUDP<Owner>(this, &loop);
    ASSERT_EQ(udp->Init(), 0);
    ASSERT_EQ(udp->Port(), 0);
    ASSERT_EQ(udp->Bind(0), 0);
    EXPECT_EQ(udp->Port(), 1742);  // the mark, not the port bound
    port = BoundPort();
    ASSERT_EQ(udp->SetDestination("127.0.0.1", port), 0);
  }

  uv_loop_t loop;
  CUVUDP<Owner>* udp = nullptr;
  uint16_t port = 0;
  std::vector<std::vector<uint8_t>> datagrams;
  int nulls = 0;
  int stop_after = 1;
  int fires = 0;
  int stop_fires = 1;
  std::vector<int> completions;
  std::vector<void*> contexts;
};

// A plain socket, as another process on the network would send.
void SendPlain(uint16_t port, const std::vector<uint8_t>& bytes) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(bytes.size()));
  close(fd);
}

std::vector<uint8_t> SealedPing(IAES* codec, uint32_t id) {
  KtpPacketPtr p(KTP_AllocHeader(KTP_C2S_PING));
  KTP_Set32(p.get(), KTP_OFF_VALUE, KTP_PING_VALUE);
  KTP_SetId(p.get(), id);
  return ktptest::Seal(p.get(), codec);
}

TEST(KtpUvUdp, CraftedDatagramsReachTheOwner) {
  auto codec = ktptest::MakeCodec(kKey);
  zvtest::LogCapture log;
  Owner o;
  o.OpenSocket();
  ASSERT_EQ(o.udp->StartReceive(), 0);
  const auto ping = SealedPing(codec.get(), 1001);
  SendPlain(o.port, ping);
  SendPlain(o.port, {});                                         // a datagram of no bytes
  SendPlain(o.port, std::vector<uint8_t>(ping.begin(), ping.begin() + 10));
  SendPlain(o.port, SealedPing(codec.get(), 1002));              // the last one
  o.stop_after = 4;
  uv_run(&o.loop, UV_RUN_DEFAULT);

  // Exactly four calls: the drained-batch notes of the loop are not datagrams.
  ASSERT_EQ(o.datagrams.size(), 2u);
  EXPECT_EQ(o.nulls, 2);
  EXPECT_EQ(o.datagrams[0], ping);
  KtpPacketPtr back(KTP_AcceptPacket(o.datagrams[1].data(), o.datagrams[1].size(), codec.get(), "UDPSrv",
                                     "CUDPSrv::udp_receive", "Decrypt header failed"));
  ASSERT_TRUE(back);
  EXPECT_EQ(KTP_GetId(back.get()), 1002u);
  EXPECT_EQ(log.Count("Receive buffer size is 0 but the min size is 24"), 1);
  EXPECT_EQ(log.Count("Receive buffer size is 10 but the min size is 24"), 1);
  for (const auto& r : log.Records()) {
    EXPECT_EQ(r.function, "CUVUDP<class TestOwner>::sv_recv_cb");
    EXPECT_EQ(r.source, "UDPSender");
  }
  EXPECT_GE(o.udp->BufferCapacity(), 5832u);

  delete o.udp;
  EXPECT_EQ(KTP_CloseLoop(&o.loop), 0);
}

// After a datagram its owner accepted the loop polls instead of sleeping, stops polling by
// itself once the poll time has passed, and the poll never keeps a loop alive or outlives its
// wrapper. Datagrams the owner does not accept start no poll.
TEST(KtpUvUdp, LoopPollsBrieflyAfterADatagram) {
  auto codec = ktptest::MakeCodec(kKey);
  zvtest::LogCapture log;
  Owner o;
  o.OpenSocket();
  ASSERT_EQ(o.udp->StartReceive(), 0);
  EXPECT_FALSE(o.udp->Polling());

  const auto ping = SealedPing(codec.get(), 1001);
  SendPlain(o.port, ping);
  uv_run(&o.loop, UV_RUN_DEFAULT);
  ASSERT_EQ(o.datagrams.size(), 1u);
  EXPECT_TRUE(o.udp->Polling());
  // Turns of the loop that find nothing end the poll; the bound only stops a broken build.
  for (int turns = 0; o.udp->Polling() && turns < 50000000; ++turns) uv_run(&o.loop, UV_RUN_NOWAIT);
  EXPECT_FALSE(o.udp->Polling());

  // A datagram refused by the first checks starts no poll.
  SendPlain(o.port, std::vector<uint8_t>(ping.begin(), ping.begin() + 10));
  o.stop_after = 2;
  uv_run(&o.loop, UV_RUN_DEFAULT);
  ASSERT_EQ(o.nulls, 1);
  EXPECT_FALSE(o.udp->Polling());

  // A datagram that passes the first checks but that the owner does not take for a transfer.
  o.accept_for_polling = false;
  SendPlain(o.port, ping);
  o.stop_after = 3;
  uv_run(&o.loop, UV_RUN_DEFAULT);
  ASSERT_EQ(o.datagrams.size(), 2u);
  EXPECT_FALSE(o.udp->Polling());
  o.accept_for_polling = true;

  // While polling, a loop with nothing else to do still ends.
  SendPlain(o.port, ping);
  o.stop_after = 4;
  uv_run(&o.loop, UV_RUN_DEFAULT);
  ASSERT_EQ(o.datagrams.size(), 3u);
  ASSERT_TRUE(o.udp->Polling());
  ASSERT_EQ(o.udp->StopReceive(), 0);
  EXPECT_EQ(uv_run(&o.loop, UV_RUN_DEFAULT), 0);

  delete o.udp;
  EXPECT_EQ(KTP_CloseLoop(&o.loop), 0);
}

TEST(KtpUvUdp, DestinationAndUnownedWrapper) {
  Owner o;
  CUVUDP<Owner> a(&o, &o.loop);
  EXPECT_EQ(a.SetDestination(nullptr, 1), UV_EINVAL);
  EXPECT_EQ(a.Port(), 0);
  EXPECT_NE(a.SetDestination("not-an-address", 1), 0);
  EXPECT_EQ(a.SetDestination("10.1.2.3", 2701), 0);
  EXPECT_EQ(a.Port(), 1742);
  const auto* dest = reinterpret_cast<const sockaddr_in*>(a.Destination());
  EXPECT_EQ(ntohs(dest->sin_port), 2701);
  EXPECT_EQ(ntohl(dest->sin_addr.s_addr), 0x0A010203u);

  // A wrapper without owner ignores what it receives; the loop still ends cleanly.
  CUVUDP<Owner>* lone = new CUVUDP<Owner>(nullptr, &o.loop);
  ASSERT_EQ(lone->Init(), 0);
  ASSERT_EQ(lone->Bind(0), 0);
  ASSERT_EQ(lone->StartReceive(), 0);
  uv_run(&o.loop, UV_RUN_NOWAIT);
  delete lone;
  EXPECT_EQ(KTP_CloseLoop(&o.loop), 0);
}

TEST(KtpUvTimer, RepeatsEveryMillisecondUntilStopped) {
  Owner o;
  auto* t = new CUVTimer<Owner>(&o.loop, &o);
  o.stop_fires = 5;
  ASSERT_EQ(t->Start(1), 0);
  uv_run(&o.loop, UV_RUN_DEFAULT);  // ends because the fifth expiry stops timer and loop
  EXPECT_EQ(o.fires, 5);
  EXPECT_FALSE(t->IsActive());
  // Restarting a running timer replaces its delay; stopping one that does not run is harmless.
  ASSERT_EQ(t->Start(100000), 0);
  ASSERT_EQ(t->Start(2), 0);
  o.stop_fires = 6;
  uv_run(&o.loop, UV_RUN_DEFAULT);
  EXPECT_EQ(o.fires, 6);
  t->Stop();
  t->Stop();
  delete t;
  EXPECT_EQ(KTP_CloseLoop(&o.loop), 0);
}

// An owner whose expiry deletes the timer, as the server's sweep does with the sessions.
struct SelfDeleting {
  void On_UV_Timer(CUVTimer<SelfDeleting>* t) {
    ++fires;
    delete t;
  }
  int fires = 0;
};

struct Reaper {
  void On_UV_Timer(CUVTimer<Reaper>* t) {
    if (++n == 20) {
      delete victim;
      t->Stop();
    }
  }
  CUVTimer<Owner>* victim;
  int n = 0;
};

TEST(KtpUvTimer, DetachedAndSelfDeletedTimers) {
  Owner o;
  SelfDeleting s;
  auto* own = new CUVTimer<SelfDeleting>(&o.loop, &s);
  ASSERT_EQ(own->Start(1), 0);
  auto* detached = new CUVTimer<Owner>(&o.loop, &o);
  ASSERT_EQ(detached->Start(1), 0);
  detached->Detach();
  // The loop ends when nothing is active: the self-deleted timer is gone after one expiry,
  // the detached one keeps firing into nothing until the third timer deletes it.
  Reaper reaper{detached};
  auto* r = new CUVTimer<Reaper>(&o.loop, &reaper);
  ASSERT_EQ(r->Start(1), 0);
  uv_run(&o.loop, UV_RUN_DEFAULT);
  EXPECT_EQ(s.fires, 1);
  EXPECT_EQ(o.fires, 0);
  EXPECT_EQ(reaper.n, 20);
  delete r;
  EXPECT_EQ(KTP_CloseLoop(&o.loop), 0);
}

TEST(KtpUdpSender, SendsDecryptableDatagramsAndReportsCompletions) {
  auto codec = ktptest::MakeCodec(kKey);
  Owner o;
  o.OpenSocket();
  ASSERT_EQ(o.udp->StartReceive(), 0);
  auto* sender = new UDPSender<Owner>(&o, o.udp->GetHandle());
  KtpPacketPtr p(KTP_AllocBufferPacket(5824));
  KTP_Set32(p.get(), KTP_BUF_SEGMENT_LENGTH, 5760);
  KTP_Set16(p.get(), KTP_BUF_BLOCK_COUNT, 1);
  KTP_Set32(p.get(), KTP_BUF_DATA_LENGTH, 5760);
  KTP_SetCRC(p.get());
  int marker = 0;
  ASSERT_EQ(sender->Send2(p.get(), codec.get(), o.udp->Destination(), &marker), 0);
  EXPECT_EQ(sender->GetPending(), 1);
  o.stop_after = 1;
  uv_run(&o.loop, UV_RUN_DEFAULT);
  ASSERT_EQ(o.datagrams.size(), 1u);
  EXPECT_EQ(o.datagrams[0].size(), 5832u);
  KtpPacketPtr back(KTP_AcceptPacket(o.datagrams[0].data(), 5832, codec.get(), "UDPClient",
                                     "UDPClient::udp_receive", "Req dec failed"));
  ASSERT_TRUE(back);
  EXPECT_EQ(0, std::memcmp(back.get(), p.get(), 5824));
  while (o.completions.empty()) uv_run(&o.loop, UV_RUN_ONCE);
  EXPECT_EQ(o.completions, std::vector<int>{0});
  EXPECT_EQ(o.contexts, std::vector<void*>{&marker});
  EXPECT_EQ(sender->GetPending(), 0);

  delete o.udp;
  EXPECT_EQ(KTP_CloseLoop(&o.loop), 0);
  delete sender;
}

TEST(KtpUdpSender, RefusedSendsAreNotPendingAndLeakNothing) {
  auto codec = ktptest::MakeCodec(kKey);
  zvtest::LogCapture log;
  Owner o;
  o.OpenSocket();
  auto* sender = new UDPSender<Owner>(&o, o.udp->GetHandle());
  KtpPacketPtr p(KTP_AllocHeader(KTP_C2S_FILE_FINISHED));
  KTP_SetCRC(p.get());

  sockaddr_storage unix_family{};
  unix_family.ss_family = AF_UNIX;
  EXPECT_EQ(sender->Send2(p.get(), codec.get(), reinterpret_cast<sockaddr*>(&unix_family), nullptr), UV_EINVAL);
  EXPECT_EQ(sender->Send2(p.get(), codec.get(), nullptr, nullptr), UV_EINVAL);
  EXPECT_EQ(sender->GetPending(), 0);

  // A CRC that no longer matches: never sent.
  KTP_SetId(p.get(), 5);
  EXPECT_EQ(sender->Send2(p.get(), codec.get(), o.udp->Destination(), nullptr), -1);
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{"Encrypt CRC is not match", "Encrypt header failed"}));
  EXPECT_EQ(log.Records()[1].function, "UDPSender<class TestOwner>::Send2");
  EXPECT_EQ(sender->GetPending(), 0);

  // A send on a socket that is closing is refused too.
  KTP_SetCRC(p.get());
  uv_udp_t* h = o.udp->GetHandle();
  o.udp->Close();
  UDPSender<Owner> late(&o, h);
  EXPECT_EQ(late.Send2(p.get(), codec.get(), o.udp->Destination(), nullptr), UV_EINVAL);

  delete o.udp;
  EXPECT_EQ(KTP_CloseLoop(&o.loop), 0);
  EXPECT_TRUE(o.completions.empty());
  delete sender;
}

// Packets are encrypted into one buffer the sender reuses; a datagram that must wait behind a
// busy socket takes a copy of its own, so the next packet cannot change it. A send queued
// directly on the handle keeps the socket busy until the loop runs.
TEST(KtpUdpSender, QueuedDatagramsKeepTheirOwnBytes) {
  auto codec = ktptest::MakeCodec(kKey);
  Owner o;
  o.OpenSocket();
  ASSERT_EQ(o.udp->StartReceive(), 0);
  auto* sender = new UDPSender<Owner>(&o, o.udp->GetHandle());

  std::vector<uint8_t> first = SealedPing(codec.get(), 1000);
  uv_udp_send_t request;
  uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(first.data()), static_cast<unsigned>(first.size()));
  ASSERT_EQ(uv_udp_send(&request, o.udp->GetHandle(), &buf, 1, o.udp->Destination(), nullptr), 0);

  for (uint32_t id = 1; id <= 5; ++id) {
    KtpPacketPtr p(KTP_AllocHeader(KTP_C2S_PING));
    KTP_SetId(p.get(), id);
    KTP_SetCRC(p.get());
    ASSERT_EQ(sender->Send2(p.get(), codec.get(), o.udp->Destination(), nullptr), 0);
  }
  // A datagram the caller keeps, changed right after the send.
  std::vector<uint8_t> kept = SealedPing(codec.get(), 6);
  ASSERT_EQ(sender->SendCopy(kept.data(), static_cast<int32_t>(kept.size()), nullptr, o.udp->Destination()), 0);
  std::fill(kept.begin(), kept.end(), 0);
  EXPECT_EQ(sender->GetPending(), 6);

  o.stop_after = 7;
  uv_run(&o.loop, UV_RUN_DEFAULT);
  ASSERT_EQ(o.datagrams.size(), 7u);
  std::vector<uint32_t> ids;
  for (const auto& d : o.datagrams) {
    KtpPacketPtr back(KTP_AcceptPacket(d.data(), d.size(), codec.get(), "UDPSrv", "CUDPSrv::udp_receive",
                                       "Decrypt header failed"));
    ASSERT_TRUE(back);
    ids.push_back(KTP_GetId(back.get()));
  }
  EXPECT_EQ(ids, (std::vector<uint32_t>{1000, 1, 2, 3, 4, 5, 6}));
  while (o.completions.size() < 6) uv_run(&o.loop, UV_RUN_ONCE);
  EXPECT_EQ(o.completions, std::vector<int>(6, 0));

  delete o.udp;
  EXPECT_EQ(KTP_CloseLoop(&o.loop), 0);
  delete sender;
}

TEST(KtpUdpSender, DetachedSenderDeletesItselfOnce) {
  auto codec = ktptest::MakeCodec(kKey);
  zvtest::LogCapture log;
  Owner o;
  o.OpenSocket();
  ASSERT_EQ(o.udp->StartReceive(), 0);
  auto* sender = new UDPSender<Owner>(&o, o.udp->GetHandle());
  for (uint32_t id : {1u, 2u}) {
    KtpPacketPtr p(KTP_AllocHeader(KTP_C2S_PING));
    KTP_SetId(p.get(), id);
    KTP_SetCRC(p.get());
    ASSERT_EQ(sender->Send2(p.get(), codec.get(), o.udp->Destination(), nullptr), 0);
  }
  ASSERT_EQ(sender->GetPending(), 2);
  sender->Release();  // the owner goes away: detached, not deleted
  EXPECT_EQ(log.Count("~UDPSender"), 0);
  o.stop_after = 2;
  uv_run(&o.loop, UV_RUN_DEFAULT);
  EXPECT_EQ(o.datagrams.size(), 2u);
  delete o.udp;
  EXPECT_EQ(KTP_CloseLoop(&o.loop), 0);
  EXPECT_EQ(log.Count("~UDPSender"), 1);
  EXPECT_TRUE(o.completions.empty());  // no owner member ran for either completion
  for (const auto& r : log.Records()) {
    if (r.text == "~UDPSender") {
      EXPECT_EQ(r.function, "UDPSender<class TestOwner>::~UDPSender");
    }
  }
}

TEST(KtpUdpSender, TeardownCompletesQueuedSends) {
  auto codec = ktptest::MakeCodec(kKey);
  Owner o;
  o.OpenSocket();
  auto* sender = new UDPSender<Owner>(&o, o.udp->GetHandle());
  KtpPacketPtr p(KTP_AllocBufferPacket(5824));
  KTP_SetCRC(p.get());
  constexpr int kSends = 64;
  for (int i = 0; i < kSends; ++i) ASSERT_EQ(sender->Send2(p.get(), codec.get(), o.udp->Destination(), nullptr), 0);
  EXPECT_EQ(sender->GetPending(), kSends);
  // Close before the loop ever ran: every send still completes, sent or cancelled.
  delete o.udp;
  EXPECT_EQ(KTP_CloseLoop(&o.loop), 0);
  EXPECT_EQ(static_cast<int>(o.completions.size()), kSends);
  EXPECT_EQ(sender->GetPending(), 0);
  for (int s : o.completions) EXPECT_TRUE(s == 0 || s == UV_ECANCELED) << s;
  delete sender;
}

// A completion member that sends again: every completion comes after its Send returned, none
// is lost or doubled, and a datagram goes out per send.
struct ChainOwner {
  static constexpr const char kKtpClassName[] = "ChainOwner";
  void OnSendComplete(UDPSender<ChainOwner>* sender, void* context, int status) {
    EXPECT_FALSE(in_send) << "a completion inside its own send";
    statuses.push_back(status);
    contexts.push_back(context);
    if (sent < total) SendOne(sender);
  }
  void SendOne(UDPSender<ChainOwner>* sender) {
    KtpPacketPtr p(KTP_AllocHeader(KTP_C2S_PING));
    KTP_SetId(p.get(), static_cast<uint32_t>(sent + 1));
    KTP_SetCRC(p.get());
    in_send = true;
    EXPECT_EQ(sender->Send2(p.get(), codec, destination, reinterpret_cast<void*>(static_cast<intptr_t>(sent + 1))), 0);
    in_send = false;
    ++sent;
  }
  IAES* codec = nullptr;
  const sockaddr* destination = nullptr;
  int total = 0, sent = 0;
  bool in_send = false;
  std::vector<int> statuses;
  std::vector<void*> contexts;
};

TEST(KtpUdpSender, CompletionsComeAfterTheSendAndMaySendAgain) {
  auto codec = ktptest::MakeCodec(kKey);
  Owner o;
  o.OpenSocket();
  ASSERT_EQ(o.udp->StartReceive(), 0);
  ChainOwner chain;
  chain.codec = codec.get();
  chain.destination = o.udp->Destination();
  chain.total = 20;
  auto* sender = new UDPSender<ChainOwner>(&chain, o.udp->GetHandle());
  chain.SendOne(sender);
  EXPECT_EQ(sender->GetPending(), 1);
  EXPECT_TRUE(chain.statuses.empty());
  o.stop_after = chain.total;
  uv_run(&o.loop, UV_RUN_DEFAULT);
  while (static_cast<int>(chain.statuses.size()) < chain.total) uv_run(&o.loop, UV_RUN_ONCE);
  EXPECT_EQ(chain.statuses, std::vector<int>(static_cast<size_t>(chain.total), 0));
  ASSERT_EQ(chain.contexts.size(), static_cast<size_t>(chain.total));
  for (int i = 0; i < chain.total; ++i)
    EXPECT_EQ(chain.contexts[static_cast<size_t>(i)], reinterpret_cast<void*>(static_cast<intptr_t>(i + 1)));
  EXPECT_EQ(o.datagrams.size(), static_cast<size_t>(chain.total));
  EXPECT_EQ(sender->GetPending(), 0);
  delete o.udp;
  EXPECT_EQ(KTP_CloseLoop(&o.loop), 0);
  delete sender;
}

// Sends that went out before the loop ever ran still complete when the loop is closed.
TEST(KtpUdpSender, LoopCloseCompletesSendsNotYetReported) {
  auto codec = ktptest::MakeCodec(kKey);
  Owner o;
  o.OpenSocket();
  auto* sender = new UDPSender<Owner>(&o, o.udp->GetHandle());
  KtpPacketPtr p(KTP_AllocHeader(KTP_C2S_PING));
  KTP_SetCRC(p.get());
  int marker = 0;
  ASSERT_EQ(sender->Send2(p.get(), codec.get(), o.udp->Destination(), &marker), 0);
  ASSERT_EQ(sender->Send2(p.get(), codec.get(), o.udp->Destination(), &marker), 0);
  EXPECT_TRUE(o.completions.empty());
  delete o.udp;
  EXPECT_EQ(KTP_CloseLoop(&o.loop), 0);
  EXPECT_EQ(o.completions.size(), 2u);
  for (int s : o.completions) EXPECT_TRUE(s == 0 || s == UV_ECANCELED) << s;
  EXPECT_EQ(sender->GetPending(), 0);
  delete sender;
}

}  // namespace

namespace {

// Refusals are recorded a few per interval; the rest are counted, and the count is recorded when
// a later interval sees a refusal.
TEST(KtpRefusalGate, AFewRecordsPerIntervalAndACount) {
  zvtest::LogCapture log;
  KtpRefusalGate gate;
  const uint64_t t0 = 5'000'000;
  int recorded = 0;
  for (int i = 0; i < 100; ++i) recorded += gate.Refuse(t0 + static_cast<uint64_t>(i), "UDPSender", "f");
  EXPECT_EQ(recorded, KtpRefusalGate::kRecorded);
  EXPECT_EQ(gate.Unrecorded(), 100 - KtpRefusalGate::kRecorded);
  EXPECT_TRUE(log.Texts().empty());
  // The next interval: its first refusal is recorded again, after the count of the last one.
  EXPECT_TRUE(gate.Refuse(t0 + KtpRefusalGate::kIntervalMs, "UDPSender", "f"));
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"96 refused datagrams not recorded in 1000 ms"});
  EXPECT_EQ(gate.Unrecorded(), 0);
  // A quiet interval records nothing more.
  EXPECT_TRUE(gate.Refuse(t0 + 10 * KtpRefusalGate::kIntervalMs, "UDPSender", "f"));
  EXPECT_EQ(log.Texts().size(), 1u);
}

}  // namespace
