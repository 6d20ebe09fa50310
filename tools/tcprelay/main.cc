// The TCP relay server as a program (see tcp_relay.h):
//
//   tcp_relay [--ip A.B.C.D] [--port N] [--mode normal|refuse|delay|cut] [--delay MS]
//             [--cut-after BYTES] [--partner-wait MS] [--max-unused-ids N] [--sid SID]...
//
// --port 0 (the default) takes any free port; the chosen one is printed as "port N" once the
// relay listens. --partner-wait bounds how long a pairing's first client waits for its partner,
// and an id handed out by "ALLOC\n" for its first greeting (70 s unless given).
// --max-unused-ids bounds the ids handed out and not yet greeted (65536 unless given). Each
// --sid registers a relay session id at start, kept until used. Runs until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/tcprelay/tcp_relay.h"

int main(int argc, char** argv) {
  std::string ip = "0.0.0.0", mode = "normal";
  int port = 0;
  zvtools::TcpRelayOptions options;
  std::vector<std::string> sids;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--ip")
      ip = v;
    else if (k == "--port")
      port = std::atoi(v.c_str());
    else if (k == "--mode")
      mode = v;
    else if (k == "--delay")
      options.delay_ms = static_cast<uint32_t>(std::atoi(v.c_str()));
    else if (k == "--cut-after")
      options.cut_after = std::strtoull(v.c_str(), nullptr, 10);
    else if (k == "--partner-wait")
      options.partner_wait_ms = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
    else if (k == "--max-unused-ids")
      options.max_unused_ids = std::strtoull(v.c_str(), nullptr, 10);
    else if (k == "--sid")
      sids.push_back(v);
  }
  if (mode == "refuse")
    options.mode = zvtools::TcpRelayOptions::Mode::kRefuse;
  else if (mode == "delay")
    options.mode = zvtools::TcpRelayOptions::Mode::kDelay;
  else if (mode == "cut")
    options.mode = zvtools::TcpRelayOptions::Mode::kCut;

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // every thread inherits it; sigwait takes them

  zvtools::TcpRelay relay(options);
  for (const auto& sid : sids)
    if (!relay.RegisterSid(sid)) std::fprintf(stderr, "tcp_relay: not a relay session id: %s\n", sid.c_str());
  if (port < 0 || port > 65535 || !relay.Start(ip, static_cast<uint16_t>(port))) {
    std::perror("tcp_relay");
    return 1;
  }
  std::printf("port %d\n", relay.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  relay.Stop();
  return 0;
}
