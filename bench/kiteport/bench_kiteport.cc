// Transfer benchmark. The holder is a Zerivud host process offering the files; this process
// downloads them through KTP_DownloadFile. Measured in the same run, like for like:
//  - a ping-pong of 5832-byte UDP datagrams answered by 40-byte ones, one block per
//    acknowledgement, waiting as the module's loop waits (it polls for 100 us after each
//    datagram it answers before it sleeps);
//  - the same ping-pong doing the per-block work the protocol cannot avoid: AES-256-CBC and a
//    CRC-32 of each block on the holder, decryption and the CRC on the client, and the same for
//    each acknowledgement;
//  - raw AES-256-CBC speed, and one loopback TCP connection carrying the same bytes.
// The goals: a clean loopback download at no less than 80% of the ping-pong with the work, and
// a 100 KB one, without its finishing step, at no less than 50%. A 1-byte download shows the
// fixed cost: its set-up, transfer and finishing apart, beside the ping-pong of the same round
// trips.
// Then the downloads through a relay that adds 1 ms and 5 ms each way, and one that loses 1%
// and 5% of the datagrams.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kiteport/kiteport.h"
#include "kiteport/udp_client.h"
#include "kiteport/tests/host_process.h"
#include "tools/testsupport/temp_dir.h"
#include "tools/udprelay/udp_relay.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBlockDatagram = 5832;  // one block at the largest MTU value
constexpr size_t kBlockData = 5760;
constexpr size_t kAckDatagram = 40;
constexpr size_t kRequestDatagram = 840;  // a file request

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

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

// How long the module's loop polls after a datagram before it sleeps (CUVUDP::kPollNanos).
constexpr auto kPollAfterDatagram = std::chrono::microseconds(100);

// Receives one datagram as the module's loop waits for one: without sleeping while the last
// datagram is recent, then asleep in poll().
ssize_t RecvLikeTheModule(int fd, char* buf, size_t size, Clock::time_point* last) {
  for (;;) {
    const ssize_t n = recv(fd, buf, size, MSG_DONTWAIT);
    if (n >= 0) {
      *last = Clock::now();
      return n;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    if (Clock::now() - *last < kPollAfterDatagram) continue;
    pollfd pfd{fd, POLLIN, 0};
    poll(&pfd, 1, 1000);
  }
}

// AES-256-CBC with a zero IV and no padding, one context per direction, as the codec runs it.
class Cipher {
 public:
  explicit Cipher(bool encrypt) : ctx_(EVP_CIPHER_CTX_new()), encrypt_(encrypt) {
    const unsigned char key[32] = {7};
    EVP_CipherInit_ex(ctx_, EVP_aes_256_cbc(), nullptr, key, kIv, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx_, 0);
  }
  ~Cipher() { EVP_CIPHER_CTX_free(ctx_); }
  void Run(const unsigned char* in, int n, unsigned char* out) {
    int len = 0;
    EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, kIv, encrypt_ ? 1 : 0);  // a fresh IV per datagram
    EVP_CipherUpdate(ctx_, out, &len, in, n);
  }

 private:
  static constexpr unsigned char kIv[16] = {};
  EVP_CIPHER_CTX* ctx_;
  bool encrypt_;
};

uint32_t g_sink = 0;  // keeps the CRCs from being optimised away

// Seconds for round trips of a datagram of `size` bytes (a block unless said otherwise)
// answered by a 40-byte one, both ends waiting as the module does; with work, each datagram is
// encrypted and checksummed by its sender and decrypted and checksummed by its receiver.
double PingPongSeconds(int round_trips, bool work, size_t size = kBlockDatagram) {
  int holder = socket(AF_INET, SOCK_DGRAM, 0), client = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a);
  bind(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
  sockaddr_in ha{}, ca{};
  socklen_t len = sizeof ha;
  getsockname(holder, reinterpret_cast<sockaddr*>(&ha), &len);
  len = sizeof ca;
  getsockname(client, reinterpret_cast<sockaddr*>(&ca), &len);
  connect(holder, reinterpret_cast<sockaddr*>(&ca), sizeof ca);
  connect(client, reinterpret_cast<sockaddr*>(&ha), sizeof ha);
  const std::vector<char> file = RandomBytes(size - 44);
  std::thread sender([&] {
    Cipher enc(true), dec(false);
    std::vector<unsigned char> plain(size), wire(size);
    std::memcpy(plain.data() + 44, file.data(), size - 44);
    std::vector<char> ack(256);
    auto last = Clock::now();
    for (int i = 0; i < round_trips; ++i) {
      if (work) {
        plain[20] = static_cast<unsigned char>(i);
        g_sink += static_cast<uint32_t>(crc32(0, plain.data() + 16, size - 16 - 8));
        enc.Run(plain.data() + 8, static_cast<int>(size - 8), wire.data() + 8);
      }
      send(holder, work ? wire.data() : plain.data(), size, 0);
      if (RecvLikeTheModule(holder, ack.data(), ack.size(), &last) <= 0) break;
      if (work) {
        unsigned char out[32];
        dec.Run(reinterpret_cast<unsigned char*>(ack.data()) + 8, 32, out);
        g_sink += static_cast<uint32_t>(crc32(0, out + 8, 16));
      }
    }
  });
  Cipher enc(true), dec(false);
  std::vector<char> buf(65536);
  std::vector<unsigned char> plain(size), ack(kAckDatagram, 1);
  auto last = Clock::now();
  const auto begin = Clock::now();
  for (int i = 0; i < round_trips; ++i) {
    if (RecvLikeTheModule(client, buf.data(), buf.size(), &last) <= 0) break;
    if (work) {
      dec.Run(reinterpret_cast<unsigned char*>(buf.data()) + 8, static_cast<int>(size - 8), plain.data() + 8);
      g_sink += static_cast<uint32_t>(crc32(0, plain.data() + 16, size - 16 - 8));
      g_sink += static_cast<uint32_t>(crc32(0, ack.data() + 16, 16));
      enc.Run(ack.data() + 8, 32, ack.data() + 8);
    }
    send(client, ack.data(), ack.size(), 0);
  }
  const double s = Seconds(Clock::now() - begin);
  sender.join();
  close(holder);
  close(client);
  return s;
}

// Bytes per second of file data when every 5760-byte block waits for its acknowledgement.
double PingPong(int round_trips, bool work) { return round_trips * kBlockData / PingPongSeconds(round_trips, work); }

// Bytes per second of AES-256-CBC over block-sized buffers.
double AesSpeed() {
  Cipher enc(true);
  std::vector<unsigned char> in(kBlockDatagram - 8, 3), out(kBlockDatagram - 8);
  const int n = 20000;
  const auto begin = Clock::now();
  for (int i = 0; i < n; ++i) enc.Run(in.data(), static_cast<int>(in.size()), out.data());
  return n * static_cast<double>(in.size()) / Seconds(Clock::now() - begin);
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

// One download's time apart: until its session start is confirmed (set-up), until its file is
// complete (transfer), until the call returns (the finishing step).
struct Phases {
  double setup = 0, transfer = 0, finishing = 0;
};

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
  zvtest::TempDir tmp("bench_kiteport");
  const std::string dir = tmp.path();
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
  } sizes[] = {{"100 KB", 100 * 1000, 10}, {"1 MB", 1000 * 1000, 5}, {"16 MB", 16 * 1000 * 1000, 5}};

  int sid_counter = 0;
  // One download of a fresh id each time: a requester counts as a new connection per download.
  auto download = [&](const std::string& file, const std::string& service, Result& r) -> Phases {
    const std::string sid = "bench-" + std::to_string(sid_counter++);
    holder.Ask("serve " + sid + " " + file);
    KTP_AddPeer("holder@bench/pc", service.c_str(), holder_author.c_str(), KTP_SupportVersion());
    KTP_AddFileSource("holder@bench/pc", sid.c_str(), uv_gettime() / 1000);
    const std::string out = dir + "/fetched-" + sid;
    const double cpu0 = ThreadCpu(), holder0 = ProcessCpu(holder.pid());
    const auto begin = Clock::now();
    const int rc = KTP_DownloadFile(sid.c_str(), out.c_str(), nullptr);
    const auto end = Clock::now();
    const double s = Seconds(end - begin);
    r.client_cpu += ThreadCpu() - cpu0;
    r.holder_cpu += ProcessCpu(holder.pid()) - holder0;
    ++r.runs;
    Phases phases;
    if (rc == 0) {
      ++r.completed;
      r.seconds += s;
      // The module's stamps come from the same monotonic clock as steady_clock.
      const UDPClient::Milestones& m = UDPClient::LastMilestones();
      const auto at = [](uint64_t ns) { return Clock::time_point(std::chrono::nanoseconds(ns)); };
      phases.setup = Seconds(at(m.confirmed_ns) - begin);
      phases.transfer = Seconds(at(m.complete_ns) - at(m.confirmed_ns));
      phases.finishing = Seconds(end - at(m.complete_ns));
    }
    std::remove(out.c_str());
    return phases;
  };

  std::printf("Kiteport transfer on loopback (MB/s = 10^6 bytes per second)\n");
  std::printf("raw AES-256-CBC on %zu-byte blocks: %.0f MB/s\n", kBlockDatagram - 8, AesSpeed() / 1e6);
  std::printf("%-7s %10s %10s %14s %10s %10s %14s %14s\n", "size", "KTP MB/s", "pp MB/s", "pp+work MB/s",
              "KTP/pp+w*", "TCP MB/s", "client us/blk", "holder us/blk");
  double goal_ratio = 0, small_ratio = 0;
  std::string verdicts, small_line;
  for (const auto& size : sizes) {
    const std::vector<char> data = RandomBytes(size.bytes);
    const std::string file = dir + "/file-" + std::to_string(size.bytes);
    std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));

    // Each download is paired with the references measured right after it, so that both see the
    // same load on a shared machine; the ratio is the median of the pairs.
    Result ktp;
    const std::string direct = "127.0.0.1:" + std::to_string(holder_port);
    const int blocks = static_cast<int>((size.bytes + kBlockData - 1) / kBlockData);
    double pp = 0, ppw = 0, tcp = 0;
    std::vector<double> ratios, unfinished_ratios, unfinished_ms, ppw_ms;
    for (int i = 0; i < size.repeats; ++i) {
      const double before = ktp.seconds;
      const int completed = ktp.completed;
      const Phases phases = download(file, direct, ktp);
      const double pair_ppw = PingPong(blocks, true);
      ppw += pair_ppw;
      pp += PingPong(blocks, false);
      tcp += TcpCopy(data);
      if (ktp.completed > completed) {
        ratios.push_back(size.bytes / (ktp.seconds - before) / pair_ppw);
        // The same download without its finishing step, which waits a fixed time after the file
        // is complete.
        const double unfinished = phases.setup + phases.transfer;
        unfinished_ratios.push_back(size.bytes / unfinished / pair_ppw);
        unfinished_ms.push_back(1e3 * unfinished);
        ppw_ms.push_back(1e3 * size.bytes / pair_ppw);
      }
    }
    pp /= size.repeats;
    ppw /= size.repeats;
    tcp /= size.repeats;
    if (ktp.completed == 0) {
      std::printf("%-7s %10s (no download completed)\n", size.name, "-");
      verdicts += std::string(verdicts.empty() ? "" : ", ") + size.name + " failed";
      continue;
    }
    std::sort(ratios.begin(), ratios.end());
    const double ratio = ratios[ratios.size() / 2];
    const double ktp_rate = size.bytes * ktp.completed / ktp.seconds;
    const double all_blocks = static_cast<double>(blocks) * ktp.runs;
    std::printf("%-7s %10.1f %10.1f %14.1f %9.0f%% %10.1f %14.1f %14.1f\n", size.name, ktp_rate / 1e6, pp / 1e6,
                ppw / 1e6, 100 * ratio, tcp / 1e6, 1e6 * ktp.client_cpu / all_blocks,
                1e6 * ktp.holder_cpu / all_blocks);
    verdicts += std::string(verdicts.empty() ? "" : ", ") + size.name + " " +
                std::to_string(static_cast<int>(100 * ratio + 0.5)) + "%";
    if (size.bytes == 16 * 1000 * 1000) goal_ratio = ratio;
    if (size.bytes == 100 * 1000) {
      small_ratio = Median(unfinished_ratios);
      char line[256];
      std::snprintf(line, sizeof line,
                    "100 KB without the finishing step: %.2f ms, the %d round trips of the ping-pong with the work "
                    "%.2f ms: %.0f%% (medians)\n",
                    Median(unfinished_ms), blocks, Median(ppw_ms), 100 * small_ratio);
      small_line = line;
    }
  }
  std::printf("%s", small_line.c_str());

  // What every download costs whatever its size: the set-up (the request, the session start
  // and its confirmation), the transfer of one block, and the finishing step (three finish
  // messages a fixed gap apart, then the stop). Beside it the ping-pong of the same round trips
  // with the work: a request-sized datagram and its answer, then a block and its answer.
  {
    const std::string file = dir + "/file-1";
    std::ofstream(file, std::ios::binary).write("x", 1);
    Result one;
    const std::string direct = "127.0.0.1:" + std::to_string(holder_port);
    std::vector<double> setup, transfer, finishing, pp_setup, pp_transfer;
    constexpr int kRuns = 20;
    for (int i = 0; i < 10; ++i) {
      const int completed = one.completed;
      const Phases phases = download(file, direct, one);
      if (one.completed == completed) continue;
      setup.push_back(1e3 * phases.setup);
      transfer.push_back(1e3 * phases.transfer);
      finishing.push_back(1e3 * phases.finishing);
      // One round trip each, taken from a run of several so that starting the run counts little.
      pp_setup.push_back(1e3 * PingPongSeconds(kRuns, true, kRequestDatagram) / kRuns);
      pp_transfer.push_back(1e3 * PingPongSeconds(kRuns, true) / kRuns);
    }
    if (one.completed > 0) {
      std::printf("fixed cost: a 1-byte download takes %.2f ms: set-up %.2f ms, transfer %.2f ms, finishing %.2f ms "
                  "(medians); the ping-pong with the work of the same round trips: set-up %.3f ms, transfer %.3f ms\n",
                  1e3 * one.seconds / one.completed, Median(setup), Median(transfer), Median(finishing),
                  Median(pp_setup), Median(pp_transfer));
    }
  }
  std::printf("* median of each download over the ping-pong with the work measured right after it\n");
  std::printf("verdict vs the UDP ping-pong doing the same per-block work (a clean 16 MB download at "
              "least 80%% of it): %s (ratio %.0f%%; %s)\n",
              goal_ratio >= 0.8 ? "met" : "NOT met", 100 * goal_ratio, verdicts.c_str());
  std::printf("verdict vs the same ping-pong for small files (100 KB without the finishing step at least 50%% "
              "of it): %s (ratio %.0f%%)\n",
              small_ratio >= 0.5 ? "met" : "NOT met", 100 * small_ratio);

  if (clean_only) {
    KTP_ServerClose();
    holder.Quit();
    return 0;
  }

  // Added delay each way: the protocol waits one round trip per block, so the floor is the
  // number of blocks times the round trip.
  std::printf("\nThrough a relay adding delay each way (no loss)\n");
  std::printf("%-7s %8s %10s %10s %10s %16s\n", "size", "delay", "completed", "avg s", "MB/s", "floor MB/s");
  for (uint32_t delay : {1u, 5u}) {
    struct Delayed {
      const char* name;
      size_t bytes;
    } delayed[] = {{"100 KB", 100 * 1000}, {"1 MB", 1000 * 1000}};
    for (const auto& size : delayed) {
      const std::string file = dir + "/file-" + std::to_string(size.bytes);
      Result r;
      zvtools::RelayOptions opt;
      opt.delay_ms = delay;
      for (int i = 0; i < 2; ++i) {
        zvtools::UdpRelay relay("127.0.0.1", holder_port, opt);
        relay.Start();
        download(file, "127.0.0.1:" + std::to_string(relay.port()), r);
        relay.Stop();
      }
      const double blocks = std::ceil(static_cast<double>(size.bytes) / kBlockData);
      const double floor_rate = size.bytes / (blocks * 2 * delay / 1e3);
      if (r.completed > 0)
        std::printf("%-7s %6u ms %7d/%-2d %10.2f %10.2f %16.2f\n", size.name, delay, r.completed, r.runs,
                    r.seconds / r.completed, size.bytes * r.completed / r.seconds / 1e6, floor_rate / 1e6);
      else
        std::printf("%-7s %6u ms %7d/%-2d %10s %10s %16.2f\n", size.name, delay, 0, r.runs, "-", "-", floor_rate / 1e6);
    }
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
  return 0;
}
