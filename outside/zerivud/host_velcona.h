// The host's media road: the host plays the client of Velcona. On its first command it calls
// THRDA_ThreadPoolInit (Kernova), loads Velcona and calls MODA_Init and VCNA_SetProxyInfo (no
// proxy), and takes the session library's deliveries: an incoming session is created
// (VCNA_CreateConnect), initialised and, as the incoming policy says, accepted; every media
// operation goes to VCNA_ProcMediaOperate. The session callback's events are recorded per
// session.
//
// Line commands (each answers one line; <sid> is the session id text; commands that act on "the
// session" use the latest one, started here or arrived):
//   media-hub <socket> <user_id> <ip>  rc=<r>       connect to the session library's hub as
//                                                   <user_id>; <ip> is this host's own address
//   media-traversal <ip> <port>        ok           the traversal server given to new sessions
//   media-incoming accept|refuse|ignore ok          what becomes of incoming sessions (accept
//                                                   by default; refuse terminates at once with
//                                                   the text "refused"; ignore never answers)
//   media-hold on|off                  ok           for tests: the session library's deliveries
//                                                   to this host wait while on and go on in
//                                                   order once off (the hub's records held up
//                                                   on their way, so a test can act in between)
//   media-start <peer_id>              rc=<r> sid=<sid>   starts a session with the peer
//   media-wait <event> [<ms>]          event=<e> code=<c> data=<d> ms=<t>
//                                      or timeout event=<e>
//                                      waits (5000 ms unless given) until the session has had
//                                      the event; data: the kind for event 4, the reason text
//                                      for event 11, else 0; t: milliseconds since the start
//   media-send <n> <bytes> [<ms>]      rc=0 kind=<k> frames=<n> bytes=<b> us=<total>
//                                        median_us=<m> p99_us=<p>
//                                      or rc=-1 error=<inactive|send|lost|altered> at=<i> kind=<k>
//                                      sends n frames of <bytes> bytes (head included, 24..1400)
//                                      framed for the active kind, one at a time, each echoed by
//                                      the peer and checked (whole, in order, unaltered) before
//                                      the next; <ms> bounds the wait for one echo (5000)
//   media-received                     frames=<n> bad=<b> echo_failed=<f>
//                                      frames the peer sent here (each echoed back), and those
//                                      that were not whole, in order and unaltered
//   media-kind                         kind=<k> setup_us=<t>   the active kind (0: none) and
//                                      the time from the start to the first activation (-1)
//   media-terminate [<text>]           rc=<r>       ends the session (the text as its reason)
//   media-events                       events=<e>:<code>x<count>,...   every event so far
//   media-clock <ms>                   tick=<t>     moves the host's replaced tick ahead; only
//                                                   when started with --replaced-clock
//   media-probe-reset|burst|report     one-way timing of frames for the benchmark
//                                      (outside/zerivud/host_probe.h)
//
// A stranger's records, for tests of what a session takes from whom; they go straight to the
// session library, past Velcona:
//   media-forge terminate|candidate|activate|members <to> <sid> [<flag> [<value>]]   rc=<r>
//                                      sends <to> a terminate, a candidate or activation of a
//                                      direct TCP candidate at this host's address, or member
//                                      information of content type 3 with <value> at 608, for
//                                      session <sid> with the conference flag <flag> (0)
//   media-flood <to> <n>               sent=<k>     n session requests, each a new session id
//   media-forged <busy> <answers> [<ms>]   busy=<b> answers=<r>,...|none
//                                      waits (5000 ms) until <busy> of the flood's sessions were
//                                      ended with "busy" and <answers> forged candidates or
//                                      activations were answered (each answer's result)
//
// Data frames: a data message (type 2) in the TCP framing for kinds 3 and 6, in the UDP framing
// for kinds 4, 5 and 7; both heads are 12 bytes. The payload behind the head: a marker byte
// ('Q' sent, 'R' its echo), three zero bytes, the big-endian frame number, the big-endian run
// number, then bytes that are a function of frame, run and offset.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/module.h"
#include "platform/mutex.h"
#include "velcona/velcona.h"
#include "wirevane/wirevane_harness.h"

namespace zerivud {

// The client's view of a received frame (the data of event 6), valid during the callback.
struct HostDataFrame {
  int kind;
  int type;
  int length;
  const uint8_t* data;
};

class MediaSession;

class VelconaRoad {
 public:
  VelconaRoad() = default;
  ~VelconaRoad();
  VelconaRoad(const VelconaRoad&) = delete;
  VelconaRoad& operator=(const VelconaRoad&) = delete;

  // Replaces the platform tick by the real one plus an offset that media-clock moves. Call
  // before anything reads the tick.
  static void ReplaceClock();

  // True when `cmd` is one of this road's commands.
  static bool Owns(const std::string& cmd) { return cmd.rfind("media-", 0) == 0; }
  // Loads and binds on first use; false (with the reason in *error) when it cannot.
  bool Load(std::string* error);
  // Runs one command (the words after it are in `in`) and returns its answer.
  std::string Command(const std::string& cmd, std::istringstream& in);
  // At quit: every session closed and released, the hub left, the modules' releases called.
  void Stop();

  // Another road's first look at every delivery of the session library (the conference road):
  // true when it took the delivery. Set before anything is loaded.
  using DeliveryHook = std::function<bool(int32_t kind, const VCNS_MEDIA_OPERATE* op)>;
  void SetDeliveryHook(DeliveryHook hook) { hook_ = std::move(hook); }
  // What new sessions are given: the traversal server, this host's user id; and Velcona's router
  // of media operations (once loaded).
  P2PServerInfo server() {
    zplat::MutexLock lk(&mu_);
    return server_;
  }
  std::u16string own_id() {
    zplat::MutexLock lk(&mu_);
    return own_id_;
  }
  int32_t ProcMediaOperate(const VCNS_MEDIA_OPERATE* op) { return proc_media_operate_(op); }

 private:
  friend class MediaSession;
  static void OnDelivery(int32_t kind, const VCNS_MEDIA_OPERATE* op, void* user);
  void OnIncoming(const MediaSessionRequest* request);
  std::shared_ptr<MediaSession> Latest();
  void Adopt(const std::shared_ptr<MediaSession>& session);

  std::string Start(const std::string& peer);
  std::string Forge(const std::string& what, const std::string& to, const std::string& sid, uint16_t flag,
                    int64_t value);
  std::string Flood(const std::string& to, int32_t n);
  std::string Forged(int32_t busy, int32_t answers, int32_t ms);
  // Counts what comes back for forged records and flood sessions (a look only; the delivery
  // goes on as usual).
  void NoteForged(int32_t kind, const VCNS_MEDIA_OPERATE* op);
  bool BindForger();
  std::string Wait(int32_t event, int32_t ms);
  std::string Send(int32_t count, int32_t bytes, int32_t ms);

  zplat::ModuleHandle kernova_ = nullptr;
  zplat::ModuleHandle velcona_ = nullptr;
  zplat::ModuleHandle wirevane_ = nullptr;
  bool stopped_ = false;
  int32_t (*pool_init_)() = nullptr;
  void (*pool_release_)() = nullptr;
  void (*moda_init_)() = nullptr;
  void (*moda_release_)() = nullptr;
  decltype(&VCNA_SetProxyInfo) set_proxy_ = nullptr;
  decltype(&VCNA_ProcMediaOperate) proc_media_operate_ = nullptr;
  decltype(&VCNA_CreateConnect) create_connect_ = nullptr;
  decltype(&WRVH_SetHandler) set_handler_ = nullptr;
  decltype(&WRVH_ConnectHub) connect_hub_ = nullptr;
  decltype(&WRVH_DisconnectHub) disconnect_hub_ = nullptr;
  decltype(&WRVA_Media_StartSession) start_session_ = nullptr;
  decltype(&WRVA_Media_TerminateSession) terminate_session_ = nullptr;
  decltype(&WRVA_Media_SendTMInfo) send_tminfo_ = nullptr;
  decltype(&WRVA_Media_ActiveChannel) active_channel_ = nullptr;
  decltype(&WRVA_Media_SendConferenceMemberInfo) send_member_info_ = nullptr;
  DeliveryHook hook_;

  zplat::Mutex mu_;
  zplat::CondVar changed_{&mu_};
  // held: closed and released at the end
  std::vector<std::shared_ptr<MediaSession>> sessions_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<MediaSession>> retired_ GUARDED_BY(mu_);  // closed and released
  std::u16string own_id_ GUARDED_BY(mu_);
  P2PServerInfo server_ GUARDED_BY(mu_){};
  std::string incoming_policy_ GUARDED_BY(mu_) = "accept";
  bool hold_ GUARDED_BY(mu_) = false;  // deliveries wait (media-hold)
  uint32_t next_session_ GUARDED_BY(mu_) = 1;
  std::u16string forged_sid_ GUARDED_BY(mu_);            // the session named by the last forged record
  std::u16string flood_prefix_ GUARDED_BY(mu_);          // the flood's session ids begin with it
  int32_t busy_ GUARDED_BY(mu_) = 0;                     // flood sessions ended with "busy"
  std::vector<int32_t> forged_answers_ GUARDED_BY(mu_);  // results of answered forged candidates/activations
};

}  // namespace zerivud
