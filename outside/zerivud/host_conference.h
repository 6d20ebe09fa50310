// The host's part as a conference member, as the client keeps it: the traffic of one conference
// session after its channel is active. In a data conference (the reliable data relay) a member
// on a UDP kind acknowledges every relayed message with its relay sequence, drops the repeats,
// and repeats each of its own messages until the service acknowledges it; a member on a TCP
// kind sends and reads the TCP framing and needs neither. In a media conference it sends and
// reads media frames in the framing of its own channel and checks every frame it gets.
//
// ConferenceMember is the wire logic alone: the caller hands it each received frame and carries
// out the sends it asks for, and it reads time from the clock it was given, so a test drives it
// with a replaced clock and captured sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "velcona/velcona.h"

namespace zerivud {

// What the conference session carries.
enum class ConferenceKind {
  kMedia,  // audio and video frames forwarded by the owner
  kData,   // the reliable data relay with the floor
};

// Channel kinds whose traffic uses the TCP framing (direct TCP and relay TCP).
bool IsTcpFramingKind(int kind);

// The message types of the data relay.
enum : uint8_t {
  kConfData = 2,
  kConfAck = 21,
  kConfFloor = 30,
  kConfTest = 31,
};
// Floor subtypes (the second value of a floor message).
enum : uint32_t {
  kFloorGrant = 1,
  kFloorRelease = 2,
  kFloorRequest = 3,
};

// A member's own message goes out again while unacknowledged: the k-th repeat after more than
// k x kOwnRepeatStepMs, at most kOwnMaxSends sends in all, and it is given up once the last
// send has waited as long. The service's schedule toward its UDP members, so neither side gives
// up on a path that the other still tries.
constexpr uint32_t kOwnRepeatStepMs = 500;
constexpr uint32_t kOwnMaxSends = 11;
// The longest payload a member sends: a UDP data message carries its length in 16 bits.
constexpr size_t kMaxOwnPayload = 60000;

class ConferenceMember {
 public:
  // Sends one message on the member's active channel; false when it did not go out.
  using Sender = std::function<bool(const uint8_t* data, size_t length)>;
  // The millisecond tick.
  using Clock = std::function<uint32_t()>;

  ConferenceMember(ConferenceKind kind, Sender send, Clock now);
  ConferenceMember(const ConferenceMember&) = delete;
  ConferenceMember& operator=(const ConferenceMember&) = delete;

  ConferenceKind kind() const { return kind_; }
  // The kind of the member's active channel (3 to 7); 0 while none is active. Messages are
  // framed for it when they go out.
  void SetChannelKind(int kind);
  int channel_kind() const;
  // The member id the conference gave this member (from its member list or an acknowledgement).
  void SetSelfId(uint16_t id);
  uint16_t self_id() const;

  // What a received frame was.
  enum class Frame {
    kData,       // a relayed data message, delivered
    kRepeat,     // a relayed message already delivered: acknowledged again, dropped
    kAck,        // the service's acknowledgement of one of this member's messages
    kStaleAck,   // an acknowledgement of nothing outstanding
    kFloor,      // a floor grant, release notice or request passed on
    kTest,       // a relayed connection test
    kMedia,      // a media frame, intact
    kAltered,    // a media frame whose payload fails its check
    kRefused,    // malformed, of an unknown type, or not for this conference or framing
  };
  // One frame as the session received it (a datagram, or one reassembled TCP message).
  Frame OnFrame(const uint8_t* data, size_t length);

  // Own messages of a data conference; false when no channel is active, the payload is empty
  // or too long, or this is a media conference. On a UDP kind they queue and go out one at a
  // time (the service takes a sequence not above the last as a repeat, so two in flight could
  // lose the earlier); on a TCP kind they go out at once.
  bool SendData(uint16_t to, const std::string& payload);
  bool RequestFloor();
  bool ReleaseFloor();
  // One media frame of a media conference: `counter` numbers it, and its payload carries the
  // counter and a check of `size` bytes in all (at least kMediaCheckBytes).
  bool SendMedia(uint8_t payload_type, uint16_t to, uint32_t counter, size_t size);
  // The same with a payload of the caller's (a benchmark's timed frame).
  bool SendMediaPayload(uint8_t payload_type, uint16_t to, uint16_t sequence, const uint8_t* payload, size_t size);

  // Sends the head of the own queue when it is due and drops it after its last send; the
  // caller runs it every few milliseconds.
  void Tick();

  struct Delivered {
    uint16_t from;
    uint16_t to;
    std::string payload;
  };
  // The data messages delivered since the last call, in order of arrival.
  std::vector<Delivered> TakeDelivered();

  // Per sender of media frames.
  struct MediaFrom {
    uint32_t intact = 0;
    uint32_t altered = 0;
    uint32_t last_counter = 0;
    uint32_t out_of_order = 0;  // a counter not above the one before it
  };
  std::map<uint16_t, MediaFrom> media() const;

  struct Counters {
    uint32_t acks_sent = 0;      // acknowledgements of relayed messages
    uint32_t repeats = 0;        // relayed messages dropped as repeats
    uint32_t own_sends = 0;      // sends of own messages, repeats included
    uint32_t own_acked = 0;      // own messages acknowledged
    uint32_t own_dropped = 0;    // own messages given up after kOwnMaxSends sends
    uint32_t refused = 0;        // frames refused
    uint32_t floor_refused = 0;  // floor requests answered "busy, someone else waits"
    uint32_t tests = 0;          // relayed connection tests
  };
  Counters counters() const;
  // Own messages not yet acknowledged (UDP kinds).
  size_t outstanding() const;
  // For tests: a member that stops acknowledging relayed messages (its channel stays alive and
  // it still drops repeats), as one that falls behind the data relay looks to the service.
  void SetAcking(bool on);

  // The floor as this member saw it announced: the holder (0 free) and who asked this member
  // for it last (0 none).
  uint16_t floor_holder() const;
  uint16_t floor_asked_by() const;

 private:
  struct Own {
    uint32_t sequence;
    uint8_t type;         // kConfData or kConfFloor
    uint16_t to;
    uint32_t subtype;     // floor messages
    std::string payload;  // data messages
    uint32_t sends = 0;
    uint32_t last_send = 0;
  };
  using Bytes = std::vector<uint8_t>;

  bool Queue(uint8_t type, uint16_t to, uint32_t subtype, const std::string& payload);
  Bytes Build(const Own& m, bool tcp) const REQUIRES(mu_);
  Frame OnData(const uint8_t* data, size_t length, std::vector<Bytes>* out) REQUIRES(mu_);
  Frame OnMediaFrame(const uint8_t* data, size_t length) REQUIRES(mu_);
  // A relayed message of a UDP member: acknowledged, and true when it was seen before.
  bool AckRelayed(uint16_t from, uint16_t to, uint32_t sequence, std::vector<Bytes>* out) REQUIRES(mu_);
  // Sends outside the lock: the sender may call back into the member.
  void Flush(std::vector<Bytes>* out) EXCLUDES(mu_);

  const ConferenceKind kind_;
  const Sender send_;
  const Clock now_;
  mutable zplat::Mutex mu_;
  int channel_kind_ GUARDED_BY(mu_) = 0;
  uint16_t self_id_ GUARDED_BY(mu_) = 0;
  uint32_t next_sequence_ GUARDED_BY(mu_) = 1;  // own messages
  uint32_t last_relayed_ GUARDED_BY(mu_) = 0;   // the highest relay sequence delivered
  std::deque<Own> own_ GUARDED_BY(mu_);
  std::vector<Delivered> delivered_ GUARDED_BY(mu_);
  std::map<uint16_t, MediaFrom> media_ GUARDED_BY(mu_);
  Counters counters_ GUARDED_BY(mu_);
  uint16_t floor_holder_ GUARDED_BY(mu_) = 0;
  uint16_t floor_asked_by_ GUARDED_BY(mu_) = 0;
  bool acking_ GUARDED_BY(mu_) = true;
};

// A media payload's own check: the counter, an FNV-1a hash of the filler and the filler,
// which follows from the counter.
constexpr size_t kMediaCheckBytes = 8;
std::string MakeMediaPayload(uint32_t counter, size_t size);
// True with the counter when the payload passes its check.
bool CheckMediaPayload(const uint8_t* data, size_t length, uint32_t* counter);

// A data message's payload: "<user>#<index>#" and a filler that follows from the index, `size`
// bytes in all when that is longer. Check: true with the sender and index when it is whole.
std::string MakeDataPayload(const std::string& user, uint32_t index, size_t size);
bool CheckDataPayload(const std::string& payload, std::string* user, uint32_t* index);


class VelconaRoad;
class ConferenceSession;

// The host's conference road: conferences started here (this host owns them and Velcona hosts
// their service) and conferences this host was invited to, each held as the client holds it:
// an IVelcona session whose frames go through a ConferenceMember. It takes the session
// library's deliveries before the media road (see VelconaRoad::SetDeliveryHook): invitations to
// conferences, and for the conferences this host owns, a member's accept and terminate, which
// the session server turns into "session established" (135) and "member closed" (136) for the
// conference's host.
//
// Line commands (each answers one line; they act on the latest conference, started or joined):
//   conf-start media|data [<user>...]  rc=<r> sid=<sid>   starts a conference owned by this
//                                      host (video, or the data relay) and invites the users
//   conf-invite <user>...              rc=<r>             invites more users
//   conf-wait-active [<ms>]            kind=<k> ms=<t>    until this member's channel is active
//   conf-wait-members <n> [<ms>]       self=<id> members=<user>:<id>,...   until n members
//                                      (this one included) are known with their ids
//   conf-send <n> <bytes> [<ms>]       rc=0 kind=<k> sent=<n> us=<t> sends=<s> dropped=<d>
//                                        start_ns=<monotonic ns at the first send>
//                                      data: n messages to everyone, waiting (<ms>, 20000) until
//                                      each went out and, on a UDP kind, was acknowledged;
//                                      media: n frames, 1 ms apart
//   conf-wait-data <user> <n> [<ms>]   from=<user> got=<k> errors=<e> last_ns=<t>   until n
//                                      messages from that user arrived, each once and in order
//                                      (t: the monotonic time of the last)
//   conf-data                          data=<user>:<k>,... errors=<e> acks=<a> repeats=<r>
//                                        refused=<f> tests=<t>
//   conf-wait-media <id> <n> [<ms>]    from=<id> intact=<k> altered=<a> out_of_order=<o>
//   conf-media                         media=<id>:<intact>:<altered>:<out of order>,...
//                                        refused=<f>
//   conf-floor request|release         rc=<0|1>
//   conf-wait-floor <holder>|asked:<id>|refused:<n> [<ms>]
//                                      holder=<h> asked_by=<a> refused=<r>   until the floor is
//                                      announced as held by that member id (0: free), this
//                                      member was asked for it by that member, or n requests
//                                      of this member were refused
//   conf-action <value>                rc=<r>   this member's session sends the action value
//                                      (IVelcona::SendConferenceAction) to the conference's host
//   conf-acks on|off                   ok       for tests: whether this member acknowledges
//                                      relayed messages (off: it keeps its channel but falls
//                                      behind the data relay)
//   conf-leave                         rc=<r>   ends this member's session (reason 0)
//   conf-end                           rc=<r>   the owner ends the conference (reason 5)
//   conf-wait-ended [<ms>]             ended=1 ms=<t>    until the session was terminated
//   conf-events                        events=<e>:<code>x<count>,... actions=<user>:<a>,...
//   conf-probe-reset | conf-probe-burst | conf-probe-report
//                                      the media-probe-* commands of host_probe.h for a media
//                                      conference: timed frames to every member as media frames
// A wait that runs out answers "timeout " and then what it would have answered. Waits are
// 10000 ms unless given. Every command but conf-start first waits as long for a conference
// (an invitation may still be on its way).
//
// Data messages carry "<sender user>#<index>#" and a filler that follows from the index; each
// receiver checks that every sender's indexes arrive once each, in order, unaltered.
class ConferenceRoad {
 public:
  explicit ConferenceRoad(VelconaRoad* velcona);
  ~ConferenceRoad();
  ConferenceRoad(const ConferenceRoad&) = delete;
  ConferenceRoad& operator=(const ConferenceRoad&) = delete;

  static bool Owns(const std::string& cmd) { return cmd.rfind("conf-", 0) == 0; }
  // Runs one command once the media road is loaded.
  std::string Command(const std::string& cmd, std::istringstream& in);
  // At quit, before the media road stops: the repeat ticker ends, every conference session is
  // closed and released.
  void Stop();

 private:
  bool OnDelivery(int32_t kind, const VCNS_MEDIA_OPERATE* op);
  using CreateVelconaFn = int32_t (*)(IVelcona**, const __WRVS_MEDIA_SESSIONINFO*);
  // Velcona's conference creator, found once; null when Velcona is not loaded or lacks it.
  CreateVelconaFn Bind();
  void OnInvited(const MediaSessionRequest* request);
  bool OwnsConference(const char16_t* session_id);
  void Hold(const std::shared_ptr<ConferenceSession>& s);
  std::string Start(const std::string& type, const std::vector<std::string>& users);
  int32_t Invite(const std::u16string& sid, const std::vector<std::string>& users);
  void TickerLoop();

  VelconaRoad* const velcona_;
  zplat::Mutex mu_;
  zplat::CondVar stop_cv_{&mu_};
  zplat::CondVar held_{&mu_};  // a conference session was added
  bool stopped_ GUARDED_BY(mu_) = false;
  CreateVelconaFn create_velcona_ GUARDED_BY(mu_) = nullptr;
  std::vector<std::shared_ptr<ConferenceSession>> sessions_ GUARDED_BY(mu_);
  std::vector<std::u16string> owned_ GUARDED_BY(mu_);  // session ids of the conferences started here
  uint32_t next_conference_ GUARDED_BY(mu_) = 1;
  // Started under mu_ with the first session; joined by Stop once stopped_ is set.
  std::thread ticker_;
};

}  // namespace zerivud
