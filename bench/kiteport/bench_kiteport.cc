// Transfer benchmark. The holder is a Zerivud host process offering the files; this process
// downloads them through KTP_DownloadFile. Measured in the same run:
//  - one loopback TCP connection carrying the same bytes (what the machine can move), and
//  - a ping-pong of 5832-byte UDP datagrams answered by 40-byte ones: one block per
//    acknowledgement, the floor the protocol's pacing puts on a transfer.
// Then the downloads through a relay that loses 1% and 5% of the datagrams.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kiteport/kiteport.h"
#include "kiteport/tests/host_process.h"
#include "tools/udprelay/udp_relay.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBlockDatagram = 5832;  // one block at the largest MTU value
constexpr size_t kBlockData = 5760;
constexpr size_t kAckDatagram = 40;
const char kHolderJid[] = "holder@bench";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::vector<char> RandomBytes(size_t n) {
  std::vector<char> v(n);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& c : v) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return v;
}

// Bytes per second of file data when every 5760-byte block waits for its acknowledgement.
double PingPongBound(int round_trips) {
  int server = socket(AF_INET, SOCK_DGRAM, 0), client = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(server, reinterpret_cast<sockaddr*>(&a), &len);
  connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::thread echo([&] {
    std::vector<char> buf(65536), ack(kAckDatagram, 1);
    for (int i = 0; i < round_trips; ++i) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      if (recvfrom(server, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl) <= 0) break;
      sendto(server, ack.data(), ack.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  });
  std::vector<char> block(kBlockDatagram, 2), buf(256);
  const auto begin = Clock::now();
  for (int i = 0; i < round_trips; ++i) {
    send(client, block.data(), block.size(), 0);
    recv(client, buf.data(), buf.size(), 0);
  }
  const double s = Seconds(Clock::now() - begin);
  echo.join();
  close(server);
  close(client);
  return round_trips * kBlockData / s;
}

// Bytes per second over one loopback TCP connection.
double TcpCopy(const std::vector<char>& data) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listener, 1);
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  size_t received = 0;
  std::thread sink([&] {
    int c = accept(listener, nullptr, nullptr);
    std::vector<char> buf(1 << 16);
    for (ssize_t n; (n = read(c, buf.data(), buf.size())) > 0;) received += static_cast<size_t>(n);
    close(c);
  });
  int s = socket(AF_INET, SOCK_STREAM, 0);
  const auto begin = Clock::now();
  connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  for (size_t off = 0; off < data.size();) {
    const ssize_t n = send(s, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  shutdown(s, SHUT_WR);
  sink.join();
  const double secs = Seconds(Clock::now() - begin);
  close(s);
  close(listener);
  return received / secs;
}

int CountLines(const std::string& path, const std::string& needle) {
  std::ifstream f(path);
  int n = 0;
  for (std::string line; std::getline(f, line);) n += line.find(needle) != std::string::npos;
  return n;
}

struct Result {
  int completed = 0, runs = 0;
  double seconds = 0;      // of the completed runs
  double client_cpu = 0;   // seconds of CPU of the downloading thread, all runs
  double holder_cpu = 0;   // seconds of CPU of the holder's process, all runs
};

double ThreadCpu() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// User plus system time of another process, in clock ticks' resolution.
double ProcessCpu(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  // --clean: only the loopback table, not the lossy relay.
  const bool clean_only = argc > 1 && std::string(argv[1]) == "--clean";
  char tmpl[] = "/tmp/bench_kiteport_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string holder_log = dir + "/holder.log";
  setenv("ZERIVUD_LOG", (dir + "/downloader.log").c_str(), 1);

  ktptest::HostProcess holder(holder_log);
  auto start = ktptest::HostProcess::Fields(holder.Ask("start"));
  holder.Ask("localip 127.0.0.1");
  holder.Ask("myjid holder@bench pc");
  if (start["port"].empty() || start["port"] == "0") {
    std::fprintf(stderr, "bench_kiteport: the holder's server did not start\n");
    return 1;
  }
  const uint16_t holder_port = static_cast<uint16_t>(std::stoi(start["port"]));
  const std::string holder_author = start["author"];

  if (KTP_ServerStart() == 0) {
    std::fprintf(stderr, "bench_kiteport: no server port for the downloader\n");
    return 1;
  }
  KTP_SetLocalIP("127.0.0.1");
  KTP_SetMyJID("downloader@bench", "pc");

  struct Size {
    const char* name;
    size_t bytes;
    int repeats;
  } sizes[] = {{"100 KB", 100 * 1000, 10}, {"1 MB", 1000 * 1000, 5}, {"16 MB", 16 * 1000 * 1000, 2}};

  int sid_counter = 0;
  // One download of a fresh id each time: a requester counts as a new connection per download.
  auto download = [&](const std::string& file, const std::string& service, Result& r) {
    const std::string sid = "bench-" + std::to_string(sid_counter++);
    holder.Ask("serve " + sid + " " + file);
    KTP_AddPeer("holder@bench/pc", service.c_str(), holder_author.c_str(), KTP_SupportVersion());
    KTP_AddFileSource("holder@bench/pc", sid.c_str(), uv_gettime() / 1000);
    const std::string out = dir + "/fetched-" + sid;
    const double cpu0 = ThreadCpu(), holder0 = ProcessCpu(holder.pid());
    const auto begin = Clock::now();
    const int rc = KTP_DownloadFile(sid.c_str(), out.c_str(), nullptr);
    const double s = Seconds(Clock::now() - begin);
    r.client_cpu += ThreadCpu() - cpu0;
    r.holder_cpu += ProcessCpu(holder.pid()) - holder0;
    ++r.runs;
    if (rc == 0) {
      ++r.completed;
      r.seconds += s;
    }
    std::remove(out.c_str());
  };

  std::printf("Kiteport transfer on loopback (MB/s = 10^6 bytes per second)\n");
  std::printf("%-7s %12s %12s %14s %10s %10s %14s %14s\n", "size", "KTP MB/s", "TCP MB/s",
              "ping-pong MB/s", "KTP/pp", "KTP/TCP", "client us/blk", "holder us/blk");
  bool goal_met = true;
  std::string verdicts;
  for (const auto& size : sizes) {
    const std::vector<char> data = RandomBytes(size.bytes);
    const std::string file = dir + "/file-" + std::to_string(size.bytes);
    std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));

    Result ktp;
    const std::string direct = "127.0.0.1:" + std::to_string(holder_port);
    for (int i = 0; i < size.repeats; ++i) download(file, direct, ktp);
    const int blocks = static_cast<int>((size.bytes + kBlockData - 1) / kBlockData);
    double pp = 0, tcp = 0;
    for (int i = 0; i < size.repeats; ++i) {
      pp += PingPongBound(blocks);
      tcp += TcpCopy(data);
    }
    pp /= size.repeats;
    tcp /= size.repeats;
    if (ktp.completed == 0) {
      std::printf("%-7s %12s (no download completed)\n", size.name, "-");
      goal_met = false;
      continue;
    }
    const double ktp_rate = size.bytes * ktp.completed / ktp.seconds;
    const double all_blocks = static_cast<double>(blocks) * ktp.runs;
    std::printf("%-7s %12.1f %12.1f %14.1f %9.0f%% %9.1f%% %14.1f %14.1f\n", size.name, ktp_rate / 1e6,
                tcp / 1e6, pp / 1e6, 100 * ktp_rate / pp, 100 * ktp_rate / tcp,
                1e6 * ktp.client_cpu / all_blocks, 1e6 * ktp.holder_cpu / all_blocks);
    const bool met = ktp_rate >= 0.8 * pp;
    goal_met = goal_met && met;
    verdicts += std::string(verdicts.empty() ? "" : ", ") + size.name + (met ? " met" : " NOT met");
  }

  // What every download costs whatever its size: the request, the session start and its
  // confirmation, one block, and the finishing repeats. It bounds the small sizes' ratios.
  {
    const std::string file = dir + "/file-1";
    std::ofstream(file, std::ios::binary).write("x", 1);
    Result one;
    const std::string direct = "127.0.0.1:" + std::to_string(holder_port);
    for (int i = 0; i < 10; ++i) download(file, direct, one);
    if (one.completed > 0) {
      const double ms = 1e3 * one.seconds / one.completed;
      const int blocks100k = static_cast<int>((100 * 1000 + kBlockData - 1) / kBlockData);
      const double pp_ms = 1e3 * blocks100k * kBlockData / PingPongBound(blocks100k);
      std::printf("fixed cost: a 1-byte download takes %.2f ms; the %d round trips of a 100 KB ping-pong take %.2f ms\n",
                  ms, blocks100k, pp_ms);
    }
  }
  std::printf("verdict vs the UDP ping-pong bound (KTP at least 80%% of it on clean loopback): %s (%s)\n",
              goal_met ? "met" : "NOT met", verdicts.c_str());

  if (clean_only) {
    KTP_ServerClose();
    holder.Quit();
    std::system(("rm -rf '" + dir + "'").c_str());
    return 0;
  }

  std::printf("\nThrough a lossy relay (seeded; drop applies to both directions)\n");
  std::printf("%-7s %6s %10s %10s %10s %14s\n", "size", "loss", "completed", "avg s", "MB/s",
              "MTU reductions");
  for (double loss : {0.01, 0.05}) {
    for (const auto& size : sizes) {
      const std::string file = dir + "/file-" + std::to_string(size.bytes);
      const int runs = size.bytes > 10 * 1000 * 1000 ? 1 : 3;
      Result r;
      holder.Ask("flush");  // the holder's log holds its records so far
      const int reductions_before = CountLines(holder_log, "Reduce MTU from");
      for (int i = 0; i < runs; ++i) {
        zvtools::RelayOptions opt;
        opt.seed = static_cast<uint64_t>(1000 * loss) + static_cast<uint64_t>(i);
        opt.drop = loss;
        zvtools::UdpRelay relay("127.0.0.1", holder_port, opt);
        relay.Start();
        download(file, "127.0.0.1:" + std::to_string(relay.port()), r);
        relay.Stop();
      }
      holder.Ask("flush");
      const int reductions = CountLines(holder_log, "Reduce MTU from") - reductions_before;
      if (r.completed > 0)
        std::printf("%-7s %5.0f%% %7d/%-2d %10.2f %10.2f %14d\n", size.name, loss * 100, r.completed,
                    r.runs, r.seconds / r.completed, size.bytes * r.completed / r.seconds / 1e6,
                    reductions);
      else
        std::printf("%-7s %5.0f%% %7d/%-2d %10s %10s %14d\n", size.name, loss * 100, 0, r.runs, "-",
                    "-", reductions);
    }
  }

  KTP_ServerClose();
  holder.Quit();
  std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}
