// The frames that the session library and its hub exchange over the Unix-domain socket, and the
// rebuilding of received records. Both ends parse bytes that another process wrote, so every
// reader checks its bounds and refuses rather than guesses.
//
// A frame is a little-endian uint32 body length (at most kMaxFrameBody) followed by the body:
// uint8 frame type, then its fields in the order of the Frame members it uses. Numbers are
// little-endian; a byte string is a uint32 length and the bytes; an id is a byte string of UTF-16
// units (at most 99 units, no zero).
//
//   kHello    library -> hub   id (the user id to register under)
//   kWelcome  hub -> library   status (0 registered, else refused)
//   kSend     library -> hub   request, entry, id (recipient), record, parts
//   kRelay    library -> hub   request, record (the relay request)
//   kAnswer   library -> hub   answer_id, result, has_detail, reason
//   kDeliver  hub -> library   answer_id (0: nothing to answer), entry, id (sender), record, parts
//   kResult   hub -> library   request, result, data
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "wirevane/wirevane.h"

namespace wirevane {

using Bytes = std::string;

enum class FrameType : uint8_t {
  kHello = 1,
  kWelcome = 2,
  kSend = 3,
  kRelay = 4,
  kAnswer = 5,
  kDeliver = 6,
  kResult = 7,
};

// Limits of what either end accepts.
constexpr uint32_t kMaxFrameBody = 1u << 20;
constexpr uint32_t kMaxParts = 16;
constexpr uint32_t kMaxPartBytes = 64u * 1024;
constexpr uint32_t kMaxMembers = 1024;
// Ids and the texts the library reads from a record hold at most this many units with the zero.
constexpr size_t kIdUnits = 100;

struct Frame {
  FrameType type = FrameType::kHello;
  uint64_t request = 0;    // the sender's number for its request
  uint64_t answer_id = 0;  // the hub's number for a request that waits for an answer
  int32_t entry = 0;       // WRVH_* of the call that made the record
  std::u16string id;
  int32_t status = 0;
  int32_t result = 0;
  int32_t has_detail = 0;
  int32_t reason = 0;
  Bytes record;
  std::vector<Bytes> parts;
  Bytes data;
};

// The body of a frame with its length in front.
Bytes EncodeFrame(const Frame& frame);
// Parses one body (without the length in front): true and `out` when every field is there, in
// bounds, and nothing follows; false otherwise.
[[nodiscard]] bool ParseFrame(const uint8_t* body, size_t size, Frame* out);

// The size a record of `entry` must have on the wire (0: the entry carries no record).
size_t RecordSizeFor(int32_t entry);
// Where the recipient's id is in a record of `entry`; the other of offsets 0 and 200 is where
// the library writes the sender. -1 for an entry that is not sent to a peer.
int RecipientOffsetFor(int32_t entry);
// The id in the 100-unit field at `offset` of `record` (up to its first zero).
std::u16string IdAt(const Bytes& record, size_t offset);
// Writes `id` into the 100-unit field at `offset`, zero-filled.
void PutIdAt(Bytes* record, size_t offset, const std::u16string& id);

// A received record rebuilt in this process: its bytes and every block its pointers lead to,
// held together so that the pointers stay valid as long as the holder lives.
struct Rebuilt {
  std::vector<std::unique_ptr<uint8_t[]>> blocks;
  const void* record = nullptr;
};

// Rebuilds a received record of `entry` from its bytes and parts: every pointer field is set
// from the parts (or cleared), never taken from the bytes. Null when the bytes or the parts do
// not fit the entry.
std::unique_ptr<Rebuilt> RebuildRecord(int32_t entry, const Bytes& record, const std::vector<Bytes>& parts);

}  // namespace wirevane
