// How long an honest member's link takes to join a hosted conference (connect, greeting, sid,
// connection test, socket handed to the member) while silent connections hold the link
// server's workers, against the same join with nobody else connected. A silent connection may
// hold a worker for up to 20 s (two 5-second greeting waits and the 10-second test wait), so a
// pool that did not grow for the honest member would make it wait that long.
//
// usage: bench_velcona_link [ROUNDS] [SILENT]   (defaults 40 and 2)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kernova/kernova.h"
#include "platform/socket.h"
#include "velcona/tcp_server.h"
#include "velcona/wire.h"

namespace {

using Clock = std::chrono::steady_clock;
// Far below the 20 s that silent connections could make an honest member wait if the pool did
// not grow for it, far above a loopback greeting on a busy machine.
constexpr double kGoalMs = 1000;

int32_t Loopback(char* buf, int32_t size) {
  std::snprintf(buf, static_cast<size_t>(size), "127.0.0.1");
  return 0;
}

std::atomic<int> g_joined{0};
int Take(const char*, int socket, const char*, uint16_t, void*) {
  zplat::Socket owned(socket);
  g_joined.fetch_add(1);
  return 1;
}

zplat::Socket Connect(uint16_t port) {
  zplat::Socket s = zplat::NewTcpSocket();
  in_addr lo{};
  zplat::ParseIPv4("127.0.0.1", &lo);
  if (zplat::ConnectWithTimeout(s.fd(), zplat::MakeAddr(lo, port), 5000) != zplat::ConnectResult::kConnected)
    return {};
  return s;
}

// One honest join: true when the whole greeting and test came back right.
bool Join(uint16_t port, const std::string& sid) {
  zplat::Socket s = Connect(port);
  if (!s.valid()) return false;
  uint8_t hello[velcona::kGreetHelloBytes], hello_answer[velcona::kGreetHelloAnswerBytes],
      sid_msg[velcona::kGreetSidBytes], status[velcona::kGreetSidAnswerBytes],
      question[velcona::kTestFrameBytes], answer[velcona::kTestFrameBytes];
  velcona::BuildGreetHello(hello);
  velcona::BuildGreetSid(sid.c_str(), sid_msg);
  (void)velcona::BuildTestFrame(question, sizeof question, velcona::kTestStepQuestion, 4321);
  constexpr int kWait = 30000;
  if (!zplat::SendAll(s.fd(), hello, sizeof hello) ||
      zplat::RecvExact(s.fd(), hello_answer, sizeof hello_answer, kWait) != sizeof hello_answer ||
      !zplat::SendAll(s.fd(), sid_msg, sizeof sid_msg) ||
      zplat::RecvExact(s.fd(), status, sizeof status, kWait) != sizeof status ||
      status[1] != velcona::kGreetAccepted || !zplat::SendAll(s.fd(), question, sizeof question) ||
      zplat::RecvExact(s.fd(), answer, sizeof answer, kWait) != sizeof answer)
    return false;
  uint16_t step = 0, value = 0;
  return velcona::ParseTestFrame(answer, sizeof answer, &step, &value) == velcona::kTestFrameBytes &&
         value == 4321;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  const int silent_count = argc > 2 ? std::max(0, std::atoi(argv[2])) : 2;
  THRDA_ThreadPoolInit();
  int failures = 0;
  std::vector<double> alone, crowded;
  {
    CTcpService service(&Loopback);
    service.Start();
    CTcpServer& server = *service.server();
    char ip[20];
    uint16_t port = 0;
    if (!server.GetListenAddress(ip, &port)) {
      std::fprintf(stderr, "bench_velcona_link: no free port in the module's range\n");
      return 1;
    }
    int n = 0;
    // Rounds alternate, so both kinds see the same machine load.
    for (int r = 0; r < rounds; ++r) {
      for (int with_silent = 0; with_silent < 2; ++with_silent) {
        std::vector<zplat::Socket> silent;
        for (int i = 0; with_silent && i < silent_count; ++i) silent.push_back(Connect(port));
        while (with_silent && server.LinkCountForTesting() < silent_count) zplat::SleepUnlessStopped(1);
        char sid[41];
        std::snprintf(sid, sizeof sid, "%040d", ++n);
        if (!server.AddPending(sid, &Take, nullptr)) ++failures;
        const int before = g_joined.load();
        const auto t0 = Clock::now();
        const bool ok = Join(port, sid);
        while (ok && g_joined.load() == before) zplat::SleepUnlessStopped(0);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!ok) ++failures;
        (with_silent ? crowded : alone).push_back(ms);
      }
    }
  }
  THRDA_ThreadPoolRelease();
  const double a50 = Percentile(alone, 0.5), c50 = Percentile(crowded, 0.5);
  std::printf("link join, nobody else connected:   median %.3f ms, p90 %.3f ms, max %.3f ms (%d rounds)\n",
              a50, Percentile(alone, 0.9), Percentile(alone, 1.0), rounds);
  std::printf("link join, %d silent connections:     median %.3f ms, p90 %.3f ms, max %.3f ms\n",
              silent_count, c50, Percentile(crowded, 0.9), Percentile(crowded, 1.0));
  std::printf("ratio (silent / alone, median): %.2f; failed joins: %d\n", c50 / a50, failures);
  // The silent connections' own waits allow up to 20 s; a join within a second means the pool grew.
  std::printf(
      "verdict vs the join with nobody else connected (every join with %d silent connections within %.0f "
      "ms): %s\n",
      silent_count, kGoalMs, failures == 0 && Percentile(crowded, 1.0) < kGoalMs ? "met" : "NOT met");
  return failures == 0 ? 0 : 1;
}
