// Velcona's exported interface: the module contract, the VCNA_ exports and the session
// interfaces IP2PConnect and IVelcona that the client holds for one media session.
//
// Result codes of every call below: 0 done; 1 missing or empty argument, or not initialised;
// 2 session closed; 10 not applicable; 30 kind out of range; 100 media operation not handled;
// -1 failure. IP2PConnect::Start and IP2PConnect::Terminate pass the session library's result on
// unchanged.
//
// Threads: the exports and the session operations may be called from any of the client's
// threads. The client's callback runs on the module's threads (channel workers, the timer
// queue) or on the thread that passed a media operation in; a record handed to it is valid
// only during the callback.
#pragma once

#include <cstdint>

#include "ibase.h"
#include "velcona/records.h"
#include "wirevane/wirevane.h"
#include "zv_export.h"

// The client's callback: (code, event, data, user value). Events:
//   1 start result (code: the result; data: the operation's data)
//   2 own accept refused (0x7fffffff) or the peer accepted (the operation's result)
//   3 the peer's session established (data: the received record)
//   4 a channel was activated (0; data: the kind as a number) or no channel can work (316)
//   5 the active channel failed (317) or stayed silent for 180 s (318)
//   6 a data frame arrived (data: P2PDataFrame)
//   7 member information answered (0, or 0x7fffffff when its result was not 0)
//   8 member list of a conference (data: the list record, first int32 the count)
//   9, 10 conference information
//   11 session terminated (data: the received record, or the terminate record of a time-out)
// The user value is pointer-sized: the client passes a pointer.
using P2PConnectCallback = void (*)(int32_t code, int32_t event, const void* data, void* user);

enum : int32_t {
  kP2PEventStartResult = 1,
  kP2PEventAccept = 2,
  kP2PEventEstablished = 3,
  kP2PEventChannel = 4,
  kP2PEventChannelFailed = 5,
  kP2PEventData = 6,
  kP2PEventMemberInfo = 7,
  kP2PEventMemberList = 8,
  kP2PEventConferenceInfo1 = 9,
  kP2PEventConferenceInfo2 = 10,
  kP2PEventTerminated = 11,
};
enum : int32_t {
  kP2PCodeNoChannel = 316,
  kP2PCodeChannelLost = 317,
  kP2PCodeSilence = 318,
  kP2PCodeRefused = 0x7fffffff,
};

// The session interface, in its slot order: 0 AddRef, 1 Release (IBase), 2 Init ... 10 Close,
// 11 SendConferenceAction (IVelcona), then the destructor.
class IP2PConnect : public IBase {
 public:
  // Stores the callback and the user value, copies the server record (it must be given) and
  // opens the session (it starts closed).
  virtual void Init(const P2PServerInfo* server, P2PConnectCallback callback, void* user) = 0;
  // The calling side: 0 (the session library answers later), 1, -1 (conference id mismatch),
  // 10 (conference media type not served), or the session library's result.
  virtual int32_t Start(const char16_t* id) = 0;
  // The called side, with the incoming session request: 0 or 1.
  virtual int32_t OnIncoming(const char16_t* peer_id, const MediaSessionRequest* request) = 0;
  // 0, or 2 when closed; a refusal by the session library comes as event 2 (0x7fffffff).
  virtual int32_t Accept() = 0;
  // 0 when already closed; else 1 (no peer or session id) or the session library's result.
  virtual int32_t Terminate(int32_t reason, const char16_t* reason_text) = 0;
  // 2 when closed, else 0.
  virtual int32_t RequestRelay() = 0;
  // 1 kind 0; 10 the active kind; 30 out of 3..7 or no channel; else 0.
  virtual int32_t DisableChannel(int32_t kind) = 0;
  // 2 closed; 10 nothing active; 0 sent; -1 the send failed.
  virtual int32_t Send(const uint8_t* data, int32_t length, int32_t seconds) = 0;
  virtual void Close() = 0;

 protected:
  // Not virtual here: the destructor's slots follow SendConferenceAction (see IVelcona). The
  // client never deletes a session; Release does.
  ~IP2PConnect() = default;
};

class IVelcona : public IP2PConnect {
 public:
  // 10 for a session that is not a conference; else sends the action and returns 0.
  virtual int32_t SendConferenceAction(intptr_t action) = 0;

 protected:
  // Slot 12 and on: the destructor, which the client never calls.
  virtual ~IVelcona() = default;
};

// ---- Exports

ZV_EXPORT void MODA_Init(void);
ZV_EXPORT void MODA_Release(void);
// Always 0: the module is unloaded only at the loader's final release.
ZV_EXPORT int32_t MODA_IsCanFree(void);
// Copies the proxy record and the 512-byte block, each when given. 0.
ZV_EXPORT int32_t VCNA_SetProxyInfo(const VCNS_PROXYINFO* proxy, const uint8_t* block);
// Routes a media operation: 1 without a record (or without the record its type is keyed by),
// 100 when no service and no session took it, else the handler's result.
ZV_EXPORT int32_t VCNA_ProcMediaOperate(const VCNS_MEDIA_OPERATE* op);
// Closes and deletes every hosted conference service. 0.
ZV_EXPORT int32_t VCNA_CloseAllService(void);
// Removes a user from every hosted service: 0, or 1 when the id is missing or empty.
ZV_EXPORT int32_t VCNA_ContactOffline(const char16_t* user_id);

// The two creators keep their C++ names, which carry their argument types. Both deep-copy the
// session record. When a session with the record's session id exists, it is handed out again
// WITHOUT a new reference (and the peer id is ignored): the client holds one reference per
// session however often it was created, and releases it once.
// 0, or 1 when an argument is missing (for VCNA_CreateConnect also an empty peer id).
__attribute__((visibility("default"))) int32_t VCNA_CreateVelcona(IVelcona** out,
                                                                  const __WRVS_MEDIA_SESSIONINFO* info);
__attribute__((visibility("default"))) int32_t VCNA_CreateConnect(IP2PConnect** out,
                                                                  const __WRVS_MEDIA_SESSIONINFO* info,
                                                                  const char16_t* peer_id);

// The decorated names, as the client binds them.
#define VCNA_CREATEVELCONA_NAME "_Z18VCNA_CreateVelconaPP8IVelconaPK24__WRVS_MEDIA_SESSIONINFO"
#define VCNA_CREATECONNECT_NAME "_Z18VCNA_CreateConnectPP11IP2PConnectPK24__WRVS_MEDIA_SESSIONINFOPKDs"
