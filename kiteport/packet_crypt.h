// Encryption framing of one datagram: 8 clear bytes (magic and length L), then the packet's
// bytes 8 .. 8 + P - 1 encrypted in one call, where P rounds L - 8 up to whole 16-byte blocks
// and adds a whole block when it is already a multiple of 16. Everything is encrypted with the
// key of the instance that receives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "corelet.h"

namespace kiteport {

// 8 + P for a packet length L (0 when L is below 8).
uint32_t KTP_DatagramSize(uint32_t length);

// 8 + P of a packet; "header is null" and 0 for none.
int32_t KTP_Calculate_DataSize(const uint8_t* pkt);

// A new datagram block of 8 + P bytes (free with KTP_FreePacket), or null. The packet's crc
// must already be set: a packet whose CRC does not match its bytes is never encrypted.
uint8_t* KTP_Encrypt(uint8_t* pkt, IAES* codec);

// KTP_Encrypt for a packet whose crc its caller has just computed from these very bytes (a
// block in flight): the check would only compute the same CRC a second time.
uint8_t* KTP_EncryptSealed(uint8_t* pkt, IAES* codec);

// Grows a reused datagram buffer to hold the datagram of pkt. When memory runs out the buffer
// stays as it was, and encrypting into it then fails with the usual record.
void KTP_FitDatagramBuffer(std::vector<uint8_t>& buffer, const uint8_t* pkt);

// KTP_EncryptSealed into the caller's buffer of capacity bytes: the datagram's length, or 0
// (with the same records) when it fails or does not fit.
int32_t KTP_EncryptSealedInto(uint8_t* pkt, IAES* codec, uint8_t* out, size_t capacity);
// KTP_Encrypt into the caller's buffer, likewise.
int32_t KTP_EncryptInto(uint8_t* pkt, IAES* codec, uint8_t* out, size_t capacity);

// A new plain packet block of 8 + P bytes whose CRC matched, or null. size is the number of
// datagram bytes available; a datagram shorter than 8 + P of its clear length is refused.
uint8_t* KTP_Decrypt(const uint8_t* datagram, size_t size, IAES* codec);

// KTP_Decrypt into the caller's buffer of capacity bytes (at least 8 + P of the datagram's clear
// length, else it fails as "Decrypt failed"): out, or null.
uint8_t* KTP_DecryptInto(const uint8_t* datagram, size_t size, IAES* codec, uint8_t* out, size_t capacity);

}  // namespace kiteport
