// The checks by which a received datagram is accepted, in their order. The first five run on
// the raw bytes in the socket wrapper's receive callback, identically on both sides; the rest
// (decrypt, version, body size) run in the owner's receive function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "corelet.h"

namespace kiteport {

// Steps 1-5: size, buffer, magic, length field, 8 + P. nread is the byte count that the loop
// reported (negative for a receive error). function names the wrapper for the records.
bool KTP_CheckDatagram(const uint8_t* buf, int64_t nread, const char* function);

// Step 8: the packet's length holds the whole body of its command (for a block, also every
// block field within its bounds; for a redirect, 1 to 5 entries). Commands outside 1..11 pass:
// the dispatch refuses them.
bool KTP_PacketHoldsBody(const uint8_t* pkt);

// Steps 6-8 on a datagram that passed KTP_CheckDatagram: decrypt with the owner's receiving
// codec (failure recorded with decrypt_failed_text), check the version and the body size.
// Returns the plain packet (free with KTP_FreePacket) or null. source and function name the
// owner for its records.
uint8_t* KTP_AcceptPacket(const uint8_t* datagram, size_t size, IAES* codec, const char* source,
                          const char* function, const char* decrypt_failed_text);

// KTP_AcceptPacket into the owner's buffer, which grows as needed and is reused for every
// datagram: the packet lies in it, valid until the next call.
uint8_t* KTP_AcceptPacketInto(const uint8_t* datagram, size_t size, IAES* codec, std::vector<uint8_t>& buffer,
                              const char* source, const char* function, const char* decrypt_failed_text);

}  // namespace kiteport
